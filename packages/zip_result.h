#ifndef PACKAGES_ZIP_RESULT_H_
#define PACKAGES_ZIP_RESULT_H_

#include <cstdint>
#include <string_view>

namespace packages {

// Every result a ZipArchiveReader operation returns: name, code, meaning.
// The installer only tells zero from nonzero; the codes are for tools and
// tests.
#define VARNO_ZIP_RESULTS(X)                                                \
  X(kOk, 0x00000000, "ok")                                                  \
  X(kOpenError, 0x00000200,                                                 \
    "archive, central directory or output file cannot be opened")           \
  X(kUnsafeName, 0x00000300,                                                \
    "entry name refused: too long, or its path leaves the base folder")     \
  X(kWriteError, 0x00000400, "writing the output file failed")              \
  X(kBadLocalHeader, 0x00000700,                                            \
    "local header missing or disagreeing, or method neither 0 nor 8")       \
  X(kBadExtraField, 0x00000800, "local extra field cannot be read")         \
  X(kCrcMismatch, 0x00000900, "CRC-32 of the output does not match")        \
  X(kWrongPassword, 0x00001000, "wrong password")                           \
  X(kBadHandle, 0x00010000, "no open archive, or entry index out of range") \
  X(kDataError, 0x05000000, "entry data cannot be decompressed or ends early")

enum class ZipResult : uint32_t {
#define VARNO_ZIP_RESULT_ENUM(name, code, text) name = code,
  VARNO_ZIP_RESULTS(VARNO_ZIP_RESULT_ENUM)
#undef VARNO_ZIP_RESULT_ENUM
};

// The meaning of `result` as listed above; "unknown result" otherwise.
std::string_view ZipResultText(ZipResult result);

}  // namespace packages

#endif  // PACKAGES_ZIP_RESULT_H_
