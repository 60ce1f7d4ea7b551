#ifndef TESTS_NABTO_STREAM_PACKET_H_
#define TESTS_NABTO_STREAM_PACKET_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nabto/connection_packet.h"

namespace nabto_test {

// A stream packet: tag flag, window payload, selective acks when any, and
// the stream bytes in the null cipher. Only tests and the packet fuzzer
// build one whole.
std::string EncodeStreamPacket(uint32_t clientId,
                               uint32_t connectionId,
                               uint16_t tag,
                               const nabto::WindowPayload& window,
                               std::span<const nabto::SackRange> sacks,
                               std::string_view data);

}  // namespace nabto_test

#endif  // TESTS_NABTO_STREAM_PACKET_H_
