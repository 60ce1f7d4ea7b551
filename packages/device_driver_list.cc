/*
 * Reads, parses and writes a device-driver list: a text file whose lines hold
 * FIRMWARE_FOLDER_NAME, a six-digit DEVICE_DRIVER_VERSION, a DEVICE_DRIVER_UPDT flag and, in
 * server lists, a SHA256 field, plus a JSON form of the same rows for pages. ParseListLine steps
 * through the text one line at a time, and FindPackageDigest, FindExactLine and GetDDList loop on
 * its `next` offset. GetDDList merges a server list, fetched and optionally signature-checked by
 * FetchServerList, with the installed versions of the local file; SaveDDList and WriteRunList turn
 * rows back into file lines. Writes hold fileMutex_, and lastStamp_ with recorded_ stamps each
 * name a write tried, so that a later run does not overwrite it with older values.
 */
#include "packages/device_driver_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "packages/failure_reason.h"
#include "packages/http_downloader.h"
#include "packages/list_signature.h"
#include "packages/progress_text.h"
#include "platform/decimal_number.h"
#include "platform/hex.h"
#include "platform/json_string.h"
#include "platform/message_log.h"
#include "platform/notifier.h"
#include "platform/package_folder.h"
#include "platform/path_guard.h"
#include "platform/read_file.h"
#include "platform/remove_tree.h"

namespace packages {
namespace {

constexpr std::string_view kNameKey = "FIRMWARE_FOLDER_NAME=";
constexpr std::string_view kVersionKey = "DEVICE_DRIVER_VERSION=";
constexpr std::string_view kFlagKey = "DEVICE_DRIVER_UPDT=";
constexpr std::string_view kDigestKey = "SHA256=";
// Versions are written six digits wide: 10203 becomes "010203", and FolderNameForVersion reads it
// as major 1, minor 2.
constexpr size_t kVersionWidth = 6;
// Sixty-four hex digits, the 32 bytes of a SHA-256 digest.
constexpr size_t kDigestHexLength = 64;
constexpr size_t kMaxSignatureBytes = 1024;

// Lists are C texts to the pages and servers that write them: a NUL ends
// one.
std::string_view UpToNul(std::string_view text) {
  // With no NUL, find returns npos and substr(0, npos) keeps the whole text.
  return text.substr(0, text.find('\0'));
}

// The leading decimal of at most `width` characters (sign included) at
// `position`, after spaces and tabs. A line end is no blank: a field
// without a number must not take the next line's.
int32_t ReadInteger(std::string_view text,
                    size_t position,
                    size_t width = std::numeric_limits<size_t>::max()) {
  // A position at or past the end reads as 0.
  if (position >= text.size())
    return 0;
  text.remove_prefix(position);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  // The width is applied after the blanks are skipped: for "  1234567" with width 6, only "123456"
  // is passed to LeadingDecimal.
  return platform::LeadingDecimal(text.substr(0, width));
}

int32_t ReadVersion(std::string_view text, size_t position) {
  return ReadInteger(text, position, kVersionWidth);
}

// printf's "%0<width>d".
std::string ZeroPadded(int32_t value, size_t width) {
  const bool negative = value < 0;
  // The value is widened to 64 bits before it is negated, so the magnitude of the lowest int32
  // fits. For -5 with width 6: digits "5", used 2, four zeros inserted, result "-00005".
  std::string digits = std::to_string(negative ? -int64_t{value} : value);
  const size_t used = digits.size() + (negative ? 1 : 0);
  if (used < width)
    digits.insert(0, width - used, '0');
  return negative ? "-" + digits : digits;
}

bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up pass, because the cast makes them large rather than negative.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return true;
  }
  return false;
}

std::optional<std::string> ReadListUpTo(const std::string& path, size_t limit) {
  bool tooLong = false;
  // The too-long case is only logged here; whatever ReadFileUpTo returns is passed on unchanged.
  auto text = platform::ReadFileUpTo(path, limit, &tooLong);
  if (tooLong) {
    platform::LogMessage("%s: longer than %zu bytes, not read", path.c_str(),
                         limit);
  }
  return text;
}

}  // namespace

