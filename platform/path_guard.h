#ifndef PLATFORM_PATH_GUARD_H_
#define PLATFORM_PATH_GUARD_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Paths that pages give are relative to a folder of ours and must stay below
// it. Both "/" and "\\" separate components, since pages written for Windows
// use either.

// `relative` with "." and empty components dropped and ".." applied, its
// components joined by "/". Nothing when it is empty, absolute, holds a NUL,
// climbs above the folder at any point, or names the folder itself.
std::optional<std::string> CleanRelativePath(std::string_view relative);

// True for a single plain name: not empty, no separator, no NUL, not "." or
// "..".
bool IsPlainName(std::string_view name);

// `folder` (given a trailing "/" if it lacks one) followed by the clean form
// of `relative`, when that is valid and no existing component below `folder`
// is a symbolic link. Components that do not exist yet are fine.
std::optional<std::string> ResolvePathBelow(std::string_view folder,
                                            std::string_view relative);

// True when `path` names an existing entry below `folder` once every
// symbolic link and "." or ".." in both is resolved; false for `folder`
// itself and for anything that does not exist.
bool IsInsideFolder(std::string_view folder, std::string_view path);

// Gives the file that `relative` names below `folder` the content `bytes`,
// whole: they go to a new file in the same folder, which is then renamed
// over the old one. A hard link to a file elsewhere is so replaced rather
// than written through, and a crash leaves the old file or the new one,
// never a part. The folders are walked one by one without following a
// symbolic link, and none is created. False, leaving the old file as it
// was, when the path is refused, names something other than a regular
// file (a symbolic link, a FIFO, a folder), or the write fails.
bool ReplaceFileBelow(std::string_view folder,
                      std::string_view relative,
                      std::string_view bytes);

}  // namespace platform

#endif  // PLATFORM_PATH_GUARD_H_
