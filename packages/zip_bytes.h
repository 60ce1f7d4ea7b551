/*
 * Little-endian field decoding and a positioned read loop. The archive code uses these helpers to
 * take raw bytes from an open file descriptor without moving its file offset.
 */
#ifndef PACKAGES_ZIP_BYTES_H_
#define PACKAGES_ZIP_BYTES_H_

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace packages {

// Little-endian fields, as zip archives store them.
inline uint16_t Le16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

inline uint32_t Le32(const uint8_t* bytes) {
  // Each byte is widened to uint32_t before it is shifted, so a high bit in bytes[3] cannot shift
  // into the sign bit of an int.
  return static_cast<uint32_t>(bytes[0]) |
         static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads exactly `size` bytes of `file` at `position`.
inline bool ReadArchiveAt(int file, uint64_t position, void* out, size_t size) {
  auto* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    // This is checked again on every pass because position grows by each partial read.
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return false;
    const ssize_t got = pread(file, bytes, size, static_cast<off_t>(position));
    // A read interrupted by a signal is retried with the same position and size.
    if (got < 0 && errno == EINTR)
      continue;
    // A zero return means the file ended before `size` bytes arrived, so it counts as a failure.
    if (got <= 0)
      return false;
    bytes += got;
    size -= static_cast<size_t>(got);
    position += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace packages

#endif  // PACKAGES_ZIP_BYTES_H_
