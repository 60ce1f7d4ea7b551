#include "browser/root_window_qt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWindow>
#include <cmath>

#include "browser/browser_event_handler.h"
#include "browser/browser_page.h"
#include "browser/check.h"
#include "browser/command_line.h"
#include "browser/main_context.h"
#include "browser/offscreen/offscreen_browser_pane.h"
#include "browser/temp_window_qt.h"
#include "browser/view_event_filter.h"
#include "platform/main_message_loop.h"
#include "platform/product_version.h"

namespace {

constexpr int kButtonWidth = 72;
constexpr int kToolbarHeight = 24;
constexpr int kFontHeight = 14;
constexpr int kMaxTypedAddress = 255;
constexpr char kSource[] = "browser/root_window_qt";
constexpr char kCloseQuestion[] =
    "Stai chiudendo questa finestra. Confermi?\n"
    "You're closing this window. Confirm?";

QString ProductName() {
  return QString::fromLatin1(platform::kProductName);
}

void PostOrRun(platform::MainMessageLoop::Task task) {
  if (auto* loop = platform::MainMessageLoop::Instance())
    loop->PostTask(std::move(task));
  else
    task();
}

class RootWindowWidget : public QMainWindow {
 public:
  RootWindowWidget(RootWindowQt* root, Qt::WindowFlags flags)
      : QMainWindow(nullptr, flags), root_(root) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    root_->OnCloseRequested(event);
  }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::WindowStateChange)
      root_->OnMinimizedChanged(isMinimized());
    QMainWindow::changeEvent(event);
  }

 private:
  RootWindowQt* const root_;
};

// Page areas marked draggable move the window, as a title bar would.
class DragFilter : public ViewEventFilter {
 public:
  DragFilter(RootWindowQt* root, QWidget* view)
      : ViewEventFilter(view), root_(root), view_(view) {
    Watch(view);
  }

 protected:
  bool FilterEvent(QObject* /*watched*/, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        QWidget* window = view_->window();
        const QPoint inView =
            view_->mapFromGlobal(mouse->globalPosition().toPoint());
        if (mouse->button() != Qt::LeftButton ||
            !root_->draggableRegion().contains(inView)) {
          return false;
        }
        QWindow* handle = window->windowHandle();
        if (handle && handle->startSystemMove())
          return true;
        // No window manager to ask: move the window ourselves.
        dragging_ = true;
        grabOffset_ = mouse->globalPosition().toPoint() - window->pos();
        return true;
      }
      case QEvent::MouseMove:
        if (!dragging_)
          return false;
        view_->window()->move(
            static_cast<QMouseEvent*>(event)->globalPosition().toPoint() -
            grabOffset_);
        return true;
      case QEvent::MouseButtonRelease:
        if (!dragging_)
          return false;
        dragging_ = false;
        return true;
      default:
        return false;
    }
  }

 private:
  RootWindowQt* const root_;
  QWidget* const view_;
  bool dragging_ = false;
  QPoint grabOffset_;
};

}  // namespace

RootWindowQt::RootWindowQt() = default;

RootWindowQt::~RootWindowQt() {
  // Nothing may call back into a window that is going.
  owner_ = nullptr;
  ownerNotified_ = true;
  windowDestroyed_ = true;
  destroyingWindow_ = true;
  if (pane_)
    pane_->DestroyBrowser();
  pane_.reset();
  delete window_.data();
}

int RootWindowQt::ScaledSize(int logical, double factor) {
  return static_cast<int>(std::floor(logical * factor));
}

double RootWindowQt::ScreenScaleFactor() {
  static const double factor = [] {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchX() / 96.0 : 1.0;
  }();
  return factor;
}

void RootWindowQt::Initialize(RootWindowOwner* owner,
                              bool offscreen,
                              const WindowBounds& bounds,
                              const BrowserSettings& settings,
                              const std::string& address) {
  owner_ = owner;
  offscreen_ = offscreen;
  startRect_ = QRect(bounds.x, bounds.y, bounds.width, bounds.height);
  CreatePane(address);
  initialized_ = true;
  platform::RunOnLoopThread([self = shared_from_this(), settings, this] {
    CreateNativeWindow(settings);
  });
}

