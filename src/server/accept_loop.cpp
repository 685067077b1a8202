#include "server/accept_loop.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

#include "server/connection.h"

namespace tavrin::server {

AcceptLoop::AcceptLoop(asio::ip::tcp::acceptor bound, const ListenerClock& clock)
    : acceptor_(std::move(bound)), clock_(clock), backoff_(clock.alarm(acceptor_.get_executor())) {
  std::error_code failed;
  acceptor_.non_blocking(true, failed);
  if (failed) throw std::system_error(failed, "listening socket not made non-blocking");
}

platform::UniqueFd AcceptLoop::next(const std::function<bool()>& makeRoom,
                                    const std::function<void()>& retry) {
  std::lock_guard lock(m_);
  if (!open_) return {};
  const int listener = acceptor_.native_handle();
  for (;;) {
    platform::UniqueFd fd(connection::accept(listener));
    if (fd) return fd;
    // None is waiting yet, or this one failed on its own (aborted before it was accepted, a
    // network error of its own, or it could not be made non-blocking): the listener goes on.
    // Out of descriptors while one is pending: a waiting connection makes room, so that idle
    // connections cannot lock everyone else out.
    if (!connection::outOfDescriptors(errno) || !connection::readable(listener)) break;
    if (!makeRoom()) {
      backoff_->set(clock_.now() + ACCEPT_BACKOFF, retry);
      return {};
    }
  }
  acceptor_.async_wait(asio::socket_base::wait_read, [retry](std::error_code ec) {
    if (ec != asio::error::operation_aborted) retry();
  });
  // The reactor reports the listening socket once each time a connection comes; one that came
  // before the wait was queued would stay in the backlog until the next one.
  if (connection::readable(listener)) {
    std::error_code ignored;
    acceptor_.cancel(ignored);
    asio::post(acceptor_.get_executor(), retry);
  }
  return {};
}

void AcceptLoop::close() {
  std::lock_guard lock(m_);
  open_ = false;
  std::error_code ignored;
  acceptor_.close(ignored);
  backoff_->cancel();
}

}  // namespace tavrin::server