std::optional<ListLine> ParseListLine(std::string_view text, size_t position) {
  // An empty line counts as the end of the text, so callers stop there and never reach the lines
  // after it.
  text = UpToNul(text);
  if (position >= text.size() || text[position] == '\n' ||
      text.substr(position, 2) == "\r\n") {
    return std::nullopt;
  }
  // The key and the ';' are searched from `position` to the end of the text, not only within the
  // current line.
  const size_t key = text.find(kNameKey, position);
  if (key == std::string_view::npos)
    return std::nullopt;
  const size_t nameEnd = text.find(';', position);
  if (nameEnd == std::string_view::npos)
    return std::nullopt;
  // Example: "x;FIRMWARE_FOLDER_NAME=a;..." has its first ';' before the name. It yields a
  // nameless line whose `next` lies past the '\n', and callers skip nameless lines.
  if (nameEnd < key + kNameKey.size()) {
    // A ';' before the name: the line is out of the grammar; step over it.
    const size_t lineEnd = text.find('\n', position);
    if (lineEnd == std::string_view::npos)
      return std::nullopt;
    return ListLine{std::string(), 0, lineEnd + 1};
  }
  const size_t versionKey = text.find(kVersionKey, position);
  if (versionKey == std::string_view::npos)
    return std::nullopt;
  const size_t versionEnd = text.find(';', versionKey + kVersionKey.size());
  if (versionEnd == std::string_view::npos)
    return std::nullopt;
  // The line end is searched after the version's ';', so the flag and digest fields belong to this
  // line. Text without a final '\n' yields no line.
  const size_t lineEnd = text.find('\n', versionEnd + 1);
  if (lineEnd == std::string_view::npos)
    return std::nullopt;
  ListLine line;
  const std::string_view name =
      text.substr(key + kNameKey.size(), nameEnd - key - kNameKey.size());
  // A name that is too long or holds control characters leaves `name` empty, but `next` still
  // advances, so the walk goes on.
  if (name.size() <= kMaxNameLength && !HasControlCharacter(name))
    line.name = std::string(name);
  line.version = ReadVersion(text, versionKey + kVersionKey.size());
  line.next = lineEnd + 1;
  return line;
}

PackageDigest ParseLineDigest(std::string_view text, size_t position) {
  text = UpToNul(text);
  if (position >= text.size())
    return {};
  // find returns npos on a last line with no '\n'; min caps the end at the text's size.
  const size_t lineEnd = std::min(text.find('\n', position), text.size());
  const std::string_view line = text.substr(position, lineEnd - position);
  const size_t key = line.find(kDigestKey);
  if (key == std::string_view::npos)
    return {};
  const std::string_view value = line.substr(key + kDigestKey.size());
  PackageDigest digest{PackageDigest::Kind::kMalformed, {}};
  // The value must be exactly 64 characters followed by ';'. Anything shorter, or another 65th
  // character, is kMalformed. A line with no key at all gives a default PackageDigest.
  if (value.size() <= kDigestHexLength || value[kDigestHexLength] != ';')
    return digest;
  const auto bytes = platform::HexDecode(value.substr(0, kDigestHexLength));
  if (!bytes)
    return digest;
  // Decoding and re-encoding puts every digest into HexEncode's one form, whatever letter case the
  // list used.
  return {PackageDigest::Kind::kSha256, platform::HexEncode(*bytes)};
}

PackageDigest FindPackageDigest(std::string_view text,
                                std::string_view name,
                                std::string_view folderName) {
  size_t position = 0;
  // At most kMaxListLines lines are walked; beyond that the search ends with a default digest.
  for (size_t lines = 0; lines < kMaxListLines; ++lines) {
    const auto line = ParseListLine(text, position);
    if (!line)
      break;
    // An empty `name` matches any named line. Versions are compared only through their folder
    // names, so 10203 and 10299 both match folder (1, 2).
    if (!line->name.empty() && (name.empty() || line->name == name) &&
        FolderNameForVersion(line->version) == folderName) {
      // The digest is parsed from this line's start, not from `next`.
      return ParseLineDigest(text, position);
    }
    position = line->next;
  }
  return {};
}

bool FindListEntry(std::string_view text,
                   std::string_view name,
                   int32_t* version,
                   int32_t* updateFlag) {
  text = UpToNul(text);
  if (name.empty())
    return false;
  // The first occurrence of `name` anywhere in the text anchors the search, even inside a longer
  // name or another field; FindExactLine passes one line only.
  const size_t at = text.find(name);
  if (at == std::string_view::npos)
    return false;
  const size_t versionKey = text.find(kVersionKey, at);
  if (versionKey == std::string_view::npos ||
      text.find(';', versionKey + kVersionKey.size()) ==
          std::string_view::npos) {
    return false;
  }
  *version = ReadVersion(text, versionKey + kVersionKey.size());
  const size_t flagKey = text.find(kFlagKey, at);
  // Without a flag key, *updateFlag keeps the caller's value, for example GetDDList's default of
  // 1.
  if (flagKey != std::string_view::npos)
    *updateFlag = ReadInteger(text, flagKey + kFlagKey.size());
  return true;
}

