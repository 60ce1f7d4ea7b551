/*
 * Admits clients in two ways. OnConnect handles the null-cipher connect in one exchange. The
 * preshared-key path takes two steps: OnPskHello creates a connection holding the handshake keys
 * and the nonces Nc, Nd and Rd, and OnPskVerify, on that same connection id, derives the session
 * ciphers from those nonces and the client's Rc. Both paths take ids from NewConnectionId and
 * register through AddConnection into connections_, where the rest of the device finds
 * connections.
 */
#include "tools/native_device/device.h"

// Connections: the null-cipher connect and the preshared-key handshake.
namespace native_device {

// Hands out ids round-robin from nextId_, wrapping from kMaxDeviceConnectionId back to
// kMinDeviceConnectionId and skipping ids still in connections_, so a freed id is reused only once
// the counter has gone round.
std::optional<uint32_t> Device::NewConnectionId() {
  // The inclusive id range holds one more id than this bound, so whenever the check passes at
  // least one id is free and the loop below ends.
  if (connections_.size() >= kMaxDeviceConnectionId - kMinDeviceConnectionId) {
    return std::nullopt;
  }
  uint32_t id = 0;
  do {
    id = nextId_;
    nextId_ = nextId_ >= kMaxDeviceConnectionId ? kMinDeviceConnectionId
                                                : nextId_ + 1;
  } while (connections_.contains(id));
  return id;
}

// Creates the entry through operator[], so the id must be a free one from NewConnectionId; only
// these four fields are set here.
Connection& Device::AddConnection(uint32_t id,
                                  uint32_t clientId,
                                  const sockaddr_in& from,
                                  Clock::time_point now) {
  Connection& connection = connections_[id];
  connection.id = id;
  connection.clientId = clientId;
  connection.peer = from;
  connection.lastHeard = now;
  return connection;
}

// The first payload must start right after the 16-byte header: type at byte 16, length 17 at bytes
// 18 and 19, so it spans bytes 16 to 32 and byte 32 holds the flag tested for kAcknowledgeQueries.
void Device::OnConnect(std::string_view datagram,
                       const PacketHeader& header,
                       const sockaddr_in& from,
                       Clock::time_point now) {
  // The address payload, and nothing shorter.
  if (header.clientId < kMinClientConnectionId || datagram.size() < 16 + 17 ||
      static_cast<uint8_t>(datagram[16]) != kPayloadAddress ||
      ReadUint16(datagram, 18) != 17) {
    return;
  }
  // With every id taken the reply still goes out, carrying kConnectBusy and id 0, and nothing is
  // stored.
  uint32_t status = kConnectAccepted;
  uint32_t id = 0;
  // A repeated connect makes a second connection, as on devices.
  if (const auto free = NewConnectionId()) {
    id = *free;
    AddConnection(id, header.clientId, from, now).acknowledgesQueries =
        (static_cast<uint8_t>(datagram[16 + 16]) & kAcknowledgeQueries) != 0;
  } else {
    status = kConnectBusy;
  }
  // The header carries connection id 0, and the new id travels only in the notify payload; the
  // sequence echoes the connect's.
  std::string reply;
  AppendHeader(reply, header.clientId, 0, kPacketConnect, kHeaderResponse,
               header.sequence);
  // The notify payload is written by hand: type, a zero byte, length 12 (the four-byte head plus
  // status and id), then the two words.
  reply += static_cast<char>(kPayloadNotify);
  reply += '\0';
  AppendUint16(reply, 12);
  AppendUint32(reply, status);
  AppendUint32(reply, id);
  // Capabilities: bits, mask, one suite (the null cipher).
  AppendPayload(reply, kPayloadCapabilities, Capabilities(kNullCipherSuite));
  SetPacketLength(reply);
  out_.Add(std::move(reply), from);
}

// Uses connection id 0 and the response and exception flags; the one notify payload holds the
// code, and no connection is created or touched.
void Device::RefusePsk(uint8_t type,
                       uint32_t clientId,
                       uint32_t code,
                       const sockaddr_in& to) {
  std::string answer =
      AnswerHeader(clientId, 0, type, kHeaderResponse | kHeaderException);
  std::string notify;
  AppendUint32(notify, code);
  AppendPayload(answer, kPayloadNotify, notify);
  SetPacketLength(answer);
  out_.Add(std::move(answer), to);
}

// Ignored without reply when no keys are loaded, the client id is too low or a connection id is
// already set; the cipher payload must come last, since its offset is what Open is given.
void Device::OnPskHello(std::string_view datagram,
                        const PacketHeader& header,
                        const sockaddr_in& from,
                        Clock::time_point now) {
  if (!keys_ || header.clientId < kMinClientConnectionId ||
      header.connectionId != 0) {
    return;
  }
  const auto payloads = SplitPayloads(datagram.substr(kHeaderSize));
  if (!payloads || payloads->empty() ||
      payloads->back().type != kPayloadCipher) {
    return;
  }
  const std::string_view capabilities =
      FirstOf(*payloads, kPayloadCapabilities);
  // Read with the layout Capabilities writes: bits at offset 1, a suite count at 9, two-byte
  // suites from 11; with count 2 the suites sit at 11 and 13, and a payload shorter than its count
  // stops the loop early.
  bool suite = false;
  if (capabilities.size() >= 11) {
    const size_t count = ReadUint16(capabilities, 9);
    for (size_t i = 0; i < count && 11 + 2 * i + 2 <= capabilities.size();
         ++i) {
      suite = suite || ReadUint16(capabilities, 11 + 2 * i) == kPskCipherSuite;
    }
  }
  // With no matching suite ReadUint32 is never reached, so a missing or short capabilities payload
  // is refused without being read; every kNeededCapabilities bit must be set.
  if (!suite || (ReadUint32(capabilities, 1) & kNeededCapabilities) !=
                    kNeededCapabilities) {
    RefusePsk(kPacketPskHello, header.clientId, kRefusedCapabilities, from);
    return;
  }
  const std::string_view keyId = FirstOf(*payloads, kPayloadKeyId);
  const std::string_view nonce = FirstOf(*payloads, kPayloadNonce);
  // A wrongly sized key id or nonce gets no answer at all, unlike the refusals around it.
  if (keyId.size() != kKeySize || nonce.size() != kNonceSize)
    return;
  const auto key = keys_->find(ArrayOf<kKeySize>(keyId));
  if (key == keys_->end()) {
    RefusePsk(kPacketPskHello, header.clientId, kRefusedUnknownKeyId, from);
    return;
  }
  // The handshake keys come from the device id and the stored key; a hello that does not open
  // under the client-to-device key is refused as kRefusedWrongKey, and its plaintext is discarded.
  const CipherKeys handshake = HandshakeKeys(id_, key->second);
  DirectionCipher check(handshake.clientToDevice, DirectionCipher::Use::kOpen);
  std::string ignored;
  if (!check.Open(datagram, kHeaderSize + payloads->back().offset, ignored)) {
    RefusePsk(kPacketPskHello, header.clientId, kRefusedWrongKey, from);
    return;
  }
  const Nonce nc = ArrayOf<kNonceSize>(nonce);
  // A resent hello matches by client id and Nc on a connection not yet keyed by a verify, and gets
  // the stored Nd and Rd again; after the verify, the same hello starts a fresh connection.
  Connection* connection = nullptr;
  for (auto& [id, candidate] : connections_) {
    if (candidate.clientId == header.clientId && candidate.psk &&
        !candidate.psk->open && candidate.psk->nc == nc) {
      connection = &candidate;
    }
  }
  if (!connection) {
    // If the id or either random nonce is unavailable, the client is told kConnectBusy and nothing
    // is stored.
    const auto id = NewConnectionId();
    auto nd = RandomBytes<kNonceSize>();
    auto rd = RandomBytes<kNonceSize>();
    if (!id || !nd || !rd) {
      RefusePsk(kPacketPskHello, header.clientId, kConnectBusy, from);
      return;
    }
    connection = &AddConnection(*id, header.clientId, from, now);
    // Preshared-key connections acknowledge queries whatever the client asked.
    connection->acknowledgesQueries = true;
    connection->psk = std::make_unique<Encryption>();
    connection->psk->handshake = handshake;
    connection->psk->nc = nc;
    connection->psk->nd = *nd;
    connection->psk->rd = *rd;
  }
  // Nd goes in clear beside the capabilities; Rd and the echoed Nc go in an inner list sealed with
  // the device-to-client handshake key.
  const Encryption& psk = *connection->psk;
  std::string answer = AnswerHeader(header.clientId, connection->id,
                                    kPacketPskHello, kHeaderResponse);
  AppendPayload(answer, kPayloadCapabilities, Capabilities(kPskCipherSuite));
  AppendPayload(answer, kPayloadNonce, View(psk.nd));
  std::string inner;
  AppendPayload(inner, kPayloadRandom, View(psk.rd));
  AppendPayload(inner, kPayloadNonce, View(psk.nc));
  const auto iv = ivs_.Next();
  DirectionCipher seal(psk.handshake.deviceToClient,
                       DirectionCipher::Use::kSeal);
  // Without an IV or on a failed seal no answer goes out, but the connection stays, so a resent
  // hello is answered from it.
  const bool sealed = iv && seal.Seal(answer, kListFlag, inner, *iv);
  OPENSSL_cleanse(inner.data(), inner.size());
  if (sealed)
    out_.Add(std::move(answer), from);
}

// Acts only on a connection made by a hello from the same client id; a null-cipher connection or a
// stranger is ignored.
void Device::OnPskVerify(std::string_view datagram,
                         const PacketHeader& header,
                         const sockaddr_in& from,
                         Clock::time_point now) {
  const auto found = connections_.find(header.connectionId);
  if (!keys_ || found == connections_.end() || !found->second.psk ||
      found->second.clientId != header.clientId) {
    return;
  }
  Connection& connection = found->second;
  Encryption& psk = *connection.psk;
  const auto payloads = SplitPayloads(datagram.substr(kHeaderSize));
  if (!payloads || payloads->empty() ||
      payloads->back().type != kPayloadCipher) {
    return;
  }
  DirectionCipher open(psk.handshake.clientToDevice,
                       DirectionCipher::Use::kOpen);
  std::string plaintext;
  if (!open.Open(datagram, kHeaderSize + payloads->back().offset, plaintext)) {
    return;
  }
  // The inner list must open with Rc then Nd, both of nonce size; Nd is compared with
  // CRYPTO_memcmp, whose timing does not depend on where bytes differ.
  const auto inner = SplitPayloads(plaintext);
  const bool right =
      inner && inner->size() >= 2 && (*inner)[0].type == kPayloadRandom &&
      (*inner)[0].data.size() == kNonceSize &&
      (*inner)[1].type == kPayloadNonce &&
      (*inner)[1].data.size() == kNonceSize &&
      CRYPTO_memcmp((*inner)[1].data.data(), psk.nd.data(), kNonceSize) == 0;
  if (!right) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return;
  }
  const Nonce rc = ArrayOf<kNonceSize>((*inner)[0].data);
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  // A resent verify keeps the session; a new Rc starts another.
  if (!psk.open || psk.rc != rc) {
    CipherKeys session = SessionKeys(psk.nc, psk.nd, rc, psk.rd);
    psk.seal = std::make_unique<DirectionCipher>(session.deviceToClient,
                                                 DirectionCipher::Use::kSeal);
    psk.open = std::make_unique<DirectionCipher>(session.clientToDevice,
                                                 DirectionCipher::Use::kOpen);
    OPENSSL_cleanse(&session, sizeof session);
    psk.rc = rc;
    // A cipher that failed to set up removes the whole connection, with no answer.
    if (!psk.seal->ok() || !psk.open->ok()) {
      connections_.erase(found);
      return;
    }
  }
  // The peer follows the verify, so later packets go wherever it came from.
  connection.peer = from;
  connection.lastHeard = now;
  // The acceptance is a bare notify in clear, not sealed with the session keys.
  std::string answer = AnswerHeader(header.clientId, connection.id,
                                    kPacketPskVerify, kHeaderResponse);
  std::string notify;
  AppendUint32(notify, kNotifyAccepted);
  AppendPayload(answer, kPayloadNotify, notify);
  SetPacketLength(answer);
  out_.Add(std::move(answer), from);
}

}  // namespace native_device
