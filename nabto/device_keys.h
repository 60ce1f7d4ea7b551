#ifndef NABTO_DEVICE_KEYS_H_
#define NABTO_DEVICE_KEYS_H_

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nabto/psk_cipher.h"

namespace nabto {

// The preshared keys of devices: the file `device_keys`, one line per device
// ("device-id key-id key", blanks between, "#" starts a comment). Fails
// closed: a refused file fails every device, a malformed line the device it
// names. No key or key id ever appears in a text made here.

inline constexpr char kDeviceKeysFileName[] = "device_keys";

struct DeviceKey {
  Key128 keyId{};
  Key128 key{};
};

// Devices by their folded id (FoldDeviceId).
struct DeviceKeyTable {
  std::map<std::string, DeviceKey, std::less<>> keys;
  // Devices named by a malformed line, with its line number.
  std::map<std::string, size_t, std::less<>> failedDevices;
  // "line N: what is wrong", never the line's text.
  std::vector<std::string> errors;
};

DeviceKeyTable ParseDeviceKeys(std::string_view text);

// What a connection or query to one device must do.
struct DeviceKeyLookup {
  enum class Kind { kNoKey, kKey, kFailed };
  Kind kind = Kind::kNoKey;
  DeviceKey key;
  std::string reason;  // For kFailed, without any key.
};

// The key file on disk, read again whenever its modification time, size,
// identity or mode changes. Thread-safe.
class DeviceKeyStore {
 public:
  // `report` gets each problem line once per reading (standard error when
  // none is given).
  explicit DeviceKeyStore(std::function<void(const std::string&)> report = {});

  // Another file from now on (empty: none, every device without a key).
  void SetPath(const std::string& path);
  std::string Path() const;

  // In any case: ids compare without regard to it.
  DeviceKeyLookup Lookup(std::string_view deviceId);

 private:
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const;
  };
  void ReloadLocked();
  void Report(const std::string& line);

  mutable std::mutex mutex_;
  std::function<void(const std::string&)> report_;
  std::string path_;
  std::optional<FileStamp> stamp_;
  std::string refusal_;  // Set while the whole file is refused.
  DeviceKeyTable table_;
};

}  // namespace nabto

#endif  // NABTO_DEVICE_KEYS_H_