namespace {

struct LineValues {
  int32_t version = 0;
  int32_t flag = 0;
};

// The values of the first line named exactly `name`.
std::optional<LineValues> FindExactLine(std::string_view text,
                                        std::string_view name) {
  size_t position = 0;
  while (const auto line = ParseListLine(text, position)) {
    if (line->name == name) {
      // The flag starts at 0, so a line without DEVICE_DRIVER_UPDT yields 0.
      LineValues values{line->version, 0};
      // Only this line's span is passed, so FindListEntry's searches cannot run into later lines.
      FindListEntry(text.substr(position, line->next - position), name,
                    &values.version, &values.flag);
      return values;
    }
    position = line->next;
  }
  return std::nullopt;
}

}  // namespace

bool ParseJsonList(std::string_view text,
                   std::vector<DeviceDriverEntry>* rows) {
  rows->clear();
  text = UpToNul(text);
  size_t position = 0;
  while (true) {
    // There is no JSON parser: each entry begins at the next "name" after the previous entry's
    // "upd_en", and fixed offsets skip the key, its quotes and its colon.
    const size_t nameKey = text.find("name", position);
    if (nameKey == std::string_view::npos)
      return true;
    // Past `name":"`.
    const size_t start = nameKey + 7;
    if (start > text.size())
      return false;
    const size_t comma = text.find(',', start);
    // comma - start - 1 drops the closing quote. For `name":"ab",`, start is at 'a' and comma at
    // start+3, giving a 2-character name; comma < start+2 rejects an empty name.
    if (comma == std::string_view::npos || comma < start + 2 ||
        comma - start - 1 > kMaxNameLength) {
      return false;
    }
    DeviceDriverEntry entry;
    const std::string_view name = text.substr(start, comma - start - 1);
    // Such a name could not be written back as one list line.
    if (HasControlCharacter(name) || name.find(';') != std::string_view::npos)
      return false;
    entry.name = std::string(name);
    const size_t fwKey = text.find("fw_ver", start);
    if (fwKey == std::string_view::npos)
      return false;
    // 9 skips `fw_ver":"`; 13 below skips `new_fw_ver":"`; 8 skips `upd_en":`, whose value is
    // unquoted, as GetDDList writes it.
    entry.fw_ver = ReadVersion(text, fwKey + 9);
    const size_t newKey = text.find("new_fw_ver", fwKey);
    if (newKey == std::string_view::npos)
      return false;
    entry.new_fw_ver = ReadVersion(text, newKey + 13);
    const size_t flagKey = text.find("upd_en", newKey);
    if (flagKey == std::string_view::npos)
      return false;
    entry.upd_en = ReadInteger(text, flagKey + 8);
    rows->push_back(std::move(entry));
    // Rows beyond kMaxEntries are ignored, and the result is still true.
    if (rows->size() == kMaxEntries)
      return true;
    position = flagKey;
  }
}

std::string FolderNameForVersion(int32_t version) {
  // For 10203: major 10203/10000 = 1, minor 102 % 100 = 2.
  const int32_t major = version / 10000;
  const int32_t minor = (version / 100) % 100;
  return platform::PackageFolderName(major, minor);
}

std::string ListFileLine(std::string_view name, int32_t version, int32_t flag) {
  std::string line;
  // The name is inserted raw. ParseJsonList and ParseListLine only pass on names without ';' or
  // control characters, so the line stays one line.
  line.append(kNameKey).append(name).append(";");
  line.append(kVersionKey).append(ZeroPadded(version, kVersionWidth));
  line.append(";").append(kFlagKey).append(std::to_string(flag)).append(";\n");
  return line;
}

DeviceDriverList::DeviceDriverList(std::string folder)
    : folder_(std::move(folder)) {}

std::optional<std::string> DeviceDriverList::ReadListFile() const {
  return ReadListUpTo(folder_ + kListFileName, kMaxListBytes);
}

bool DeviceDriverList::WriteListFile(std::string_view content) const {
  platform::HeldMessages messages;
  std::lock_guard lock(fileMutex_);
  // WriteListFileLocked expects fileMutex_ to be held already, as it is here.
  return WriteListFileLocked(content);
}

