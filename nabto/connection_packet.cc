/*
 * Builds and parses connection datagrams. Each datagram is a fixed header, an optional two-byte
 * tag, then a list of payloads; a payload has a type byte, a zero byte and a 16-bit length that
 * counts its own head. Data packets end with a null-cipher payload holding the plaintext, padding
 * and a 16-bit byte sum of everything before it. The encoders append to a caller's string and fill
 * in the header length once the size is known. The parsers return string_views into the datagram,
 * so their results are valid only while its bytes live.
 */
#include "nabto/connection_packet.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nabto/packet_layout.h"
#include "nabto/rpc_codec.h"

namespace nabto {
namespace {

using namespace layout;

// These are body sizes of a window payload. A plain ACK adds a 16-bit window after the fixed
// fields, and a SYN adds seven 16-bit options.
constexpr size_t kWindowAckSize = 16;
constexpr size_t kWindowSynSize = 28;
// A notify body is a 32-bit status followed by a 32-bit connection id.
constexpr size_t kNotifySize = 8;

// The length counts the head as well as the body, as SplitPayloads and the parsers expect when
// they step from payload to payload.
void AppendPayloadHead(std::string& out, uint8_t type, size_t dataSize) {
  out += static_cast<char>(type);
  out += '\0';
  AppendUint16(out, static_cast<uint16_t>(kPayloadHeadSize + dataSize));
}

// Any SYN, with or without ACK, carries options. Only flags equal to exactly kAck carry a window.
// FIN, RST and other mixes carry just the fixed fields.
size_t WindowSize(uint8_t flags) {
  if (flags & kSyn)
    return kWindowSynSize;
  return flags == kAck ? kWindowAckSize : kWindowFixedSize;
}

// `data` holds at least WindowSize(flags) bytes, or kWindowFixedSize for
// a read by fixed offsets.
WindowPayload ReadWindow(std::string_view data, bool fixedOnly) {
  // Byte 1, which AppendWindowPayload writes as 1, is not read. The fields are big-endian at the
  // offsets AppendWindowPayload writes them.
  WindowPayload window;
  window.flags = Byte(data, 0);
  window.clientStreamId = ReadUint16(data, 2);
  window.deviceStreamId = ReadUint16(data, 4);
  window.sequence = ReadUint32(data, 6);
  window.ack = ReadUint32(data, 10);
  if (fixedOnly)
    return window;
  if (window.flags == kAck)
    window.window = ReadUint16(data, 14);
  if (window.flags & kSyn) {
    StreamOptions& options = window.options;
    options.options = ReadUint16(data, 14);
    options.receiveSegmentSize = ReadUint16(data, 16);
    options.receiveWindow = ReadUint16(data, 18);
    options.sendSegmentSize = ReadUint16(data, 20);
    options.sendWindow = ReadUint16(data, 22);
    options.retransmissions = ReadUint16(data, 24);
    options.timeoutMs = ReadUint16(data, 26);
  }
  return window;
}

// The null-cipher data: suite, plaintext, padding of 1 or 2 bytes each
// holding the count, then the sum (checked by the caller).
std::optional<std::string_view> ReadNullCipher(std::string_view data) {
  // Needs at least the 2-byte suite, one padding byte and the 2-byte sum.
  if (data.size() < 2 + 1 + 2 || ReadUint16(data, 0) != kNullCipherSuite)
    return std::nullopt;
  // Drops the suite at the front and the sum at the end, leaving the plaintext and its padding.
  const std::string_view padded = data.substr(2, data.size() - 4);
  const uint8_t padding = Byte(padded, padded.size() - 1);
  // Example: a 4-byte plaintext ends in two bytes each of value 2, and a 3-byte plaintext ends in
  // one byte of value 1.
  if (padding < 1 || padding > 2 || padding > padded.size())
    return std::nullopt;
  for (size_t i = padded.size() - padding; i < padded.size(); ++i) {
    if (Byte(padded, i) != padding)
      return std::nullopt;
  }
  return padded.substr(0, padded.size() - padding);
}

}  // namespace

// Fields are big-endian in this order: client id, connection id, type, version, a zero byte,
// flags, sequence, then the 16-bit length.
void AppendHeader(std::string& out,
                  uint32_t clientId,
                  uint32_t connectionId,
                  uint8_t type,
                  uint8_t flags,
                  uint16_t sequence) {
  // One append: this runs for every packet.
  const char header[kHeaderSize] = {
      static_cast<char>(clientId >> 24),     static_cast<char>(clientId >> 16),
      static_cast<char>(clientId >> 8),      static_cast<char>(clientId),
      static_cast<char>(connectionId >> 24), static_cast<char>(connectionId >> 16),
      static_cast<char>(connectionId >> 8),  static_cast<char>(connectionId),
      static_cast<char>(type),               static_cast<char>(kPacketVersion),
      0,                                     static_cast<char>(flags),
      static_cast<char>(sequence >> 8),      static_cast<char>(sequence),
      0,                                     0};  // Length, set once known.
  out.append(header, kHeaderSize);
}

// Call this only after the last byte is appended, because ParsePacketHeader rejects a length that
// differs from the datagram's size.
void SetPacketLength(std::string& packet) {
  const auto length = static_cast<uint16_t>(packet.size());
  packet[kLengthOffset] = static_cast<char>(length >> 8);
  packet[kLengthOffset + 1] = static_cast<char>(length & 0xFF);
}

void AppendPayload(std::string& out, uint8_t type, std::string_view data) {
  AppendPayloadHead(out, type, data.size());
  out += data;
}

std::optional<std::vector<Payload>> SplitPayloads(std::string_view list) {
  std::vector<Payload> payloads;
  size_t offset = 0;
  while (offset < list.size()) {
    if (list.size() - offset < kPayloadHeadSize)
      return std::nullopt;
    const size_t length = ReadUint16(list, offset + 2);
    if (length < kPayloadHeadSize || length > list.size() - offset)
      return std::nullopt;
    payloads.push_back({Byte(list, offset),
                        list.substr(offset + kPayloadHeadSize,
                                    length - kPayloadHeadSize),
                        offset});
    offset += length;
  }
  return payloads;
}

uint16_t PacketSum(std::string_view bytes) {
  const char* at = bytes.data();
  size_t left = bytes.size();
  uint64_t sum = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: psadbw sums each half's bytes into 64 bits.
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  for (; left >= 16; left -= 16, at += 16) {
    const __m128i piece =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(piece, zero));
  }
  sum = static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; left > 0; --left, ++at)
    sum += static_cast<uint8_t>(*at);
  return static_cast<uint16_t>(sum & 0xFFFF);
}

