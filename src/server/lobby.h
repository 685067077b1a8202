#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/unix_socket.h"
#include "server/listener_clock.h"
#include "server/waiting_room.h"

namespace tavrin::server {

// The waiting room on an executor: each connection that waits for its request, or drains
// after its reply, is watched by the executor's own reactor (one wait per socket) and holds
// no worker and no buffer; its deadline is kept on `clock`, one alarm for all of them. A
// connection whose request arrives goes to `serve`; a draining one is read on until it is
// done or its time is up. Thread-safe.
class Lobby : public std::enable_shared_from_this<Lobby> {
 public:
  // A connection whose request has arrived (or whose peer has ended), on a worker of `ex`.
  using Serve = std::function<void(platform::UniqueFd)>;

  static std::shared_ptr<Lobby> create(const asio::any_io_executor& ex, const ListenerClock& clock,
                                       Serve serve);

  // The connection waits, from now, for the limit of its purpose; closed at once when the
  // lobby has closed or the reactor refuses it.
  void park(platform::UniqueFd fd, Purpose purpose, std::size_t discarded = 0);

  // Out of descriptors: closes the connection that gives way (see WaitingRoom::makeRoom);
  // false when none can. Connections whose request has arrived meanwhile go to be served.
  bool makeRoom();

  // Closes every waiting connection; nothing waits or is served afterwards.
  void close();

  Lobby(const asio::any_io_executor& ex, const ListenerClock& clock, Serve serve);

 private:
  // A waiting connection's socket, known to the reactor. Numbered, so that a wait that ends
  // after its connection has gone finds nothing under a descriptor used again.
  struct Watched {
    asio::ip::tcp::socket socket;
    int fd;
    std::uint64_t ticket;
    int get() const { return fd; }
  };
  using Room = WaitingRoom<Watched>;

  void watch(Watched& w);                         // with m_ held
  void onReadable(int fd, std::uint64_t ticket);  // a wait of one socket ended
  bool readNow(Room::Guest& guest);               // with m_ held; false: it left
  std::optional<platform::UniqueFd> release(Room::Guest guest);
  void armExpiry(TimePoint at);  // with m_ held; replaces an earlier one
  void settleExpiry();           // with m_ held, after guests left
  void onExpiry();

  const asio::any_io_executor ex_;
  const ListenerClock clock_;
  const Serve serve_;
  std::mutex m_;
  bool open_ = true;
  std::uint64_t tickets_ = 0;
  std::unique_ptr<Alarm> expiry_;
  std::optional<TimePoint> expiryAt_;  // while the expiry alarm is set
  Room room_;
};

}  // namespace tavrin::server
