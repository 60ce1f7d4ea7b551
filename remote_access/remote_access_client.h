#ifndef REMOTE_ACCESS_REMOTE_ACCESS_CLIENT_H_
#define REMOTE_ACCESS_REMOTE_ACCESS_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote_access {

// The device domains whose ids the start page lists. The vendor's suffix
// stands at characters 12 to 23 of its ids; the service's may stand
// anywhere (stream exchanges need it at the end of the id).
inline constexpr std::string_view kVendorDeviceDomainSuffix = ".zuv.example";
inline constexpr std::string_view kServiceDeviceDomainSuffix = ".nabto.example";
static_assert(kVendorDeviceDomainSuffix.size() == 12);

// Interface definitions, relative to the data folder.
inline constexpr char kBasicInterfaceFile[] = "unabto_basic_queries.xml";
inline constexpr char kFirmwareInterfaceFile[] = "nabto//unabto_queries.xml";

// ReadInterfaceFile: the file cannot be opened or read whole.
inline constexpr int kInterfaceFileUnreadable = 18;
// Interface files must be shorter than this.
inline constexpr size_t kMaxInterfaceFileSize = 100000;
// Each devices-text entry, its quotes included, fits in this many bytes
// with a terminating zero.
inline constexpr size_t kDeviceEntryCapacity = 500;
// Device ids of this length or more are refused by SetDeviceInterface.
inline constexpr size_t kDeviceIdCapacity = 100;

// Stream exchanges: the read time-out (stream option 1), how long replies
// are collected after the write, the collection buffer (its last byte
// keeps the terminating zero) and the size at which collecting stops.
inline constexpr int32_t kStreamReadTimeoutMs = 3000;
inline constexpr int kStreamCollectionMs = 5000;
inline constexpr size_t kStreamBufferCapacity = 128000;
inline constexpr size_t kStreamCollectionStop = 126000;

// The program's one module around the remote-access library: the guest
// session, device interfaces, RPC fetches and discovery. Process-wide
// state; Startup and Shutdown run once each on the main thread.
class RemoteAccessClient {
 public:
  RemoteAccessClient() = delete;

  // Hands extra discovery targets ("host:port" list) to the library. False,
  // changing nothing, when the list does not parse.
  static bool SetDiscoveryTargets(std::string_view targets);
  // Off: discovery goes to 127.0.0.1 and the extra targets only.
  static void SetDiscoveryBroadcast(bool on);
  // The devices' key file; empty: the library's own device_keys.
  static void SetDeviceKeysFile(const std::string& path);

  // Starts the library in dataFolder + "nabto", opens the guest session
  // (then `ready` is set) and sets the default interface from the basic
  // interface file. The first non-zero status met, or 0.
  static int Startup(const std::string& dataFolder);

  // Clears `ready`, waits in 200 ms steps until no counted worker runs,
  // closes the session, and stops the library (also when start-up failed).
  static void Shutdown();

  // The text of the data folder's file `fileName` into `buffer`. 0, or
  // kInterfaceFileUnreadable, leaving `buffer` untouched, when the file
  // cannot be opened, is no regular file, is kMaxInterfaceFileSize bytes
  // or longer, or its path exceeds the system's limit.
  static int ReadInterfaceFile(const std::string& fileName,
                               std::string& buffer);

  // "FW_<major>_<minor, two digits>//" of a firmware number (bits 8-15 and
  // 0-7; the others are ignored).
  static std::string FirmwareFolder(int32_t firmwareNumber);

  // Sets the device's interface: the basic file for firmware number 0,
  // else the firmware folder's interface file. With `pageAddress`, a
  // non-zero firmware number also gives the device page address, the id
  // percent-encoded. NABTO_INVALID_ARGUMENT for an id that discovery would
  // not accept; else 0, the file status, or the library's.
  static int SetDeviceInterface(const std::string& deviceId,
                                int32_t firmwareNumber,
                                std::string* pageAddress);

  // The data folder, folderName + "//static//index.html?htmldd=" +
  // folderName (percent-encoded) + "?".
  static std::string BuildPackagePageAddress(const std::string& folderName);

  // The body of a fetch worker: the library's JSON text for statuses 0 and
  // 26, "Failed" for the others, nothing (no answer) before start-up or
  // once shutdown has begun. Counted in the busy count while it runs.
  static std::optional<std::string> InvokeRpc(const std::string& rpcAddress);

  // The body of a "Nabto.Stream" worker. `argument` is a device id that
  // ends in the service suffix without its dot, "?", and the payload,
  // written with a zero byte after it; the reply is collected for 5 s and
  // answered up to its first zero byte. "Failed" when the argument has no
  // such id or the stream can't be opened, set or written, or nothing was
  // read; nothing (no answer) without a session or once shutdown has
  // begun. Not counted in the busy count: shutdown does not wait, and the
  // exchange gives up as soon as `ready` is clear (the library's stream
  // calls fail once the session is closed).
  static std::optional<std::string> ExchangeOverStream(
      const std::string& argument);

  // The devices text of the ids the library finds, or 1 (and `text` as it
  // was) when the library fails. The text fits in `capacity` bytes with a
  // terminating zero; entries that would not are left out.
  static int ListLocalDevices(std::string& text, size_t capacity);

  // Whether the start page lists a device id.
  static bool IsListedDevice(std::string_view deviceId);

  // `{ "devices" : [...]}` of the listed ids, each escaped as a JSON
  // string; ids whose entry passes kDeviceEntryCapacity, and entries that
  // would pass `capacity`, are left out.
  static std::string DevicesText(const std::vector<std::string>& deviceIds,
                                 size_t capacity);

  static bool ready();
};

}  // namespace remote_access

#endif  // REMOTE_ACCESS_REMOTE_ACCESS_CLIENT_H_