// The connection id is 0 because none exists yet; the device's answer carries one, and
// ParseConnectResponse reads it.
std::string EncodeConnectRequest(uint32_t clientId, uint16_t sequence) {
  std::string out;
  AppendHeader(out, clientId, 0, kPacketConnect, 0, sequence);
  // Private and global address and port: the device uses the datagram's.
  AppendPayloadHead(out, kPayloadAddress, 13);
  out.append(12, '\0');
  out += static_cast<char>(kAddressFlags);
  SetPacketLength(out);
  return out;
}

void AppendDataPacketHead(std::string& out,
                          uint32_t clientId,
                          uint32_t connectionId,
                          uint8_t headerFlags,
                          uint16_t sequence,
                          std::optional<uint16_t> tag,
                          std::string_view clearPayloads) {
  // The tag flag is set exactly when a tag is given, so ParsePacketHeader knows whether to read
  // the two tag bytes. Clear payloads travel outside the cipher payload.
  AppendHeader(out, clientId, connectionId, kPacketData,
               static_cast<uint8_t>(tag ? headerFlags | kHeaderTag
                                        : headerFlags & ~kHeaderTag),
               sequence);
  if (tag)
    AppendUint16(out, *tag);
  out += clearPayloads;
}

void AppendDataPacket(std::string& out,
                      uint32_t clientId,
                      uint32_t connectionId,
                      uint8_t headerFlags,
                      uint16_t sequence,
                      std::optional<uint16_t> tag,
                      std::string_view clearPayloads,
                      std::string_view plaintext) {
  const size_t start = out.size();
  // The padding makes plaintext plus padding even. Example: 5 bytes get 1 byte of value 1, giving
  // a cipher body of 2 + 5 + 1 + 2 = 10 bytes.
  const size_t padding = plaintext.size() % 2 == 0 ? 2 : 1;
  out.reserve(start + kHeaderSize + 2 + clearPayloads.size() +
              kPayloadHeadSize + 2 + plaintext.size() + padding + 2);
  AppendDataPacketHead(out, clientId, connectionId, headerFlags, sequence, tag,
                       clearPayloads);
  // The cipher body is the suite, the plaintext, the padding and then the sum.
  AppendPayloadHead(out, kPayloadCipher, 2 + plaintext.size() + padding + 2);
  AppendUint16(out, kNullCipherSuite);
  out += plaintext;
  out.append(padding, static_cast<char>(padding));
  // The length already counts the two sum bytes not yet appended, because the sum covers the
  // header's length field and must see its final value.
  const auto length = static_cast<uint16_t>(out.size() + 2 - start);
  out[start + kLengthOffset] = static_cast<char>(length >> 8);
  out[start + kLengthOffset + 1] = static_cast<char>(length & 0xFF);
  const uint16_t sum = PacketSum(std::string_view(out).substr(start));
  AppendUint16(out, sum);
}

