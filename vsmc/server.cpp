#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

#include "ctl.h"
#include "frame.h"
#include "sleep.h"

namespace tavrin::vsmc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A client that stops reading its answers is not read from beyond this much backlog.
constexpr std::size_t MAX_BACKLOG = std::size_t{64} * 1024;
// A command is buffered whole before it runs, so this bounds the memory one client can take. A
// longer one is dropped without a reply.
constexpr std::size_t MAX_CTL_REQUEST = std::size_t{64} * 1024;
constexpr std::chrono::microseconds SPIN{50};
// Beyond this many clients new ones wait in the backlog, well before descriptors run out
// (a listener that cannot accept would otherwise stay readable and spin the loop).
constexpr std::size_t MAX_CONNECTIONS = 512;

// Returns a listening socket, or nullopt with *error filled in. It has to be non-blocking:
// acceptAll accepts until that fails, and would otherwise hang the loop once the queue is empty.
std::optional<UniqueFd> listenOn(const std::string& name, std::string* error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un addr;
  socklen_t len = abstractAddress(name, &addr);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    // Saved at once because building the message may change errno, and it is needed twice.
    const int e = errno;
    *error = "cannot listen on @" + name + ": " + std::generic_category().message(e) +
             (e == EADDRINUSE ? " (another tavrin-vsmc runs in this network namespace)" : "");
    return std::nullopt;
  }
  return fd;
}

struct Conn {
  enum Kind : std::uint8_t { Frame, Ctl, Power };
  UniqueFd fd;
  Kind kind = Frame;
  ClientId id = 0;  // a power client's
  std::uint32_t uid = 0;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  // A slow driver's answers, each until it is due, in the order of their calls.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<std::uint8_t>>> held;
  std::size_t sent = 0;
  bool replied = false;  // control connections close once the reply is out
  // Only a mark: run removes the connection at the end of the pass, so that indexes stay valid
  // until then.
  bool dead = false;
};

}  // namespace

struct Server::Impl {
  Machine machine;
  ServerOptions opts;
  SystemSleep sleep{machine};
  UniqueFd frameListener, ctlListener, powerListener, wake, signals;
  std::vector<std::unique_ptr<Conn>> conns;
  std::uint64_t seq = 0;
  ClientId nextClient = 1;
  SteadyClock::time_point lastFrame{};
  const SteadyClock::time_point start = SteadyClock::now();

  explicit Impl(Machine m, ServerOptions o) : machine(std::move(m)), opts(std::move(o)) {}

