#ifndef NABTO_CONNECTION_PACKET_H_
#define NABTO_CONNECTION_PACKET_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nabto {

// Packets of a local connection with the null cipher and the windowed
// streams inside it: building and parsing only, no sockets. Every parser
// takes a datagram as hostile bytes and reads nothing beyond it.

inline constexpr uint32_t kMinClientConnectionId = 1001;
inline constexpr uint32_t kMinDeviceConnectionId = 100;
inline constexpr uint32_t kMaxDeviceConnectionId = 1000;

inline constexpr uint8_t kPacketConnect = 131;
inline constexpr uint8_t kPacketData = 22;
inline constexpr uint8_t kPacketVersion = 2;

inline constexpr uint8_t kHeaderResponse = 0x01;
inline constexpr uint8_t kHeaderException = 0x02;
inline constexpr uint8_t kHeaderTag = 0x40;

inline constexpr uint16_t kControlTag = 3;
inline constexpr uint16_t kFirstStreamTag = 0x1000;
inline constexpr uint16_t kLastStreamTag = 0x1FFF;

inline constexpr uint8_t kPayloadNotify = 0x34;
inline constexpr uint8_t kPayloadAddress = 0x35;
inline constexpr uint8_t kPayloadCipher = 0x36;
inline constexpr uint8_t kPayloadWindow = 0x3D;
inline constexpr uint8_t kPayloadSack = 0x41;

inline constexpr uint16_t kNullCipherSuite = 0x000A;
// Address payload flags: 0x80, and 0x20 for acknowledged queries.
inline constexpr uint8_t kAddressFlags = 0xA0;

inline constexpr uint32_t kConnectAccepted = 1;
inline constexpr uint32_t kConnectBusy = 0x8009;

// Window payload flags.
inline constexpr uint8_t kSyn = 0x80;
inline constexpr uint8_t kFin = 0x40;
inline constexpr uint8_t kRst = 0x20;
inline constexpr uint8_t kAck = 0x10;

// Devices do not check; nothing larger may be sent.
inline constexpr uint16_t kMaxSegmentSize = 1247;
// A device's first stream sequence number, and the ack of its SYN.
inline constexpr uint32_t kDeviceInitialSequence = 30;
inline constexpr size_t kMaxSackRanges = 4;

// Connection control plaintexts (tag 3).
inline constexpr uint32_t kControlKeepAlive = 0;
inline constexpr uint32_t kControlClose = 3;

struct StreamOptions {
  uint16_t options = 0x0003;  // Window-size reduction + selective ack.
  uint16_t receiveSegmentSize = 0;
  uint16_t receiveWindow = 0;
  uint16_t sendSegmentSize = 0;
  uint16_t sendWindow = 0;
  uint16_t retransmissions = 0;
  uint16_t timeoutMs = 0;
  bool operator==(const StreamOptions&) const = default;
};

struct WindowPayload {
  uint8_t flags = 0;
  uint16_t clientStreamId = 0;
  uint16_t deviceStreamId = 0;
  uint32_t sequence = 0;
  uint32_t ack = 0;
  // Only when the flags are exactly ACK: free receive window in segments.
  uint16_t window = 0;
  // Only with SYN.
  StreamOptions options;
  bool operator==(const WindowPayload&) const = default;
};

// A selectively acknowledged run of segments, [start, end).
struct SackRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const SackRange&) const = default;
};

// --- Building ---

// Connect request: header (client id, 0, type 131, flags 0, `sequence`)
// and the address payload; no cipher payload and no sum.
std::string EncodeConnectRequest(uint32_t clientId, uint16_t sequence);

// The 16-byte packet header with a zero length, to be set once the packet
// is whole.
void AppendHeader(std::string& out,
                  uint32_t clientId,
                  uint32_t connectionId,
                  uint8_t type,
                  uint8_t flags,
                  uint16_t sequence);

// Writes the packet's size into its header's length field.
void SetPacketLength(std::string& packet);

// Appends one payload: its 4-byte head, then `data`.
void AppendPayload(std::string& out, uint8_t type, std::string_view data);

// One payload of a packet's list.
struct Payload {
  uint8_t type = 0;
  std::string_view data;
  size_t offset = 0;  // Of its head, from the start of the list.
};

// The payloads of `list`; nothing when a length does not fit.
std::optional<std::vector<Payload>> SplitPayloads(std::string_view list);

