/*
 * Reads the device key file into a table and answers lookups for one device at a time.
 * ParseDeviceKeys splits the text into lines, cuts "#" comments, splits fields on blanks, and
 * files each line either as a key under the folded device id or as an error. DeviceKeyStore keeps
 * the path, the file's stamp, a whole-file refusal and the parsed table under one mutex. Each
 * Lookup folds the id, then calls ReloadLocked, which stats the file and reads it again only when
 * the stamp has changed, and then answers from that state. Text read from the file is cleansed
 * after it is parsed or refused.
 */
#include "nabto/device_keys.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <openssl/crypto.h>

#include "nabto/rpc_request.h"
#include "platform/message_log.h"
#include "platform/read_file.h"

namespace nabto {
namespace {

// Files larger than 1 MiB are refused through ReadFileUpTo's tooLong flag.
constexpr size_t kMaxFileSize = 1 << 20;

// Newline is not here because ParseDeviceKeys has already split on it; '\r' is, so lines ending in
// CRLF still give three fields.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Runs of blanks separate fields and leading or trailing blanks add none; for example "  a\tb  c "
// gives "a", "b", "c".
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsBlank(line[at]))
      ++at;
    const size_t start = at;
    while (at < line.size() && !IsBlank(line[at]))
      ++at;
    if (at > start)
      fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// What is wrong with a line of fields, or nothing.
const char* LineProblem(const std::vector<std::string_view>& fields,
                        DeviceKey& key) {
  // Checks run in this order and the first problem is returned; `key` is written only when all
  // three fields pass.
  if (fields.size() != 3)
    return "not three fields (device id, key id, key)";
  if (!IsValidDeviceId(fields[0]))
    return "the device id is not 1 to 64 of a-z, A-Z, 0-9, \"-\", \".\" "
           "and \"_\"";
  const auto keyId = KeyFromHex(fields[1]);
  if (!keyId)
    return "the key id is not 32 hex digits";
  const auto secret = KeyFromHex(fields[2]);
  if (!secret)
    return "the key is not 32 hex digits";
  key.keyId = *keyId;
  key.key = *secret;
  return nullptr;
}

}  // namespace

DeviceKeyTable ParseDeviceKeys(std::string_view text) {
  DeviceKeyTable table;
  size_t lineNumber = 0;
  // Line numbers start at 1 and count blank and comment lines too. A final newline leaves an empty
  // text, which ends the loop without counting another line.
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    // A "#" anywhere cuts the rest of the line, so a comment may follow the three fields.
    line = line.substr(0, line.find('#'));
    const auto fields = Fields(line);
    if (fields.empty())
      continue;
    // Folding first makes ids that differ only in case collide as a second line for the same
    // device.
    const std::string device = FoldDeviceId(fields[0]);
    DeviceKey key;
    const char* problem = LineProblem(fields, key);
    // The duplicate check includes failedDevices, so a good line after a malformed one for the
    // same device is also an error and the device stays failed.
    if (!problem &&
        (table.keys.count(device) || table.failedDevices.count(device))) {
      problem = "a second line for the same device";
    }
    if (!problem) {
      table.keys.emplace(device, key);
      continue;
    }
    table.errors.push_back("line " + std::to_string(lineNumber) + ": " +
                           problem);
    // Any id the library would talk to fails closed; another names no
    // device the library can reach.
    if (IsValidDeviceId(fields[0])) {
      table.keys.erase(device);
      table.failedDevices.emplace(device, lineNumber);
    }
  }
  return table;
}

// Every field counts, down to the nanoseconds of the modification time, so a chmod alone (a new
// mode) also causes a reread.
bool DeviceKeyStore::FileStamp::operator==(const FileStamp& other) const {
  return exists == other.exists && device == other.device &&
         inode == other.inode && size == other.size && mode == other.mode &&
         modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec;
}

DeviceKeyStore::DeviceKeyStore(std::function<void(const std::string&)> report)
    : report_(std::move(report)) {}

// Clearing the stamp makes the next Lookup read the new path even when its stamp equals the old
// file's.
void DeviceKeyStore::SetPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  path_ = path;
  stamp_.reset();
}

std::string DeviceKeyStore::Path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

// Runs with mutex_ held (it is called from ReloadLocked), so report_ is also called under the
// lock.
void DeviceKeyStore::Report(const std::string& line) {
  const std::string text = "Device keys: " + path_ + ": " + line;
  if (report_)
    report_(text);
  else
    platform::LogMessage("%s", text.c_str());
}

