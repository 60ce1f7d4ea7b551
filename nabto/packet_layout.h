#ifndef NABTO_PACKET_LAYOUT_H_
#define NABTO_PACKET_LAYOUT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Offsets and sizes shared by the packet readers and writers. In a
// namespace of their own: a program with the same names (the device
// simulator) includes the public headers beside them.
namespace nabto::layout {

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kPayloadHeadSize = 4;
inline constexpr size_t kLengthOffset = 14;
inline constexpr size_t kWindowFixedSize = 14;
// The preshared-key cipher payload: AES blocks, and the suite after the
// payload head.
inline constexpr size_t kBlockSize = 16;
inline constexpr size_t kSuiteSize = 2;

inline uint8_t Byte(std::string_view bytes, size_t offset) {
  return static_cast<uint8_t>(bytes[offset]);
}

template <size_t N>
std::string_view View(const std::array<uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

}  // namespace nabto::layout

#endif  // NABTO_PACKET_LAYOUT_H_
