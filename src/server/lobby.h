#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/readiness.h"
#include "platform/unique_fd.h"
#include "server/listener_clock.h"
#include "server/waiting_room.h"

namespace tavrin::server {

// The waiting room on an executor: the connections that wait for their request, or drain
// after their reply, hold no worker and no buffer. They are watched together in one readiness
// set, which costs each only the kernel's bookkeeping, through one wait of the executor's
// reactor; their deadlines are kept on `clock`, one alarm for all of them. A connection whose
// request arrives goes to `serve`; a draining one is read on until it is done or its time is
// up. Thread-safe.
class Lobby : public std::enable_shared_from_this<Lobby> {
 public:
  // A connection whose request has arrived (or whose peer has ended), on a worker of `ex`.
  using Serve = std::function<void(platform::UniqueFd)>;

  // Raises (std::system_error) when the kernel refuses a readiness set.
  static std::shared_ptr<Lobby> create(const asio::any_io_executor& ex, const ListenerClock& clock,
                                       Serve serve);

  // The connection waits, from now, for the limit of its purpose; closed at once when the
  // lobby has closed or the kernel refuses to watch it.
  void park(platform::UniqueFd fd, Purpose purpose, std::size_t discarded = 0);

  // Out of descriptors: closes the connection that gives way (see WaitingRoom::makeRoom);
  // false when none can. Connections whose request has arrived meanwhile go to be served.
  bool makeRoom();

  // Closes every waiting connection; nothing waits or is served afterwards.
  void close();

  Lobby(const asio::any_io_executor& ex, const ListenerClock& clock, Serve serve);

 private:
  using Room = WaitingRoom<platform::UniqueFd>;

  void watch();                            // with m_ held: the one reactor wait, unless it is on
  void onReadable(std::uint64_t wait);     // sockets of the set have something to read
  void serveLater(platform::UniqueFd fd);  // on the executor, after what is queued
  void armExpiry(TimePoint at);            // with m_ held; replaces an earlier one
  void settleExpiry();                     // with m_ held, after guests left
  void onExpiry();

  const asio::any_io_executor ex_;
  const ListenerClock clock_;
  const Serve serve_;
  std::mutex m_;
  bool open_ = true;
  platform::ReadinessSet readiness_;
  asio::posix::stream_descriptor readinessWait_;  // a second descriptor of the readiness set
  bool watching_ = false;
  std::uint64_t waits_ = 0;  // the wait that is on is the last one
  std::unique_ptr<Alarm> expiry_;
  std::optional<TimePoint> expiryAt_;  // while the expiry alarm is set
  Room room_;
};

}  // namespace tavrin::server
