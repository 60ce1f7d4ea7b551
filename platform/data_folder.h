#ifndef PLATFORM_DATA_FOLDER_H_
#define PLATFORM_DATA_FOLDER_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The start page, directly in the data folder.
inline constexpr char kStartPageName[] = "index_main.html";

// A per-user folder after the XDG rule: `xdgValue` (the variable's value),
// else home + "/" + `underHome`. Values that are unset, empty or not absolute
// are not usable. Returned without a trailing separator; nothing is created.
std::optional<std::string> XdgFolderFrom(const char* xdgValue,
                                         const char* home,
                                         std::string_view underHome);

// The per-user roaming folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::string> RoamingFolderFrom(const char* xdgDataHome,
                                             const char* home);

// The roaming folder of this process's environment, created when missing.
// Empty when it cannot be obtained.
std::optional<std::string> RoamingFolder();

// The last element of `path` with its extension cut at the last dot.
std::string BaseNameOfPath(std::string_view path);

// The running executable's base name, read afresh on every call so that a
// renamed copy gets its own data folder.
std::string ExecutableBaseName();

// roaming + "/" + base name + "/".
std::string ComposeDataFolder(std::string_view roaming,
                              std::string_view baseName);

// Fixes the data folder of this process. Must be called once, before any
// other thread exists; false when the roaming folder cannot be obtained.
bool InitDataFolder();

// The documents folder named by XDG_DOCUMENTS_DIR in `userDirs` (the text
// of user-dirs.dirs), else home + "/Documents". Nothing is created.
std::optional<std::string> DocumentsFolderFrom(std::string_view userDirs,
                                               const char* home);

// The user's documents folder, created when missing; empty when there is
// none to be had.
std::optional<std::string> DocumentsFolder();

// Sets the data folder directly (tests, tools).
void SetDataFolderForTesting(std::string folder);

// The per-user data folder, ending with "/"; every user appends its file or
// folder name directly. Empty before InitDataFolder succeeded.
const std::string& DataFolderPath();

// True when the page address `url` (a file URL, percent escapes allowed) is
// the start page in the data folder itself, whatever its query or fragment;
// a page elsewhere that is merely named like it is not.
bool IsStartPageAddress(std::string_view url);

}  // namespace platform

#endif  // PLATFORM_DATA_FOLDER_H_