bool DeviceDriverList::WriteListFileLocked(std::string_view content) const {
  if (platform::ReplaceFileBelow(folder_, kListFileName, content))
    return true;
  // A failed replace shows a message box and returns false.
  platform::ShowMessageBox("Unable to write local file", "Error");
  return false;
}

uint64_t DeviceDriverList::NewStamp() {
  std::lock_guard lock(fileMutex_);
  // The same counter is advanced by WriteRunList and RemoveDDFld, always under fileMutex_, so
  // stamps strictly increase.
  return ++lastStamp_;
}

bool DeviceDriverList::RecordedAfter(std::string_view name,
                                     uint64_t stamp) const {
  std::lock_guard lock(fileMutex_);
  const auto record = recorded_.find(name);
  // A name never recorded counts as not written after any stamp.
  return record != recorded_.end() && record->second > stamp;
}

bool DeviceDriverList::WriteRunList(const std::vector<DeviceDriverEntry>& rows,
                                    const std::vector<RowWrite>& writes) {
  platform::HeldMessages messages;
  std::lock_guard lock(fileMutex_);
  // The current file is read under the same lock as the write that follows, so no other writer can
  // come between the read and the write.
  const std::string current = ReadListFile().value_or(std::string());
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) {
    const DeviceDriverEntry& row = rows[i];
    const RowWrite write = i < writes.size() ? writes[i] : RowWrite();
    int32_t version = row.fw_ver;
    int32_t flag = row.upd_en;
    const auto record = recorded_.find(row.name);
    // When a write for this name was tried after the row's `since` stamp, the file's line wins
    // over the row. Example: a row read at stamp 3, then RemoveDDFld recorded the name at stamp 5;
    // version "000000" is kept from the file.
    if (record != recorded_.end() && record->second > write.since) {
      if (const auto line = FindExactLine(current, row.name)) {
        version = line->version;
        flag = line->flag;
      }
    }
    text += ListFileLine(row.name, version, flag);
  }
  // One stamp covers the whole run; every tried row records it, and rows without a RowWrite record
  // nothing.
  ++lastStamp_;
  for (size_t i = 0; i < rows.size() && i < writes.size(); ++i) {
    if (writes[i].tried)
      recorded_[rows[i].name] = lastStamp_;
  }
  return WriteListFileLocked(text);
}

std::string DeviceDriverList::GetDDList(
    const std::string& baseUrl,
    const HttpDownloader& downloader,
    const std::optional<std::string>& publicKeyPem,
    UpdateReport::ListAttempt* attempt) const {
  // The local file is always read, even when the server list is shown, because the installed
  // versions come from it.
  const std::string local = ReadListFile().value_or(std::string());
  std::optional<std::string> server;
  if (!baseUrl.empty()) {
    if (!downloader.IsOnline()) {
      if (attempt) {
        *attempt = {};
        attempt->signatureRequired = publicKeyPem.has_value();
        attempt->reason = NoRouteReason();
      }
      platform::ShowMessageBox("No internet connection", "Warning");
    } else {
      server = FetchServerList(baseUrl, downloader, "the local list is shown",
                               publicKeyPem, {}, attempt);
    }
  }
  // The server's list is used when it was fetched; otherwise the local file is listed.
  const std::string_view source = server ? *server : local;

  std::string out = "{ \"html_dd\" : [";
  bool first = true;
  size_t position = 0;
  for (size_t lines = 0; lines < kMaxListLines; ++lines) {
    const auto line = ParseListLine(source, position);
    if (!line)
      break;
    position = line->next;
    if (line->name.empty())
      continue;
    int32_t installed = 0;
    // A name missing from the local file shows as installed 000000 with updates enabled.
    int32_t flag = 1;
    FindListEntry(local, line->name, &installed, &flag);
    if (!first)
      out += ",";
    first = false;
    // The name is escaped and the versions are zero-padded to six digits: the form ParseJsonList
    // and SaveDDList read back.
    out += "{\"name\":\"" + platform::EscapeJsonString(line->name) +
           "\",\"fw_ver\":\"" + ZeroPadded(installed, kVersionWidth) +
           "\",\"new_fw_ver\":\"" + ZeroPadded(line->version, kVersionWidth) +
           "\",\"upd_en\":" + std::to_string(flag) + "}";
  }
  out += "]}";
  return out;
}

