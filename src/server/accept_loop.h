#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/unique_fd.h"
#include "server/listener_clock.h"

namespace tavrin::server {

// Out of descriptors with nobody left to give way: the pending connection stays queued and the
// next accept would fail at once, so the accept waits this long before trying again.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};

// The listening socket and its back-off: takes the waiting connections one at a time, and when
// none can be taken arranges the next try, on the next connection or after ACCEPT_BACKOFF.
// Thread-safe.
class AcceptLoop {
 public:
  // On `bound`, which it makes non-blocking (so that no accept ever waits): raises the error
  // (std::system_error) when it cannot.
  AcceptLoop(asio::ip::tcp::acceptor bound, const ListenerClock& clock);

  // The next waiting connection, or none, and then `retry` is to run on the acceptor's executor
  // when one comes or the back-off is over. Out of descriptors, `makeRoom` is asked to close a
  // connection that gives way (false when none can), and the accept is tried again at once.
  platform::UniqueFd next(const std::function<bool()>& makeRoom,
                          const std::function<void()>& retry);

  // No connection is taken afterwards, and no `retry` runs.
  void close();

 private:
  std::mutex m_;
  bool open_ = true;
  asio::ip::tcp::acceptor acceptor_;
  const ListenerClock clock_;
  std::unique_ptr<Alarm> backoff_;
};

}  // namespace tavrin::server
