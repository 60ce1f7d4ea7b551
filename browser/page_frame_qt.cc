/*
 * Wraps one page, or an off-screen view, for the bridge: a thread-safe copy of the address that
 * the GUI thread keeps current, and script that is posted to the loop thread. Both factories hold
 * the frame through weak pointers in their signal handlers, so connections never keep it alive,
 * and clear the address when the page or view is destroyed.
 */
#include "browser/page_frame_qt.h"

#include <QString>
#include <QUrl>
#include <QWebEnginePage>

#include "platform/main_message_loop.h"

PageFrameQt::PageFrameQt(QWebEnginePage* page, QObject* view)
    : page_(page), view_(view) {}

std::shared_ptr<PageFrameQt> PageFrameQt::CreateForView(QObject* view) {
  std::shared_ptr<PageFrameQt> frame(new PageFrameQt(nullptr, view));
  // Seeds the copy from the view's "url" property; later changes come through ViewUrlChanged.
  frame->SetUrl(view->property("url").toUrl().toString().toStdString());
  std::weak_ptr<PageFrameQt> weak = frame;
  QObject::connect(view, &QObject::destroyed, [weak] {
    if (auto frame = weak.lock())
      frame->SetUrl({});
  });
  return frame;
}

std::shared_ptr<PageFrameQt> PageFrameQt::Create(QWebEnginePage* page) {
  std::shared_ptr<PageFrameQt> frame(new PageFrameQt(page, nullptr));
  frame->SetUrl(page->url().toString().toStdString());
  std::weak_ptr<PageFrameQt> weak = frame;
  // Using `page` as context drops this connection when the page is destroyed.
  QObject::connect(page, &QWebEnginePage::urlChanged, page,
                   [weak](const QUrl& url) {
                     if (auto frame = weak.lock())
                       frame->SetUrl(url.toString().toStdString());
                   });
  QObject::connect(page, &QObject::destroyed, [weak] {
    if (auto frame = weak.lock())
      frame->SetUrl({});
  });
  return frame;
}

void PageFrameQt::ExecuteJavaScript(const std::string& code) {
  // Capturing shared_from_this keeps the frame alive until the task runs; the page is preferred,
  // then the view, and with neither the code is dropped.
  platform::RunOnLoopThread([self = shared_from_this(), code] {
    if (QWebEnginePage* page = self->page_.data())
      page->runJavaScript(QString::fromStdString(code));
    else if (QObject* view = self->view_.data())
      QMetaObject::invokeMethod(view, "runScript",
                                Q_ARG(QVariant, QString::fromStdString(code)));
  });
}

void PageFrameQt::ViewUrlChanged(const QUrl& url) {
  SetUrl(url.toString().toStdString());
}

QUrl PageFrameQt::CurrentUrl() const {
  // Reads the live object, unlike GetUrl, which returns the mutex-guarded copy.
  if (page_)
    return page_->url();
  if (view_)
    return view_->property("url").toUrl();
  return {};
}

void PageFrameQt::RequestClose() {
  if (page_)
    page_->triggerAction(QWebEnginePage::RequestClose);
  else if (view_)
    QMetaObject::invokeMethod(view_.data(), "requestClose");
}

std::string PageFrameQt::GetUrl() const {
  std::lock_guard<std::mutex> guard(lock_);
  return url_;
}

void PageFrameQt::SetUrl(std::string url) {
  std::lock_guard<std::mutex> guard(lock_);
  url_ = std::move(url);
}