// Builds the same datagram as AppendDataPacket, in a fresh string.
std::string EncodeDataPacket(uint32_t clientId,
                             uint32_t connectionId,
                             uint8_t headerFlags,
                             uint16_t sequence,
                             std::optional<uint16_t> tag,
                             std::string_view clearPayloads,
                             std::string_view plaintext) {
  std::string out;
  AppendDataPacket(out, clientId, connectionId, headerFlags, sequence, tag,
                   clearPayloads, plaintext);
  return out;
}

void AppendWindowPayload(std::string& out, const WindowPayload& window) {
  // Built in place and appended once: this runs for every packet.
  char bytes[kPayloadHeadSize + kWindowSynSize];
  size_t at = 0;
  const auto put16 = [&](uint16_t value) {
    bytes[at++] = static_cast<char>(value >> 8);
    bytes[at++] = static_cast<char>(value & 0xFF);
  };
  const auto put32 = [&](uint32_t value) {
    put16(static_cast<uint16_t>(value >> 16));
    put16(static_cast<uint16_t>(value & 0xFFFF));
  };
  // This writes the layout ReadWindow reads, with the tail chosen by WindowSize's rule. The buffer
  // fits the largest case, a SYN with options.
  bytes[at++] = static_cast<char>(kPayloadWindow);
  bytes[at++] = 0;
  put16(static_cast<uint16_t>(kPayloadHeadSize + WindowSize(window.flags)));
  bytes[at++] = static_cast<char>(window.flags);
  bytes[at++] = 1;
  put16(window.clientStreamId);
  put16(window.deviceStreamId);
  put32(window.sequence);
  put32(window.ack);
  if (window.flags == kAck)
    put16(window.window);
  if (window.flags & kSyn) {
    const StreamOptions& options = window.options;
    for (const uint16_t value :
         {options.options, options.receiveSegmentSize, options.receiveWindow,
          options.sendSegmentSize, options.sendWindow, options.retransmissions,
          options.timeoutMs}) {
      put16(value);
    }
  }
  out.append(bytes, at);
}

std::string EncodeWindowPayload(const WindowPayload& window) {
  std::string out;
  AppendWindowPayload(out, window);
  return out;
}

void AppendSackPayload(std::string& out, std::span<const SackRange> ranges) {
  // Extra ranges are dropped because ReadSackOrNotify rejects a longer list. Each range is a start
  // and an end, 8 bytes in all.
  if (ranges.size() > kMaxSackRanges)
    ranges = ranges.first(kMaxSackRanges);
  AppendPayloadHead(out, kPayloadSack, ranges.size() * 8);
  for (const SackRange& range : ranges) {
    AppendUint32(out, range.start);
    AppendUint32(out, range.end);
  }
}

