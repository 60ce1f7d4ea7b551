// Datagrams from the network as connection and stream packets: parsed, and
// what parses as a stream segment built again and parsed to the same values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nabto/connection_packet.h"
#include "tests/nabto/stream_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  nabto::ParseConnectResponse(datagram);
  const auto packet = nabto::ParseDataPacket(datagram);
  if (!packet)
    return 0;
  if (packet->plaintext.data() &&
      (packet->plaintext.data() < datagram.data() ||
       packet->plaintext.data() + packet->plaintext.size() >
           datagram.data() + datagram.size())) {
    std::abort();  // The plaintext must lie inside the datagram.
  }
  if (packet->window && packet->header.tag && packet->sacks.size() <= 4) {
    const std::string again = nabto_test::EncodeStreamPacket(
        packet->header.clientId, packet->header.connectionId,
        *packet->header.tag, *packet->window, packet->sacks, packet->plaintext);
    const auto reparsed = nabto::ParseDataPacket(again);
    if (!reparsed || !(*reparsed->window == *packet->window) ||
        reparsed->plaintext != packet->plaintext ||
        reparsed->sacks != packet->sacks) {
      std::abort();
    }
  }
  return 0;
}
