/*
 * Sets up device connections and queues their outgoing packets. Connect reuses the connection kept
 * under the folded device id, endpoint and key fingerprint, unless it has failed; otherwise it
 * makes one with a fresh UDP socket and a random client id and sends the first handshake packet.
 * It then waits on the engine's mutex until the state leaves kConnecting. HandleConnecting reads a
 * plain connect response, or passes the datagram to HandleHandshake, which steps a preshared-key
 * connection through hello and verify. SendData builds a null-cipher packet or seals one, and both
 * kinds go into the connection's next outgoing slot.
 */
#include "nabto/device_connection.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cstdio>

#include "nabto/connection_packet.h"
#include "nabto/nabto_client_api.h"
#include "nabto/psk_cipher.h"
#include "nabto/rpc_request.h"
#include "nabto/udp_socket.h"
#include "platform/hex.h"
#include "platform/message_log.h"

namespace nabto {
namespace {

using std::chrono::milliseconds;

// 1 MiB, asked for both the receive and the send buffer of each connection's socket.
constexpr int kSocketBuffer = 1 << 20;

// Why a device refused an encrypted connection; never names the key.
std::string RefusalText(uint32_t code) {
  // Only the default case formats into this buffer; the text and any 32-bit code in hex fit in 96
  // bytes.
  char text[96];
  switch (code) {
    case kRefusedWrongKey:
      return "the device refused the preshared key (wrong key, 0x8011)";
    case kRefusedUnknownKeyId:
      return "the device has no key for this key id (0x800F)";
    case kRefusedCapabilities:
      return "the device refused the connection's capabilities (0x8010)";
    case kConnectBusy:
      return "the device is busy (0x8009)";
    default:
      std::snprintf(text, sizeof text,
                    "the device refused the encrypted connection (0x%X)",
                    static_cast<unsigned>(code));
      return text;
  }
}

// A fingerprint of the key, so that a changed key gets a new connection.
std::string KeyMark(const DeviceKey& key) {
  // Only the first 8 bytes of the HMAC are kept, as 16 hex digits after "#psk:", so the key itself
  // never appears in a map key.
  const auto mark = HmacSha256(
      std::string_view(reinterpret_cast<const char*>(key.key.data()),
                       key.key.size()),
      std::string_view(reinterpret_cast<const char*>(key.keyId.data()),
                       key.keyId.size()));
  return "#psk:" + platform::HexEncode(std::string_view(
                       reinterpret_cast<const char*>(mark.data()), 8));
}

}  // namespace

void StreamEngine::Send(Connection& connection,
                        std::string packet,
                        Clock::time_point now) {
  // Moves the packet into the connection's next outgoing slot and records it as queued at `now`.
  connection.NextPacket() = std::move(packet);
  connection.Queued(now);
}

void StreamEngine::SendData(Connection& connection,
                            std::optional<uint16_t> tag,
                            std::string_view clear,
                            std::string_view plaintext,
                            Clock::time_point now,
                            uint16_t sequence) {
  if (!connection.encrypted) {
    // Without encryption the packet is written straight into the outgoing slot, with header flags
    // 0.
    AppendDataPacket(connection.NextPacket(), connection.clientId,
                     connection.connectionId, 0, sequence, tag, clear,
                     plaintext);
    connection.Queued(now);
    return;
  }
  // Lost like on the network when it cannot be sealed; never sent with a
  // reused IV.
  const auto iv = connection.ivs.Next();
  if (!connection.sealer || !iv)
    return;
  const std::string packet = EncodeSealedDataPacket(
      connection.clientId, connection.connectionId, 0, sequence, tag, clear,
      plaintext, *connection.sealer, *iv);
  // An empty result means sealing failed, and nothing is queued.
  if (!packet.empty())
    Send(connection, packet, now);
}

std::shared_ptr<StreamEngine::Connection> StreamEngine::Connect(
    const std::string& deviceId,
    const Endpoint& device,
    const std::optional<DeviceKey>& psk,
    std::unique_lock<std::mutex>& lock,
    int& status) {
  const auto fail = [&status](int code) {
    status = code;
    return std::shared_ptr<Connection>();
  };
  // Both checks come before any socket is opened.
  if (closed_)
    return fail(NABTO_INVALID_SESSION);
  if (GaveUp())
    return fail(NABTO_CONNECT_FAILED);
  const auto now = Clock::now();
  const std::string folded = FoldDeviceId(deviceId);
  // A device that moved gets a new connection; the old one stays in the
  // map until its streams are done and it is closed as idle.
  std::string mark;
  if (psk) {
    // The mark is an HMAC: made again only when the device's key changed.
    auto& [known, knownMark] = keyMarks_[folded];
    // The whole stored key is compared in constant time; on first use knownMark is empty, so the
    // mark is always computed then.
    if (knownMark.empty() || CRYPTO_memcmp(&known, &*psk, sizeof known) != 0) {
      known = *psk;
      knownMark = KeyMark(*psk);
    }
    mark = knownMark;
  }
  // Example: the same device at another endpoint, or with another key, gets a different map key
  // and so its own connection.
  const std::string key = folded + "@" + device.ToString() + mark;
  std::shared_ptr<Connection> connection;
  // A connection that is still connecting is reused as well; only a failed one is replaced, by
  // overwriting its map entry.
  if (const auto found = connections_.find(key);
      found != connections_.end() &&
      found->second->state != Connection::State::kFailed) {
    connection = found->second;
  } else {
    auto socket = UdpSocket::Open(/*broadcast=*/false);
    if (!socket)
      return fail(NABTO_NO_NETWORK);
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
      setsockopt(socket->descriptor(), SOL_SOCKET, option, &kSocketBuffer,
                 sizeof kSocketBuffer);
    }
    connection =
        std::make_shared<Connection>(deviceId, device, std::move(*socket));
    // Client ids are drawn from 1001 to 0x7FFFFFFF, above the device ids 100 to 1000, and the
    // connect sequence from all 16 bits; a reply must echo both.
    connection->clientId = std::uniform_int_distribution<uint32_t>(
        kMinClientConnectionId, 0x7FFFFFFF)(random_);
    connection->connectSequence = static_cast<uint16_t>(random_() & 0xFFFF);
    connection->connectSends = 1;
    // connectWaits must not be empty: its first wait sets when the first resend is due.
    connection->connectDue = now + config_.connectWaits.front();
    if (psk) {
      const auto nc = RandomBytes<kNonceSize>();
      const auto iv = RandomBytes<kIvSize>();
      // Without random bytes no handshake starts; the connection was never stored, so its socket
      // is released with it.
      if (!nc || !iv) {
        platform::LogMessage("Device %s: no random bytes for the handshake",
                             deviceId.c_str());
        return fail(NABTO_CONNECT_FAILED);
      }
      connection->encrypted = true;
      connection->nc = *nc;
      connection->handshakeKeys = HandshakeKeys(deviceId, psk->key);
      connection->handshakePacket =
          EncodePskHello(connection->clientId, connection->connectSequence,
                         psk->keyId, *nc, connection->handshakeKeys, *iv);
    } else {
      connection->handshakePacket = EncodeConnectRequest(
          connection->clientId, connection->connectSequence);
    }
    // Stored before the wait below, and the engine's thread is woken so that it sees the new
    // connection.
    Send(*connection, connection->handshakePacket, now);
    connection->lastHeard = connection->idleSince = now;
    connections_[key] = connection;
    Wake();
  }
  milliseconds connectTime = CallerWait(config_.connectWaits);
  if (connection->encrypted)
    connectTime *= 2;  // Two round trips, each with its resends.
  // Example: if CallerWait gives 1500 ms, a preshared-key connection waits up to 3000 ms. A reused
  // open connection passes the predicate at once, and a timeout leaves the connection in the map.
  if (!WaitUntil(lock, Clock::now() + connectTime, [&] {
        return closed_ || connection->state != Connection::State::kConnecting;
      })) {
    return fail(NABTO_CONNECT_FAILED);
  }
  if (closed_)
    return fail(NABTO_INVALID_SESSION);
  // A refusal from the handshake leaves its reason in failure; a plain connect failure leaves it
  // empty, so nothing is logged.
  if (connection->state != Connection::State::kOpen) {
    if (!connection->failure.empty()) {
      platform::LogMessage("Device %s: %s", deviceId.c_str(),
                           connection->failure.c_str());
    }
    return fail(NABTO_CONNECT_FAILED);
  }
  return connection;
}

