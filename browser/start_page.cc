/*
 * Gives the first window's address: empty when the start page file exists, otherwise, after trying
 * the sample copy, a base64 data URL of a local page naming the expected file.
 */
#include "browser/start_page.h"

#include <QByteArray>
#include <filesystem>
#include <system_error>

#include "platform/data_folder.h"
#include "platform/first_run.h"
#include "platform/notifier.h"
#include "platform/product_version.h"

std::string PrepareStartPage() {
  const std::string& folder = platform::DataFolderPath();
  const std::string startPage = folder + platform::kStartPageName;
  std::error_code error;
  // An error while checking counts as no file.
  if (std::filesystem::exists(startPage, error))
    return {};
  if (const auto installed = platform::InstalledUiFolder()) {
    const platform::CopyOutcome outcome =
        platform::CopySampleUi(*installed, folder);
    if (!outcome.ok) {
      platform::ShowMessageBox(outcome.Message(*installed, folder),
                               platform::kProductName);
    }
  }
  // Checked again: the copy can fail, and with no installed folder none is tried.
  if (std::filesystem::exists(startPage, error))
    return {};
  const std::string html = platform::NoStartPageHtml(startPage);
  return "data:text/html;charset=utf-8;base64," +
         QByteArray(html.data(), static_cast<qsizetype>(html.size()))
             .toBase64()
             .toStdString();
}