// Caller holds mutex_. An empty path is handled like a missing file. A file that is still missing
// returns without reporting again. Any other stat error, such as EACCES, is reported on every
// Lookup, because only ENOENT takes the early return.
void DeviceKeyStore::ReloadLocked() {
  FileStamp stamp;
  struct stat info {};
  if (path_.empty() || stat(path_.c_str(), &info) != 0) {
    const int error = path_.empty() ? ENOENT : errno;
    if (stamp_ && !stamp_->exists && error == ENOENT)
      return;
    // Deleting the file may be meant, but devices that had keys are asked
    // in plain text from now on: that is said once.
    const bool keysGone =
        error == ENOENT && stamp_ && stamp_->exists && !table_.keys.empty();
    stamp_ = stamp;
    table_ = {};
    refusal_.clear();
    if (keysGone) {
      Report(
          "removed; the devices it had keys for are asked without encryption "
          "from now on");
    }
    if (error != ENOENT) {
      refusal_ = "the key file " + path_ + " cannot be read (" +
                 std::strerror(error) + ")";
      Report(std::string("cannot be read: ") + std::strerror(error));
    }
    return;
  }
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.mode = info.st_mode;
  stamp.modified = info.st_mtim;
  // An unchanged stamp keeps table_ and refusal_ as they were, so the file is not read or reported
  // again.
  if (stamp_ && *stamp_ == stamp)
    return;
  stamp_ = stamp;
  table_ = {};
  refusal_.clear();
  bool tooLong = false;
  struct stat opened {};
  std::optional<std::string> text =
      platform::ReadFileUpTo(path_, kMaxFileSize, &tooLong, &opened);
  // errno is saved at once, before later calls can change it.
  const int error = errno;
  // A zero mode in `opened` is handled as a failure to open the file, reported with the saved
  // errno.
  if (opened.st_mode == 0) {
    const std::string why = std::strerror(error);
    refusal_ = "the key file " + path_ + " cannot be read (" + why + ")";
    Report("cannot be read: " + why);
    return;
  }
  // The mode is the opened file's, so that it is the one whose text is used.
  if (!S_ISREG(opened.st_mode)) {
    refusal_ = "the key file " + path_ + " is not a regular file";
  } else if (opened.st_mode & (S_IRGRP | S_IROTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(opened.st_mode & 07777));
    refusal_ = "the key file " + path_ +
               " is readable by group or others (mode " + mode +
               "); refused until it is private (chmod 600)";
  } else if (tooLong) {
    refusal_ = "the key file " + path_ + " is too large";
  } else if (!text) {
    refusal_ = "the key file " + path_ + " cannot be read (" +
               std::strerror(error) + ")";
  }
  if (!refusal_.empty()) {
    // Text that was read but refused is still cleansed, so no key stays behind in memory that the
    // string frees.
    if (text)
      OPENSSL_cleanse(text->data(), text->size());
    Report("refused: " + refusal_);
    return;
  }
  // A bad line never refuses the whole file: the good lines stay usable and each error is reported
  // on its own.
  table_ = ParseDeviceKeys(*text);
  OPENSSL_cleanse(text->data(), text->size());
  for (const std::string& error : table_.errors)
    Report(error);
}

// Checks run in this order: whole-file refusal, then a malformed line naming this device, then a
// key. Anything else, including no file at all, is kNoKey.
DeviceKeyLookup DeviceKeyStore::Lookup(std::string_view pageDeviceId) {
  const std::string deviceId = FoldDeviceId(pageDeviceId);
  std::lock_guard lock(mutex_);
  ReloadLocked();
  DeviceKeyLookup lookup;
  if (!refusal_.empty()) {
    lookup.kind = DeviceKeyLookup::Kind::kFailed;
    lookup.reason = refusal_;
    return lookup;
  }
  if (const auto failed = table_.failedDevices.find(deviceId);
      failed != table_.failedDevices.end()) {
    lookup.kind = DeviceKeyLookup::Kind::kFailed;
    lookup.reason = "the key file " + path_ + " has a malformed line " +
                    std::to_string(failed->second) + " for this device";
    return lookup;
  }
  if (const auto key = table_.keys.find(deviceId); key != table_.keys.end()) {
    lookup.kind = DeviceKeyLookup::Kind::kKey;
    lookup.key = key->second;
  }
  return lookup;
}

}  // namespace nabto
