#include "server/lobby.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "server/connection.h"

namespace tavrin::server {

std::shared_ptr<Lobby> Lobby::create(const asio::any_io_executor& ex, const ListenerClock& clock,
                                     Serve serve) {
  return std::make_shared<Lobby>(ex, clock, std::move(serve));
}

Lobby::Lobby(const asio::any_io_executor& ex, const ListenerClock& clock, Serve serve)
    : ex_(ex), clock_(clock), serve_(std::move(serve)), expiry_(clock_.alarm(ex)) {}

void Lobby::park(platform::UniqueFd fd, Purpose purpose, std::size_t discarded) {
  std::lock_guard lock(m_);
  if (!open_) return;
  asio::ip::tcp::socket socket(ex_);
  std::error_code refused;
  socket.assign(asio::ip::tcp::v4(), fd.get(), refused);
  if (refused) return;  // `fd` closes it
  const int key = fd.release();
  const TimePoint deadline =
      room_.park(Watched{std::move(socket), key, 0}, purpose, clock_.now(), discarded);
  watch(room_.find(key)->handle);
  if (!expiryAt_ || deadline < *expiryAt_) armExpiry(deadline);
}

void Lobby::watch(Watched& w) {
  w.ticket = ++tickets_;
  w.socket.async_wait(asio::socket_base::wait_read,
                      [weak = weak_from_this(), fd = w.fd, ticket = w.ticket](std::error_code ec) {
                        if (ec == asio::error::operation_aborted) return;
                        if (auto self = weak.lock()) self->onReadable(fd, ticket);
                      });
  // The reactor reports a socket once each time input comes; input that came while it was
  // being registered, before the wait, would not be reported again. That one is read now.
  if (!connection::readable(w.fd)) return;
  std::error_code ignored;
  w.socket.cancel(ignored);
  w.ticket = ++tickets_;
  asio::post(ex_, [weak = weak_from_this(), fd = w.fd, ticket = w.ticket] {
    if (auto self = weak.lock()) self->onReadable(fd, ticket);
  });
}

void Lobby::onReadable(int fd, std::uint64_t ticket) {
  std::optional<platform::UniqueFd> request;
  {
    std::lock_guard lock(m_);
    if (!open_) return;
    Room::Guest* guest = room_.find(fd);
    if (guest == nullptr || guest->handle.ticket != ticket) return;  // gone, or waits again
    if (readNow(*guest)) return;
    if (guest->purpose == Purpose::Request) {
      request = release(std::move(*room_.leave(fd)));
    } else {
      room_.leave(fd);  // closes it
    }
    settleExpiry();
  }
  if (request) serve_(std::move(*request));
}

bool Lobby::readNow(Room::Guest& guest) {
  if (guest.purpose == Purpose::Request) return false;  // it goes to be served
  const std::optional<std::size_t> left = connection::discard(guest.handle.fd, guest.discarded);
  if (!left) return false;
  guest.discarded = *left;
  watch(guest.handle);
  return true;
}

std::optional<platform::UniqueFd> Lobby::release(Room::Guest guest) {
  std::error_code failed;
  const int fd = guest.handle.socket.release(failed);
  if (failed) return std::nullopt;  // the socket still owns it and closes it
  return platform::UniqueFd(fd);
}

bool Lobby::makeRoom() {
  std::vector<Room::Guest> arrived;
  std::optional<Room::Guest> out;
  {
    std::lock_guard lock(m_);
    if (!open_) return false;
    out = room_.makeRoom(connection::readable, arrived);
    settleExpiry();
  }
  for (Room::Guest& guest : arrived) {
    std::optional<platform::UniqueFd> fd = release(std::move(guest));
    if (!fd) continue;
    asio::post(ex_, [weak = weak_from_this(), fd = std::move(*fd)]() mutable {
      if (auto self = weak.lock()) self->serve_(std::move(fd));
    });
  }
  return out.has_value();  // and closes it on the way out
}

void Lobby::close() {
  std::lock_guard lock(m_);
  open_ = false;
  expiry_->cancel();
  expiryAt_.reset();
  room_.clear();  // closes every waiting connection
}

void Lobby::armExpiry(TimePoint at) {
  expiryAt_ = at;
  expiry_->set(at, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onExpiry();
  });
}

// An empty room needs no alarm, so that nothing wakes the daemon for a deadline nobody has.
void Lobby::settleExpiry() {
  if (!room_.empty() || !expiryAt_) return;
  expiryAt_.reset();
  expiry_->cancel();
}

// Closes every connection whose time is up and waits for the next deadline.
void Lobby::onExpiry() {
  std::lock_guard lock(m_);
  expiryAt_.reset();
  if (!open_) return;
  room_.expire(clock_.now());  // the guests it hands back close as they go
  if (const auto next = room_.nextDeadline()) armExpiry(*next);
}

}  // namespace tavrin::server
