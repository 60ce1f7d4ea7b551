#ifndef BROWSER_PAGE_ADDRESS_H_
#define BROWSER_PAGE_ADDRESS_H_

#include <QUrl>
#include <string_view>

// Window addresses are either URLs or local paths with an optional query
// ("/home/u/.local/share/Foo/index_main.html?custom=Foo"). A path becomes a
// file URL whose query stays a query rather than part of the file name.
QUrl PageAddressToUrl(std::string_view address);

// Whether `url` shows one of our own pages: a file URL without a host whose
// file, links resolved, lies inside the data folder. Only these get the
// bridge; the program cannot vouch for any other document.
bool IsLocalPage(const QUrl& url);

#endif  // BROWSER_PAGE_ADDRESS_H_
