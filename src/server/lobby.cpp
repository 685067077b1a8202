#include "server/lobby.h"

#include <fcntl.h>

#include <array>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "server/connection.h"

namespace tavrin::server {
namespace {

platform::ReadinessSet openReadiness() {
  auto set = platform::ReadinessSet::create();
  if (!set) throw std::system_error(errno, std::system_category(), "readiness set");
  return std::move(*set);
}

// The reactor's own descriptor for the readiness set, which keeps its first one.
int duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::system_category(), "readiness set");
  return copy;
}

}  // namespace

std::shared_ptr<Lobby> Lobby::create(const asio::any_io_executor& ex, const ListenerClock& clock,
                                     Serve serve) {
  return std::make_shared<Lobby>(ex, clock, std::move(serve));
}

Lobby::Lobby(const asio::any_io_executor& ex, const ListenerClock& clock, Serve serve)
    : ex_(ex),
      clock_(clock),
      serve_(std::move(serve)),
      readiness_(openReadiness()),
      readinessWait_(ex, duplicate(readiness_.fd())),
      expiry_(clock_.alarm(ex)) {}

void Lobby::park(platform::UniqueFd fd, Purpose purpose, std::size_t discarded) {
  std::lock_guard lock(m_);
  if (!open_ || !readiness_.add(fd.get())) return;  // `fd` closes it
  const TimePoint deadline = room_.park(std::move(fd), purpose, clock_.now(), discarded);
  watch();
  if (!expiryAt_ || deadline < *expiryAt_) armExpiry(deadline);
}

void Lobby::watch() {
  if (watching_) return;
  watching_ = true;
  const std::uint64_t ticket = ++waits_;
  readinessWait_.async_wait(asio::posix::descriptor_base::wait_read,
                            [weak = weak_from_this(), ticket](std::error_code ec) {
                              if (ec == asio::error::operation_aborted) return;
                              if (auto self = weak.lock()) self->onReadable(ticket);
                            });
  // The reactor reports the set once each time it becomes readable. Reports that were already
  // waiting (more than one take holds, or ones that came while the wait was being queued)
  // would not be reported again: they are taken now, and the wait is dropped.
  if (!connection::readable(readiness_.fd())) return;
  std::error_code ignored;
  readinessWait_.cancel(ignored);
  asio::post(ex_, [weak = weak_from_this(), ticket = ++waits_] {
    if (auto self = weak.lock()) self->onReadable(ticket);
  });
}

// Connections that became readable: a request goes to be served (the first on this worker,
// the others posted), a draining one is read again.
void Lobby::onReadable(std::uint64_t ticket) {
  std::vector<platform::UniqueFd> requests;
  {
    std::lock_guard lock(m_);
    if (!open_ || ticket != waits_) return;  // a wait that was dropped
    watching_ = false;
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
    serveLater(std::move(requests[i]));
  }
  if (!requests.empty()) serve_(std::move(requests.front()));
}

void Lobby::serveLater(platform::UniqueFd fd) {
  asio::post(ex_, [weak = weak_from_this(), fd = std::move(fd)]() mutable {
    if (auto self = weak.lock()) self->serve_(std::move(fd));
  });
}

bool Lobby::makeRoom() {
  std::vector<Room::Guest> arrived;
  std::optional<Room::Guest> out;
  {
    std::lock_guard lock(m_);
    if (!open_) return false;
    out = room_.makeRoom(connection::readable, arrived);
    for (Room::Guest& guest : arrived) readiness_.remove(guest.handle.get());
    if (out) readiness_.remove(out->handle.get());
    settleExpiry();
  }
  for (Room::Guest& guest : arrived) serveLater(std::move(guest.handle));
  return out.has_value();  // and closes it on the way out
}

void Lobby::close() {
  std::lock_guard lock(m_);
  open_ = false;
  std::error_code ignored;
  readinessWait_.close(ignored);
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
  for (Room::Guest& guest : room_.expire(clock_.now())) readiness_.remove(guest.handle.get());
  if (const auto next = room_.nextDeadline()) armExpiry(*next);
}

}  // namespace tavrin::server
