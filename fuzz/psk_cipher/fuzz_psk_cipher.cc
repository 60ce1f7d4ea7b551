// Datagrams from the network as handshake answers and sealed packets. The
// keys are fixed so that seeds made with them reach past the tag check;
// whatever opens is sealed again and must open to the same plaintext.
// A context kept across inputs must agree with a fresh one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nabto/psk_cipher.h"

namespace {

nabto::Nonce FilledNonce(uint8_t value) {
  nabto::Nonce nonce;
  nonce.fill(value);
  return nonce;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nabto::CipherKeys handshake =
      nabto::HandshakeKeys("psk.fuzz", nabto::Key128{1, 2, 3});
  static const nabto::Nonce nc = FilledNonce(0x11);
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  nabto::ParsePskHelloAnswer(datagram, handshake, nc);
  nabto::ParsePskVerifyAnswer(datagram);
  for (size_t offset = 0; offset <= size && offset <= 64; ++offset)
    nabto::OpenSealedPayload(datagram, offset, handshake.deviceToClient);
  const auto sealed =
      nabto::ParseSealedDataPacket(datagram, handshake.deviceToClient);
  // A connection's context, kept across every input as the engine keeps it
  // across packets, agrees with a fresh one on each.
  static nabto::DirectionCipher opener(handshake.deviceToClient,
                                       nabto::DirectionCipher::Use::kOpen);
  static nabto::SealedDataPacket reused;
  const bool opened = nabto::ParseSealedDataPacket(datagram, opener, reused);
  if (opened != sealed.has_value() ||
      (opened && (reused.plaintext != sealed->plaintext ||
                  reused.packet.plaintext != sealed->plaintext))) {
    std::abort();
  }
  if (!sealed)
    return 0;
  std::string again(datagram.substr(0, 16));
  nabto::AppendSealedPayload(again, handshake.deviceToClient, 0,
                             sealed->plaintext, nabto::Iv{});
  const auto reopened =
      nabto::OpenSealedPayload(again, 16, handshake.deviceToClient);
  if (!reopened || *reopened != sealed->plaintext)
    std::abort();
  return 0;
}
