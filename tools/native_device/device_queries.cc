/*
 * Handles queries and control messages carried inside a connection, answering through Packet and
 * Send in the connection's cipher. Acknowledgements and error answers depend on
 * acknowledgesQueries; a close control ends the connection.
 */
#include "tools/native_device/device.h"

// Queries and control messages inside a connection.
namespace native_device {

void Device::OnConnectionQuery(Connection& connection,
                               size_t datagramSize,
                               const DataPacket& packet) {
  const std::string_view request = packet.plaintext;
  // Oversized queries are dropped before the acknowledgement, so the client sees nothing.
  if (datagramSize > kLongestQueryDatagram ||
      request.size() > kLongestQueryPlaintext) {
    return;
  }
  const uint16_t sequence = packet.header.sequence;
  const std::optional<uint16_t> tag = packet.header.tag;
  if (connection.acknowledgesQueries) {
    std::string ack;
    AppendHeader(ack, connection.clientId, connection.id, kPacketData,
                 tag ? kHeaderResponse | kHeaderTag : kHeaderResponse,
                 sequence);
    if (tag)
      AppendUint16(ack, *tag);
    std::string notify;
    AppendUint32(notify, kNotifyQueryAcknowledged);
    AppendPayload(ack, kPayloadNotify, notify);
    SetPacketLength(ack);
    out_.Add(std::move(ack), connection.peer);
  }
  // Checked in order: a 3-byte request gets kReasonNoQueryId, a 6-byte ping kReasonTooSmall, a
  // 12-byte ping kReasonTooLarge; only exactly 8 bytes succeeds.
  uint32_t reason = 0;
  if (request.size() < 4)
    reason = kReasonNoQueryId;
  else if (ReadUint32(request, 0) != kPingQuery)
    reason = kReasonUnknownQuery;
  else if (request.size() < 8)
    reason = kReasonTooSmall;
  else if (request.size() > 8)
    reason = kReasonTooLarge;
  std::string plaintext;
  if (reason == 0) {
    // The answer is the uint32 after the query id.
    plaintext.assign(request.substr(4, 4));
  } else if (connection.acknowledgesQueries) {
    AppendUint32(plaintext, reason);
  } else {
    return;  // Errors are reported only when the connect asked.
  }
  Send(connection,
       Packet(connection, connection.clientId,
              reason ? kHeaderResponse | kHeaderException : kHeaderResponse,
              sequence, tag, {}, plaintext));
}

void Device::OnControl(Connection& connection, std::string_view plaintext) {
  if (plaintext.size() < 4)
    return;
  const uint32_t kind = ReadUint32(plaintext, 0);
  if (kind != kControlKeepAlive && kind != kControlClose)
    return;
  Send(connection, Packet(connection, connection.clientId, kHeaderResponse, 0,
                          kControlTag, {}, plaintext));
  // Every stream is reset and the connection erased; the connection reference is dangling once
  // this returns.
  if (kind == kControlClose) {
    for (auto& [tag, stream] : connection.streams)
      SendReset(connection, stream);
    // The id is copied so erase is not handed a key stored in the node it destroys.
    const uint32_t id = connection.id;
    connections_.erase(id);
  }
}

}  // namespace native_device
