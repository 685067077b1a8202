#include "server/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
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
#include <list>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/readiness.h"
#include "platform/unix_socket.h"

namespace tavrin::server {
namespace {

// Running out of descriptors: the pending connection stays queued and the next accept would
// fail at once, so make room or wait a little before trying again.
bool outOfDescriptors(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

bool wouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}

constexpr std::chrono::milliseconds ACCEPT_BACKOFF{50};

// Connections served one after another by the accepting worker before it lets the executor's
// other work run.
constexpr std::size_t ACCEPT_BATCH = 16;

// Takes a waiting connection off the listening socket, non-blocking and without SIGPIPE on
// its sends; -1 (errno set) when there is none or it failed. A plain descriptor: one that is
// served at once never needs the reactor.
int acceptWaiting(int listener) {
#if defined(__linux__)
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
  return fd;
#endif
}

#if defined(__linux__)
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // the socket has SO_NOSIGPIPE
#endif

// A connection whose reply has to wait for room in the send buffer, handed to the reactor.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
  // False when the reactor refuses the descriptor; it then stays with `fd`.
  bool adopt(platform::UniqueFd& fd) {
    std::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) return false;
    fd.release();
    return true;
  }
  void close() {
    std::error_code ignored;
    socket.close(ignored);
  }
  asio::ip::tcp::socket socket;
  std::string reply;
};

}  // namespace