void RootWindowQt::InitializeAsPopup(RootWindowOwner* owner,
                                     bool withControls,
                                     bool offscreen,
                                     QWebEngineNewWindowRequest& request,
                                     const BrowserSettings& /*settings*/) {
  owner_ = owner;
  withControls_ = withControls;
  offscreen_ = offscreen;
  isPopup_ = true;
  const QRect features = request.requestedGeometry();
  startRect_ = QRect(features.x(), features.y(), features.width(),
                     features.height());
  CreatePane(std::string());
  initialized_ = true;
  profile_ = owner_->RequestContextFor(this);
  pane_->GetPopupConfig(TempWindowQt::GetWindowHandle(), profile_.get(),
                        request);
}

void RootWindowQt::CreatePane(const std::string& address) {
  pane_.reset();
  if (offscreen_) {
    OffscreenSettings options;
    if (MainContext* context = MainContext::Instance())
      context->FillOffscreenSettings(options);
    pane_ = std::make_unique<OffscreenBrowserPane>(this, address, options);
  } else {
    pane_ = std::make_unique<WindowedBrowserPane>(this, address);
  }
}

Qt::WindowFlags RootWindowQt::WindowFlags() const {
  return Qt::Window;
}

void RootWindowQt::CreateNativeWindow(const BrowserSettings& settings) {
  auto* window = new RootWindowWidget(this, WindowFlags());
  VARNO_CHECK(window, kSource);
  window->setWindowTitle(ProductName());
  if (MainContext* context = MainContext::Instance()) {
    if (const uint32_t argb = context->BackgroundColor()) {
      QPalette palette = window->palette();
      palette.setColor(QPalette::Window, QColor::fromRgb(argb & 0xFFFFFF));
      window->setPalette(palette);
    }
  }
  auto* central = new QWidget(window);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  window->setCentralWidget(central);
  window_ = window;
  layout_ = layout;
  BuildControls(window, layout);

  if (startRect_.width() <= 0 || startRect_.height() <= 0) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available =
        screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    window->resize(available.width() * 3 / 4, available.height() * 3 / 4);
  } else {
    // The requested rectangle is the page's; menu and toolbar come on top.
    int extra = 0;
    if (withControls_) {
      extra += ScaledSize(kToolbarHeight, ScreenScaleFactor());
      if (window->menuWidget())
        extra += window->menuWidget()->sizeHint().height();
    }
    window->setGeometry(startRect_.x(), startRect_.y(), startRect_.width(),
                        startRect_.height() + extra);
  }

  const QRect client(0, 0, window->width(), window->height());
  if (!isPopup_) {
    profile_ = owner_ ? owner_->RequestContextFor(this) : nullptr;
    pane_->CreateBrowser(central, client, settings, profile_.get());
  } else if (pane_) {
    pane_->ShowPopup(central, client);
    AttachBrowserWidget();
  }
  Show(ShowMode::kNormal);
}

void RootWindowQt::BuildControls(QMainWindow* window, QVBoxLayout* layout) {
  if (!withControls_)
    return;
  QMenuBar* menu = window->menuBar();
  QMenu* file = menu->addMenu(QStringLiteral("&File"));
  QObject::connect(file->addAction(QStringLiteral("E&xit")),
                   &QAction::triggered, window, [this] { Close(false); });
  QMenu* help = menu->addMenu(QStringLiteral("&Help"));
  QObject::connect(help->addAction(QStringLiteral("&About ...")),
                   &QAction::triggered, window, [window] {
                     QMessageBox::about(
                         window, QStringLiteral("About ") + ProductName(),
                         ProductName() + QLatin1Char(' ') +
                             QString::fromStdString(
                                 platform::ProductVersion().value_or("")));
                   });

  const double factor = ScreenScaleFactor();
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(ScaledSize(kFontHeight, factor));
  layout->addWidget(BuildToolbar(window, true,
                                 ScaledSize(kButtonWidth, factor),
                                 ScaledSize(kToolbarHeight, factor), &font));
}

