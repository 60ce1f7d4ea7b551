/*
 * Answers discovery and connectionless queries straight through the outbox, without touching any
 * connection.
 */
#include "tools/native_device/device.h"

// Discovery and connectionless queries.
namespace native_device {

void Device::OnDiscovery(std::string_view datagram, const sockaddr_in& from) {
  // The target is a NUL-terminated string from byte 12; only "*" or this device's id is answered.
  const size_t end = datagram.find('\0', 12);
  if (end == std::string_view::npos)
    return;
  const std::string_view target = datagram.substr(12, end - 12);
  if (target != "*" && target != id_)
    return;
  std::string reply;
  AppendUint32(reply, kDiscoveryReply);
  AppendUint32(reply, ReadUint32(datagram, 4));
  AppendUint32(reply, ReadUint32(datagram, 8));
  AppendUint32(reply, 0);
  AppendUint16(reply, port_);
  // Each record is a type byte, its text and a NUL; type 6 is left out when the device has no
  // keys.
  const std::pair<char, std::string_view> records[] = {
      {1, id_}, {1, firmware_}, {2, "-"}, {4, "1"}, {6, "1"}, {5, "1"}};
  for (const auto& [type, text] : records) {
    if (type == 6 && !keys_)
      continue;
    reply += type;
    reply += text;
    reply += '\0';
  }
  out_.Add(std::move(reply), from);
}

void Device::OnQuery(std::string_view datagram, const sockaddr_in& from) {
  // Only a 20-byte ping is answered, echoing bytes 4 to 11 and the word at 16.
  if (!connectionlessQueries_ || datagram.size() != 20 ||
      ReadUint32(datagram, 12) != kPingQuery) {
    return;
  }
  std::string reply;
  AppendUint32(reply, kQueryReply);
  reply += datagram.substr(4, 8);
  reply += datagram.substr(16, 4);
  out_.Add(std::move(reply), from);
}

}  // namespace native_device
