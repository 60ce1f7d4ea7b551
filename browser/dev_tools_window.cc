/*
 * Watches key presses across the whole application through one event filter. F12 without modifiers
 * finds the web view nearest the focused widget and opens a developer-tools window for its page,
 * or raises the window already attached to it. Tool pages themselves are skipped, and each tools
 * window is destroyed along with the page it inspects.
 */
#include "browser/dev_tools_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

namespace {

// The view around the focused widget, else the one in its window.
QWebEngineView* ViewFor(QWidget* widget) {
  for (QWidget* up = widget; up; up = up->parentWidget()) {
    if (auto* view = qobject_cast<QWebEngineView*>(up))
      return view;
  }
  // A widget outside any view falls back to the first view anywhere in its window, which may be
  // null.
  return widget->window()->findChild<QWebEngineView*>();
}

}  // namespace

DevToolsWindow::DevToolsWindow(QObject* parent) : QObject(parent) {
  QApplication::instance()->installEventFilter(this);
}

bool DevToolsWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
    return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_F12 || key->modifiers() != Qt::NoModifier)
    return false;
  QWebEngineView* view = ViewFor(static_cast<QWidget*>(watched));
  QWebEnginePage* page = view ? view->page() : nullptr;
  // The tools have no tools of their own.
  if (!page || page->inspectedPage())
    return false;
  // Auto-repeats are still consumed, so holding F12 neither reopens the window nor reaches the
  // page.
  if (!key->isAutoRepeat())
    Show(page);
  return true;
}

void DevToolsWindow::Show(QWebEnginePage* inspected) {
  if (QWebEnginePage* tools = inspected->devToolsPage()) {
    if (QWebEngineView* view = QWebEngineView::forPage(tools)) {
      QWidget* window = view->window();
      window->showNormal();
      window->raise();
      window->activateWindow();
      return;
    }
  }
  // Top-level and parentless, so its life ends only by closing (WA_DeleteOnClose) or through the
  // destroyed connection below.
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Developer tools"));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(window);
  auto* tools = new QWebEnginePage(inspected->profile(), view);
  view->setPage(tools);
  layout->addWidget(view);
  QObject::connect(tools, &QWebEnginePage::titleChanged, window,
                   &QWidget::setWindowTitle);
  // Gone with the page, before the profile they share can go.
  QObject::connect(inspected, &QObject::destroyed, window,
                   [window] { delete window; });
  inspected->setDevToolsPage(tools);
  window->resize(1000, 640);
  window->show();
}
