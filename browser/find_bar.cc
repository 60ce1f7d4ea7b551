/*
 * A find bar with a label, a field, a match count and three buttons, all texts in English or
 * Italian by the interface language. Each search, whether typed, clicked or keyed, goes out
 * through findRequested, and the page answers with SetResult, which fills the count. Closing sends
 * an empty search so the page drops its highlights before closed is emitted.
 */
#include "browser/find_bar.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "platform/ui_language.h"

namespace {

struct Texts {
  const char* label;
  const char* field;
  const char* noMatches;
  // Placeholders filled by QString::arg in order: active match, then total.
  const char* count;  // %1 of %2
  const char* previous;
  const char* next;
  const char* close;
};

constexpr Texts kEnglish{"Find in page:", "Find in page", "No matches",
                         "%1 of %2",      "Previous",     "Next",
                         "Close"};
constexpr Texts kItalian{"Trova nella pagina:",
                         "Trova nella pagina",
                         "Nessuna corrispondenza",
                         "%1 di %2",
                         "Precedente",
                         "Successivo",
                         "Chiudi"};

const Texts& Text() {
  return platform::CurrentUiLanguage() == platform::UiLanguage::kItalian
             ? kItalian
             : kEnglish;
}

}  // namespace

FindBar::FindBar(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  const Texts& texts = Text();
  auto* label = new QLabel(QString::fromUtf8(texts.label), this);
  field_ = new QLineEdit(this);
  field_->setAccessibleName(QString::fromUtf8(texts.field));
  label->setBuddy(field_);
  count_ = new QLabel(this);
  // The count changes width as matches come; room for it stops the
  // buttons moving under the pointer.
  const QFontMetrics metrics = count_->fontMetrics();
  // The wider of the no-matches text and a three-digit count such as "999 of 999" sets the floor;
  // larger counts can still widen the label.
  count_->setMinimumWidth(
      std::max(metrics.horizontalAdvance(QString::fromUtf8(texts.noMatches)),
               metrics.horizontalAdvance(
                   QString::fromUtf8(texts.count).arg(999).arg(999))));
  auto* previous = new QPushButton(QString::fromUtf8(texts.previous), this);
  auto* next = new QPushButton(QString::fromUtf8(texts.next), this);
  auto* close = new QPushButton(QString::fromUtf8(texts.close), this);
  // QLineEdit ignores Enter, so it reaches keyPressEvent here; without auto-default no button
  // takes it, even inside a dialog.
  for (QPushButton* button : {previous, next, close})
    button->setAutoDefault(false);
  layout->addWidget(label);
  layout->addWidget(field_, 1);
  layout->addWidget(count_);
  layout->addWidget(previous);
  layout->addWidget(next);
  layout->addWidget(close);

  // textEdited fires only for user edits, not for programmatic text changes.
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
  // An empty field clears the count even when matches are reported, and a negative count reads as
  // no matches.
  if (field_->text().isEmpty())
    count_->clear();
  else if (matches <= 0)
    count_->setText(QString::fromUtf8(Text().noMatches));
  else
    count_->setText(
        QString::fromUtf8(Text().count).arg(activeMatch).arg(matches));
}

void FindBar::keyPressEvent(QKeyEvent* event) {
  // Keypad Enter carries the keypad modifier, masked here so it counts as plain Enter.
  const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier) {
    Close();
  } else if ((event->key() == Qt::Key_Return ||
              event->key() == Qt::Key_Enter) &&
             (modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier)) {
    Find(modifiers == Qt::ShiftModifier);
  } else {
    // Unhandled keys go to the base class so they can propagate to parents.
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
