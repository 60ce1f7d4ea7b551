/*
 * Works out per-user folders from environment values and keeps the process's data folder in one
 * function-local static string. XdgFolderFrom, DocumentsFolderFrom, BaseNameOfPath and
 * ComposeDataFolder take their inputs as arguments. RoamingFolder, DocumentsFolder and
 * ExecutableBaseName read the environment, /proc/self/exe or user-dirs.dirs and pass what they
 * read to those helpers. InitDataFolder or SetDataFolderForTesting fills the stored string;
 * DataFolderPath and IsStartPageAddress only read it, so they see an empty folder until one of
 * those ran.
 */
#include "platform/data_folder.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/hex.h"
#include "platform/read_file.h"

namespace platform {
namespace {

std::string& DataFolderStorage() {
  static std::string folder;
  return folder;
}

bool IsUsableFolder(const char* value) {
  // Only absolute values count; a relative or empty value falls through to the next choice exactly
  // as an unset one does.
  return value != nullptr && value[0] == '/';
}

// The folder, made with its parents when missing; nothing when it cannot be.
std::optional<std::string> Created(std::optional<std::string> folder) {
  if (!folder)
    return std::nullopt;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error || !std::filesystem::is_directory(*folder, error))
    return std::nullopt;
  return folder;
}

}  // namespace

std::optional<std::string> XdgFolderFrom(const char* xdgValue,
                                         const char* home,
                                         std::string_view underHome) {
  std::string folder;
  if (IsUsableFolder(xdgValue)) {
    folder = xdgValue;
  } else if (IsUsableFolder(home)) {
    folder = home;
    if (folder.back() != '/')
      folder += '/';
    folder += underHome;
  } else {
    return std::nullopt;
  }
  // Strips trailing slashes but never the lone root: "/data//" becomes "/data", while "/" stays
  // "/".
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  return folder;
}

std::optional<std::string> RoamingFolderFrom(const char* xdgDataHome,
                                             const char* home) {
  return XdgFolderFrom(xdgDataHome, home, ".local/share");
}

std::optional<std::string> RoamingFolder() {
  return Created(RoamingFolderFrom(getenv("XDG_DATA_HOME"), getenv("HOME")));
}

std::string BaseNameOfPath(std::string_view path) {
  const auto slash = path.find_last_of('/');
  std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot is cut: "/opt/app/archive.tar.gz" gives "archive.tar", and a name like ".x"
  // gives an empty name, which InitDataFolder refuses.
  const auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos)
    name = name.substr(0, dot);
  return std::string(name);
}

std::string ExecutableBaseName() {
  std::vector<char> buffer(4096);
  const ssize_t length =
      readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A result that fills the whole buffer may have been cut short, so it is refused along with a
  // failed read.
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size())
    return {};
  return BaseNameOfPath(std::string_view(buffer.data(), length));
}

std::string ComposeDataFolder(std::string_view roaming,
                              std::string_view baseName) {
  std::string folder(roaming);
  if (folder.empty() || folder.back() != '/')
    folder += '/';
  folder += baseName;
  folder += '/';
  return folder;
}

bool InitDataFolder() {
  const auto roaming = RoamingFolder();
  const std::string baseName = ExecutableBaseName();
  // Both parts are required; on failure the stored folder is left as it was.
  if (!roaming || baseName.empty())
    return false;
  DataFolderStorage() = ComposeDataFolder(*roaming, baseName);
  return true;
}

std::optional<std::string> DocumentsFolderFrom(std::string_view userDirs,
                                               const char* home) {
  if (!IsUsableFolder(home))
    return std::nullopt;
  std::string homeFolder(home);
  // Trailing slashes are trimmed so that the "$HOME" substitution and the comparison with home
  // further down see one spelling of it.
  while (homeFolder.size() > 1 && homeFolder.back() == '/')
    homeFolder.pop_back();
  std::string folder = homeFolder + "/Documents";
  // Lines look like XDG_DOCUMENTS_DIR="$HOME/Documents"; the last one wins.
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
  size_t start = 0;
  while (start < userDirs.size()) {
    size_t end = userDirs.find('\n', start);
    if (end == std::string_view::npos)
      end = userDirs.size();
    std::string_view line = userDirs.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, kKey.size()) != kKey)
      continue;
    line.remove_prefix(kKey.size());
    const size_t quote = line.find('"');
    if (quote == std::string_view::npos)
      continue;
    line = line.substr(0, quote);
    // Example: with home "/u", "$HOME/Docs" gives "/u/Docs" and "/srv/docs" is taken as it stands;
    // a relative value is ignored and the earlier choice stays.
    if (line.substr(0, 5) == "$HOME")
      folder = homeFolder + std::string(line.substr(5));
    else if (!line.empty() && line[0] == '/')
      folder = std::string(line);
  }
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  // The user's own home is not a documents folder.
  if (folder == homeFolder)
    folder = homeFolder + "/Documents";
  return folder;
}

std::optional<std::string> DocumentsFolder() {
  const char* home = getenv("HOME");
  std::string userDirs;
  if (const auto configFolder =
          XdgFolderFrom(getenv("XDG_CONFIG_HOME"), home, ".config")) {
    constexpr size_t kMaxUserDirs = 1 << 16;
    // When nothing can be read, the text stays empty and the default folder under home applies.
    userDirs = ReadFileUpTo(*configFolder + "/user-dirs.dirs", kMaxUserDirs)
                   .value_or(std::string());
  }
  return Created(DocumentsFolderFrom(userDirs, home));
}

void SetDataFolderForTesting(std::string folder) {
  DataFolderStorage() = std::move(folder);
}

const std::string& DataFolderPath() {
  return DataFolderStorage();
}

bool IsStartPageAddress(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  const std::string& folder = DataFolderPath();
  // Without a data folder no address matches, and only file addresses are considered.
  if (folder.empty() || !url.starts_with(kScheme))
    return false;
  url.remove_prefix(kScheme.size());
  std::string path;
  // Query and fragment are cut before decoding, so an escaped "%3F" stays part of the path; a bad
  // escape rejects the whole address.
  return PercentDecode(url.substr(0, url.find_first_of("?#")), path) &&
         path == folder + kStartPageName;
}

}  // namespace platform
