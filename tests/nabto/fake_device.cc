/*
 * Answers UDP datagrams on a loopback port chosen by the system. The constructor binds the socket,
 * reads the port back and starts Run on its own thread; the destructor stops that thread through
 * stop_, joins it, then closes the socket. Discovery datagrams naming this id or "*" get a fixed
 * reply. Every other datagram is recorded under mutex_ for queries() and answered with whatever
 * onQuery_ returns.
 */
#include "tests/nabto/fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/nabto/test_bytes.h"

namespace nabto_test {

FakeDevice::FakeDevice(std::string deviceId, QueryHandler onQuery)
    : deviceId_(std::move(deviceId)), onQuery_(std::move(onQuery)) {
  descriptor_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (descriptor_ < 0 ||
      bind(descriptor_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address),
                  &length) != 0) {
    throw std::runtime_error("no socket for the fake device");
  }
  // Port 0 in the bind lets the system pick a port; getsockname is what reveals which one it
  // chose.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakeDevice::~FakeDevice() {
  stop_ = true;
  thread_.join();
  close(descriptor_);
}

std::vector<std::string> FakeDevice::queries() {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::string FakeDevice::ReplyHeader(const std::string& query, uint32_t word) {
  // The given 4-byte word is followed by bytes 4 to 11 of the query. Run only passes on datagrams
  // of at least 13 bytes, so all eight bytes exist.
  return Word(word) + query.substr(4, 8);
}

void FakeDevice::Run() {
  char buffer[65536];
  while (!stop_) {
    pollfd waiting{descriptor_, POLLIN, 0};
    // The 20 ms timeout bounds how long the destructor waits for the loop to see stop_.
    if (poll(&waiting, 1, 20) <= 0)
      continue;
    sockaddr_in peer;
    socklen_t length = sizeof peer;
    const ssize_t received =
        recvfrom(descriptor_, buffer, sizeof buffer, 0,
                 reinterpret_cast<sockaddr*>(&peer), &length);
    if (received < 13)
      continue;
    const std::string datagram(buffer, static_cast<size_t>(received));
    std::vector<std::string> replies;
    if (datagram.substr(0, 4) == Hex("00000001")) {
      const std::string target =
          datagram.substr(12, datagram.find('\0', 12) - 12);
      if (target != "*" && target != deviceId_)
        continue;
      // Address 0, our port, id, firmware, a stray empty record, a URL.
      replies.push_back(ReplyHeader(datagram, 0x00800001) + Word(0) +
                        static_cast<char>(port_ >> 8) +
                        static_cast<char>(port_ & 0xFF) + '\x01' + deviceId_ +
                        '\0' + '\x01' + "1.00" + '\0' + Hex("0700") + '\x02' +
                        "-" + '\0');
    } else {
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(datagram);
      }
      replies = onQuery_(datagram);
    }
    for (const std::string& reply : replies) {
      sendto(descriptor_, reply.data(), reply.size(), 0,
             reinterpret_cast<sockaddr*>(&peer), length);
    }
  }
}

}  // namespace nabto_test
