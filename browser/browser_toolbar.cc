/*
 * Builds a toolbar row of navigation buttons and an address edit that report user input as signals
 * instead of acting on a page. Every control starts disabled, and SetLoadingState, driven by the
 * page's loading state, turns them on.
 */
#include "browser/browser_toolbar.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

namespace {
constexpr int kMaxTypedAddress = 255;
}  // namespace

BrowserToolbar::BrowserToolbar(QWidget* parent,
                               bool withStop,
                               int buttonWidth,
                               int height,
                               const QFont* font)
    : QWidget(parent) {
  setObjectName(QStringLiteral("toolbar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // Buttons join the row in call order, so the row reads Back, Forward, Reload, the optional Stop,
  // then the address edit.
  back_ = AddButton("Back", QWebEnginePage::Back, buttonWidth, height, font);
  forward_ =
      AddButton("Forward", QWebEnginePage::Forward, buttonWidth, height, font);
  reload_ =
      AddButton("Reload", QWebEnginePage::Reload, buttonWidth, height, font);
  if (withStop)
    stop_ = AddButton("Stop", QWebEnginePage::Stop, buttonWidth, height, font);
  edit_ = new QLineEdit(this);
  edit_->setFixedHeight(height);
  if (font)
    edit_->setFont(*font);
  edit_->setEnabled(false);
  connect(edit_.data(), &QLineEdit::returnPressed, this, [this] {
    // Input is cut to kMaxTypedAddress characters and read as user input, so typing example.com
    // yields an http address; empty input emits nothing.
    const QString text = edit_->text().left(kMaxTypedAddress);
    if (!text.isEmpty())
      emit addressEntered(QUrl::fromUserInput(text));
  });
  row->addWidget(edit_);
}

QPushButton* BrowserToolbar::AddButton(const char* text,
                                       QWebEnginePage::WebAction action,
                                       int buttonWidth,
                                       int height,
                                       const QFont* font) {
  auto* button = new QPushButton(QString::fromLatin1(text), this);
  // The object name repeats the label, so each button can be found or styled by it.
  button->setObjectName(QString::fromLatin1(text));
  // A width of zero or less leaves the button at its natural width.
  if (buttonWidth > 0)
    button->setFixedSize(buttonWidth, height);
  else
    button->setFixedHeight(height);
  if (font)
    button->setFont(*font);
  button->setEnabled(false);
  connect(button, &QPushButton::clicked, this,
          [this, action] { emit actionTriggered(action); });
  // Adds to the row layout made in the constructor, which must exist before any button is added.
  layout()->addWidget(button);
  return button;
}

void BrowserToolbar::SetLoadingState(bool isLoading,
                                     bool canGoBack,
                                     bool canGoForward) {
  if (back_)
    back_->setEnabled(canGoBack);
  if (forward_)
    forward_->setEnabled(canGoForward);
  if (reload_)
    reload_->setEnabled(!isLoading);
  if (stop_)
    stop_->setEnabled(isLoading);
  // The edit stays disabled until the first loading state arrives, and stays enabled from then on.
  if (edit_)
    edit_->setEnabled(true);
}

void BrowserToolbar::SetAddress(const QString& address) {
  if (edit_)
    edit_->setText(address);
}