// The accept loop: one receive per connection, one send of the whole reply, then closed.
// Completions hold it weakly, so that nothing is served once its owner is gone. The mutex
// guards the acceptor, the timers, the readiness set and the waiting connections, and keeps
// them apart from the owner's close.
class Listener::AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(ReplyFunction reply, const asio::any_io_executor& ex, asio::ip::tcp::acceptor bound)
      : reply_(std::move(reply)),
        ex_(ex),
        acceptor_(std::move(bound)),
        backoff_(ex),
        readiness_(openReadiness()),
        readinessWait_(ex, duplicate(readiness_.fd())),
        expiry_(ex) {}

  void begin() {
    std::lock_guard lock(m_);
    std::error_code ignored;
    acceptor_.non_blocking(true, ignored);
    endTurn();
  }

  void close() {
    std::lock_guard lock(m_);
    open_ = false;
    std::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
    readinessWait_.close(ignored);
    expiry_.cancel();
    for (auto& queue : queues_) queue.clear();  // closes every waiting connection
    where_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;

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

  // A connection parked until it is readable or its deadline passes. Each queue holds one
  // purpose, so its deadlines come in the order of its entries.
  enum Purpose : std::size_t { REQUEST = 0, DRAIN = 1 };
  struct Waiting {
    platform::UniqueFd fd;
    Clock::time_point deadline;
    std::size_t discarded = 0;
  };
  using Queue = std::list<Waiting>;
  struct Where {
    Purpose purpose;
    Queue::iterator at;
  };

  // With m_ held and the loop open. Absent when no connection could be taken; the accept loop
  // then waits for the next connection (or, out of descriptors with none to give up, for the
  // back-off).
  platform::UniqueFd acceptNext() {
    for (;;) {
      platform::UniqueFd fd(acceptWaiting(acceptor_.native_handle()));
      if (fd) return fd;
      if (!outOfDescriptors(errno)) {
        // None is waiting yet, or this one failed on its own (aborted before it was
        // accepted, or a network error of its own): the listener goes on.
        endTurn();
        return fd;
      }
      // Out of descriptors (which accept reports even when no connection is pending): a
      // connection that has waited longest makes room, so that idle connections cannot lock
      // everyone else out.
      if (!connectionPending()) {
        endTurn();
        return fd;
      }
      if (!closeOldestWaiting()) break;
    }
    backoff_.expires_after(ACCEPT_BACKOFF);
    backoff_.async_wait([weak = weak_from_this()](std::error_code) {
      if (auto self = weak.lock()) self->onTurnReady();
    });
    return {};
  }

  bool connectionPending() { return readable(acceptor_.native_handle()); }  // with m_ held

  // With m_ held: nothing to accept. The accept loop waits for the next connection.
  void endTurn() {
    acceptor_.async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](std::error_code) {
      if (auto self = weak.lock()) self->onTurnReady();
    });
  }

  void onTurnReady() { acceptAndServe(ex_); }

  // Takes waiting connections and serves each on this worker, the one that accepted it: no
  // hand-off to another thread. After ACCEPT_BATCH connections the turn goes back to the
  // executor's queue, so that the completions waiting there (requests that arrived late,
  // drains, expiries) run before the next batch.
  void acceptAndServe(const asio::any_io_executor& here) {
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
    asio::post(here, [weak = weak_from_this(), here] {
      if (auto self = weak.lock()) self->acceptAndServe(here);
    });
  }

  // The one receive, into this worker's buffer. The request has nearly always arrived with
  // its connection; when it has not, the connection waits without a buffer until it is
  // readable.
  void receive(platform::UniqueFd fd) {
    std::array<std::uint8_t, RECEIVE_LIMIT> chunk;
    const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && wouldBlock(errno)) {
      std::lock_guard lock(m_);
      park(std::move(fd), REQUEST, 0);
      return;
    }
    reply(std::move(fd), std::span(chunk.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
  }

  // The one receive is over. A failed or ended receive still gets the status document, from
  // what arrived.
  void reply(platform::UniqueFd fd, std::span<const std::uint8_t> received) {
    if (!open_) return;
    std::optional<std::span<const std::uint8_t>> chunk;
    if (!received.empty()) chunk = received;
    std::string bytes = reply_(chunk);
    // A full receive means the request goes on past it: what follows is still coming.
    const bool moreComing = received.size() == RECEIVE_LIMIT;
    // The reply nearly always fits the socket's send buffer at once; only what is left waits.
    const ssize_t sent = ::send(fd.get(), bytes.data(), bytes.size(), SEND_FLAGS);
    if (sent == static_cast<ssize_t>(bytes.size()) || (sent < 0 && !wouldBlock(errno))) {
      finish(std::move(fd), moreComing);
      return;
    }
    auto conn = std::make_shared<Connection>(ex_);
    if (!conn->adopt(fd)) return;
    conn->reply = std::move(bytes);
    asio::async_write(
        conn->socket,
        asio::buffer(conn->reply) + static_cast<std::size_t>(std::max<ssize_t>(sent, 0)),
        [weak = weak_from_this(), conn, moreComing](std::error_code ec, std::size_t) {
          platform::UniqueFd back(conn->socket.release(ec));
          auto self = weak.lock();
          if (ec || !self) {
            conn->close();
            return;
          }
          self->finish(std::move(back), moreComing);
        });
  }

  // The reply has been sent. With nothing left to read the connection closes at once;
  // otherwise closing would reset it and the client could lose the reply, so the daemon stops
  // sending and reads until the client closes, within DRAIN_TIME and DRAIN_BYTES.
  void finish(platform::UniqueFd fd, bool moreComing) {
    std::array<std::uint8_t, RECEIVE_LIMIT> scratch;
    const ssize_t n = ::recv(fd.get(), scratch.data(), scratch.size(), 0);
    if (n == 0) return;                                        // the client has closed
    if (n < 0 && (!wouldBlock(errno) || !moreComing)) return;  // failed, or nothing unread
    ::shutdown(fd.get(), SHUT_WR);
    const std::size_t discarded = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::lock_guard lock(m_);
    if (auto left = discard(fd.get(), discarded)) park(std::move(fd), DRAIN, *left);
  }

  // Reads and drops what has arrived. The bytes dropped so far, or absent when the connection
  // is done: ended, failed, or past DRAIN_BYTES.
  static std::optional<std::size_t> discard(int fd, std::size_t discarded) {
    std::array<std::uint8_t, RECEIVE_LIMIT> scratch;
    while (discarded <= DRAIN_BYTES) {
      const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
      if (n > 0) {
        discarded += static_cast<std::size_t>(n);
      } else if (n < 0 && wouldBlock(errno)) {
        return discarded;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // With m_ held. The connection waits for input, without a buffer; closed when the loop has
  // closed or the kernel cannot watch it.
  void park(platform::UniqueFd fd, Purpose purpose, std::size_t discarded) {
    if (!open_ || !readiness_.add(fd.get())) return;
    const int key = fd.get();
    const auto limit = purpose == REQUEST ? Clock::duration(IDLE_LIMIT) : DRAIN_TIME;
    Queue& queue = queues_[purpose];
    queue.push_back({std::move(fd), Clock::now() + limit, discarded});
    where_[key] = {purpose, std::prev(queue.end())};
    watch();
    if (!expiryArmed_ || queue.back().deadline < expiryAt_) armExpiry(queue.back().deadline);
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
    expiryArmed_ = true;
    expiryAt_ = at;
    expiry_.expires_at(at);
    expiry_.async_wait([weak = weak_from_this()](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->onExpiry();
    });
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
        const auto found = where_.find(ready[i]);
        if (found == where_.end()) continue;
        const auto [purpose, at] = found->second;
        if (purpose == DRAIN) {
          if (auto left = discard(at->fd.get(), at->discarded)) {
            at->discarded = *left;
            if (readiness_.add(at->fd.get())) continue;
          }
        } else {
          requests.push_back(std::move(at->fd));
        }
        where_.erase(found);
        queues_[purpose].erase(at);
      }
      if (!where_.empty()) watch();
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
    expiryArmed_ = false;
    if (!open_) return;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (Queue& queue : queues_) {
      while (!queue.empty() && queue.front().deadline <= now) closeFront(queue);
      if (!queue.empty() && (!next || queue.front().deadline < *next)) {
        next = queue.front().deadline;
      }
    }
    if (next) armExpiry(*next);
  }

  // With m_ held: closes the connection that waited longest, preferring one whose reply has
  // been sent; false when none waits. One whose request has arrived meanwhile is not idle: it
  // goes to be served instead.
  bool closeOldestWaiting() {
    for (Purpose purpose : {DRAIN, REQUEST}) {
      Queue& queue = queues_[purpose];
      while (!queue.empty()) {
        if (purpose == REQUEST && readable(queue.front().fd.get())) {
          asio::post(ex_, [weak = weak_from_this(), fd = takeFront(queue)]() mutable {
            if (auto self = weak.lock()) self->receive(std::move(fd));
          });
          continue;
        }
        closeFront(queue);
        return true;
      }
    }
    return false;
  }

  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  platform::UniqueFd takeFront(Queue& queue) {  // with m_ held
    platform::UniqueFd fd = std::move(queue.front().fd);
    readiness_.remove(fd.get());
    where_.erase(fd.get());
    queue.pop_front();
    return fd;
  }

  void closeFront(Queue& queue) { takeFront(queue); }  // with m_ held

  const ReplyFunction reply_;
  const asio::any_io_executor ex_;
  std::mutex m_;
  std::atomic<bool> open_{true};
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  platform::ReadinessSet readiness_;
  asio::posix::stream_descriptor readinessWait_;  // a second descriptor of the readiness set
  asio::steady_timer expiry_;
  bool watching_ = false;
  bool expiryArmed_ = false;
  Clock::time_point expiryAt_;
  std::array<Queue, 2> queues_;
  std::unordered_map<int, Where> where_;
};

Listener Listener::open(ReplyFunction reply, const asio::any_io_executor& ex,
                        const asio::ip::tcp::endpoint& at) {
  return open(std::move(reply), ex, bind(ex, at));
}

asio::ip::tcp::acceptor Listener::bind(const asio::any_io_executor& ex,
                                       const asio::ip::tcp::endpoint& at) {
  return asio::ip::tcp::acceptor(ex, at);  // opened, with address reuse, bound and listening
}

Listener Listener::open(ReplyFunction reply, const asio::any_io_executor& ex,
                        asio::ip::tcp::acceptor bound) {
  Listener l(std::make_shared<AcceptLoop>(std::move(reply), ex, std::move(bound)));
  l.loop_->begin();
  return l;
}

Listener::Listener(std::shared_ptr<AcceptLoop> loop) : loop_(std::move(loop)) {}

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
