// The Linux backend of the power notifications, against a scripted simulator on a socket name
// of its own, so that tests need no network namespace.
#include "os/power_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "power_recorder.h"
#include "wire/unix_socket.h"
#include "wire/vsmc_wire.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using wire::PowerKind;
using wire::PowerMessage;

std::string uniqueName() {
  static std::atomic<int> n{0};
  return "tavrin.vsmc.power.test." + std::to_string(::getpid()) + "." + std::to_string(n++);
}

// The simulator's side of one power connection, played by the test.
class PowerPeer {
 public:
  explicit PowerPeer(const std::string& name)
      : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr;
    const socklen_t len = abstractAddress(name, &addr);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
  }
  bool accept(std::chrono::milliseconds within) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
    conn_ = UniqueFd(::accept(listener_.get(), nullptr, nullptr));
    return static_cast<bool>(conn_);
  }
  void send(std::initializer_list<PowerMessage> messages) {
    std::vector<std::uint8_t> bytes;
    for (const auto& m : messages) {
      const auto b = wire::encodePower(m);
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    ASSERT_EQ(::send(conn_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void sendRaw(std::uint32_t kind, std::uint32_t id) {
    const auto k = wire::encodeReturn(kind), i = wire::encodeReturn(id);
    const std::uint8_t bytes[8] = {k[0], k[1], k[2], k[3], i[0], i[1], i[2], i[3]};
    ASSERT_EQ(::send(conn_.get(), bytes, 8, MSG_NOSIGNAL), 8);
  }
  // "allow N" for each message that arrives within the time, "closed" at end of stream.
  std::vector<std::string> received(std::chrono::milliseconds within) {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{conn_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out;
      std::uint8_t b[8];
      const ssize_t n = ::recv(conn_.get(), b, sizeof b, MSG_WAITALL);
      if (n != 8) {
        out.emplace_back("closed");
        return out;
      }
      const auto m = wire::decodePower(b);
      out.push_back(m && m->kind == PowerKind::Allow ? "allow " + std::to_string(m->id) : "?");
    }
  }
  void hangUp() { conn_.reset(); }
  // Whether a connection waits to be accepted, looked at without taking a descriptor.
  bool pending(std::chrono::milliseconds within) {
    pollfd p{listener_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  }
  // Connections of the test's own until the backlog has no room: the next connect fails
  // for want of it, not for want of a listener.
  std::vector<UniqueFd> fillBacklog(const std::string& name) {
    std::vector<UniqueFd> out;
    sockaddr_un addr;
    const socklen_t len = abstractAddress(name, &addr);
    for (int i = 0; i < 64; ++i) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) break;
      out.push_back(std::move(fd));
    }
    return out;
  }
  // Accepts and closes every connection that waits now.
  void drain() {
    while (pending(0ms)) UniqueFd(::accept(listener_.get(), nullptr, nullptr));
  }

 private:
  UniqueFd listener_;
  UniqueFd conn_;
};

using Events = std::vector<std::string>;
using Sent = std::vector<std::string>;

// A backend connected to the test's simulator, whose tokens the test answers.
class ConnectedPower : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer.accept(2s)); }

  const std::string name = uniqueName();
  PowerPeer peer{name};
  Recorder rec{true};
  std::unique_ptr<PowerNotifications> power = socketPowerNotifications(name, rec.handlers());
};

TEST(LinuxPower, DeliversEachNotificationInOrderAndAllowsCanSleepAtOnce) {
  const std::string name = uniqueName();
  PowerPeer peer(name);
  Recorder rec(false);  // tokens dropped at once by the handler
  auto power = socketPowerNotifications(name, rec.handlers());
  ASSERT_TRUE(peer.accept(2s));
  peer.send({{PowerKind::CanSleep, 11}, {PowerKind::WillSleep, 12}, {PowerKind::HasWoken, 13}});
  EXPECT_EQ(rec.events(2), (Events{"willSleep", "hasWoken"}));
  EXPECT_EQ(peer.received(300ms), (Sent{"allow 11", "allow 12"}))
      << "can-sleep allowed by the seam, the dropped token allowed on destruction";
}

TEST_F(ConnectedPower, AKeptTokenAllowsItsNotificationOnlyWhenAcknowledgedAndOnce) {
  peer.send({{PowerKind::WillSleep, 7}});
  ASSERT_EQ(rec.events(1), (Events{"willSleep"}));
  EXPECT_EQ(peer.received(200ms), Sent{}) << "the system waits for the daemon";
  auto token = rec.token(0);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->acknowledge()) << "from another thread than the handler's";
  EXPECT_FALSE(token->acknowledge());
  EXPECT_EQ(peer.received(300ms), (Sent{"allow 7"}));
}

