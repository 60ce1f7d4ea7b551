/*
 * Sets up the data folder on a first run: finds the sample interface installed beside the
 * executable, copies it in, and builds a page for when no start page exists. CopySampleUi walks
 * the source tree and sorts the entries so that each folder precedes its contents. It then creates
 * each folder or file through descriptors opened below the target, without following links. Files
 * go through PutFileWhole with any existing name kept, and the start page is copied after every
 * other entry. The first failure stops the copy and comes back as a CopyOutcome holding the path
 * and its errno.
 */
#include "platform/first_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/html_text.h"
#include "platform/open_below.h"
#include "platform/path_guard.h"
#include "platform/product_version.h"
#include "platform/scoped_fd.h"
#include "platform/write_all.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// 0, or the errno of the failed read or write.
int CopyContent(int from, int to) {
  std::vector<char> buffer(65536);
  while (true) {
    const ssize_t got = read(from, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; a zero read is end of file and ends the copy with
    // success.
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return got < 0 ? errno : 0;
    if (const int error = WriteAll(to, std::string_view(buffer.data(), got)))
      return error;
  }
}

// Copies one file to `name` in `folder`; an existing target is left alone.
// 0 or an errno.
int CopyFileNoReplace(const std::string& source,
                      int folder,
                      const std::string& name) {
  struct stat status;
  // Anything already at the name counts as present and is kept, a link included, since it is not
  // followed.
  if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    return 0;
  if (errno != ENOENT)
    return errno;
  ScopedFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    return errno;
  const int error =
      PutFileWhole(folder, name, 0644, ExistingFile::kKept,
                   [&in](int out) { return CopyContent(in.get(), out); });
  // Someone else put the file there meanwhile: theirs stays.
  return error == EEXIST ? 0 : error;
}

// Makes the folder `name` in `folder`; an existing folder is fine. 0 or an
// errno.
int MakeFolder(int folder, const std::string& name) {
  if (mkdirat(folder, name.c_str(), 0755) == 0)
    return 0;
  if (errno != EEXIST)
    return errno;
  // The name exists: it is accepted only as a real folder, not as a file or a link to a folder.
  struct stat status;
  if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

std::optional<std::string> InstalledUiFolder(std::string_view executable) {
  // Example: an executable at "/usr/bin/app" gives "/usr/share/varnozuvizuv/ui"; lexically_normal
  // resolves the ".." without touching the disk.
  const fs::path folder = (fs::path(executable).parent_path() / ".." / "share" /
                           "varnozuvizuv" / "ui")
                              .lexically_normal();
  std::error_code error;
  if (!fs::is_regular_file(folder / kStartPageName, error))
    return std::nullopt;
  return folder.string();
}

std::optional<std::string> InstalledUiFolder() {
  std::error_code error;
  // The link gives the executable's resolved path, so the folder is looked for beside the real
  // binary even when it was started through a link.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return std::nullopt;
  return InstalledUiFolder(executable.string());
}

std::string CopyOutcome::Message(std::string_view from,
                                 std::string_view to) const {
  if (ok)
    return {};
  std::string message = "The sample user interface could not be copied from ";
  message.append(from).append(" into ").append(to).append(": ");
  message.append(path).append(": ").append(std::strerror(error));
  return message;
}

CopyOutcome CopySampleUi(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::create_directories(to, error);
  // "Exists" here means something that is not a folder is in the way.
  if (error == std::errc::file_exists)
    return {false, to, ENOTDIR};
  if (error)
    return {false, to, error.value()};
  if (!fs::is_directory(to, error))
    return {false, to, ENOTDIR};

  struct Entry {
    std::string relative;
    bool folder;
  };
  std::vector<Entry> entries;
  // Errors from the iteration or the type checks land in `error` and end the loop; entries that
  // are neither folder nor regular file are left out.
  for (auto it = fs::recursive_directory_iterator(from, error);
       !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string relative =
        it->path().lexically_relative(from).generic_string();
    // The start page is skipped here and appended after the sort, so it is the last entry handled.
    if (relative == kStartPageName)
      continue;
    if (it->is_directory(error))
      entries.push_back({relative, true});
    else if (it->is_regular_file(error))
      entries.push_back({relative, false});
  }
  if (error)
    return {false, from, error.value()};
  // A folder sorts before what it holds.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.relative < b.relative;
  });
  entries.push_back({kStartPageName, false});

  const ScopedFd top(open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid())
    return {false, to, errno};
  const std::string shown = to.ends_with('/') ? to : to + "/";
  for (const Entry& entry : entries) {
    const std::string target = shown + entry.relative;
    // The entry's folder, reached without following a link.
    const size_t slash = entry.relative.rfind('/');
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole relative path becomes
    // the name.
    const std::string name = entry.relative.substr(slash + 1);
    ScopedFd parent;
    if (slash != std::string::npos) {
      // Links on the way are refused, so a link inside the target cannot lead the copy outside it.
      parent = OpenBelow(top.get(), entry.relative.substr(0, slash),
                         O_RDONLY | O_DIRECTORY, 0, BelowLinks::kRefused);
      if (!parent.valid())
        return {false, target, errno};
    }
    const int folder = parent.valid() ? parent.get() : top.get();
    const int failure =
        entry.folder
            ? MakeFolder(folder, name)
            : CopyFileNoReplace(from + "/" + entry.relative, folder, name);
    // The first failure ends the copy; entries already written stay in place.
    if (failure)
      return {false, target, failure};
  }
  return {};
}

std::string NoStartPageHtml(std::string_view startPage) {
  const std::string product = kProductName;
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" +
         product +
         ": no start page</title></head><body><h3>No start page</h3><p>" +
         product + " shows the start page <code>" + EscapeHtml(startPage) +
         "</code>, which does not exist.</p><p>Put the user interface "
         "into that folder and start the program again.</p></body></html>";
}

}  // namespace platform
