/*
 * Implements a top-level Qt window that hosts one browser pane, either windowed or off-screen,
 * with an optional menu, toolbar and find bar. Initialize and InitializeAsPopup first build the
 * pane and connect its signals. CreateNativeWindow then builds the widget, sizes it on the active
 * screen and starts or shows the pane's browser; a popup's widget waits for browserCreated.
 * Closing asks the person, then the page, and only then lets DestroyNativeWindow delete the
 * widget. The flags windowDestroyed_, browserDestroyed_ and ownerNotified_ make sure the owner
 * hears RootWindowDestroyed once, and only after both the widget and the browser are gone.
 */
#include "browser/root_window_qt.h"

#include <QApplication>
#include <QColor>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <algorithm>
#include <cmath>
#include <iterator>

#include "browser/browser_event_handler.h"
#include "browser/browser_toolbar.h"
#include "browser/check.h"
#include "browser/drag_filter.h"
#include "browser/find_bar.h"
#include "browser/offscreen/offscreen_browser_pane.h"
#include "browser/page_policy.h"
#include "browser/root_window_owner.h"
#include "browser/root_window_widget.h"
#include "browser/temp_window_qt.h"
#include "browser/windowed_browser_pane.h"
#include "platform/main_message_loop.h"
#include "platform/product_version.h"

namespace {

// Passed with each VARNO_CHECK in this file.
constexpr char kSource[] = "browser/root_window_qt";
// Asked by ConfirmClosing before a page that has a browser is asked to close.
constexpr char kCloseQuestion[] =
    "Stai chiudendo questa finestra. Confermi?\n"
    "You're closing this window. Confirm?";

// The title shown when the page has none, and the name in the About box.
QString ProductName() {
  return QString::fromLatin1(platform::kProductName);
}

// The close runs later on the loop thread, after the current handler has returned. The QPointer is
// checked when it runs, so a widget deleted in between is skipped.
void PostClose(QPointer<RootWindowWidget> window) {
  platform::PostToLoopThread([window] {
    if (window)
      window->close();
  });
}

}  // namespace

RootWindowQt::RootWindowQt(RootWindowOwner& owner,
                           const WindowSettings& settings)
    : settings_(settings), owner_(&owner) {}

RootWindowQt::~RootWindowQt() {
  // Nothing may call back into a window that is going.
  owner_ = nullptr;
  ownerNotified_ = true;
  windowDestroyed_ = true;
  destroyingWindow_ = true;
  // Disconnecting first keeps the pane's signals during DestroyBrowser from reaching lambdas that
  // capture this half-destroyed object. The flags above make NotifyOwnerIfGone and
  // DestroyNativeWindow return at once.
  if (pane_) {
    QObject::disconnect(pane_.get(), nullptr, nullptr, nullptr);
    pane_->DestroyBrowser();
  }
  pane_.reset();
  delete window_.data();
}

// Rounds down: a logical 25 at factor 1.25 is 31.25, which becomes 31.
int RootWindowQt::ScaledSize(int logical, double factor) {
  return static_cast<int>(std::floor(logical * factor));
}

// Computed once, from the primary screen's horizontal logical DPI over 96. For example, 120 DPI
// gives 1.25. With no screen the factor is 1.0, and it is not recomputed if screens change later.
double RootWindowQt::ScreenScaleFactor() {
  static const double factor = [] {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchX() / 96.0 : 1.0;
  }();
  return factor;
}

void RootWindowQt::Initialize(bool offscreen,
                              const WindowBounds& bounds,
                              const std::string& address) {
  offscreen_ = offscreen;
  startRect_ = QRect(bounds.x, bounds.y, bounds.width, bounds.height);
  CreatePane(address);
  // The captured shared pointer keeps this window alive until the task has run.
  platform::RunOnLoopThread(
      [self = shared_from_this(), this] { CreateNativeWindow(); });
}