std::string EncodeSackPayload(std::span<const SackRange> ranges) {
  std::string out;
  AppendSackPayload(out, ranges);
  return out;
}

std::string KeepAlivePlaintext(uint32_t counter) {
  std::string plaintext;
  // A control message sent under kControlTag: a 32-bit code and then the counter.
  AppendUint32(plaintext, kControlKeepAlive);
  AppendUint32(plaintext, counter);
  return plaintext;
}

std::string ConnectionClosePlaintext() {
  std::string plaintext;
  AppendUint32(plaintext, kControlClose);
  return plaintext;
}

std::string EncodeKeepAlive(uint32_t clientId,
                            uint32_t connectionId,
                            uint32_t counter) {
  // Control packets use header flags 0, header sequence 0 and the control tag, and carry no clear
  // payloads.
  return EncodeDataPacket(clientId, connectionId, 0, 0, kControlTag, {},
                          KeepAlivePlaintext(counter));
}

std::string EncodeConnectionClose(uint32_t clientId, uint32_t connectionId) {
  return EncodeDataPacket(clientId, connectionId, 0, 0, kControlTag, {},
                          ConnectionClosePlaintext());
}

std::optional<PacketHeader> ParsePacketHeader(std::string_view datagram) {
  // Rejects a datagram that is shorter than the header, has another version, or whose length field
  // differs from its size, so a truncated or padded datagram never parses.
  if (datagram.size() < kHeaderSize ||
      Byte(datagram, 9) != kPacketVersion ||
      ReadUint16(datagram, kLengthOffset) != datagram.size()) {
    return std::nullopt;
  }
  PacketHeader header;
  header.clientId = ReadUint32(datagram, 0);
  header.connectionId = ReadUint32(datagram, 4);
  header.type = Byte(datagram, 8);
  header.flags = Byte(datagram, 11);
  header.sequence = ReadUint16(datagram, 12);
  // A tagged header must still hold its two tag bytes.
  if (header.flags & kHeaderTag) {
    if (datagram.size() < kHeaderSize + 2)
      return std::nullopt;
    header.tag = ReadUint16(datagram, kHeaderSize);
  }
  return header;
}

std::optional<ConnectResponse> ParseConnectResponse(
    std::string_view datagram) {
  const auto header = ParsePacketHeader(datagram);
  if (!header || header->type != kPacketConnect ||
      !(header->flags & kHeaderResponse)) {
    return std::nullopt;
  }
  // The first notify with a full 8-byte body gives the status and the connection id. A bad payload
  // length before it rejects the response, and a response without a notify gives nullopt.
  size_t offset = kHeaderSize + (header->tag ? 2 : 0);
  while (offset + kPayloadHeadSize <= datagram.size()) {
    const uint8_t type = Byte(datagram, offset);
    const size_t length = ReadUint16(datagram, offset + 2);
    if (length < kPayloadHeadSize || length > datagram.size() - offset)
      return std::nullopt;
    if (type == kPayloadNotify && length >= kPayloadHeadSize + kNotifySize) {
      ConnectResponse response;
      response.clientId = header->clientId;
      response.sequence = header->sequence;
      response.status = ReadUint32(datagram, offset + 4);
      response.connectionId = ReadUint32(datagram, offset + 8);
      return response;
    }
    offset += length;
  }
  return std::nullopt;
}

bool ReadSackOrNotify(uint8_t type, std::string_view data, DataPacket& packet) {
  // A SACK body must be whole 8-byte ranges, no more than kMaxSackRanges of them. A notify shorter
  // than 4 bytes, or an unknown type, is skipped without failing the packet.
  if (type == kPayloadSack) {
    if (data.size() % 8 != 0 || data.size() / 8 > kMaxSackRanges)
      return false;
    for (size_t at = 0; at < data.size(); at += 8)
      packet.sacks.push_back({ReadUint32(data, at), ReadUint32(data, at + 4)});
  } else if (type == kPayloadNotify && data.size() >= 4) {
    packet.notify = ReadUint32(data, 0);
  }
  return true;
}

