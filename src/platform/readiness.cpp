/*
 * Reports which sockets have input or a closed peer, through epoll on Linux and kqueue elsewhere.
 * A socket that take reports leaves the set, so it has to be added again to be watched further.
 * take never waits for readiness.
 */
#include "platform/readiness.h"

#include <algorithm>
#include <array>
#include <cerrno>

#if defined(__linux__)
#include <sys/epoll.h>
#else
#include <sys/event.h>
#include <sys/time.h>
#include <sys/types.h>
#endif

namespace tavrin::platform {

#if defined(__linux__)

std::optional<ReadinessSet> ReadinessSet::create() {
  UniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd) return std::nullopt;
  return ReadinessSet(std::move(fd));
}

bool ReadinessSet::add(int socket) {
  epoll_event ev{};
  // EPOLLRDHUP also reports a peer that has shut down its sending side.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = socket;
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, socket, &ev) == 0;
}

void ReadinessSet::remove(int socket) {
  ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, socket, nullptr);
}

std::size_t ReadinessSet::take(std::span<int> out) {
  std::array<epoll_event, 64> events;
  // At most 64 sockets come out per call: with 100 ready and room for 100, the other 36 stay for
  // the next one. An empty span makes max 0, which epoll_wait refuses, and the result is 0.
  const int max = static_cast<int>(std::min(out.size(), events.size()));
  int n;
  do {
    n = ::epoll_wait(fd_.get(), events.data(), max, 0);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)] = events[static_cast<std::size_t>(i)].data.fd;
    // Without the removal, adding the same open socket again would fail with EEXIST.
    remove(events[static_cast<std::size_t>(i)].data.fd);  // a one-shot stays registered
  }
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

#else

std::optional<ReadinessSet> ReadinessSet::create() {
  UniqueFd fd(::kqueue());
  if (!fd) return std::nullopt;
  return ReadinessSet(std::move(fd));
}

bool ReadinessSet::add(int socket) {
  struct kevent ev;
  // EV_ONESHOT deletes the filter on delivery, so take needs no removal of its own here.
  EV_SET(&ev, socket, EVFILT_READ, EV_ADD | EV_ONESHOT, 0, 0, nullptr);
  return ::kevent(fd_.get(), &ev, 1, nullptr, 0, nullptr) == 0;
}

void ReadinessSet::remove(int socket) {
  struct kevent ev;
  EV_SET(&ev, socket, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  ::kevent(fd_.get(), &ev, 1, nullptr, 0, nullptr);  // gone already once it has fired
}

std::size_t ReadinessSet::take(std::span<int> out) {
  std::array<struct kevent, 64> events;
  const int max = static_cast<int>(std::min(out.size(), events.size()));
  // A zero timeout makes kevent poll; a null pointer would wait until something fires.
  const timespec now{0, 0};
  int n;
  do {
    n = ::kevent(fd_.get(), nullptr, 0, events.data(), max, &now);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<int>(events[static_cast<std::size_t>(i)].ident);
  }
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

#endif

}  // namespace tavrin::platform