  // The sleep's clock: seconds since the server was made.
  double now() const { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

  void acceptAll(int listener, Conn::Kind kind) {
    while (conns.size() < MAX_CONNECTIONS) {
      UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;
      auto c = std::make_unique<Conn>();
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
      c->uid = cred.uid;
      c->kind = kind;
      c->fd = std::move(fd);
      if (kind == Conn::Power) {
        c->id = nextClient++;
        sleep.connected(c->id);
      }
      conns.push_back(std::move(c));
    }
  }

  void frames(Conn& c) {
    std::size_t off = 0;
    for (; c.in.size() - off >= REQUEST_SIZE; off += REQUEST_SIZE) {
      smc::SMCParam request;
      std::memcpy(&request, c.in.data() + off, REQUEST_SIZE);
      FrameAnswer a = handleFrame(machine, c.uid, request);
      auto wire = encodeAnswer(a);
      // A slow driver answers late, every call (ctl delay) or the one a hold is for (ctl hold);
      // the answers behind a late one wait for it.
      const auto arrived = SteadyClock::now();
      auto due = arrived + machine.callDelay();
      if (const auto late = machine.takeHold(request.key, request.data8))
        due = std::max(due, arrived + std::chrono::duration_cast<SteadyClock::duration>(
                                          std::chrono::duration<double>(*late)));
      if (due > arrived || !c.held.empty())
        c.held.emplace_back(due, std::vector<std::uint8_t>(wire.begin(), wire.end()));
      else
        c.out.insert(c.out.end(), wire.begin(), wire.end());
      if (opts.trace != nullptr) {
        std::string line = traceLine(++seq, c.uid, request, a) + "\n";
        std::fwrite(line.data(), 1, line.size(), opts.trace);
        std::fflush(opts.trace);
      }
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(off));
    if (off > 0) lastFrame = SteadyClock::now();
  }

  void powerMessages(Conn& c) {
    std::size_t off = 0;
    for (; c.in.size() - off >= platform::wire::POWER_MESSAGE_SIZE;
         off += platform::wire::POWER_MESSAGE_SIZE) {
      const auto m = platform::wire::decodePower(c.in.data() + off);
      if (!m) {
        c.dead = true;
        return;
      }
      sleep.received(c.id, *m, now());
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(off));
  }

  void receive(Conn& c) {
    std::uint8_t buf[4096];
    const bool ctl = c.kind == Conn::Ctl;
    if (ctl && c.replied) return;
    for (;;) {
      if (!ctl && c.out.size() - c.sent >= MAX_BACKLOG) return;
      ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        // End of stream: a driver client is done (mid-frame or not); a control client has
        // sent its whole command.
        if (ctl && !c.replied && n == 0) return reply(c);
        c.dead = true;
        return;
      }
      c.in.insert(c.in.end(), buf, buf + n);
      if (ctl) {
        if (c.in.size() > MAX_CTL_REQUEST) c.dead = true;
        if (c.dead) return;
      } else if (c.kind == Conn::Power) {
        powerMessages(c);
        if (c.dead) return;
      } else {
        frames(c);
      }
      // A short read emptied the socket; poll says when there is more.
      if (static_cast<std::size_t>(n) < sizeof buf) return;
    }
  }

  void reply(Conn& c) {
    CtlReply r =
        runCtl(machine, decodeCtlRequest({reinterpret_cast<const char*>(c.in.data()), c.in.size()}),
               &sleep, now());
    c.out.push_back(r.ok ? '0' : '1');
    c.out.insert(c.out.end(), r.text.begin(), r.text.end());
    c.replied = true;
  }

  void transmit(Conn& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        c.dead = true;
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.sent = 0;
    if (c.kind == Conn::Ctl && c.replied) c.dead = true;
  }

  // The slow driver's answers that are due; the earliest one still held, if any.
  std::optional<SteadyClock::time_point> release() {
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    machine.held = 0;
    for (auto& c : conns) {
      while (!c->held.empty() && c->held.front().first <= now) {
        const auto& bytes = c->held.front().second;
        c->out.insert(c->out.end(), bytes.begin(), bytes.end());
        c->held.pop_front();
      }
      machine.held += c->held.size();
      if (!c->held.empty() && (!next || c->held.front().first < *next))
        next = c->held.front().first;
    }
    return next;
  }

  // The sleep's messages go out with the other answers of this turn of the loop.
  void post() {
    for (const PowerOut& o : sleep.takeOutbox()) {
      for (auto& c : conns) {
        if (c->kind != Conn::Power || c->id != o.client || c->dead) continue;
        const auto bytes = platform::wire::encodePower(o.message);
        c->out.insert(c->out.end(), bytes.begin(), bytes.end());
      }
    }
  }

