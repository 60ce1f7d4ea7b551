// zip_inflate_floor ARCHIVE: the least work any extractor of ARCHIVE does.
// Reads the whole file, then inflates every deflated entry through zlib
// into one buffer (stored entries cost nothing); no files are written and
// nothing is checked. The benchmark times it as a whole process, like the
// extractors it is compared with. Meant for the benchmark's own archive:
// sizes and offsets are bounds-checked but not the zip format at large.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

uint32_t Le(const std::vector<uint8_t>& bytes, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | bytes[at + static_cast<size_t>(i)];
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zip_inflate_floor ARCHIVE\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (!file || std::fseek(file, 0, SEEK_END) != 0)
    return 1;
  const long length = std::ftell(file);
  std::rewind(file);
  std::vector<uint8_t> archive(length > 0 ? static_cast<size_t>(length) : 0);
  const size_t got = std::fread(archive.data(), 1, archive.size(), file);
  std::fclose(file);
  if (got != archive.size())
    return 1;
  if (archive.size() < 22)
    return 1;
  size_t end = archive.size() - 22;
  while (end > 0 && Le(archive, end, 4) != 0x06054B50)
    --end;
  const uint32_t count = Le(archive, end + 10, 2);
  size_t central = Le(archive, end + 16, 4);

  std::vector<uint8_t> output(256 * 1024);
  z_stream stream = {};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
    return 1;
  uint64_t produced = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (central + 46 > end || Le(archive, central, 4) != 0x02014B50)
      return 1;
    const uint32_t method = Le(archive, central + 10, 2);
    const uint32_t compressed = Le(archive, central + 20, 4);
    const size_t local = Le(archive, central + 42, 4);
    central += 46 + Le(archive, central + 28, 2) +
               Le(archive, central + 30, 2) + Le(archive, central + 32, 2);
    if (local + 30 > archive.size())
      return 1;
    const size_t data =
        local + 30 + Le(archive, local + 26, 2) + Le(archive, local + 28, 2);
    if (data > archive.size() || archive.size() - data < compressed)
      return 1;
    if (method != 8)
      continue;
    inflateReset(&stream);
    stream.next_in = const_cast<uint8_t*>(archive.data() + data);
    stream.avail_in = compressed;
    int status = Z_OK;
    while (status == Z_OK) {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      status = inflate(&stream, Z_NO_FLUSH);
      produced += output.size() - stream.avail_out;
    }
    if (status != Z_STREAM_END)
      return 1;
  }
  inflateEnd(&stream);
  std::printf("%llu bytes inflated\n", static_cast<unsigned long long>(produced));
  return 0;
}