TEST(LinuxPower, ATokenOutlivingItsConnectionAllowsNothingOnTheNextOne) {
  const std::string name = uniqueName();
  Recorder rec(true);
  auto power = socketPowerNotifications(name, rec.handlers());
  {
    PowerPeer first(name);
    ASSERT_EQ(knockOnAbstract(wire::powerWaiterPrefix(name)), 1);
    ASSERT_TRUE(first.accept(2s));
    first.send({{PowerKind::WillSleep, 1}});
    ASSERT_EQ(rec.events(1).size(), 1u);
  }  // that simulator ends
  PowerPeer second(name);
  // The backend waits again; a new simulator knocks on its socket and is connected to.
  for (auto end = std::chrono::steady_clock::now() + 2s;
       knockOnAbstract(wire::powerWaiterPrefix(name)) == 0 &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(second.accept(2s));
  EXPECT_TRUE(rec.token(0)->acknowledge());
  second.send({{PowerKind::HasWoken, 2}});
  EXPECT_EQ(rec.events(2), (Events{"willSleep", "hasWoken"}));
  EXPECT_EQ(second.received(200ms), Sent{}) << "the first sleep's token is not for this one";
}

TEST_F(ConnectedPower, ATokenAnsweredAfterTheRegistrationEndedAllowsNothing) {
  peer.send({{PowerKind::WillSleep, 5}});
  ASSERT_EQ(rec.events(1), (Events{"willSleep"}));
  power.reset();
  EXPECT_TRUE(rec.token(0)->acknowledge());
  EXPECT_EQ(peer.received(1s), (Sent{"closed"})) << "deregistered: the connection is gone";
}

TEST_F(ConnectedPower, AMessageOutsideTheProtocolEndsTheConnection) {
  peer.sendRaw(9, 1);
  EXPECT_EQ(peer.received(2s), (Sent{"closed"}));
  EXPECT_EQ(rec.events(0), Events{});
}

// The backend's thread: the one task of this process that exists only while `power` does.
std::set<std::string> tasks() {
  std::set<std::string> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The tasks before a thread is made. Under ThreadSanitizer the first thread a process makes
// brings the sanitizer's own background thread with it: one made and joined first keeps that
// one out of what is new afterwards.
std::set<std::string> tasksBeforeAThread() {
  std::thread([] {}).join();
  return tasks();
}

long wakeUps(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  return -1;
}

// The task's time on a CPU so far, in nanoseconds.
long long cpuNanos(const std::string& tid) {
  std::ifstream schedstat("/proc/self/task/" + tid + "/schedstat");
  long long ns = -1;
  schedstat >> ns;
  return ns;
}

// The task that is not among `before`, once it has started (empty after 2 s without one).
std::string newTask(const std::set<std::string>& before) {
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    for (const auto& t : tasks())
      if (!before.contains(t)) return t;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// Every descriptor the process may still open, taken until the end of the scope.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    while (UniqueFd fd{::open("/dev/null", O_RDONLY | O_CLOEXEC)}) taken_.push_back(std::move(fd));
  }
  ~DescriptorsTaken() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
  bool full() const { return errno == EMFILE && !taken_.empty(); }

 private:
  rlimit saved_{};
  std::vector<UniqueFd> taken_;
};

TEST(LinuxPower, AConnectThatFindsNoRoomIsTriedAgainWithoutAKnock) {
  const std::string name = uniqueName();
  PowerPeer peer(name);
  const auto room = peer.fillBacklog(name);
  ASSERT_FALSE(room.empty());
  Recorder rec(true);
  auto power = socketPowerNotifications(name, rec.handlers());
  std::this_thread::sleep_for(300ms);  // its first tries find the backlog full
  peer.drain();                        // the test's own connections, not the backend's
  ASSERT_TRUE(peer.accept(2s)) << "tried only once, or only on a knock that never comes";
  peer.send({{PowerKind::HasWoken, 1}});
  EXPECT_EQ(rec.events(1), (Events{"hasWoken"}));
}

// The backend started with no simulator to find, and the thread it waits on.
class WaitingPower : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto before = tasksBeforeAThread();
    power = socketPowerNotifications(name, rec.handlers());
    thread = newTask(before);
    ASSERT_FALSE(thread.empty());
  }

  const std::string name = uniqueName();
  Recorder rec{true};
  std::unique_ptr<PowerNotifications> power;
  std::string thread;
};

TEST_F(WaitingPower, AtItsDescriptorLimitAKnockItCannotTakeStillConnectsWithoutBusyWaiting) {
  std::this_thread::sleep_for(200ms);  // its first look found no simulator: it waits for a knock
  PowerPeer peer(name);
  const long long cpu = cpuNanos(thread);
  {
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    // The simulator's knock, from a process of its own: this one has no descriptor left.
    const pid_t knocker = ::fork();
    ASSERT_GE(knocker, 0);
    if (knocker == 0) {
      for (int fd = 3; fd < 16; ++fd) ::close(fd);
      ::_exit(knockOnAbstract(wire::powerWaiterPrefix(name)) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(knocker, &status, 0), knocker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the knock found no waiter";
    EXPECT_TRUE(peer.pending(2s)) << "not connected while this process has no descriptor left";
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(cpuNanos(thread) - cpu, 50'000'000) << "busy on the knock it could not take";
  ASSERT_TRUE(peer.accept(2s));
  peer.send({{PowerKind::HasWoken, 1}});
  EXPECT_EQ(rec.events(1), (Events{"hasWoken"}));
}

TEST_F(WaitingPower, WithoutASimulatorItSleepsUntilOneStartsAndThenConnects) {
  std::this_thread::sleep_for(200ms);  // into its wait
  const long asleep = wakeUps(thread);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(wakeUps(thread), asleep) << "not woken once in a second of waiting";
  PowerPeer peer(name);
  EXPECT_FALSE(peer.accept(100ms)) << "a simulator that has not knocked is not looked for";
  EXPECT_EQ(knockOnAbstract(wire::powerWaiterPrefix(name)), 1);
  ASSERT_TRUE(peer.accept(2s));
  peer.send({{PowerKind::HasWoken, 1}});
  EXPECT_EQ(rec.events(1), (Events{"hasWoken"}));
}

}  // namespace
}  // namespace tavrin::platform