  void run() {
    auto next = SteadyClock::now() + opts.tick;
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake.get(), POLLIN, 0});
      fds.push_back({signals ? signals.get() : -1, POLLIN, 0});
      short accepting = conns.size() < MAX_CONNECTIONS ? POLLIN : 0;
      fds.push_back({frameListener.get(), accepting, 0});
      fds.push_back({ctlListener.get(), accepting, 0});
      fds.push_back({powerListener.get(), accepting, 0});
      for (const auto& c : conns) {
        short ev = 0;
        if (!c->replied && (c->kind == Conn::Ctl || c->out.size() - c->sent < MAX_BACKLOG))
          ev |= POLLIN;
        if (c->sent < c->out.size()) ev |= POLLOUT;
        fds.push_back({c->fd.get(), ev, 0});
      }
      // A frozen machine still runs its thermal service's countdowns and counts forced time
      // asleep, and only while there is one or the other.
      bool timed = !opts.frozen || machine.servicePending() || machine.asleep();
      if (!timed) next = SteadyClock::now() + opts.tick;
      int timeout = -1;
      if (timed) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - SteadyClock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      if (auto due = sleep.nextDue()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::chrono::duration<double>(*due - now()));
        const int untilDue = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        timeout = timeout < 0 ? untilDue : std::min(timeout, untilDue);
      }
      if (auto held = release()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*held - SteadyClock::now());
        const int untilHeld = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        timeout = timeout < 0 ? untilHeld : std::min(timeout, untilHeld);
      }
      // Driver calls come in bursts: looking again busily for a moment after an answer
      // spares the next call of the burst a wake-up.
      if (SteadyClock::now() - lastFrame < SPIN) timeout = 0;
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0 && timeout == 0 && !timed && !sleep.nextDue() && !release()) continue;
      if (fds[0].revents != 0 || fds[1].revents != 0) return;

      if (timed) {
        auto now = SteadyClock::now();
        while (next <= now) {
          double dt = std::chrono::duration<double>(opts.tick).count();
          if (opts.frozen)
            machine.stepService(dt);
          else
            machine.step(dt);
          next += opts.tick;
          // After a long stall the model resumes instead of catching up.
          if (now - next > std::chrono::seconds(1)) next = now + opts.tick;
        }
      }
      std::size_t existing = conns.size();
      for (std::size_t i = 0; i < existing; ++i) {
        Conn& c = *conns[i];
        short rev = fds[5 + i].revents;
        if (rev & (POLLIN | POLLHUP | POLLERR)) receive(c);
      }
      std::erase_if(conns, [this](const std::unique_ptr<Conn>& c) {
        if (c->dead && c->kind == Conn::Power) sleep.disconnected(c->id, now());
        return c->dead;
      });
      sleep.advance(now());
      post();
      release();
      for (auto& c : conns)
        if (c->sent < c->out.size()) transmit(*c);
      if (fds[2].revents & POLLIN) acceptAll(frameListener.get(), Conn::Frame);
      if (fds[3].revents & POLLIN) acceptAll(ctlListener.get(), Conn::Ctl);
      if (fds[4].revents & POLLIN) acceptAll(powerListener.get(), Conn::Power);
      std::erase_if(conns, [this](const std::unique_ptr<Conn>& c) {
        if (c->dead && c->kind == Conn::Power) sleep.disconnected(c->id, now());
        return c->dead;
      });
    }
  }
};

std::optional<Server> Server::bind(Machine machine, ServerOptions options, std::string* error) {
  auto impl = std::make_unique<Impl>(std::move(machine), std::move(options));
  ::signal(SIGPIPE, SIG_IGN);
  if (impl->opts.handleSignals) {
    // Signals become an event of the loop; nothing runs in a handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    impl->signals = UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  impl->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake || (impl->opts.handleSignals && !impl->signals)) {
    *error = "cannot create the event descriptors: " + std::generic_category().message(errno);
    return std::nullopt;
  }
  auto frame = listenOn(impl->opts.frameSocket, error);
  if (!frame) return std::nullopt;
  auto ctl = listenOn(impl->opts.ctlSocket, error);
  if (!ctl) return std::nullopt;
  auto power = listenOn(impl->opts.powerSocket, error);
  if (!power) return std::nullopt;
  impl->frameListener = std::move(*frame);
  impl->ctlListener = std::move(*ctl);
  impl->powerListener = std::move(*power);
  // Power clients that found no simulator wait to be told that one listens now.
  platform::knockOnAbstract(platform::wire::powerWaiterPrefix(impl->opts.powerSocket));
  return Server(std::move(impl));
}

// These members are defined here because destroying the unique_ptr needs the complete Impl. A
// moved-from Server has none, so run and stop must not be called on it.
Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

void Server::run() {
  impl_->run();
}

void Server::stop() {
  // An eventfd takes exactly eight bytes and adds them to its counter; any value above zero wakes
  // the loop.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
}

}  // namespace tavrin::vsmc
