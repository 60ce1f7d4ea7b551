#ifndef NABTO_STREAM_CALLS_H_
#define NABTO_STREAM_CALLS_H_

// One stream of the engine: its state machine, and what the calls that
// wait on it look at. For the engine's own files only.

#include <chrono>
#include <cstdint>
#include <memory>

#include "nabto/client_stream.h"
#include "nabto/stream_engine.h"

namespace nabto {

struct StreamEngine::StreamEntry {
  StreamEntry(std::shared_ptr<Connection> c,
              uint16_t tag,
              uint32_t initialSequence,
              const ClientStream::Config& config,
              std::chrono::milliseconds timeout)
      : connection(std::move(c)),
        machine(tag, initialSequence, config),
        readTimeout(timeout) {}

  std::shared_ptr<Connection> connection;
  ClientStream machine;
  std::chrono::milliseconds readTimeout;
  bool released = false;  // nabtoStreamClose has begun.
  Clock::time_point lingerUntil;
};

// What the waits in Open and Read look at: a change wakes them.
struct Watched {
  explicit Watched(const ClientStream& machine)
      : received(machine.hasReceived()),
        connecting(machine.connecting()),
        ended(machine.receiveEnded()) {}
  bool ChangedFrom(const Watched& before) const {
    return (received && !before.received) || connecting != before.connecting ||
           ended != before.ended;
  }
  bool received, connecting, ended;
};

}  // namespace nabto

#endif  // NABTO_STREAM_CALLS_H_