bool StreamEngine::HandleConnecting(Connection& connection,
                                    std::string_view datagram,
                                    Clock::time_point now) {
  if (connection.encrypted) {
    HandleHandshake(connection, datagram, now);
    return true;  // Rare; what waits for the connection looks again.
  }
  const auto response = ParseConnectResponse(datagram);
  // A response with another client id or connect sequence is not for this connection, and false
  // reports that it was not handled.
  if (!response || response->clientId != connection.clientId ||
      response->sequence != connection.connectSequence) {
    return false;
  }
  // Only status 1 with an id from 100 to 1000 opens the connection; any other status, such as busy
  // 0x8009, or an id outside that range fails it.
  if (response->status == kConnectAccepted &&
      response->connectionId >= kMinDeviceConnectionId &&
      response->connectionId <= kMaxDeviceConnectionId) {
    connection.connectionId = response->connectionId;
    connection.state = Connection::State::kOpen;
  } else {
    connection.state = Connection::State::kFailed;
  }
  connection.lastHeard = now;
  return true;
}

void StreamEngine::HandleHandshake(Connection& connection,
                                   std::string_view datagram,
                                   Clock::time_point now) {
  // Two phases: first the hello answer, then, once verifying is set, the verify answer.
  if (!connection.verifying) {
    const auto answer =
        ParsePskHelloAnswer(datagram, connection.handshakeKeys, connection.nc);
    // Datagrams that do not parse with this handshake's keys and nonce, or that belong to another
    // client, are ignored.
    if (!answer || answer->clientId != connection.clientId)
      return;
    if (answer->refusal) {
      connection.state = Connection::State::kFailed;
      connection.failure = RefusalText(*answer->refusal);
      return;
    }
    const auto rc = RandomBytes<kNonceSize>();
    const auto iv = RandomBytes<kIvSize>();
    // Without fresh randomness, or when the answer has connection id 0, the answer is dropped and
    // the state stays kConnecting.
    if (!rc || !iv || answer->connectionId == 0)
      return;
    connection.connectionId = answer->connectionId;
    CipherKeys session =
        SessionKeys(connection.nc, answer->nd, *rc, answer->rd);
    connection.sealer = std::make_unique<DirectionCipher>(
        session.clientToDevice, DirectionCipher::Use::kSeal);
    connection.opener = std::make_unique<DirectionCipher>(
        session.deviceToClient, DirectionCipher::Use::kOpen);
    // The session keys are wiped once both direction ciphers have been made from them.
    OPENSSL_cleanse(&session, sizeof session);
    if (!connection.sealer->ok() || !connection.opener->ok()) {
      connection.state = Connection::State::kFailed;
      connection.failure = "the cipher could not be set up";
      return;
    }
    // The verify packet replaces the hello as handshakePacket, keeps the same connect sequence and
    // restarts the send count and first due time.
    connection.handshakePacket =
        EncodePskVerify(connection.clientId, connection.connectionId,
                        connection.connectSequence, *rc, answer->nd,
                        connection.handshakeKeys, *iv);
    connection.verifying = true;
    connection.connectSends = 1;
    connection.connectDue = now + config_.connectWaits.front();
    connection.lastHeard = now;
    Send(connection, connection.handshakePacket, now);
    return;
  }
  const auto answer = ParsePskVerifyAnswer(datagram);
  if (!answer || answer->clientId != connection.clientId)
    return;
  if (answer->refused) {
    connection.state = Connection::State::kFailed;
    connection.failure = RefusalText(answer->code);
    return;
  }
  // An answer with another connection id, or with a status other than accepted, is ignored rather
  // than treated as fatal.
  if (answer->connectionId != connection.connectionId ||
      answer->code != kConnectAccepted) {
    return;
  }
  connection.state = Connection::State::kOpen;
  connection.lastHeard = now;
  // Once the connection is open, the handshake packet is dropped and the handshake keys are wiped,
  // leaving only the session ciphers.
  connection.handshakePacket.clear();
  OPENSSL_cleanse(&connection.handshakeKeys, sizeof connection.handshakeKeys);
}

}  // namespace nabto
