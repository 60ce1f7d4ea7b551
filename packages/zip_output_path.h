#ifndef PACKAGES_ZIP_OUTPUT_PATH_H_
#define PACKAGES_ZIP_OUTPUT_PATH_H_

#include <string>
#include <string_view>

#include "packages/zip_result.h"
#include "platform/scoped_fd.h"

namespace packages {

// Makes every folder of `path` ('/'-separated, relative) exist below `base`,
// creating `base` itself first when it is missing (one level). On success
// `folder` holds the innermost folder, opened. An existing link on the way is
// followed only when it leads to a folder below `base` (kUnsafeName
// otherwise), so nothing opened here lies outside it; a ".." element is
// refused as well. A folder that cannot be made or opened gives kOpenError.
ZipResult EnsureFolder(const std::string& base,
                       std::string_view path,
                       platform::ScopedFd* folder);

// Creates `fileName` in `folder` for writing. Whatever had that name is
// removed first, so a link or a second name of a file elsewhere is replaced,
// never written through. kOpenError when it cannot be created.
ZipResult CreateOutputFile(int folder,
                           const std::string& fileName,
                           platform::ScopedFd* file);

}  // namespace packages

#endif  // PACKAGES_ZIP_OUTPUT_PATH_H_
