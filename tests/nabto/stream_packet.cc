/*
 * Builds one whole stream data packet for tests: the window payload, then selective acks when
 * there are any, then the data bytes.
 */
#include "tests/nabto/stream_packet.h"

namespace nabto_test {

std::string EncodeStreamPacket(uint32_t clientId,
                               uint32_t connectionId,
                               uint16_t tag,
                               const nabto::WindowPayload& window,
                               std::span<const nabto::SackRange> sacks,
                               std::string_view data) {
  std::string clear = nabto::EncodeWindowPayload(window);
  // An empty span adds no sack payload at all, not an empty one.
  if (!sacks.empty())
    clear += nabto::EncodeSackPayload(sacks);
  return nabto::EncodeDataPacket(clientId, connectionId, 0, 0, tag, clear,
                                 data);
}

}  // namespace nabto_test
