/*
 * Dispatches each received datagram by its first 32-bit word and its header to the discovery,
 * query, connection-setup or data handlers. Data packets go on to the connection's query, control
 * or stream handling. `Tick` drops connections that have gone silent and advances their streams'
 * timers. `EndOfBurst` sends the acks deferred during a burst and flushes the outbox. `Packet` and
 * `Send` build outgoing data packets, sealed on preshared-key connections, and queue them in
 * `out_`.
 */
#include "tools/native_device/device.h"

// A datagram to its handler; the timers; what a connection sends.
namespace native_device {

void Device::OnDatagram(std::string_view datagram,
                        const sockaddr_in& from,
                        Clock::time_point now) {
  // Datagrams under 12 bytes are dropped before any field is read.
  if (datagram.size() < 12)
    return;
  const uint32_t first = ReadUint32(datagram, 0);
  if (first == kDiscovery) {
    OnDiscovery(datagram, from);
    return;
  }
  if (first == kQuery) {
    OnQuery(datagram, from);
    return;
  }
  // Other first words below the client connection-id range get no answer.
  if (first < kMinClientConnectionId)
    return;  // The rest: no answer.
  const auto header = ParsePacketHeader(datagram);
  if (!header)
    return;
  // Only requests start connect, hello or verify. Responses of those types are dropped by the data
  // check below.
  const bool request = !(header->flags & kHeaderResponse);
  if (header->type == kPacketConnect && request) {
    OnConnect(datagram, *header, from, now);
    return;
  }
  if (header->type == kPacketPskHello && request) {
    OnPskHello(datagram, *header, from, now);
    return;
  }
  if (header->type == kPacketPskVerify && request) {
    OnPskVerify(datagram, *header, from, now);
    return;
  }
  if (header->type != kPacketData)
    return;
  // Data for an unknown connection id is ignored.
  const auto found = connections_.find(header->connectionId);
  if (found == connections_.end())
    return;
  Connection& connection = found->second;
  // A wrong sum, tag or layout: dropped without a word. A preshared-key
  // connection takes nothing in the null cipher.
  std::optional<DataPacket> clear;
  const DataPacket* packet = nullptr;
  // Sealed packets are parsed into the connection's own `psk.parsed`, and `packet` points there.
  // Null-cipher packets are parsed into the local `clear`.
  if (connection.psk) {
    Encryption& psk = *connection.psk;
    if (!psk.open || !ParseSealedDataPacket(datagram, *psk.open, psk.parsed))
      return;
    packet = &psk.parsed.packet;
  } else {
    clear = ParseDataPacket(datagram);
    if (!clear)
      return;
    packet = &*clear;
  }
  if (!packet->hasCipher)
    return;
  // A connection follows the sender of any valid packet.
  connection.peer = from;
  connection.lastHeard = now;
  // A missing tag counts as 0, a query. A stream tag needs a window, and any other tag is ignored.
  const uint16_t tag = packet->header.tag.value_or(0);
  if (tag == 0) {
    OnConnectionQuery(connection, datagram.size(), *packet);
  } else if (tag == kControlTag) {
    OnControl(connection, packet->plaintext);
  } else if (tag >= kFirstStreamTag && tag <= kLastStreamTag &&
             packet->window) {
    OnStream(connection, tag, *packet, now);
  }
}

void Device::EndOfBurst() {
  // Entries may name connections or streams removed since they were queued, and these are skipped.
  // A stream whose ack is no longer due sends nothing.
  for (const auto& [connectionId, tag] : acksDue_) {
    const auto connection = connections_.find(connectionId);
    if (connection == connections_.end())
      continue;
    const auto stream = connection->second.streams.find(tag);
    if (stream != connection->second.streams.end() && stream->second.ackDue)
      SendPureAck(connection->second, stream->second);
  }
  acksDue_.clear();
  out_.Flush();
}

// A connection silent for more than `kSilentConnection` is erased along with its streams. A stream
// is erased when `TickStream` returns false, with `erase` supplying the next iterator.
void Device::Tick(Clock::time_point now) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& connection = it->second;
    if (now - connection.lastHeard > kSilentConnection) {
      it = connections_.erase(it);
      continue;
    }
    for (auto stream = connection.streams.begin();
         stream != connection.streams.end();) {
      stream = TickStream(connection, stream->second, now)
                   ? std::next(stream)
                   : connection.streams.erase(stream);
    }
    ++it;
  }
  out_.Flush();
}

// True while any connection still has an open stream.
bool Device::busy() const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& c) { return !c.second.streams.empty(); });
}

// Returns an empty string when no IV is left or there is no seal key. `Send` then queues nothing.
std::string Device::Packet(Connection& connection,
                           uint32_t clientId,
                           uint8_t flags,
                           uint16_t sequence,
                           std::optional<uint16_t> tag,
                           std::string_view clear,
                           std::string_view plaintext) {
  if (!connection.psk) {
    return EncodeDataPacket(clientId, connection.id, flags, sequence, tag,
                            clear, plaintext);
  }
  const auto iv = ivs_.Next();
  if (!iv || !connection.psk->seal)
    return {};
  return EncodeSealedDataPacket(clientId, connection.id, flags, sequence, tag,
                                clear, plaintext, *connection.psk->seal, *iv);
}

void Device::Send(Connection& connection, std::string packet) {
  if (!packet.empty())
    out_.Add(std::move(packet), connection.peer);
}

}  // namespace native_device
