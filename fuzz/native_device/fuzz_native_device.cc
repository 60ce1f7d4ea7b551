// Datagrams into the native device as anyone on the network could send
// them, one after another into the same device, with its timers run
// between them. It has no socket here: what it answers is dropped.
//
// Input: datagrams, each after a 2-byte length; with the length's top bit
// set a type-22 packet gets the right null-cipher sum, so that what lies
// behind the sum check is reached too.

#include "tools/native_device/device.h"

using namespace native_device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KeyTable keys = {{Key128{1}, Key128{2}}};
  DeviceOptions options;
  options.id = "fuzz.device";
  options.firmware = "1";
  options.window = 4;
  options.keys = &keys;
  Device device(std::move(options), -1, 5570);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(4000);
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto now = Clock::time_point() + std::chrono::hours(1);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (input.size() >= 2) {
    const size_t head = ReadUint16(input, 0);
    input.remove_prefix(2);
    const size_t length = std::min<size_t>(head & 0x7FF, input.size());
    std::string datagram(input.substr(0, length));
    input.remove_prefix(length);
    if ((head & 0x8000) && datagram.size() >= 18 &&
        static_cast<uint8_t>(datagram[8]) == kPacketData) {
      const uint16_t sum =
          PacketSum(std::string_view(datagram).substr(0, datagram.size() - 2));
      datagram[datagram.size() - 2] = static_cast<char>(sum >> 8);
      datagram[datagram.size() - 1] = static_cast<char>(sum & 0xFF);
    }
    device.OnDatagram(datagram, from, now);
    device.EndOfBurst();
    now += milliseconds(400);
    device.Tick(now);
  }
  return 0;
}
