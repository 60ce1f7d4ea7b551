#ifndef PACKAGES_DEVICE_DRIVER_LIST_H_
#define PACKAGES_DEVICE_DRIVER_LIST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/update_report.h"

namespace packages {

class HttpDownloader;

inline constexpr char kListFileName[] = "DEVICE_DRIVER_FW_LIST.txt";
inline constexpr char kServerListName[] = "DEVICE_DRIVER_FW_LIST4.txt";
inline constexpr size_t kMaxEntries = 200;
inline constexpr size_t kMaxNameLength = 20;
// Local and server lists are read up to this size and refused beyond it.
inline constexpr size_t kMaxListBytes = 1024 * 1024;
// GetDDList lists at most this many lines of a list.
inline constexpr size_t kMaxListLines = 2000;

// One row of the package table.
struct DeviceDriverEntry {
  std::string name;
  int32_t fw_ver = 0;
  int32_t new_fw_ver = 0;
  int32_t upd_en = 0;

  bool operator==(const DeviceDriverEntry&) const = default;
};

// One line of a list file as ParseListLine reads it. An empty name marks a
// line outside the grammar (a ';' before the name's key, or a name longer
// than 20 characters): callers skip it.
struct ListLine {
  std::string name;
  int32_t version = 0;
  size_t next = 0;  // start of the following line
};

// The line that starts at `position`, or nothing at the end of the list: an
// empty line, a line that lacks a field, or a last line without a line feed.
// Lines may end with "\r\n".
std::optional<ListLine> ParseListLine(std::string_view text, size_t position);

// Looks `name` up by plain substring search, the first match winning, and
// sets the installed version and the update flag of that line where found.
// Returns whether a version was found.
bool FindListEntry(std::string_view text,
                   std::string_view name,
                   int32_t* version,
                   int32_t* updateFlag);

// Reads the JSON list that GetDDList produces (after the page has edited
// it) into `rows`, which is replaced. On failure `rows` holds the objects
// completed before the faulty one.
bool ParseJsonList(std::string_view text, std::vector<DeviceDriverEntry>* rows);

// The archive digest a server list line may carry as "SHA256=<64 hex>;".
struct PackageDigest {
  enum class Kind {
    kNone,       // no field: the package installs unchecked
    kSha256,     // `hex` holds the digest, lower case
    kMalformed,  // a field that is not 64 hex digits and a ';'
  };
  Kind kind = Kind::kNone;
  std::string hex;

  bool operator==(const PackageDigest&) const = default;
};

// The digest field of the line that starts at `position`.
PackageDigest ParseLineDigest(std::string_view text, size_t position);

// The digest of the first line of the server list `text` whose package
// folder is `folderName`, and whose name is `name` when that is not empty.
PackageDigest FindPackageDigest(std::string_view text,
                                std::string_view name,
                                std::string_view folderName);

// "FW_<major>_<minor, two digits>" of a six-digit MMmmxx version.
std::string FolderNameForVersion(int32_t version);

// The list file line of a package, with its "\n".
std::string ListFileLine(std::string_view name, int32_t version, int32_t flag);

// The list file of one data folder and the records that keep concurrent
// update runs and removals from undoing each other. Every operation may be
// called from any thread. Each run works on the table its own request
// carries.
class DeviceDriverList {
 public:
  // `folder` is the data folder, ending with "/".
  explicit DeviceDriverList(std::string folder);

  // The local list file, or nothing when it cannot be read or is larger
  // than kMaxListBytes.
  std::optional<std::string> ReadListFile() const;

  // Replaces the local list file with `content` as one step: a crash leaves
  // the old file or the new one. Shows "Unable to write local file" when it
  // cannot be written.
  bool WriteListFile(std::string_view content) const;

  // The package list as JSON: the server list at `baseUrl` when it can be
  // fetched, else the local list, with the installed versions from the local
  // list. Never fails. An empty `baseUrl` skips the server. With a public
  // key only a server list whose signature verifies is used. `attempt`,
  // when given, learns how the server's list fared.
  std::string GetDDList(
      const std::string& baseUrl,
      const HttpDownloader& downloader,
      const std::optional<std::string>& publicKeyPem = std::nullopt,
      UpdateReport::ListAttempt* attempt = nullptr) const;

  // The server list at `baseUrl`, when the server answers it with a 2xx
  // status and, given a public key, its signature file verifies; nothing
  // otherwise, with a line on standard error that ends in `fallback`.
  // `abort` ends the transfers as HttpDownloader::Download's does.
  // `attempt`, when given, learns how it fared and why.
  static std::optional<std::string> FetchServerList(
      const std::string& baseUrl,
      const HttpDownloader& downloader,
      std::string_view fallback,
      const std::optional<std::string>& publicKeyPem,
      const std::function<bool()>& abort = {},
      UpdateReport::ListAttempt* attempt = nullptr);

  // Parses the page's list and writes it to the list file.
  bool SaveDDList(std::string_view text);

  // Sets the package's installed version to 000000 in the list file and
  // deletes its folder. `folderName` must be a plain name recorded in the
  // list. Whoever installs into that folder must be kept out meanwhile.
  bool RemoveDDFld(const std::string& folderName);

  // A stamp for now, to compare with the records that runs and removals
  // make of package names later.
  uint64_t NewStamp();

  // True when a run or a removal recorded `name` after `stamp`.
  bool RecordedAfter(std::string_view name, uint64_t stamp) const;

  // How an update run writes one row of its table.
  struct RowWrite {
    // The run tried to install the row: its name is recorded.
    bool tried = false;
    // The row's values hold unless another run or a removal recorded its
    // name after this stamp: the request's arrival, or for a row the run
    // installed, the install's start.
    uint64_t since = 0;
  };

  // Writes the list file of an update run: the lines and their order are
  // those of `rows`, each with its values, or with the file's where
  // `writes` says another record is newer, so that no other request's
  // record is lost. False, with the "Unable to write local file" message,
  // when the file cannot be written.
  bool WriteRunList(const std::vector<DeviceDriverEntry>& rows,
                    const std::vector<RowWrite>& writes);

  // The list file text of `rows`.
  static std::string ListFileText(const std::vector<DeviceDriverEntry>& rows);

 private:
  bool WriteListFileLocked(std::string_view content) const;

  const std::string folder_;
  // Held across every read-modify-write of the list file, and never while
  // a message is up.
  mutable std::mutex fileMutex_;
  // Under fileMutex_: the stamp of each name's last record by a run or a
  // removal.
  uint64_t lastStamp_ = 0;
  std::map<std::string, uint64_t, std::less<>> recorded_;
};

}  // namespace packages

#endif  // PACKAGES_DEVICE_DRIVER_LIST_H_
