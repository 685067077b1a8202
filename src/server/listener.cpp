#include "server/listener.h"

#include <array>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/unique_fd.h"
#include "server/accept_loop.h"
#include "server/connection.h"
#include "server/lobby.h"

namespace tavrin::server {
namespace {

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

// Serving: the accept loop's batches, and each connection's one receive, its reply and its
// end. Completions hold it weakly, so that nothing is served once its owner is gone.
class Listener::Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(ReplyFunction replyFor, const asio::any_io_executor& ex, asio::ip::tcp::acceptor bound,
       const ListenerClock& clock)
      : replyFor_(std::move(replyFor)), ex_(ex), accept_(std::move(bound), clock), clock_(clock) {}

  void serve() {
    lobby_ = Lobby::create(ex_, clock_, [weak = weak_from_this()](platform::UniqueFd fd) {
      if (auto self = weak.lock()) self->receive(std::move(fd));
    });
    asio::post(ex_, nextBatch());
  }

  void close() {
    open_ = false;
    accept_.close();
    if (lobby_) lobby_->close();
  }

 private:
  // Takes waiting connections and serves each on this worker, the one that accepted it: no
  // hand-off to another thread. After ACCEPT_BATCH connections the loop goes back to the
  // executor's queue, so that the completions waiting there (requests that arrived late,
  // drains, expiries) run before the next batch.
  void acceptBatch() {
    const auto makeRoom = [this] { return lobby_->makeRoom(); };
    const std::function<void()> again = nextBatch();
    for (std::size_t served = 0; served < ACCEPT_BATCH; ++served) {
      platform::UniqueFd fd = accept_.next(makeRoom, again);
      if (!fd) return;
      receive(std::move(fd));
    }
    asio::post(ex_, again);
  }

  // The accept loop's next turn, for the executor; nothing once the loop is gone.
  std::function<void()> nextBatch() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->acceptBatch();
    };
  }

  // The one receive, into this worker's buffer. The request has nearly always arrived with
  // its connection; when it has not, the connection waits in the lobby until it is readable.
  void receive(platform::UniqueFd fd) {
    std::array<std::uint8_t, RECEIVE_LIMIT> chunk;
    const std::optional<std::size_t> n = connection::receive(fd.get(), chunk);
    if (!n) {
      lobby_->park(std::move(fd), Purpose::Request);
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

  // The reply has been sent: close, or drain in the lobby.
  void finish(platform::UniqueFd fd, bool moreComing) {
    const std::optional<std::size_t> discarded = connection::endReply(fd.get(), moreComing);
    if (discarded) lobby_->park(std::move(fd), Purpose::Drain, *discarded);
  }

  const ReplyFunction replyFor_;
  const asio::any_io_executor ex_;
  std::atomic<bool> open_{true};
  AcceptLoop accept_;
  const ListenerClock clock_;
  std::shared_ptr<Lobby> lobby_;  // set once by `serve`, before any connection is taken
};

asio::ip::tcp::acceptor Listener::bind(const asio::any_io_executor& ex,
                                       const asio::ip::tcp::endpoint& at) {
  return asio::ip::tcp::acceptor(ex, at);  // opened, with address reuse, bound and listening
}

Listener Listener::open(ReplyFunction replyFor, const asio::any_io_executor& ex,
                        asio::ip::tcp::acceptor bound, const ListenerClock& clock) {
  Listener l(std::make_shared<Loop>(std::move(replyFor), ex, std::move(bound), clock));
  l.loop_->serve();
  return l;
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
