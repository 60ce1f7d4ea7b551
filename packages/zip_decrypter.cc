/*
 * Start resets the three keys and feeds each password byte through UpdateKeys. Decrypt then XORs
 * each byte with a keystream byte taken from the third key and feeds the recovered plain byte back
 * in. Because of this, the bytes must pass through Decrypt in stream order after one Start.
 */
#include "packages/zip_decrypter.h"

#include <zlib.h>

namespace packages {
namespace {

uint32_t Crc32Step(uint32_t crc, uint8_t byte) {
  // The table is zlib's, and Crc32Step advances a CRC by one byte without the usual pre- and
  // post-inversion.
  static const z_crc_t* const table = get_crc_table();
  return table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

}  // namespace

void ZipDecrypter::Start(std::string_view password) {
  keys_[0] = 0x12345678;
  keys_[1] = 0x23456789;
  keys_[2] = 0x34567890;
  for (const char c : password)
    UpdateKeys(static_cast<uint8_t>(c));
}

void ZipDecrypter::Decrypt(std::span<uint8_t> bytes) {
  for (uint8_t& byte : bytes) {
    const uint32_t temp = (keys_[2] & 0xFFFF) | 2;
    byte ^= static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
    UpdateKeys(byte);
  }
}

void ZipDecrypter::UpdateKeys(uint8_t plain) {
  keys_[0] = Crc32Step(keys_[0], plain);
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813 + 1;
  keys_[2] = Crc32Step(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
}

}  // namespace packages
