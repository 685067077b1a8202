#include "server/listener.h"

#include <fcntl.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/readiness.h"
#include "platform/unique_fd.h"
#include "server/connection.h"
#include "server/waiting_room.h"

namespace tavrin::server {
namespace {

// Out of descriptors with nobody left to give way: the pending connection stays queued and the
// next accept would fail at once, so wait a little before trying again.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};

// Connections served one after another by the accepting worker before it lets the executor's
// other work run.
constexpr std::size_t ACCEPT_BATCH = 16;

// The rest of a reply that did not fit the send buffer, handed to the reactor.
struct PendingReply {
  explicit PendingReply(const asio::any_io_executor& ex) : socket(ex) {}
  // False when the reactor refuses the descriptor; it then stays with `fd`.
  bool adopt(platform::UniqueFd& fd) {
    std::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) return false;
    fd.release();
    return true;
  }
  asio::ip::tcp::socket socket;
  std::string bytes;
};

}  // namespace

// The accept loop and the waiting room's reactor side. Completions hold it weakly, so that
// nothing is served once its owner is gone. The mutex guards the acceptor, the timers, the
// readiness set and the waiting room, and keeps them apart from the owner's close.
class Listener::Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(ReplyFunction replyFor, const asio::any_io_executor& ex, asio::ip::tcp::acceptor bound)
      : replyFor_(std::move(replyFor)),
        ex_(ex),
        acceptor_(std::move(bound)),
        backoff_(ex),
        readiness_(openReadiness()),
        readinessWait_(ex, duplicate(readiness_.fd())),
        expiry_(ex) {}

  void serve() {
    std::lock_guard lock(m_);
    std::error_code ignored;
    acceptor_.non_blocking(true, ignored);
    awaitConnection();
  }

  void close() {
    std::lock_guard lock(m_);
    open_ = false;
    std::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
    readinessWait_.close(ignored);
    expiry_.cancel();
    room_.clear();  // closes every waiting connection
  }

 private:
  using Room = WaitingRoom<platform::UniqueFd>;
  using Clock = Room::Clock;

  static platform::ReadinessSet openReadiness() {
    auto set = platform::ReadinessSet::create();
    if (!set) throw std::system_error(errno, std::system_category(), "readiness set");
    return std::move(*set);
  }

  // The reactor's own descriptor for the readiness set, which keeps its first one.
  static int duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw std::system_error(errno, std::system_category(), "readiness set");
    return copy;
  }

  // ---- The acceptor ----------------------------------------------------------------------

  // With m_ held: the accept loop waits for the next connection.
  void awaitConnection() {
    acceptor_.async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](std::error_code) {
      if (auto self = weak.lock()) self->acceptBatch();
    });
  }

  // With m_ held: out of descriptors with nobody to give way, it tries again a little later.
  void awaitRoom() {
    backoff_.expires_after(ACCEPT_BACKOFF);
    backoff_.async_wait([weak = weak_from_this()](std::error_code) {
      if (auto self = weak.lock()) self->acceptBatch();
    });
  }

  // Takes waiting connections and serves each on this worker, the one that accepted it: no
  // hand-off to another thread. After ACCEPT_BATCH connections the loop goes back to the
  // executor's queue, so that the completions waiting there (requests that arrived late,
  // drains, expiries) run before the next batch.
  void acceptBatch() {
    for (std::size_t served = 0; served < ACCEPT_BATCH; ++served) {
      platform::UniqueFd fd;
      {
        std::lock_guard lock(m_);
        if (!open_) return;
        fd = acceptNext();
      }
      if (!fd) return;
      receive(std::move(fd));
    }
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->acceptBatch();
    });
  }

  // With m_ held and the loop open. Absent when no connection could be taken; the loop then
  // waits for the next connection, or for the back-off.
  platform::UniqueFd acceptNext() {
    for (;;) {
      platform::UniqueFd fd(connection::accept(acceptor_.native_handle()));
      if (fd) return fd;
      // None is waiting yet, or this one failed on its own (aborted before it was accepted, or
      // a network error of its own): the listener goes on. Out of descriptors while one is
      // pending: a connection that has waited longest makes room, so that idle connections
      // cannot lock everyone else out.
      if (!connection::outOfDescriptors(errno) ||
          !connection::readable(acceptor_.native_handle())) {
        awaitConnection();
        return fd;
      }
      if (!makeRoom()) {
        awaitRoom();
        return fd;
      }
    }
  }

  // With m_ held: closes the guest that gives way; false when none can. Guests whose request
  // has arrived meanwhile go to be served.
  bool makeRoom() {
    std::vector<Room::Guest> arrived;
    std::optional<Room::Guest> out = room_.makeRoom(connection::readable, arrived);
    for (Room::Guest& guest : arrived) {
      readiness_.remove(guest.handle.get());
      asio::post(ex_, [weak = weak_from_this(), fd = std::move(guest.handle)]() mutable {
        if (auto self = weak.lock()) self->receive(std::move(fd));
      });
    }
    if (out) readiness_.remove(out->handle.get());
    settleExpiry();
    return out.has_value();
  }

  // ---- One connection --------------------------------------------------------------------

  // The one receive, into this worker's buffer. The request has nearly always arrived with
  // its connection; when it has not, the connection waits in the room until it is readable.
  void receive(platform::UniqueFd fd) {
    std::array<std::uint8_t, RECEIVE_LIMIT> chunk;
    const std::optional<std::size_t> n = connection::receive(fd.get(), chunk);
    if (!n) {
      std::lock_guard lock(m_);
      park(std::move(fd), Purpose::Request, 0);
      return;
    }
    answer(std::move(fd), std::span(chunk.data(), *n));
  }

  // The one receive is over. A failed or ended receive still gets the status document, from
  // what arrived.
  void answer(platform::UniqueFd fd, std::span<const std::uint8_t> received) {
    if (!open_) return;
    std::string bytes = replyFor_(received);
    // A full receive means the request goes on past it: what follows is still coming.
    const bool moreComing = received.size() == RECEIVE_LIMIT;
    // The reply nearly always fits the socket's send buffer at once; only what is left waits.
    const std::optional<std::size_t> sent = connection::sendWhatFits(fd.get(), bytes);
    if (!sent || *sent == bytes.size()) {
      finish(std::move(fd), moreComing);
      return;
    }
    auto pending = std::make_shared<PendingReply>(ex_);
    if (!pending->adopt(fd)) return;
    pending->bytes = std::move(bytes);
    asio::async_write(
        pending->socket, asio::buffer(pending->bytes) + *sent,
        [weak = weak_from_this(), pending, moreComing](std::error_code written, std::size_t) {
          // Its own error code: `release` clears the one it is given.
          std::error_code released;
          platform::UniqueFd back(pending->socket.release(released));
          auto self = weak.lock();
          if (written || released || !self) {
            std::error_code ignored;
            pending->socket.close(ignored);  // when `release` failed, the socket still owns it
            return;
          }
          self->finish(std::move(back), moreComing);
        });
  }

  // The reply has been sent: close, or drain in the room.
  void finish(platform::UniqueFd fd, bool moreComing) {
    const std::optional<std::size_t> discarded = connection::endReply(fd.get(), moreComing);
    if (!discarded) return;
    std::lock_guard lock(m_);
    park(std::move(fd), Purpose::Drain, *discarded);
  }

  // ---- The waiting room's reactor side ---------------------------------------------------

  // With m_ held. The connection waits for input, without a buffer; closed when the loop has
  // closed or the kernel cannot watch it.
  void park(platform::UniqueFd fd, Purpose purpose, std::size_t discarded) {
    if (!open_ || !readiness_.add(fd.get())) return;
    const Clock::time_point deadline = room_.park(std::move(fd), purpose, Clock::now(), discarded);
    watch();
    if (!expiryAt_ || deadline < *expiryAt_) armExpiry(deadline);
  }

  void watch() {  // with m_ held
    if (watching_) return;
    watching_ = true;
    readinessWait_.async_wait(asio::posix::descriptor_base::wait_read,
                              [weak = weak_from_this()](std::error_code ec) {
                                if (ec == asio::error::operation_aborted) return;
                                if (auto self = weak.lock()) self->onReadable();
                              });
  }

  void armExpiry(Clock::time_point at) {  // with m_ held; replaces an earlier wait
    expiryAt_ = at;
    expiry_.expires_at(at);
    expiry_.async_wait([weak = weak_from_this()](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->onExpiry();
    });
  }

  // With m_ held, after guests left: an empty room needs no timer, so that nothing wakes the
  // daemon for a deadline nobody has.
  void settleExpiry() {
    if (!room_.empty() || !expiryAt_) return;
    expiryAt_.reset();
    expiry_.cancel();
  }

  // Connections that became readable: a request goes to be served (the first on this worker,
  // the others posted), a draining one is read again.
  void onReadable() {
    std::vector<platform::UniqueFd> requests;
    {
      std::lock_guard lock(m_);
      watching_ = false;
      if (!open_) return;
      std::array<int, 64> ready;
      const std::size_t n = readiness_.take(ready);
      for (std::size_t i = 0; i < n; ++i) {
        Room::Guest* guest = room_.find(ready[i]);
        if (guest == nullptr) continue;
        if (guest->purpose == Purpose::Drain) {
          if (auto left = connection::discard(ready[i], guest->discarded)) {
            guest->discarded = *left;
            if (readiness_.add(ready[i])) continue;
          }
          room_.leave(ready[i]);  // closes it
        } else {
          requests.push_back(std::move(room_.leave(ready[i])->handle));
        }
      }
      settleExpiry();
      if (!room_.empty()) watch();
    }
    for (std::size_t i = 1; i < requests.size(); ++i) {
      asio::post(ex_, [weak = weak_from_this(), fd = std::move(requests[i])]() mutable {
        if (auto self = weak.lock()) self->receive(std::move(fd));
      });
    }
    if (!requests.empty()) receive(std::move(requests.front()));
  }

  // Closes every connection whose time is up and waits for the next deadline.
  void onExpiry() {
    std::lock_guard lock(m_);
    expiryAt_.reset();
    if (!open_) return;
    for (Room::Guest& guest : room_.expire(Clock::now())) readiness_.remove(guest.handle.get());
    if (const auto next = room_.nextDeadline()) armExpiry(*next);
  }

  const ReplyFunction replyFor_;
  const asio::any_io_executor ex_;
  std::mutex m_;
  std::atomic<bool> open_{true};
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  platform::ReadinessSet readiness_;
  asio::posix::stream_descriptor readinessWait_;  // a second descriptor of the readiness set
  bool watching_ = false;
  asio::steady_timer expiry_;
  std::optional<Clock::time_point> expiryAt_;  // while the expiry timer is set
  Room room_;
};

asio::ip::tcp::acceptor Listener::bind(const asio::any_io_executor& ex,
                                       const asio::ip::tcp::endpoint& at) {
  return asio::ip::tcp::acceptor(ex, at);  // opened, with address reuse, bound and listening
}

Listener Listener::open(ReplyFunction replyFor, const asio::any_io_executor& ex,
                        asio::ip::tcp::acceptor bound) {
  Listener l(std::make_shared<Loop>(std::move(replyFor), ex, std::move(bound)));
  l.loop_->serve();
  return l;
}

Listener Listener::open(ReplyFunction replyFor, const asio::any_io_executor& ex,
                        const asio::ip::tcp::endpoint& at) {
  return open(std::move(replyFor), ex, bind(ex, at));
}

Listener::Listener(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

Listener::Listener(Listener&&) noexcept = default;

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    closeLoop();
    loop_ = std::move(other.loop_);
  }
  return *this;
}

Listener::~Listener() {
  closeLoop();
}

void Listener::closeLoop() noexcept {
  if (!loop_) return;
  try {
    loop_->close();
  } catch (...) {
    // Only cancelling a timer can fail; the acceptor is closed either way.
  }
}

}  // namespace tavrin::server
