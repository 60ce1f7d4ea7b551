#ifndef PACKAGES_ZIP_DECRYPTER_H_
#define PACKAGES_ZIP_DECRYPTER_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace packages {

// Traditional PKWARE decryption: three keys stirred by the password and then
// by every plain byte.
class ZipDecrypter {
 public:
  // Length of the encryption header in front of an entry's data.
  static constexpr size_t kHeaderSize = 12;

  void Start(std::string_view password);
  void Decrypt(std::span<uint8_t> bytes);

 private:
  void UpdateKeys(uint8_t plain);

  uint32_t keys_[3] = {};
};

}  // namespace packages

#endif  // PACKAGES_ZIP_DECRYPTER_H_
