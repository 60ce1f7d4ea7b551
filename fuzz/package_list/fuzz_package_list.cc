// The list file and JSON list readers over arbitrary text: the first line is
// the name FindListEntry looks for, the rest is the list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "packages/device_driver_list.h"

namespace {

void Check(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view name = newline == std::string_view::npos
                                    ? std::string_view()
                                    : input.substr(0, newline);
  const std::string_view text =
      newline == std::string_view::npos ? input : input.substr(newline + 1);

  size_t position = 0;
  for (size_t lines = 0; lines < packages::kMaxListLines; ++lines) {
    const auto line = packages::ParseListLine(text, position);
    if (!line)
      break;
    Check(line->next > position && line->next <= text.size());
    Check(line->name.size() <= packages::kMaxNameLength);
    position = line->next;
  }

  int32_t version = -1;
  int32_t flag = -1;
  packages::FindListEntry(text, name, &version, &flag);

  // Every row the JSON reader accepts is written and read back unchanged.
  std::vector<packages::DeviceDriverEntry> rows;
  packages::ParseJsonList(text, &rows);
  Check(rows.size() <= packages::kMaxEntries);
  const std::string file = packages::DeviceDriverList::ListFileText(rows);
  position = 0;
  for (const packages::DeviceDriverEntry& row : rows) {
    const auto line = packages::ParseListLine(file, position);
    Check(line && line->name == row.name && line->version == row.fw_ver);
    position = line->next;
  }
  return 0;
}