// The sum of every byte, modulo 65536.
uint16_t PacketSum(std::string_view bytes);

// A data packet's header (with the tag flag set as `tag` says), its tag and
// the payloads in clear, to which the cipher payload then follows.
void AppendDataPacketHead(std::string& out,
                          uint32_t clientId,
                          uint32_t connectionId,
                          uint8_t headerFlags,
                          uint16_t sequence,
                          std::optional<uint16_t> tag,
                          std::string_view clearPayloads);

// A data packet: header (`sequence`: 0 but for queries; the tag word when
// `tag` is given), the clear
// payloads as given, then the null-cipher payload around `plaintext`, whose
// last two bytes are the sum of the datagram before them.
std::string EncodeDataPacket(uint32_t clientId,
                             uint32_t connectionId,
                             uint8_t headerFlags,
                             uint16_t sequence,
                             std::optional<uint16_t> tag,
                             std::string_view clearPayloads,
                             std::string_view plaintext);
// The same, appended to `out` (whose room is reused packet after packet).
void AppendDataPacket(std::string& out,
                      uint32_t clientId,
                      uint32_t connectionId,
                      uint8_t headerFlags,
                      uint16_t sequence,
                      std::optional<uint16_t> tag,
                      std::string_view clearPayloads,
                      std::string_view plaintext);

// The window payload: 14 bytes, 16 with the window (flags exactly ACK), 28
// with SYN's options.
std::string EncodeWindowPayload(const WindowPayload& window);
std::string EncodeSackPayload(std::span<const SackRange> ranges);
void AppendWindowPayload(std::string& out, const WindowPayload& window);
void AppendSackPayload(std::string& out, std::span<const SackRange> ranges);

// Connection control (tag 3, no window payload): the plaintexts, which an
// encrypted connection seals, and the packets in the null cipher.
std::string KeepAlivePlaintext(uint32_t counter);
std::string ConnectionClosePlaintext();
std::string EncodeKeepAlive(uint32_t clientId,
                            uint32_t connectionId,
                            uint32_t counter);
std::string EncodeConnectionClose(uint32_t clientId, uint32_t connectionId);

// --- Parsing ---

struct PacketHeader {
  uint32_t clientId = 0;
  uint32_t connectionId = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t sequence = 0;
  std::optional<uint16_t> tag;
};

// The 16-byte header (and the tag word with flag 0x40) when the datagram
// is as long as its length field says and of version 2.
std::optional<PacketHeader> ParsePacketHeader(std::string_view datagram);

struct ConnectResponse {
  uint32_t clientId = 0;
  uint16_t sequence = 0;
  uint32_t status = 0;
  uint32_t connectionId = 0;  // The device's id of the connection.
};

// A connect response: type 131 with the response flag and a notify
// payload (status, connection id). Other payloads are read over.
std::optional<ConnectResponse> ParseConnectResponse(std::string_view datagram);

struct DataPacket {
  PacketHeader header;
  std::optional<WindowPayload> window;
  std::vector<SackRange> sacks;
  bool hasCipher = false;
  std::string_view plaintext;  // Points into the datagram.
  std::optional<uint32_t> notify;
};

// A type-22 packet. A packet with a window or cipher payload must end in
// the right sum; the cipher payload must be the last one, of the null
// suite and well padded. A window payload with RST whose length is wrong
// (devices send one for unknown streams) is read by its fixed offsets and
// ends the packet.
std::optional<DataPacket> ParseDataPacket(std::string_view datagram);

// A selective-ack or notify payload's data (after its head) into `packet`;
// other types are skipped. False for a malformed selective ack.
bool ReadSackOrNotify(uint8_t type, std::string_view data, DataPacket& packet);

// Whether the window payload at `offset` is a device's RST for an unknown
// stream: RST, with a length shorter than its flags need or past the
// datagram's end. Such a payload is read by its fixed offsets (14 bytes of
// data); in a sealed packet the cipher payload follows them.
bool IsFixedOffsetRst(std::string_view datagram, size_t offset);

// The data of a window payload (after its 4-byte head), when it is as long
// as its flags need; `fixedOnly` reads only the fixed offsets (14 bytes).
std::optional<WindowPayload> ParseWindowData(std::string_view data,
                                             bool fixedOnly);

}  // namespace nabto

#endif  // NABTO_CONNECTION_PACKET_H_
