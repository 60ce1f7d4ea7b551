#include "browser/root_window_qt.h"

#include <QColor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include "browser/browser_event_handler.h"
#include "browser/browser_page.h"
#include "browser/main_context.h"
#include "browser/page_address.h"
#include "platform/product_version.h"

namespace {

QString TitleOrProductName(const QString& title) {
  return title.isEmpty() ? QString::fromLatin1(platform::kProductName) : title;
}

}  // namespace

RootWindowQt::RootWindowQt(QWebEngineProfile* profile) : profile_(profile) {}

RootWindowQt::~RootWindowQt() {
  owner_ = nullptr;
  delete window_.data();
}


void RootWindowQt::Initialize(RootWindowOwner* owner,
                              bool offscreen,
                              const WindowBounds& bounds,
                              const BrowserSettings& /*settings*/,
                              const std::string& address) {
  owner_ = owner;
  handler_ = std::make_unique<BrowserEventHandler>(offscreen, address);
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(TitleOrProductName({}));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* view = new QWebEngineView(window);
  auto* page = new BrowserPage(profile_, handler_.get(), view);
  if (MainContext* context = MainContext::Instance()) {
    const uint32_t argb = context->BackgroundColor();
    if (argb != 0)
      page->setBackgroundColor(QColor::fromRgba(argb));
  }
  view->setPage(page);
  layout->addWidget(view);
  handler_->OnAfterCreated(page, view);

  QObject::connect(page, &QWebEnginePage::titleChanged, window,
                   [window](const QString& title) {
                     window->setWindowTitle(TitleOrProductName(title));
                   });
  // A close the page asked for (window.close, "Nabto.Close") needs no
  // confirmation; the page's unload handlers have already run.
  QObject::connect(page, &QWebEnginePage::windowCloseRequested, window,
                   [window] { window->deleteLater(); });
  QObject::connect(page, &QObject::destroyed, [this] {
    if (handler_)
      handler_->OnBeforeClose(nullptr);
  });
  // The page is the view's child, so both are gone when this fires.
  QObject::connect(window, &QObject::destroyed, [this] { OnWindowDestroyed(); });

  if (bounds.IsEmpty()) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available =
        screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    window->resize(available.width() * 3 / 4, available.height() * 3 / 4);
  } else {
    window->setGeometry(bounds.x, bounds.y, bounds.width, bounds.height);
  }
  window_ = window;
  view_ = view;
  page_ = page;
  page->load(PageAddressToUrl(address));
}

void RootWindowQt::Show(ShowMode mode) {
  if (!window_)
    return;
  switch (mode) {
    case ShowMode::kNormal:
      window_->showNormal();
      break;
    case ShowMode::kMinimized:
      window_->showMinimized();
      break;
    case ShowMode::kMaximized:
      window_->showMaximized();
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
    delete window_.data();
  else
    window_->close();
}

void RootWindowQt::OnWindowDestroyed() {
  RootWindowOwner* owner = owner_;
  owner_ = nullptr;
  if (!owner)
    return;
  // The owner may drop its last reference to us; keep one until it returns.
  auto self = shared_from_this();
  owner->RootWindowDestroyed(this);
}