// True for an RST window payload that runs past the datagram or is too short for its flags. At
// least the flags byte after the head must exist.
bool IsFixedOffsetRst(std::string_view datagram, size_t offset) {
  if (offset > datagram.size() ||
      datagram.size() - offset <= kPayloadHeadSize) {
    return false;
  }
  const uint8_t flags = Byte(datagram, offset + kPayloadHeadSize);
  const size_t length = ReadUint16(datagram, offset + 2);
  return (flags & kRst) && length > kPayloadHeadSize &&
         (length > datagram.size() - offset ||
          length - kPayloadHeadSize < WindowSize(flags));
}

std::optional<DataPacket> ParseDataPacket(std::string_view datagram) {
  const auto header = ParsePacketHeader(datagram);
  if (!header || header->type != kPacketData)
    return std::nullopt;
  DataPacket packet;
  packet.header = *header;
  // The sum is computed once here and required only by the cipher payload and the fixed-offset
  // RST.
  const bool summed =
      datagram.size() >= 2 &&
      PacketSum(datagram.substr(0, datagram.size() - 2)) ==
          ReadUint16(datagram, datagram.size() - 2);
  size_t offset = kHeaderSize + (header->tag ? 2 : 0);
  while (offset < datagram.size()) {
    if (datagram.size() - offset < kPayloadHeadSize)
      return std::nullopt;
    const uint8_t type = Byte(datagram, offset);
    const size_t length = ReadUint16(datagram, offset + 2);
    const size_t left = datagram.size() - offset;
    // What the payload holds, cut at the datagram's end.
    const size_t within = std::min(length, left);
    const std::string_view data =
        within > kPayloadHeadSize
            ? datagram.substr(offset + kPayloadHeadSize,
                              within - kPayloadHeadSize)
            : std::string_view();
    if (type == kPayloadWindow) {
      // A second window payload rejects the datagram.
      if (packet.window)
        return std::nullopt;
      const bool fits = length >= kPayloadHeadSize && length <= left;
      // A fixed-offset RST ends the parse, since the bytes after it may not form a payload list.
      // The datagram must still hold the fixed fields and the sum.
      if (IsFixedOffsetRst(datagram, offset)) {
        // Nothing after the fixed offsets is read.
        if (!summed || left < kPayloadHeadSize + kWindowFixedSize + 2)
          return std::nullopt;
        packet.window = ReadWindow(
            datagram.substr(offset + kPayloadHeadSize, kWindowFixedSize),
            /*fixedOnly=*/true);
        return packet;
      }
      // Otherwise the window payload must lie within the datagram and be long enough for the flags
      // it carries.
      if (!fits || length - kPayloadHeadSize < kWindowFixedSize ||
          length - kPayloadHeadSize < WindowSize(Byte(data, 0))) {
        return std::nullopt;
      }
      packet.window = ReadWindow(data, /*fixedOnly=*/false);
    } else {
      if (length < kPayloadHeadSize || length > left)
        return std::nullopt;
      if (type == kPayloadCipher) {
        // The cipher payload must be the last one, reaching the end where the sum sits, and the
        // sum must match.
        if (length != left || !summed)
          return std::nullopt;
        const auto plaintext = ReadNullCipher(data);
        if (!plaintext)
          return std::nullopt;
        packet.hasCipher = true;
        packet.plaintext = *plaintext;
      } else if (!ReadSackOrNotify(type, data, packet)) {
        return std::nullopt;
      }
    }
    offset += length;
  }
  // A stream packet without a cipher payload is rejected.
  if (packet.window && !packet.hasCipher)
    return std::nullopt;
  return packet;
}

// Parses a window payload's body on its own. fixedOnly reads just the fixed fields, as the short
// RST case in ParseDataPacket does.
std::optional<WindowPayload> ParseWindowData(std::string_view data,
                                             bool fixedOnly) {
  if (data.size() < kWindowFixedSize ||
      (!fixedOnly && data.size() < WindowSize(Byte(data, 0)))) {
    return std::nullopt;
  }
  return ReadWindow(data, fixedOnly);
}

}  // namespace nabto
