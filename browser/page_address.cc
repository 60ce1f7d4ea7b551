#include "browser/page_address.h"

#include <QString>

#include "platform/data_folder.h"
#include "platform/path_guard.h"

// Turns addresses into URLs and checks that a file URL lies in the data folder.
QUrl PageAddressToUrl(std::string_view address) {
  const QString text = QString::fromUtf8(address.data(), address.size());
  if (!text.startsWith(QLatin1Char('/')))
    return QUrl(text, QUrl::TolerantMode);
  // A folder name may hold a "?", the file name part may not.
  const qsizetype lastSlash = text.lastIndexOf(QLatin1Char('/'));
  // Searching from the last slash: "/a?b/index.html?x=1" keeps file "/a?b/index.html" and query
  // "x=1".
  const qsizetype question = text.indexOf(QLatin1Char('?'), lastSlash);
  QUrl url = QUrl::fromLocalFile(question < 0 ? text : text.left(question));
  if (question >= 0)
    url.setQuery(text.mid(question + 1), QUrl::TolerantMode);
  return url;
}

bool IsLocalPage(const QUrl& url) {
  // A file URL with a host names another machine, so it is never local.
  if (!url.isLocalFile() || !url.host().isEmpty())
    return false;
  return platform::IsInsideFolder(platform::DataFolderPath(),
                                  url.toLocalFile().toStdString());
}
