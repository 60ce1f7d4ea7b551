#ifndef NABTO_LIBRARY_CONFIG_H_
#define NABTO_LIBRARY_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nabto/endpoint.h"

namespace nabto {

// How the library finds and asks devices. Set before nabtoStartup (or any
// time: later calls take the new values); not part of the C calls.
struct LibraryConfig {
  // Discovery goes to the broadcast addresses of the up interfaces (when
  // `broadcastDiscovery`) and 127.0.0.1 on this port (when
  // `localDiscovery`), and to every extra target (several simulated devices
  // on one machine).
  uint16_t discoveryPort = kDefaultDevicePort;
  bool localDiscovery = true;
  bool broadcastDiscovery = true;
  // Where each device answered is remembered for later queries; off, every
  // query looks for its device afresh (tests of discovery under loss).
  bool rememberDevices = true;
  std::vector<Endpoint> extraTargets;
  // How long nabtoGetLocalDevices collects replies; also the wait for one
  // unknown device before a query.
  std::chrono::milliseconds discoveryWindow{300};
  // A query is sent once per entry and waits that long for its reply
  // before it is sent again or, after the last, fails: 3.3 s in all.
  std::vector<std::chrono::milliseconds> resendWaits{
      std::chrono::milliseconds(300), std::chrono::milliseconds(600),
      std::chrono::milliseconds(1200), std::chrono::milliseconds(1200)};
  // Asked a few times a second by every call that waits on a device: a
  // query for its reply (connectionless or inside a connection), a connect,
  // a stream's opening and its reads. True ends the wait at once as
  // unanswered, so that the program's end does not wait for devices. Must
  // not block.
  std::function<bool()> giveUp;
  // The devices' preshared keys; empty: device_keys in the home folder.
  std::string deviceKeysFile;

  // Local connections and streams.
  struct Streams {
    // A connect request is sent once per entry and waits that long for
    // its answer; a repeated connect makes a second connection on the
    // device, so only after a real time-out.
    std::vector<std::chrono::milliseconds> connectWaits{
        std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
        std::chrono::milliseconds(2000)};
    // Keep-alive after this long without a packet to the device (devices
    // drop a connection after 17.5 s of silence).
    std::chrono::milliseconds keepAlive{5000};
    // A connection heard nothing from for this long is given up.
    std::chrono::milliseconds deadConnection{20000};
    // A connection without streams for this long is closed.
    std::chrono::milliseconds idleClose{30000};
    // A closed stream's FIN handshake may take this long, then it is reset.
    std::chrono::milliseconds closeWait{3000};
    // nabtoStreamRead's time-out until option 1 sets another.
    std::chrono::milliseconds readTimeout{30000};
    // The first resend of a segment, doubling up to 16 s.
    std::chrono::milliseconds firstResend{1000};
    uint16_t window = 32;  // Segments, each way.
    uint16_t retransmissions = 8;
  } streams;
};

void SetLibraryConfig(const LibraryConfig& config);
LibraryConfig GetLibraryConfig();

}  // namespace nabto

#endif  // NABTO_LIBRARY_CONFIG_H_
