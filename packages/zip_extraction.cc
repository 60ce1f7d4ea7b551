// ZipArchiveReader's extraction: each entry written below the base folder
// as its own file or folder, with its permissions and times.
#include "packages/zip_archive_reader.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "packages/zip_entry_name.h"
#include "packages/zip_output_path.h"
#include "platform/write_all.h"

namespace packages {
namespace {

// One buffer of this size is allocated on the first write and reused for later entries.
constexpr size_t kOutputBlockSize = 256 * 1024;
constexpr int kHostUnix = 3;

// Unix-made entries keep their own permission bits (less set-id and sticky
// bits); read-only entries lose their write bits.
void ApplyPermissions(int file,
                      uint16_t versionMadeBy,
                      uint32_t externalAttributes,
                      uint32_t attributes) {
  // The high 16 bits of the external attributes hold the Unix mode. The 0777 mask also drops the
  // file type bits, so mode 0100644 gives 0644.
  const mode_t own = (externalAttributes >> 16) & 0777;
  // A Unix entry with no permission bits falls through to the read-only handling.
  if ((versionMadeBy >> 8) == kHostUnix && own != 0) {
    fchmod(file, own);
    return;
  }
  if (!(attributes & kAttributeReadOnly))
    return;
  struct stat status;
  // The 0555 mask clears all three write bits, so 0644 becomes 0444. Results from fstat and fchmod
  // are otherwise ignored.
  if (fstat(file, &status) == 0)
    fchmod(file, status.st_mode & 0555);
}

}  // namespace

ZipResult ZipArchiveReader::ExtractEntryImpl(int32_t index,
                                             const std::string& name) {
  if (!IsOpen() || index < 0 || index >= directory_.entryCount())
    return ZipResult::kBadHandle;
  // This fills described_, whose info and central fields the later steps read.
  ZipResult result = ReadEntryInfoImpl(index, nullptr);
  if (result != ZipResult::kOk)
    return result;

  std::string target = name;
  // Backslashes become separators before the check, so a "..\" element is caught as well.
  std::replace(target.begin(), target.end(), '\\', '/');
  if (!IsContainedName(target))
    return ZipResult::kUnsafeName;

  const ArchiveEntry& info = described_.info;
  // A folder entry only makes sure the folder exists, and no data stream is opened.
  if (info.attributes & kAttributeFolder) {
    platform::ScopedFd folder;
    return EnsureFolder(baseFolder_, target, &folder);
  }

  const size_t split = target.rfind('/');
  const std::string_view folderPart =
      split == std::string::npos ? std::string_view()
                                 : std::string_view(target).substr(0, split);
  const std::string filePart =
      split == std::string::npos ? target : target.substr(split + 1);
  // A name ending in '/' or "." leaves no file to create.
  if (filePart.empty() || filePart == ".")
    return ZipResult::kOpenError;

  // The entry is opened first so that a wrong password leaves nothing
  // behind.
  result = OpenEntryStream();
  if (result != ZipResult::kOk)
    return result;
  // Entries of one folder usually follow each other: keep that folder open.
  if (!outputFolder_.valid() || outputFolderBase_ != baseFolder_ ||
      outputFolderPath_ != folderPart) {
    // The cached folder is reset before EnsureFolder runs. If that fails it stays invalid, so the
    // next entry tries again.
    outputFolder_.Reset();
    result = EnsureFolder(baseFolder_, folderPart, &outputFolder_);
    outputFolderBase_ = baseFolder_;
    outputFolderPath_ = folderPart;
  }
  platform::ScopedFd file;
  if (result == ZipResult::kOk)
    result = CreateOutputFile(outputFolder_.get(), filePart, &file);
  // The entry stream is closed on any failure so that the next entry starts from a closed state.
  if (result != ZipResult::kOk) {
    CloseEntryStream();
    return result;
  }

  result = WriteEntryData(file.get());
  // A CRC mismatch still gets permissions and times, since the data was written out in full.
  if (result == ZipResult::kOk || result == ZipResult::kCrcMismatch) {
    ApplyPermissions(file.get(), described_.central.versionMadeBy,
                     described_.central.externalAttributes, info.attributes);
    const timespec times[2] = {TimespecFromFileTime(info.accessTime),
                               TimespecFromFileTime(info.writeTime)};
    futimens(file.get(), times);
  }
  // A failed close is reported only when nothing earlier went wrong.
  if (!file.Close() && result == ZipResult::kOk)
    result = ZipResult::kWriteError;
  return result;
}

ZipResult ZipArchiveReader::WriteEntryData(int file) {
  ZipResult result = ZipResult::kOk;
  if (outputBuffer_.empty())
    outputBuffer_.resize(kOutputBlockSize);
  for (;;) {
    size_t produced = 0;
    const ReadStatus status =
        ReadEntryData(outputBuffer_.data(), outputBuffer_.size(), &produced);
    // Produced bytes are written before the status is checked, so data that arrives together with
    // an error or the end still lands in the file.
    if (produced > 0 &&
        platform::WriteAll(file, std::string_view(reinterpret_cast<const char*>(
                                                      outputBuffer_.data()),
                                                  produced)) != 0) {
      result = ZipResult::kWriteError;
      break;
    }
    if (status == ReadStatus::kError ||
        (status == ReadStatus::kData && produced == 0)) {
      result = ZipResult::kDataError;
      break;
    }
    if (status == ReadStatus::kEnd)
      break;
  }
  // A failed close of the stream is read as a CRC mismatch, but only when all writes succeeded.
  if (!CloseEntryStream() && result == ZipResult::kOk)
    result = ZipResult::kCrcMismatch;
  return result;
}

}  // namespace packages