std::optional<std::string> DeviceDriverList::FetchServerList(
    const std::string& baseUrl,
    const HttpDownloader& downloader,
    std::string_view fallback,
    const std::optional<std::string>& publicKeyPem,
    const std::function<bool()>& abort,
    UpdateReport::ListAttempt* attempt) {
  UpdateReport::ListAttempt fared;
  fared.signatureRequired = publicKeyPem.has_value();
  // Each exit goes through tell, so *attempt gets the reached and verified values set before it.
  const auto tell = [&](FailureReason reason) {
    fared.reason = std::move(reason);
    if (attempt)
      *attempt = fared;
  };
  std::string text;
  int status = 0;
  TransferOutcome outcome;
  const std::string url = baseUrl + kServerListName;
  if (!downloader.DownloadText(url, &text, kMaxListBytes, nullptr, &status,
                               abort, &outcome)) {
    tell(ReasonForTransfer(outcome));
    return std::nullopt;
  }
  // An error page is no list: showing it as one would hide every installed
  // package.
  if (status < 200 || status >= 300) {
    platform::LogMessage("%s: HTTP status %d, %.*s",
                         UrlForMessages(url).c_str(), status,
                         static_cast<int>(fallback.size()), fallback.data());
    tell(ReasonForTransfer(outcome));
    return std::nullopt;
  }
  // Reached is set only after a 2xx status.
  fared.reached = true;
  // Without a public key, the list is accepted unsigned.
  if (!publicKeyPem) {
    tell({});
    return text;
  }
  std::string signature;
  status = 0;
  const std::string signatureUrl = url + kSignatureSuffix;
  // This default text is reported when the signature cannot be downloaded or its status is not
  // 2xx.
  std::string why = "no signature";
  const bool present =
      downloader.DownloadText(signatureUrl, &signature, kMaxSignatureBytes,
                              nullptr, &status, abort) &&
      status >= 200 && status < 300;
  if (present && VerifyListSignature(*publicKeyPem, text, signature, &why)) {
    fared.verified = true;
    tell({});
    return text;
  }
  platform::LogMessage("%s: %s, %.*s", UrlForMessages(url).c_str(), why.c_str(),
                       static_cast<int>(fallback.size()), fallback.data());
  tell(SignatureReason(present, why));
  return std::nullopt;
}

bool DeviceDriverList::SaveDDList(std::string_view text) {
  std::vector<DeviceDriverEntry> rows;
  return packages::ParseJsonList(text, &rows) &&
         WriteListFile(ListFileText(rows));
}

bool DeviceDriverList::RemoveDDFld(const std::string& folderName) {
  // An empty name, a path or ".." would reach the data folder itself or
  // leave it.
  if (!platform::IsPlainName(folderName) || folder_.empty())
    return false;
  {
    platform::HeldMessages messages;
    std::lock_guard lock(fileMutex_);
    auto text = ReadListFile();
    if (!text)
      return false;
    // The whole name field: a plain substring would reset another package
    // whose name starts with this one.
    const std::string field = std::string(kNameKey) + folderName + ";";
    // The search includes the ';', so "abc" does not match "abcd".
    const size_t at = text->find(field);
    if (at == std::string::npos)
      return false;
    // "VERSION" is found after the field. The character after it must be '=', and six characters
    // must follow, which are then overwritten with zeros to mark the package as not installed.
    const size_t version = text->find("VERSION", at);
    if (version == std::string::npos ||
        version + 8 + kVersionWidth > text->size() ||
        (*text)[version + 7] != '=') {
      return false;
    }
    text->replace(version + 8, kVersionWidth, "000000");
    if (!WriteListFileLocked(*text))
      return false;
    // The stamp makes a WriteRunList started earlier keep this zeroed line rather than its stale
    // row.
    recorded_[folderName] = ++lastStamp_;
  }
  // The tree is removed after the lock is released; the list is already zeroed even when removal
  // fails.
  if (const int error = platform::RemoveTree(folder_ + folderName)) {
    // The error code is printed to stdout, and false is returned.
    std::printf("%d\n", error);
    std::fflush(stdout);
    return false;
  }
  return true;
}

std::string DeviceDriverList::ListFileText(
    const std::vector<DeviceDriverEntry>& rows) {
  std::string text;
  // Rows are written exactly as given, without consulting the stamps WriteRunList honours.
  for (const DeviceDriverEntry& row : rows)
    text += ListFileLine(row.name, row.fw_ver, row.upd_en);
  return text;
}

}  // namespace packages
