// The power notifications on Linux: the tavrin-vsmc simulator plays the system's sleep and wake
// on its power socket.
#include "os/power_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "wire/unix_socket.h"
#include "wire/vsmc_wire.h"

namespace tavrin::platform {
namespace {

using wire::PowerKind;
using wire::PowerMessage;

// One connection to the simulator. Tokens hold it weakly: one that outlives its connection
// acknowledges nothing, and never on a later connection.
struct Link {
  std::mutex m;
  UniqueFd fd;

  void send(PowerMessage message) {
    const auto bytes = wire::encodePower(message);
    std::lock_guard lock(m);
    // 8 bytes on a local stream: they fit whole, or the simulator has stopped reading.
    if (fd) ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
};

UniqueFd listening(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un addr;
  const socklen_t len = abstractAddress(name, &addr);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), 4) != 0)
    fd.reset();
  return fd;
}

UniqueFd unconnected() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// A connect that failed for another reason than nobody listening (descriptors or memory
// short, a full backlog) is tried again after this, doubled each time up to RETRY_LAST.
constexpr std::chrono::milliseconds RETRY_FIRST{50};
constexpr std::chrono::milliseconds RETRY_LAST{1000};

std::string waiterName(const std::string& power) {
  static std::atomic<unsigned> n{0};
  return wire::powerWaiterPrefix(power) + std::to_string(::getpid()) + "." + std::to_string(n++);
}

class SocketPower final : public PowerNotifications {
 public:
  SocketPower(std::string name, PowerHandlers handlers)
      : name_(std::move(name)),
        handlers_(std::move(handlers)),
        stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        // Listening before the first look for the simulator: one that starts after that look
        // finds this socket (it binds its own before it lists the waiting ones).
        waiter_(listening(waiterName(name_))) {
    thread_ = std::thread([this] { run(); });
  }
  SocketPower(const SocketPower&) = delete;
  SocketPower& operator=(const SocketPower&) = delete;
  ~SocketPower() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
    std::lock_guard lock(link_->m);
    link_->fd.reset();
  }

 private:
  // Unconnected sockets made ahead while there are descriptors: a daemon at its limit gets
  // none the moment its link is lost (another thread takes each one that comes free).
  void stockUp() {
    for (UniqueFd* fd : {&spare_, &reserve_})
      if (!*fd) *fd = unconnected();
  }

  // A spare, connected to the simulator; on failure `error` says why, and the spare stays for
  // the next try when it is still fit for one.
  UniqueFd connect(int* error) {
    stockUp();
    if (!spare_) std::swap(spare_, reserve_);
    if (!spare_) {
      *error = EMFILE;
      return {};
    }
    sockaddr_un addr;
    const socklen_t len = abstractAddress(name_, &addr);
    // A Unix stream connect completes at once or fails, and one refused leaves the socket
    // as it was.
    if (::connect(spare_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      *error = errno;
      if (*error != ECONNREFUSED && *error != ENOENT && *error != EAGAIN) spare_.reset();
      return {};
    }
    UniqueFd fd = std::move(spare_);
    stockUp();
    return fd;
  }

  void run() {
    std::vector<std::uint8_t> in;
    std::chrono::milliseconds retry{0};
    bool knockHeld = false;  // a knock that could not be taken waits in the waiter's backlog
    for (;;) {
      // A simulator that starts later knocks; anything else that fails is tried again, also
      // a knock that could not be taken, which would keep the waiter readable.
      bool retrying = false;
      if (!link_->fd) {
        in.clear();
        int error = 0;
        auto link = std::make_shared<Link>();
        link->fd = connect(&error);
        if (link->fd)
          link_ = std::move(link);
        else
          retrying = knockHeld || !waiter_ || (error != ECONNREFUSED && error != ENOENT);
      }
      retry =
          !retrying ? std::chrono::milliseconds(0) : std::clamp(retry * 2, RETRY_FIRST, RETRY_LAST);
      // Knocks matter only while there is no link: one that comes meanwhile waits until then.
      const bool waiting = waiter_ && !link_->fd && !knockHeld;
      pollfd fds[3] = {{stop_.get(), POLLIN, 0},
                       {waiting ? waiter_.get() : -1, POLLIN, 0},
                       {link_->fd ? link_->fd.get() : -1, POLLIN, 0}};
      if (::poll(fds, 3, retrying ? static_cast<int>(retry.count()) : -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      knockHeld = false;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        // A simulator has started: the knock itself carries nothing.
        for (;;) {
          if (UniqueFd knock{::accept4(waiter_.get(), nullptr, nullptr, SOCK_CLOEXEC)}) continue;
          knockHeld = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
          break;
        }
      }
      if (fds[2].revents != 0 && !receive(in)) {
        // The next connections' sockets before this one's descriptor goes, and at once after,
        // which is the moment one is sure to come free.
        stockUp();
        std::lock_guard lock(link_->m);
        link_->fd.reset();
        stockUp();
      }
    }
  }

  // False once the simulator has gone.
  bool receive(std::vector<std::uint8_t>& in) {
    std::uint8_t buf[256];
    const ssize_t n = ::recv(link_->fd.get(), buf, sizeof buf, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    in.insert(in.end(), buf, buf + n);
    std::size_t off = 0;
    for (; in.size() - off >= wire::POWER_MESSAGE_SIZE; off += wire::POWER_MESSAGE_SIZE) {
      const auto m = wire::decodePower(in.data() + off);
      if (!m) return false;  // not the simulator's protocol
      deliver(*m);
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(off));
    return true;
  }

  void deliver(PowerMessage m) {
    switch (m.kind) {
      case PowerKind::CanSleep:
        link_->send({PowerKind::Allow, m.id});
        break;
      case PowerKind::WillSleep: {
        SleepAck ack([weak = std::weak_ptr<Link>(link_), id = m.id] {
          if (auto link = weak.lock()) link->send({PowerKind::Allow, id});
        });
        if (handlers_.willSleep) handlers_.willSleep(std::move(ack));
        break;
      }
      case PowerKind::HasWoken:
        if (handlers_.hasWoken) handlers_.hasWoken();
        break;
      case PowerKind::Allow:
        break;  // the simulator's side of the protocol
    }
  }

  std::string name_;
  PowerHandlers handlers_;
  UniqueFd stop_;
  UniqueFd waiter_;  // empty when it could not be bound: then no waiting for a simulator
  // Unconnected sockets made ahead, so that a reconnect needs no new descriptor: the next one
  // to connect, and one for the time after.
  UniqueFd spare_, reserve_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();  // replaced by the thread alone
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PowerNotifications> socketPowerNotifications(std::string name,
                                                             PowerHandlers handlers) {
  return std::make_unique<SocketPower>(std::move(name), std::move(handlers));
}

std::unique_ptr<PowerNotifications> systemPowerNotifications(PowerHandlers handlers) {
  return socketPowerNotifications(wire::POWER_SOCKET, std::move(handlers));
}

}  // namespace tavrin::platform
