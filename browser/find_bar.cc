#include "browser/find_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

FindBar::FindBar(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  auto* label = new QLabel(QStringLiteral("Find in page:"), this);
  field_ = new QLineEdit(this);
  field_->setAccessibleName(QStringLiteral("Find in page"));
  label->setBuddy(field_);
  count_ = new QLabel(this);
  // The count changes width as matches come; room for it stops the
  // buttons moving under the pointer.
  count_->setMinimumWidth(count_->fontMetrics().horizontalAdvance(
      QStringLiteral("No matches 000 of 000")));
  auto* previous = new QPushButton(QStringLiteral("Previous"), this);
  auto* next = new QPushButton(QStringLiteral("Next"), this);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  for (QPushButton* button : {previous, next, close})
    button->setAutoDefault(false);
  layout->addWidget(label);
  layout->addWidget(field_, 1);
  layout->addWidget(count_);
  layout->addWidget(previous);
  layout->addWidget(next);
  layout->addWidget(close);

  connect(field_, &QLineEdit::textEdited, this, [this] { Find(false); });
  connect(previous, &QPushButton::clicked, this, [this] { Find(true); });
  connect(next, &QPushButton::clicked, this, [this] { Find(false); });
  connect(close, &QPushButton::clicked, this, &FindBar::Close);
  hide();
}

void FindBar::Open() {
  show();
  field_->setFocus(Qt::ShortcutFocusReason);
  field_->selectAll();
  if (!field_->text().isEmpty())
    Find(false);
}

void FindBar::SetResult(int activeMatch, int matches) {
  if (field_->text().isEmpty())
    count_->clear();
  else if (matches <= 0)
    count_->setText(QStringLiteral("No matches"));
  else
    count_->setText(QStringLiteral("%1 of %2").arg(activeMatch).arg(matches));
}

void FindBar::keyPressEvent(QKeyEvent* event) {
  const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier) {
    Close();
  } else if ((event->key() == Qt::Key_Return ||
              event->key() == Qt::Key_Enter) &&
             (modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier)) {
    Find(modifiers == Qt::ShiftModifier);
  } else {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
}

void FindBar::Close() {
  hide();
  count_->clear();
  emit findRequested(QString(), false);
  emit closed();
}

void FindBar::Find(bool backward) {
  if (field_->text().isEmpty())
    count_->clear();
  emit findRequested(field_->text(), backward);
}
