#include "browser/page_frame_qt.h"

#include <QString>
#include <QUrl>
#include <QWebEnginePage>

#include "platform/main_message_loop.h"

PageFrameQt::PageFrameQt(QWebEnginePage* page) : page_(page) {}

std::shared_ptr<PageFrameQt> PageFrameQt::Create(QWebEnginePage* page) {
  std::shared_ptr<PageFrameQt> frame(new PageFrameQt(page));
  frame->SetUrl(page->url().toString().toStdString());
  std::weak_ptr<PageFrameQt> weak = frame;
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
  platform::RunOnLoopThread([self = shared_from_this(), code] {
    if (QWebEnginePage* page = self->page_.data())
      page->runJavaScript(QString::fromStdString(code));
  });
}

std::string PageFrameQt::GetUrl() const {
  std::lock_guard<std::mutex> guard(lock_);
  return url_;
}

void PageFrameQt::SetUrl(std::string url) {
  std::lock_guard<std::mutex> guard(lock_);
  url_ = std::move(url);
}