// No widget is made here. The pane takes its page from the request, and the widget is built once
// browserCreated arrives (see OnBrowserCreated). The profile is set here because
// CreateNativeWindow skips it for popups.
void RootWindowQt::InitializeAsPopup(bool withControls,
                                     bool offscreen,
                                     QWebEngineNewWindowRequest& request) {
  withControls_ = withControls;
  offscreen_ = offscreen;
  isPopup_ = true;
  startRect_ = request.requestedGeometry();
  CreatePane(std::string());
  profile_ = owner_->RequestContextFor();
  pane_->GetPopupConfig(TempWindowQt::GetWindowHandle(), profile_.get(),
                        request);
}

std::unique_ptr<BrowserPane> RootWindowQt::MakePane(
    const std::string& address) {
  // offscreen_ must already be set, since it picks the kind of pane; the policy carries the start
  // address and the console log file.
  auto policy = std::make_shared<const PagePolicy>(
      PagePolicy::Settings{address, settings_.consoleLogFile});
  if (offscreen_) {
    return std::make_unique<OffscreenBrowserPane>(
        std::move(policy), settings_.offscreen,
        settings_.browser.windowless_frame_rate,
        settings_.cursorChangeDisabled, *owner_);
  }
  return std::make_unique<WindowedBrowserPane>(
      std::move(policy), settings_.cursorChangeDisabled, *owner_);
}

void RootWindowQt::CreatePane(const std::string& address) {
  // The old pane is destroyed before the new one is built. Every connection below uses the pane as
  // its context, so the connections go with it.
  pane_.reset();
  pane_ = MakePane(address);
  BrowserPane* pane = pane_.get();
  QObject::connect(pane, &BrowserPane::browserCreated, pane,
                   [this] { OnBrowserCreated(); });
  // Once the page agreed to close, the window goes without asking again.
  QObject::connect(pane, &BrowserPane::closing, pane,
                   [this] { PostClose(window_); });
  QObject::connect(pane, &BrowserPane::browserClosed, pane,
                   [this] { OnBrowserClosed(); });
  QObject::connect(pane, &BrowserPane::addressChanged, pane,
                   [this](const QString& address) {
                     if (toolbar_)
                       toolbar_->SetAddress(address);
                   });
  QObject::connect(
      pane, &BrowserPane::titleChanged, pane, [this](const QString& title) {
        if (window_)
          window_->setWindowTitle(title.isEmpty() ? ProductName() : title);
      });
  QObject::connect(
      pane, &BrowserPane::fullscreenChanged, pane,
      [this](bool fullscreen) { OnFullscreenChanged(fullscreen); });
  QObject::connect(pane, &BrowserPane::loadingStateChanged, pane,
                   [this](bool isLoading, bool canGoBack, bool canGoForward) {
                     if (withControls_ && toolbar_)
                       toolbar_->SetLoadingState(isLoading, canGoBack,
                                                 canGoForward);
                   });
  QObject::connect(
      pane, &BrowserPane::draggableRegionChanged, pane,
      [this](const QRegion& region) { draggableRegion_ = region; });
  QObject::connect(pane, &BrowserPane::newWindowRequested, pane,
                   [this](QWebEngineNewWindowRequest& request) {
                     OnNewWindowRequested(request);
                   });
}

Qt::WindowFlags RootWindowQt::WindowFlags() const {
  return Qt::Window;
}