QWidget* RootWindowQt::BuildToolbar(QWidget* parent,
                                    bool withStop,
                                    int buttonWidth,
                                    int height,
                                    const QFont* font) {
  auto* toolbar = new QWidget(parent);
  toolbar->setObjectName(QStringLiteral("toolbar"));
  auto* row = new QHBoxLayout(toolbar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto makeButton = [&](const char* text, QWebEnginePage::WebAction action) {
    auto* button = new QPushButton(QString::fromLatin1(text), toolbar);
    button->setObjectName(QString::fromLatin1(text));
    if (buttonWidth > 0)
      button->setFixedSize(buttonWidth, height);
    else
      button->setFixedHeight(height);
    if (font)
      button->setFont(*font);
    button->setEnabled(false);
    QObject::connect(button, &QPushButton::clicked, toolbar, [this, action] {
      if (BrowserPage* page = GetBrowser())
        page->triggerAction(action);
    });
    row->addWidget(button);
    return button;
  };
  back_ = makeButton("Back", QWebEnginePage::Back);
  forward_ = makeButton("Forward", QWebEnginePage::Forward);
  reload_ = makeButton("Reload", QWebEnginePage::Reload);
  if (withStop)
    stop_ = makeButton("Stop", QWebEnginePage::Stop);
  edit_ = new QLineEdit(toolbar);
  edit_->setFixedHeight(height);
  if (font)
    edit_->setFont(*font);
  edit_->setEnabled(false);
  QObject::connect(edit_.data(), &QLineEdit::returnPressed, toolbar,
                   [this] { LoadTypedAddress(); });
  row->addWidget(edit_);
  return toolbar;
}

void RootWindowQt::LoadTypedAddress() {
  BrowserPage* page = GetBrowser();
  if (!edit_ || !page)
    return;
  const QString text = edit_->text().left(kMaxTypedAddress);
  if (!text.isEmpty())
    page->load(QUrl::fromUserInput(text));
}

void RootWindowQt::AttachBrowserWidget() {
  QWidget* view = pane_ ? pane_->GetWindowHandle() : nullptr;
  if (!view || !layout_ || layout_->indexOf(view) >= 0)
    return;
  layout_->addWidget(view, 1);
  new DragFilter(this, view);
}

void RootWindowQt::Show(ShowMode mode) {
  if (!window_)
    return;
  switch (mode) {
    case ShowMode::kMinimized:
      window_->showMinimized();
      break;
    case ShowMode::kMaximized:
      window_->showMaximized();
      break;
    default:
      window_->show();
      break;
  }
}

void RootWindowQt::Hide() {
  if (window_)
    window_->hide();
}

void RootWindowQt::SetBounds(int x, int y, int width, int height) {
  if (window_)
    window_->setGeometry(x, y, width, height);
}

void RootWindowQt::Close(bool force) {
  if (!window_)
    return;
  if (force)
    DestroyNativeWindow();
  else
    PostOrRun([window = window_] {
      if (window)
        window->close();
    });
}

void RootWindowQt::SetDeviceScaleFactor(float factor) {
  if (pane_)
    pane_->SetDeviceScaleFactor(factor);
}

float RootWindowQt::GetDeviceScaleFactor() {
  return pane_ ? pane_->GetDeviceScaleFactor()
               : static_cast<float>(ScreenScaleFactor());
}

BrowserPage* RootWindowQt::GetBrowser() {
  return pane_ ? pane_->GetBrowser() : nullptr;
}

QWidget* RootWindowQt::GetWindowHandle() {
  return window_.data();
}

void RootWindowQt::BrowserCreated(BrowserPage* browser) {
  if (isPopup_ && !window_) {
    CreateNativeWindow(BrowserSettings{});
  } else {
    AttachBrowserWidget();
    OnMinimizedChanged(false);
  }
  // Once the page agreed to close, the window goes without asking again
  // (off-screen panes see to that themselves).
  if (!browser)
    return;
  QObject::connect(browser, &QWebEnginePage::windowCloseRequested, browser,
                   [window = window_] {
                     if (window)
                       PostOrRun([window] {
                         if (window)
                           window->close();
                       });
                   });
}

void RootWindowQt::PaneDestroyed() {
  // The pane is in our caller's frame; it goes when this returns.
  std::unique_ptr<BrowserPane> pane = std::move(pane_);
  if (!windowDestroyed_)
    DestroyNativeWindow();
  browserDestroyed_ = true;
  NotifyOwnerIfGone();
}

void RootWindowQt::AddressChanged(const std::string& address) {
  if (edit_)
    edit_->setText(QString::fromStdString(address));
}

void RootWindowQt::TitleChanged(const std::string& title) {
  if (window_)
    window_->setWindowTitle(title.empty() ? ProductName()
                                          : QString::fromStdString(title));
}

void RootWindowQt::FullscreenChanged(bool fullscreen) {
  if (!window_ || !GetBrowser())
    return;
  if (fullscreen && !window_->isMaximized())
    window_->showMaximized();
  else
    window_->showNormal();
}

void RootWindowQt::LoadingStateChanged(bool isLoading,
                                       bool canGoBack,
                                       bool canGoForward) {
  if (!withControls_)
    return;
  if (back_)
    back_->setEnabled(canGoBack);
  if (forward_)
    forward_->setEnabled(canGoForward);
  if (reload_)
    reload_->setEnabled(!isLoading);
  if (stop_)
    stop_->setEnabled(isLoading);
  if (edit_)
    edit_->setEnabled(true);
}

void RootWindowQt::DraggableRegionsChanged(
    const std::vector<DraggableRegion>& regions) {
  QRegion region;
  for (const DraggableRegion& area : regions) {
    if (area.draggable)
      region += area.bounds;
    else
      region -= area.bounds;
  }
  draggableRegion_ = region;
}

void RootWindowQt::OnCloseRequested(QCloseEvent* event) {
  // The window only goes through DestroyNativeWindow.
  event->ignore();
  if (pane_ && !pane_->IsClosing() && pane_->HasPage()) {
    QMessageBox box(QMessageBox::NoIcon, QString(),
                    QString::fromUtf8(kCloseQuestion),
                    QMessageBox::Yes | QMessageBox::No);
    if (box.exec() == QMessageBox::Yes && pane_)
      pane_->RequestClose();
    return;
  }
  PostOrRun([self = shared_from_this(), this] { DestroyNativeWindow(); });
}

void RootWindowQt::OnMinimizedChanged(bool minimized) {
  if (!pane_)
    return;
  if (minimized)
    pane_->Hide();
  else
    pane_->Show();
}

void RootWindowQt::DestroyNativeWindow() {
  if (!window_ || destroyingWindow_)
    return;
  destroyingWindow_ = true;
  auto self = shared_from_this();
  // The browser goes first: it lives inside the window.
  if (pane_)
    pane_->DestroyBrowser();
  QMainWindow* window = window_.data();
  window_ = nullptr;
  delete window;
  OnNativeWindowDestroyed();
}

void RootWindowQt::OnNativeWindowDestroyed() {
  windowDestroyed_ = true;
  NotifyOwnerIfGone();
  if (QWebEnginePage* first = BrowserEventHandler::FirstBrowser())
    first->runJavaScript(QStringLiteral("RefreshAllProdStatus(-1);"));
}

void RootWindowQt::NotifyOwnerIfGone() {
  if (!windowDestroyed_ || !browserDestroyed_ || ownerNotified_ || !owner_)
    return;
  ownerNotified_ = true;
  auto self = shared_from_this();
  // The page is gone; its profile may go now.
  profile_.reset();
  owner_->RootWindowDestroyed(this);
}

void ViewsRootWindow::BuildControls(QMainWindow* window, QVBoxLayout* layout) {
  // This kind always has its controls, sized by their text.
  withControls_ = true;
  layout->addWidget(BuildToolbar(
      window, false, 0, ScaledSize(kToolbarHeight, ScreenScaleFactor()),
      nullptr));
}

Qt::WindowFlags ViewsRootWindow::WindowFlags() const {
  Qt::WindowFlags flags = Qt::Window;
  if (CommandLine::ForCurrentProcess().HasSwitch("hide-frame"))
    flags |= Qt::FramelessWindowHint;
  return flags;
}
