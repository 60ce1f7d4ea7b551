/*
 * Proposes a path in the Documents folder for a download request and passes the page policy a save
 * dialog to ask with. It accepts the download into the returned directory and file name, or
 * cancels it when no target comes back.
 */
#include "browser/download_offer.h"

#include <QFileDialog>
#include <QWebEngineDownloadRequest>
#include <string>

#include "browser/main_context.h"
#include "browser/page_policy.h"

void OfferDownload(QWebEngineDownloadRequest* download) {
  MainContext* context = MainContext::Instance();
  const std::string proposed =
      context ? context->DownloadFilePath(
                    download->suggestedFileName().toStdString())
              : std::string();
  const auto target = PagePolicy::DownloadTargetFor(
      QString::fromStdString(proposed), [](const QString& path) {
        return QFileDialog::getSaveFileName(nullptr, QString(), path);
      });
  if (!target) {
    download->cancel();
    return;
  }
  download->setDownloadDirectory(target->directory);
  download->setDownloadFileName(target->fileName);
  download->accept();
}