void RootWindowQt::CreateNativeWindow() {
  auto* window = new RootWindowWidget(WindowFlags());
  VARNO_CHECK(window, kSource);
  window->setWindowTitle(ProductName());
  // Zero leaves the default palette. Only the low 24 bits are used, so the alpha byte is dropped:
  // 0x80FF0000 paints opaque 0xFF0000.
  if (const uint32_t argb = settings_.backgroundColor) {
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(argb & 0xFFFFFF));
    window->setPalette(palette);
  }
  QObject::connect(window, &RootWindowWidget::closeRequested, window,
                   [this] { OnCloseRequested(); });
  QObject::connect(window, &RootWindowWidget::minimizedChanged, window,
                   [this](bool minimized) { OnMinimizedChanged(minimized); });
  // OnKey returns true for keys it has consumed.
  window->SetKeyHandler([this](QKeyEvent* event) { return OnKey(event); });
  auto* central = new QWidget(window);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  window->setCentralWidget(central);
  window_ = window;
  layout_ = layout;
  BuildControls(window, layout);

  // A new window opens wholly on the screen that holds the window the
  // person works in.
  const QWidget* active = QApplication::activeWindow();
  const QScreen* screen = active && active->screen()
                              ? active->screen()
                              : QGuiApplication::primaryScreen();
  const QRect available =
      screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // With no requested size, the window takes three quarters of the available area: 1920x1040 gives
  // 1440x780, at a position Qt chooses.
  if (startRect_.width() <= 0 || startRect_.height() <= 0) {
    window->resize(available.width() * 3 / 4, available.height() * 3 / 4);
  } else {
    // The requested rectangle is the page's; menu and toolbar come on top.
    int extra = 0;
    if (withControls_) {
      extra += ScaledSize(kToolbarHeight, ScreenScaleFactor());
      if (window->menuWidget())
        extra += window->menuWidget()->sizeHint().height();
    }
    // ClampedTo shrinks and shifts the rectangle so the whole window stays on the available area.
    window->setGeometry(
        ClampedTo(QRect(startRect_.x(), startRect_.y(), startRect_.width(),
                        startRect_.height() + extra),
                  available));
  }

  // The client rectangle covers the whole window size; the layout then places the view below the
  // controls.
  const QRect client(0, 0, window->width(), window->height());
  // Popups already have their page, so it is shown and attached now, because browserCreated has
  // already fired for it.
  if (!isPopup_) {
    profile_ = owner_ ? owner_->RequestContextFor() : nullptr;
    pane_->CreateBrowser(central, client, settings_.browser, profile_.get());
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

  // Controls scale with the primary screen's DPI; see ScaledSize.
  const double factor = ScreenScaleFactor();
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(ScaledSize(kFontHeight, factor));
  AddToolbar(window, layout, true, ScaledSize(kButtonWidth, factor),
             ScaledSize(kToolbarHeight, factor), &font);
}

void RootWindowQt::AddToolbar(QMainWindow* window,
                              QVBoxLayout* layout,
                              bool withStop,
                              int buttonWidth,
                              int height,
                              const QFont* font) {
  auto* toolbar =
      new BrowserToolbar(window, withStop, buttonWidth, height, font);
  QObject::connect(toolbar, &BrowserToolbar::actionTriggered, toolbar,
                   [this](QWebEnginePage::WebAction action) {
                     if (pane_)
                       pane_->TriggerAction(action);
                   });
  QObject::connect(toolbar, &BrowserToolbar::addressEntered, toolbar,
                   [this](const QUrl& url) {
                     if (pane_)
                       pane_->Load(url);
                   });
  layout->addWidget(toolbar);
  toolbar_ = toolbar;
}

void RootWindowQt::AttachBrowserWidget() {
  QWidget* view = pane_ ? pane_->GetWindowHandle() : nullptr;
  // This is called both from OnBrowserCreated and from the popup path, so indexOf keeps the view
  // from being added twice.
  if (!view || !layout_ || layout_->indexOf(view) >= 0)
    return;
  // A stretch of 1 gives the view all the height that the toolbar and find bar leave.
  layout_->addWidget(view, 1);
  new DragFilter(draggableRegion_, view);
}

