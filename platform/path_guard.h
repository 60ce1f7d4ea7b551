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

// Opens the regular file that `relative` names below `folder` for writing,
// creating or truncating it. Walks the folders one by one without following
// a symbolic link and creates none of them. Returns an owned descriptor, or
// -1 when the path is refused or the file cannot be opened.
int CreateFileBelow(std::string_view folder, std::string_view relative);

}  // namespace platform

#endif  // PLATFORM_PATH_GUARD_H_
