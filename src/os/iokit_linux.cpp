// The driver seam on Linux: the AppleSMC is the tavrin-vsmc simulator, reached over an
// abstract Unix stream socket.
#include "os/iokit_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "wire/unix_socket.h"
#include "wire/vsmc_wire.h"

namespace tavrin::platform {
namespace {

// The simulator's answers are handed on as the call's return value.
static_assert(wire::RET_ERROR == static_cast<std::uint32_t>(kIOReturnError));
static_assert(wire::RET_NOT_PRIVILEGED == static_cast<std::uint32_t>(kIOReturnNotPrivileged));

using wire::ANSWER_SIZE;
using wire::BLOCK_SIZE;
using wire::STRUCT_SELECTOR;
constexpr std::chrono::microseconds SPIN{30};

timeval timevalOf(std::chrono::microseconds d) {
  auto us = std::max<std::int64_t>(d.count(), 1);
  return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

bool setTimeout(int fd, int option, std::chrono::microseconds d) {
  timeval tv = timevalOf(d);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A blocking socket whose sends and receives give up after `timeout`: a call then costs one
// send and (nearly always) one receive, with no poll in between.
UniqueFd connectTo(const std::string& name, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un addr;
  socklen_t len = abstractAddress(name, &addr);
  // A Unix stream connect completes at once or fails (EAGAIN: the backlog is full).
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0 ||
      !setTimeout(fd.get(), SO_SNDTIMEO, timeout) || !setTimeout(fd.get(), SO_RCVTIMEO, timeout))
    fd.reset();
  return fd;
}

using Deadline = std::chrono::steady_clock::time_point;

// The matching descriptions are tokens; only the one for "AppleSMC" matches anything.
char appleSMCMatch;
char otherMatch;

struct Connection {
  std::mutex m;
  UniqueFd fd;             // empty once broken; the next call connects afresh
  bool shortened = false;  // its receive timeout is less than a whole call's
  AdaptiveSpin spin;
};

struct Object {
  enum Kind { Iterator, Service, Conn } kind;
  bool matches = false;  // iterator: of "AppleSMC"
  bool walked = false;   // iterator: its one service was handed out
  std::shared_ptr<Connection> conn;
};

struct Backend {
  std::string name;
  std::chrono::milliseconds timeout;
  std::mutex m;
  std::uint32_t next = 1;
  std::map<std::uint32_t, Object> objects;

  std::uint32_t add(Object o) {
    std::lock_guard lock(m);
    std::uint32_t handle = next++;
    objects.emplace(handle, std::move(o));
    return handle;
  }

  std::optional<Object> lookup(std::uint32_t handle, Object::Kind kind) {
    std::lock_guard lock(m);
    auto it = objects.find(handle);
    if (it == objects.end() || it->second.kind != kind) return std::nullopt;
    return it->second;
  }

  kern_return_t call(Connection& c, const void* input, void* output) {
    std::lock_guard lock(c.m);
    if (!c.fd) {
      // The simulator died, restarted or was too slow: a new stream, so that the daemon
      // recovers by itself once it answers again.
      c.fd = connectTo(name, timeout);
      c.shortened = false;
      if (!c.fd) return kIOReturnError;
    }
    Deadline deadline = std::chrono::steady_clock::now() + timeout;
    auto fail = [&](kern_return_t r) {
      // A late answer would desynchronise the stream: it is dropped, not read.
      c.fd.reset();
      return r;
    };
    auto timedOut = [] { return errno == EAGAIN || errno == EWOULDBLOCK; };
    if (c.shortened) {
      if (!setTimeout(c.fd.get(), SO_RCVTIMEO, timeout)) return fail(kIOReturnError);
      c.shortened = false;
    }
    const auto* out = static_cast<const std::uint8_t*>(input);
    for (std::size_t sent = 0; sent < BLOCK_SIZE;) {
      ssize_t n = ::send(c.fd.get(), out + sent, BLOCK_SIZE - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      else if (n < 0 && timedOut())
        return fail(kIOReturnTimeout);
      else if (!(n < 0 && errno == EINTR))
        return fail(kIOReturnError);
    }
    std::uint8_t answer[ANSWER_SIZE];
    std::size_t got = 0;
    // The simulator answers within microseconds: waiting busily for a moment first saves
    // the cost of being put to sleep and woken up again, where that wait pays.
    if (c.spin.shouldSpin()) {
      bool answered = false;
      for (auto spinEnd = std::chrono::steady_clock::now() + SPIN;
           std::chrono::steady_clock::now() < spinEnd;) {
        ssize_t n = ::recv(c.fd.get(), answer, ANSWER_SIZE, MSG_DONTWAIT);
        if (n > 0) got = static_cast<std::size_t>(n);
        answered = n >= 0 || (errno != EAGAIN && errno != EINTR);
        if (answered) break;
      }
      c.spin.spun(answered);
    }
    while (got < ANSWER_SIZE) {
      ssize_t n = ::recv(c.fd.get(), answer + got, ANSWER_SIZE - got, 0);
      if (n > 0)
        got += static_cast<std::size_t>(n);
      else if (n < 0 && timedOut())
        return fail(kIOReturnTimeout);
      else if (!(n < 0 && errno == EINTR))
        return fail(kIOReturnError);
      if (got == ANSWER_SIZE) break;
      // A split answer or an interruption: the rest must come within what is left.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(kIOReturnTimeout);
      if (!setTimeout(c.fd.get(), SO_RCVTIMEO, left)) return fail(kIOReturnError);
      c.shortened = true;
    }
    const std::uint32_t ret = wire::decodeReturn(answer);
    // Like the driver, a failed call leaves the caller's answer block alone.
    if (ret == 0) std::memcpy(output, answer + 4, BLOCK_SIZE);
    return static_cast<kern_return_t>(ret);
  }
};

}  // namespace

IOKit socketIOKit(std::string name, std::chrono::milliseconds callTimeout) {
  auto b = std::make_shared<Backend>();
  b->name = std::move(name);
  b->timeout = callTimeout;
  IOKit io;
  io.serviceMatching = [](const char* serviceClass) -> MatchingDict {
    if (serviceClass == nullptr) return nullptr;
    return std::string_view(serviceClass) == "AppleSMC" ? &appleSMCMatch : &otherMatch;
  };
  io.getMatchingServices = [b](MatchingDict matching, io_iterator_t* iterator) {
    if (matching == nullptr || iterator == nullptr) return kIOReturnBadArgument;
    *iterator = b->add({Object::Iterator, matching == &appleSMCMatch, false, nullptr});
    return kIOReturnSuccess;
  };
  io.iteratorNext = [b](io_iterator_t iterator) -> io_object_t {
    {
      std::lock_guard lock(b->m);
      auto it = b->objects.find(iterator);
      if (it == b->objects.end() || it->second.kind != Object::Iterator || !it->second.matches ||
          it->second.walked)
        return 0;
      it->second.walked = true;
    }
    // The service exists exactly when the simulator accepts a connection.
    if (!connectTo(b->name, b->timeout)) return 0;
    return b->add({Object::Service, false, false, nullptr});
  };
  io.serviceOpen = [b](io_service_t service, std::uint32_t type, io_connect_t* connect) {
    if (connect == nullptr || type != 0 || !b->lookup(service, Object::Service))
      return kIOReturnBadArgument;
    auto c = std::make_shared<Connection>();
    c->fd = connectTo(b->name, b->timeout);
    if (!c->fd) return kIOReturnError;
    *connect = b->add({Object::Conn, false, false, std::move(c)});
    return kIOReturnSuccess;
  };
  io.objectRelease = [b](io_object_t object) {
    std::lock_guard lock(b->m);
    auto it = b->objects.find(object);
    if (it == b->objects.end() || it->second.kind == Object::Conn) return kIOReturnBadArgument;
    b->objects.erase(it);
    return kIOReturnSuccess;
  };
  io.connectCallStructMethod = [b](io_connect_t connect, std::uint32_t selector, const void* input,
                                   std::size_t inputSize, void* output, std::size_t* outputSize) {
    auto o = b->lookup(connect, Object::Conn);
    if (!o || selector != STRUCT_SELECTOR || input == nullptr || inputSize != BLOCK_SIZE ||
        output == nullptr || outputSize == nullptr || *outputSize != BLOCK_SIZE)
      return kIOReturnBadArgument;
    return b->call(*o->conn, input, output);
  };
  io.serviceClose = [b](io_connect_t connect) {
    std::lock_guard lock(b->m);
    auto it = b->objects.find(connect);
    if (it == b->objects.end() || it->second.kind != Object::Conn) return kIOReturnBadArgument;
    b->objects.erase(it);
    return kIOReturnSuccess;
  };
  return io;
}

IOKit systemIOKit() {
  return socketIOKit(wire::DRIVER_SOCKET, VSMC_CALL_TIMEOUT);
}

}  // namespace tavrin::platform