void RootWindowQt::Show(ShowMode mode) {
  if (!window_)
    return;
  // Before CreateNativeWindow has run there is no widget, and this does nothing.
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

void RootWindowQt::Close(bool force) {
  if (!window_)
    return;
  // `force` deletes the widget now. Otherwise the close is posted and goes through closeRequested,
  // as the close button does.
  if (force)
    DestroyNativeWindow();
  else
    PostClose(window_);
}

bool RootWindowQt::ConfirmClosing(const char* question) {
  // A modal box with its own event loop; only Yes counts as consent.
  QMessageBox box(QMessageBox::NoIcon, QString(), QString::fromUtf8(question),
                  QMessageBox::Yes | QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

bool RootWindowQt::IsOpen() const {
  // Becomes false as soon as destruction starts, even while window_ still points at the widget.
  return window_ && !destroyingWindow_;
}

void RootWindowQt::Raise() {
  if (!window_)
    return;
  if (window_->isMinimized())
    window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

QRect RootWindowQt::ClampedTo(const QRect& rect, const QRect& area) {
  // First the size is capped to the area, so the upper bounds below are never under the lower
  // ones. For example, (1900,100,400,300) in (0,0,1920,1040) moves left to 1919-400+1 = 1520.
  QRect clamped(rect.topLeft(), rect.size().boundedTo(area.size()));
  clamped.moveLeft(std::clamp(clamped.left(), area.left(),
                              area.right() - clamped.width() + 1));
  clamped.moveTop(std::clamp(clamped.top(), area.top(),
                             area.bottom() - clamped.height() + 1));
  return clamped;
}

bool RootWindowQt::OnKey(QKeyEvent* event) {
  // Only these four modifiers count, so keypad and other flags do not stop a match. Plus, equal
  // and minus also accept Shift, which some layouts need to type them.
  const Qt::KeyboardModifiers modifiers =
      event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                            Qt::AltModifier | Qt::MetaModifier);
  const int key = event->key();
  const bool control = modifiers == Qt::ControlModifier ||
                       modifiers == (Qt::ControlModifier | Qt::ShiftModifier);
  if (control && (key == Qt::Key_Plus || key == Qt::Key_Equal)) {
    Zoom(1);
  } else if (control && key == Qt::Key_Minus) {
    Zoom(-1);
  } else if (modifiers == Qt::ControlModifier && key == Qt::Key_0) {
    Zoom(0);
  } else if (modifiers == Qt::ControlModifier && key == Qt::Key_W) {
    // As the window's close button: the page's question comes first.
    if (window_)
      window_->close();
  } else if (modifiers == Qt::ControlModifier && key == Qt::Key_Q) {
    if (owner_)
      owner_->CloseAllWindows();
  } else if (modifiers == Qt::ControlModifier && key == Qt::Key_F) {
    OpenFindBar();
  } else if (modifiers == Qt::NoModifier && key == Qt::Key_F5) {
    if (pane_)
      pane_->TriggerAction(QWebEnginePage::Reload);
  } else if (modifiers == (Qt::ControlModifier | Qt::ShiftModifier) &&
             key == Qt::Key_H) {
    if (owner_)
      owner_->ShowStartPage();
  } else {
    // An unhandled key returns false so that it reaches the page.
    return false;
  }
  return true;
}

void RootWindowQt::Zoom(int step) {
  // The steps browsers use, so that ten presses are no surprise.
  static constexpr double kFactors[] = {0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                        1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
  constexpr int kNormal = 5;
  constexpr int kLast = static_cast<int>(std::size(kFactors)) - 1;
  // zoomStep_ is an offset from kNormal, the index of 1.0, kept in -5..7. For example, three
  // presses from 0 give step 3, which is kFactors[8] = 1.5. A step of 0 resets to 1.0.
  zoomStep_ =
      step == 0 ? 0 : std::clamp(zoomStep_ + step, -kNormal, kLast - kNormal);
  if (pane_)
    pane_->SetZoomFactor(kFactors[kNormal + zoomStep_]);
}

void RootWindowQt::OpenFindBar() {
  if (!window_ || !layout_ || !pane_)
    return;
  // The bar is made once, on first use, and added under the page in the layout.
  if (!findBar_) {
    auto* bar = new FindBar(window_);
    QObject::connect(bar, &FindBar::findRequested, bar,
                     [this](const QString& text, bool backward) {
                       if (pane_)
                         pane_->FindText(text, backward);
                     });
    QObject::connect(bar, &FindBar::closed, bar, [this] {
      if (pane_)
        pane_->SetFocus(true);
    });
    QObject::connect(pane_.get(), &BrowserPane::findFinished, bar,
                     &FindBar::SetResult);
    layout_->addWidget(bar);
    findBar_ = bar;
  }
  findBar_->Open();
}

void RootWindowQt::OnBrowserCreated() {
  // A window with takesFirstRole_ registers its page as the first browser, which
  // OnNativeWindowDestroyed later calls.
  if (takesFirstRole_ && pane_) {
    if (QWebEnginePage* page = pane_->GetPage())
      BrowserEventHandler::SetFirstBrowser(page);
  }
  // A popup's widget is built only now, once its page exists.
  if (isPopup_ && !window_) {
    CreateNativeWindow();
  } else {
    AttachBrowserWidget();
    OnMinimizedChanged(false);
  }
}

void RootWindowQt::OnBrowserClosed() {
  // The pane is in our caller's frame; it goes when this returns.
  std::unique_ptr<BrowserPane> pane = std::move(pane_);
  // If the browser closes while the widget still stands, the widget goes too. The flag is then set
  // and the owner told, if both are gone.
  if (!windowDestroyed_)
    DestroyNativeWindow();
  browserDestroyed_ = true;
  NotifyOwnerIfGone();
}

void RootWindowQt::OnFullscreenChanged(bool fullscreen) {
  if (!window_ || !pane_ || !pane_->HasBrowser())
    return;
  // Page fullscreen is shown as a maximized window, not as true fullscreen.
  if (fullscreen && !window_->isMaximized())
    window_->showMaximized();
  else
    window_->showNormal();
}

void RootWindowQt::OnNewWindowRequested(QWebEngineNewWindowRequest& request) {
  if (!owner_)
    return;
  // New windows render like the window that asked for them.
  switch (PagePolicy::NewWindowFor(request.destination())) {
    case PagePolicy::NewWindow::kRootWindow:
      owner_->OpenRootWindow(request.requestedUrl().toString().toStdString(),
                             offscreen_);
      return;
    case PagePolicy::NewWindow::kPopupWindow:
      owner_->OpenPopupWindow(offscreen_, request);
      return;
  }
}

void RootWindowQt::OnCloseRequested() {
  // The window only goes through DestroyNativeWindow.
  if (pane_ && !pane_->IsClosing() && pane_->HasBrowser()) {
    if (ConfirmClosing(kCloseQuestion) && pane_)
      pane_->TriggerAction(QWebEnginePage::RequestClose);
    return;
  }
  platform::PostToLoopThread(
      [self = shared_from_this(), this] { DestroyNativeWindow(); });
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
  // Guards against a second call, for example from the destructor or from OnBrowserClosed, while a
  // destruction is under way.
  if (!window_ || destroyingWindow_)
    return;
  destroyingWindow_ = true;
  // Keeps this object alive in case a handler or the owner drops the last reference during
  // destruction.
  auto self = shared_from_this();
  // The browser goes first: it lives inside the window.
  if (pane_)
    pane_->DestroyBrowser();
  QMainWindow* window = window_.data();
  // window_ is cleared before the delete, so handlers that run during it see no window.
  window_ = nullptr;
  delete window;
  OnNativeWindowDestroyed();
}

void RootWindowQt::OnNativeWindowDestroyed() {
  windowDestroyed_ = true;
  NotifyOwnerIfGone();
  // After any window goes, the first browser's page has its RefreshAllProdStatus function called
  // with -1.
  if (QWebEnginePage* first = BrowserEventHandler::FirstBrowser())
    first->runJavaScript(QStringLiteral("RefreshAllProdStatus(-1);"));
}

void RootWindowQt::NotifyOwnerIfGone() {
  // Runs only once, and only after both the widget and the browser are gone. It never runs after
  // the destructor has started, which sets ownerNotified_ and clears owner_.
  if (!windowDestroyed_ || !browserDestroyed_ || ownerNotified_ || !owner_)
    return;
  ownerNotified_ = true;
  // The owner may release its last reference in RootWindowDestroyed; this keeps the object alive
  // until the call returns.
  auto self = shared_from_this();
  // The page is gone; its profile may go now.
  profile_.reset();
  owner_->RootWindowDestroyed(this);
}
