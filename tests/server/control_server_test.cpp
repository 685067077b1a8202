// Over real sockets on 127.0.0.1:53844; ctest runs this binary in a network namespace of its
// own, so the fixed port never meets another test or a running daemon.
#include "server/control_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "driven_clock.h"
#include "fake_driver.h"
#include "nlohmann/json.hpp"
#include "server/connection.h"
#include "server/listener.h"
#include "server/listener_clock.h"
#include "server/request_routes.h"
#include "server/waiting_room.h"

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;
using control::DesiredMap;

constexpr auto WAIT = 10s;  // upper bound only; every wait ends as soon as its event is seen

std::string http200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:53844\r\n\r\n";
}

const std::string OK = R"({"ok":true})";
const std::string INCOMPLETE =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
    "Connection: close\r\n\r\n"
    R"({"ok":false,"error":"incomplete"})";

// A blocking client socket.
class Client {
 public:
  // Connects to `host` port 53844; absent when the connection is refused or impossible.
  static std::optional<Client> connect(const std::string& host) {
    Client c(host.find(':') != std::string::npos);
    if (!c.connectTo(host)) return std::nullopt;
    return c;
  }
  static Client loopback() {
    auto c = connect("127.0.0.1");
    if (!c) throw std::runtime_error("cannot connect to 127.0.0.1:53844");
    return std::move(*c);
  }

  explicit Client(bool v6 = false) : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
    timeval tv{static_cast<time_t>(WAIT.count()), 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool connectTo(const std::string& host) {
    if (fd_ < 0) return false;
    if (host.find(':') != std::string::npos) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(ControlServer::PORT);
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ControlServer::PORT);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Client& operator=(Client&&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Everything until the server closes (or resets) the connection.
  std::string readToEnd() { return read().bytes; }

  struct Received {
    std::string bytes;
    int end;  // 0 when the server closed in order, else the receive's errno (ECONNRESET, ...)
  };
  Received read() {
    Received r{{}, 0};
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) r.end = errno;
      if (n <= 0) return r;
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd() const { return fd_; }

  // Closes at once; with `reset` the peer sees a reset instead of an orderly end.
  void close(bool reset = false) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// A thread-safe stand-in controller that records every operation; status requests can be
// held until the test lets them go.
class Recorder {
 public:
  void auto_() { note("auto"); }
  void heartbeat() { note("heartbeat"); }
  void set(const DesiredMap& m) {
    std::ostringstream s;
    s << "set";
    for (const auto& [i, rpm] : m) s << ' ' << i << '=' << rpm;
    note(s.str());
  }
  std::string statusJSON(control::StatusVersion /*version*/) {
    std::unique_lock lock(m_);
    ++statusEntered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !holdStatus_; });
    calls_.push_back("status");
    cv_.notify_all();
    return status;
  }
  std::int64_t fanCount() const { return 2; }

  void holdStatus(bool hold) {
    std::lock_guard lock(m_);
    holdStatus_ = hold;
    cv_.notify_all();
  }
  // A status request has reached the recorder (and waits there while the status is held).
  bool waitForStatusEntered() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, WAIT, [&] { return statusEntered_ > 0; });
  }
  bool waitForCalls(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, WAIT, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }

  std::string status = R"({"helper":"tavrin-fan","version":1})";

 private:
  void note(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool holdStatus_ = false;
  int statusEntered_ = 0;
};

const asio::ip::tcp::endpoint LOOPBACK{asio::ip::address_v4::loopback(), ControlServer::PORT};

// A listener on 127.0.0.1:53844 whose replies come from makeReply over `ctl`.
Listener openOver(const std::shared_ptr<Recorder>& ctl, platform::BackgroundExecutor& background,
                  const ListenerClock& clock = steadyListenerClock()) {
  return Listener::open(
      [ctl](std::span<const std::uint8_t> chunk) { return makeReply(chunk, *ctl); },
      background.executor(), Listener::bind(background.executor(), LOOPBACK), clock);
}

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() : listener(openOver(ctl, background)) {}
  ~ListenerTest() override { ctl->holdStatus(false); }  // no worker stays parked

  platform::BackgroundExecutor background{4};
  std::shared_ptr<Recorder> ctl = std::make_shared<Recorder>();
  Listener listener;
};

TEST_F(ListenerTest, EachConnection_GetsOneReplyThenIsClosed) {
  const std::pair<std::string, std::string> exchanges[] = {
      {get("/heartbeat"), http200(OK)},
      {get("/"), http200(ctl->status)},
      {get("/set?f0=2500&f1=3000"), http200(OK)},
  };
  for (const auto& [request, expected] : exchanges) {
    Client c = Client::loopback();
    ASSERT_TRUE(c.send(request));
    EXPECT_EQ(c.readToEnd(), expected);  // ends only because the server closed
  }
  EXPECT_EQ(ctl->calls(), (std::vector<std::string>{"heartbeat", "status", "set 0=2500 1=3000"}));
}

TEST_F(ListenerTest, SecondRequestOnSameConnection_IsNeverAnswered) {
  {
    Client c = Client::loopback();
    ASSERT_TRUE(c.send(get("/heartbeat")));
    EXPECT_EQ(c.readToEnd(), http200(OK));
    c.send(get("/auto"));  // may already fail: the server has closed
    EXPECT_EQ(c.readToEnd(), "");
  }
  {
    // Two requests in one chunk: only the first request line counts.
    Client c = Client::loopback();
    ASSERT_TRUE(c.send(get("/heartbeat") + get("/auto")));
    EXPECT_EQ(c.readToEnd(), http200(OK));
  }
  EXPECT_EQ(ctl->calls(), (std::vector<std::string>{"heartbeat", "heartbeat"}));
}

TEST_F(ListenerTest, RequestArrivingInTwoPieces_IsRefusedWholeAndCallsNothing) {
  Client c = Client::loopback();
  ASSERT_TRUE(c.send("GET /set?f0=25"));
  EXPECT_EQ(c.readToEnd(), INCOMPLETE);  // not a fan at 25 RPM
  c.send("00 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readToEnd(), "");
  EXPECT_TRUE(ctl->calls().empty());
}

TEST_F(ListenerTest, RequestsLongerThanOneReceive_GetTheirWhole400AndNoReset) {
  for (const std::size_t size : {9000u, 20000u, 100000u}) {
    SCOPED_TRACE(size);
    // Beyond the limit, a foreign Host that would make the request forbidden if it were read.
    std::string request = "GET /set?f0=2500 HTTP/1.1\r\nX-Pad: ";
    const std::string tail = "\r\nHost: evil.example\r\n\r\n";
    request.append(size - request.size() - tail.size(), 'a');
    request += tail;
    Client c = Client::loopback();
    ASSERT_TRUE(c.send(request));
    const Client::Received r = c.read();
    EXPECT_EQ(r.bytes, INCOMPLETE);
    EXPECT_EQ(r.end, 0) << std::strerror(r.end);
  }
  EXPECT_TRUE(ctl->calls().empty());
}

TEST_F(ListenerTest, ClientThatSendsFast_IsCutOffAfter64KiB) {
  Client c = Client::loopback();
  const int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_TRUE(c.send(get("/heartbeat")));
  // Far more than the socket buffers hold: had the server gone on reading for its whole
  // second, every byte would have been taken within it.
  const std::string flood(std::size_t{1024} * 1024, 'a');
  bool cutOff = false;
  for (int i = 0; i < 64 && !cutOff; ++i) cutOff = !c.send(flood);
  EXPECT_TRUE(cutOff);
  EXPECT_EQ(c.readToEnd(), http200(OK));
}

TEST_F(ListenerTest, ConnectionThatSendsLate_IsStillServed) {
  Client c = Client::loopback();
  std::this_thread::sleep_for(300ms);  // waiting, with no buffer of its own
  ASSERT_TRUE(c.send(get("/heartbeat")));
  EXPECT_EQ(c.readToEnd(), http200(OK));
  EXPECT_EQ(ctl->calls(), std::vector<std::string>{"heartbeat"});
}

TEST_F(ListenerTest, ClientClosingBeforeSending_StillCausesTheStatusToBeBuilt) {
  Client::loopback().close();
  ASSERT_TRUE(ctl->waitForCalls(1));
  Client::loopback().close(/*reset=*/true);
  ASSERT_TRUE(ctl->waitForCalls(2));
  EXPECT_EQ(ctl->calls(), (std::vector<std::string>{"status", "status"}));
}

TEST_F(ListenerTest, OtherLocalAddresses_AreRefused) {
  for (const char* host : {"::1", "127.0.0.2", "127.1.2.3"}) {
    EXPECT_FALSE(Client::connect(host).has_value()) << host;
  }
  Client c = Client::loopback();
  ASSERT_TRUE(c.send(get("/heartbeat")));
  EXPECT_EQ(c.readToEnd(), http200(OK));
}

TEST_F(ListenerTest, ManyClientsAtOnce_EachGetTheirOwnCompleteReply) {
  // Larger than the socket buffers, so that a reply takes several writes.
  ctl->status = "{\"pad\":\"" + std::string(std::size_t{512} * 1024, 'x') + "\"}";
  constexpr std::size_t N = 60;
  std::vector<Client> clients;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < N; ++i) clients.push_back(Client::loopback());  // all connected first
  for (std::size_t i = 0; i < N; ++i) {
    switch (i % 3) {
      case 0:
        ASSERT_TRUE(
            clients[i].send(get("/set?f" + std::to_string(i) + "=" + std::to_string(1000 + i))));
        expected.push_back(http200(OK));
        break;
      case 1:
        ASSERT_TRUE(clients[i].send(get("/status")));
        expected.push_back(http200(ctl->status));
        break;
      default:
        ASSERT_TRUE(clients[i].send(get("/set?f0=abc")));
        expected.push_back(http200(R"({"ok":false,"error":"empty"})"));
    }
  }
  for (std::size_t i = N; i-- > 0;) {  // read in reverse: no reply may wait for another
    const std::string reply = clients[i].readToEnd();
    EXPECT_EQ(reply.size(), expected[i].size()) << i;
    EXPECT_TRUE(reply == expected[i]) << i;
  }
  std::vector<std::string> sets;
  for (const auto& call : ctl->calls()) {
    if (call.starts_with("set")) sets.push_back(call);
  }
  EXPECT_EQ(sets.size(), N / 3);
  for (std::size_t i = 0; i < N; i += 3) {
    const std::string call = "set " + std::to_string(i) + "=" + std::to_string(1000 + i);
    EXPECT_NE(std::find(sets.begin(), sets.end(), call), sets.end()) << call;
  }
}

TEST_F(ListenerTest, ReplyFarLargerThanTheSendBuffer_ArrivesWholeAndInOrder) {
  // The first send takes only what the socket holds; the rest must follow from where it
  // stopped. Every 8-byte piece differs, so a repeated or skipped piece shows.
  std::string pad;
  for (int i = 0; pad.size() < std::size_t{8} * 1024 * 1024; ++i) {
    char piece[9];
    std::snprintf(piece, sizeof piece, "%08x", i);
    pad += piece;
  }
  ctl->status = "{\"pad\":\"" + pad + "\"}";
  Client c = Client::loopback();
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(ctl->waitForCalls(1));
  std::this_thread::sleep_for(50ms);  // the server fills the socket before anything is read
  const std::string reply = c.readToEnd();
  EXPECT_EQ(reply.size(), http200(ctl->status).size());
  EXPECT_TRUE(reply == http200(ctl->status));
}

// ---- The waiting connections' deadlines, on a clock that only the test moves ---------------

using tavrin::testing::DrivenClock;
using tavrin::testing::LookEveryMillisecond;

// As the daemon runs it, one worker, with its deadlines on the driven clock.
class DrivenListenerTest : public ::testing::Test {
 protected:
  DrivenListenerTest()
      : listener(openOver(ctl, background, listenerClockOn<DrivenClock, LookEveryMillisecond>())) {}
  ~DrivenListenerTest() override { ctl->holdStatus(false); }  // no worker stays parked

  // The one accept loop takes connections in order: once this exchange is over, every
  // connection made before it has been taken, and is waiting if its request has not come.
  // An empty set calls nothing.
  static void allTaken() {
    Client c = Client::loopback();
    ASSERT_TRUE(c.send(get("/set")));
    ASSERT_EQ(c.readToEnd(), http200(R"({"ok":false,"error":"empty"})"));
  }

  // Nothing to read and no end from the server for a little while (in real time).
  static bool quiet(const Client& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, 20) == 0;
  }

  // A client that has read the server's end of sending: whether the server still takes its
  // bytes. Once the server has closed, the first send draws a reset and the next one fails.
  static bool stillTaking(Client& c) {
    const int on = 1;  // each piece goes out at once, not behind the last one's acknowledgement
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!c.send(std::string(512, 'a'))) return false;
    std::this_thread::sleep_for(10ms);
    return c.send(std::string(512, 'a'));
  }

  platform::BackgroundExecutor background{1};
  std::shared_ptr<Recorder> ctl = std::make_shared<Recorder>();
  Listener listener;
};

TEST_F(DrivenListenerTest, IdleConnection_IsClosedAfterFiveSecondsWithoutReply) {
  const auto start = DrivenClock::now();
  Client idle = Client::loopback();
  allTaken();
  DrivenClock::advance(IDLE_LIMIT - 1ms);
  EXPECT_TRUE(quiet(idle)) << "closed before its five seconds";
  DrivenClock::advance(1ms);
  const Client::Received r = idle.read();  // the reactor sees the clock within a millisecond
  EXPECT_EQ(r.bytes, "");
  EXPECT_EQ(r.end, 0) << std::strerror(r.end);
  EXPECT_EQ(DrivenClock::now() - start, IDLE_LIMIT);
  EXPECT_TRUE(ctl->calls().empty());
}

TEST_F(DrivenListenerTest, ClientThatKeepsSending_GetsItsReplyAndIsCutOffAfterOneSecond) {
  Client c = Client::loopback();
  // More than one receive at once, then more: the time limit comes before the byte limit.
  ASSERT_TRUE(c.send(std::string(2 * RECEIVE_LIMIT, 'a')));
  EXPECT_EQ(c.readToEnd(), INCOMPLETE);  // and the server has stopped sending
  allTaken();
  EXPECT_TRUE(stillTaking(c));
  DrivenClock::advance(DRAIN_TIME - 1ms);
  EXPECT_TRUE(stillTaking(c)) << "cut off before its second";
  DrivenClock::advance(1ms);
  bool cutOff = false;
  for (int i = 0; i < 5 && !cutOff; ++i)
    cutOff = !stillTaking(c);  // 5 KiB: far below the byte limit
  EXPECT_TRUE(cutOff);
  EXPECT_TRUE(ctl->calls().empty());
}

// The lobby's one alarm is set for the earliest deadline: a drain that starts while an idle
// connection waits for its five seconds ends at its own second, and the idle one at its five.
TEST_F(DrivenListenerTest, DrainBehindAnIdleConnection_IsCutOffAtItsOwnSecond) {
  Client idle = Client::loopback();
  allTaken();
  DrivenClock::advance(2s);
  Client c = Client::loopback();
  ASSERT_TRUE(c.send(std::string(2 * RECEIVE_LIMIT, 'a')));
  EXPECT_EQ(c.readToEnd(), INCOMPLETE);
  allTaken();
  DrivenClock::advance(DRAIN_TIME - 1ms);
  EXPECT_TRUE(stillTaking(c));
  DrivenClock::advance(1ms);
  bool cutOff = false;
  for (int i = 0; i < 5 && !cutOff; ++i)
    cutOff = !stillTaking(c);  // 5 KiB: far below the byte limit
  EXPECT_TRUE(cutOff) << "the drain waited for the idle connection's deadline";
  EXPECT_TRUE(quiet(idle));
  DrivenClock::advance(IDLE_LIMIT - 2s - DRAIN_TIME);
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_TRUE(ctl->calls().empty());
}

// More waiting connections become readable at once than one look at them takes (while the
// worker is held up by a reply): the rest are served too, though nothing new comes and the
// clock stands still.
TEST_F(DrivenListenerTest, ManyLateRequestsAtOnce_AreAllServedWithoutTheClockMoving) {
  std::vector<Client> late;
  for (int i = 0; i < 150; ++i) late.push_back(Client::loopback());
  allTaken();
  ctl->holdStatus(true);
  Client slow = Client::loopback();
  ASSERT_TRUE(slow.send(get("/")));
  ASSERT_TRUE(ctl->waitForStatusEntered());  // the one worker waits inside
  for (auto& c : late) ASSERT_TRUE(c.send(get("/heartbeat")));
  ctl->holdStatus(false);
  EXPECT_EQ(slow.readToEnd(), http200(ctl->status));
  for (std::size_t i = 0; i < late.size(); ++i) EXPECT_EQ(late[i].readToEnd(), http200(OK)) << i;
  EXPECT_EQ(ctl->calls().size(), late.size() + 1);
}

TEST_F(DrivenListenerTest, RequestJustBeforeItsDeadline_IsServed) {
  Client c = Client::loopback();
  allTaken();
  DrivenClock::advance(IDLE_LIMIT - 1ms);
  EXPECT_TRUE(quiet(c));
  ASSERT_TRUE(c.send(get("/heartbeat")));
  EXPECT_EQ(c.readToEnd(), http200(OK));
  EXPECT_EQ(ctl->calls(), std::vector<std::string>{"heartbeat"});
}

TEST(ListenerOpen, SocketThatCannotBeMadeNonBlocking_IsRefused) {
  platform::BackgroundExecutor background{1};
  asio::ip::tcp::acceptor unopened(background.executor());  // the switch fails on it
  try {
    Listener::open([](std::span<const std::uint8_t>) { return std::string(); },
                   background.executor(), std::move(unopened));
    ADD_FAILURE() << "opened on a socket that could not be made non-blocking";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::bad_descriptor) << e.what();
  }
}

// As the daemon runs it: one worker, which serves every connection it accepts itself.
class OneWorkerListenerTest : public ::testing::Test {
 protected:
  OneWorkerListenerTest() : listener(openOver(ctl, background)) {}
  ~OneWorkerListenerTest() override { ctl->holdStatus(false); }  // no worker stays parked

  platform::BackgroundExecutor background{1};
  std::shared_ptr<Recorder> ctl = std::make_shared<Recorder>();
  Listener listener;
};

// One accept loop serves the connections one after another: a reply that waits holds up every
// connection behind it, whether it needs the controller or not, until it is made; then each is
// served, in order, and none is lost.
TEST_F(OneWorkerListenerTest, RequestWaitingOnTheController_HoldsUpTheOthersUntilItIsMade) {
  ctl->holdStatus(true);
  Client slow = Client::loopback();
  ASSERT_TRUE(slow.send(get("/")));
  ASSERT_TRUE(ctl->waitForStatusEntered());  // a worker has taken it and waits inside
  const std::pair<std::string, std::string> behind[] = {
      {get("/heartbeat"), http200(OK)},
      {get("/set"), http200(R"({"ok":false,"error":"empty"})")},
      {"GET /auto HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 32\r\n"
       "Connection: close\r\n\r\n"
       R"({"ok":false,"error":"forbidden"})"},
  };
  std::vector<Client> clients;
  for (const auto& [request, reply] : behind) {
    clients.push_back(Client::loopback());
    ASSERT_TRUE(clients.back().send(request));
  }
  for (auto& c : clients) {
    pollfd p{c.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "answered while the reply before it was held";
  }
  ctl->holdStatus(false);
  EXPECT_EQ(slow.readToEnd(), http200(ctl->status));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i].readToEnd(), behind[i].second) << i;
  }
  EXPECT_EQ(ctl->calls(), (std::vector<std::string>{"status", "heartbeat"}));
}

// The worker serves connections in batches: requests that arrive after their connection wait
// in the reactor, and must be served while new connections keep coming.
TEST_F(OneWorkerListenerTest, LateRequestsAreServedWhileNewConnectionsKeepComing) {
  std::vector<Client> late;
  for (int i = 0; i < 20; ++i) late.push_back(Client::loopback());
  // The flood ends by itself after 5 s: starved late requests would be answered only then.
  const auto floodEnd = std::chrono::steady_clock::now() + 5s;
  std::atomic<bool> stop{false};
  std::atomic<int> floodFaults{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      while (!stop && std::chrono::steady_clock::now() < floodEnd) {
        Client c = Client::loopback();
        if (!c.send(get("/heartbeat")) || c.readToEnd() != http200(OK)) ++floodFaults;
      }
    });
  }
  std::this_thread::sleep_for(50ms);  // the flood is under way
  for (auto& c : late) ASSERT_TRUE(c.send(get("/heartbeat")));
  for (auto& c : late) EXPECT_EQ(c.readToEnd(), http200(OK));  // while the flood goes on
  const bool floodStillRunning = std::chrono::steady_clock::now() < floodEnd;
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_TRUE(floodStillRunning);
  EXPECT_EQ(floodFaults, 0);
}

// Fills every free descriptor below the highest one in use and lowers the soft limit to just
// above that, so that nothing new opens until a descriptor is closed, and then exactly one.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    int limit = highest + 1;
    for (;;) {
      const int fd = ::dup(0);
      if (fd < 0 || fd > highest) {
        if (fd >= 0) ::close(fd);
        limit = fd >= 0 ? fd : limit;
        break;
      }
      fillers_.push_back(fd);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorsExhausted() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

std::chrono::microseconds cpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
  return std::chrono::microseconds(us(u.ru_utime) + us(u.ru_stime));
}

TEST_F(ListenerTest, FailedAcceptForLackOfDescriptors_ListenerGoesOnAccepting) {
  Client c;  // its descriptor is made before they run out; connecting needs none
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(c.connectTo("127.0.0.1"));
    // The server's accepts fail meanwhile. Retrying them at once would keep a worker busy
    // for the whole wait; backing off costs next to nothing.
    const auto before = cpuTime();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(cpuTime() - before, 100ms);
  }
  EXPECT_TRUE(ctl->calls().empty());  // (the sanitizers' checks need descriptors too)
  ASSERT_TRUE(c.send(get("/heartbeat")));
  EXPECT_EQ(c.readToEnd(), http200(OK));
  Client next = Client::loopback();
  ASSERT_TRUE(next.send(get("/auto")));
  EXPECT_EQ(next.readToEnd(), http200(OK));
}

TEST_F(ListenerTest, OutOfDescriptors_TheLongestIdleConnectionMakesRoom) {
  std::vector<Client> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(Client::loopback());
    std::this_thread::sleep_for(50ms);  // so that they wait in this order
  }
  {
    // Accepted in order: once this one is answered, the idle ones are waiting in the server.
    Client c = Client::loopback();
    ASSERT_TRUE(c.send(get("/auto")));
    ASSERT_EQ(c.readToEnd(), http200(OK));
  }
  Client late;
  std::chrono::steady_clock::duration madeRoom{};
  {
    DescriptorsExhausted exhausted;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(late.connectTo("127.0.0.1"));
    const Client::Received r = idle[0].read();  // closed to take `late`
    madeRoom = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.bytes, "");
  }
  EXPECT_LT(madeRoom, 2s);  // long before its idle time was up
  ASSERT_TRUE(late.send(get("/heartbeat")));
  EXPECT_EQ(late.readToEnd(), http200(OK));
  for (std::size_t i = 1; i < idle.size(); ++i) {
    pollfd p{idle[i].fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "idle connection " << i << " was closed too";
  }
  EXPECT_EQ(ctl->calls(), (std::vector<std::string>{"auto", "heartbeat"}));
}

TEST(ListenerGone, ConnectionWaitingForItsRequest_IsClosedWithoutReply) {
  platform::BackgroundExecutor background{4};
  auto ctl = std::make_shared<Recorder>();
  std::optional<Listener> listener(openOver(ctl, background));
  Client waiting = Client::loopback();
  {
    // Accepted in order: once this one is answered, `waiting` has been accepted too.
    Client c = Client::loopback();
    ASSERT_TRUE(c.send(get("/heartbeat")));
    ASSERT_EQ(c.readToEnd(), http200(OK));
  }
  listener.reset();
  waiting.send(get("/auto"));
  EXPECT_EQ(waiting.readToEnd(), "");
  EXPECT_EQ(ctl->calls(), std::vector<std::string>{"heartbeat"});
  EXPECT_FALSE(Client::connect("127.0.0.1").has_value());  // and nothing listens any more
}

// ---- The daemon's server over the real controller and a two-fan fake driver -----------------

class ControlServerTest : public ::testing::Test {
 protected:
  ControlServerTest() {
    drv.setByte("FNum", 2);
    for (int i = 0; i < 2; ++i) drv.addFan(i, 1200, 6000, 1200);
    drv.setFloat("TCDX", 50);
    ctl = std::get<std::unique_ptr<control::FanController>>(
        control::FanController::open(drv.iokit()));
  }

  static nlohmann::json status() {
    Client c = Client::loopback();
    c.send(get("/"));
    const std::string reply = c.readToEnd();
    const std::size_t body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return nullptr;
    return nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
  }

  static std::string exchange(const std::string& request) {
    Client c = Client::loopback();
    c.send(request);
    return c.readToEnd();
  }

  testing::FakeDriver drv;
  std::unique_ptr<control::FanController> ctl;  // outlives the workers, which borrow it
  platform::BackgroundExecutor background{4};
};

TEST_F(ControlServerTest, Requests_DriveTheController) {
  ASSERT_NE(ctl, nullptr);
  ControlServer server(*ctl, background);
  server.start(ControlServer::bind(background.executor()));
  EXPECT_EQ(exchange(get("/set?f0=2500")), http200(OK));
  nlohmann::json j = status();
  EXPECT_EQ(j["controlling"], true);
  EXPECT_EQ(j["fans"][0]["target"], 2500);
  EXPECT_EQ(j["fans"][0]["mode"], "manual");
  EXPECT_EQ(exchange(get("/auto")), http200(OK));
  EXPECT_EQ(status()["controlling"], false);
  EXPECT_EQ(exchange("GET /auto HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n")
                .rfind("HTTP/1.1 403 Forbidden\r\n", 0),
            0u);
}

TEST_F(ControlServerTest, StartOnTakenPort_RaisesAndLeavesNothingListening) {
  ControlServer server(*ctl, background);
  {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, LOOPBACK);
    try {
      server.start(ControlServer::bind(background.executor()));
      ADD_FAILURE() << "start returned on a taken port";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::address_in_use) << e.what();
    }
  }
  EXPECT_FALSE(Client::connect("127.0.0.1").has_value());  // the failed start left no listener
  server.start(ControlServer::bind(background.executor()));
  EXPECT_EQ(exchange(get("/heartbeat")), http200(OK));
}

TEST_F(ControlServerTest, BoundButNotServing_ConnectionsWaitUntilServed) {
  ControlServer server(*ctl, background);
  auto bound = ControlServer::bind(background.executor());
  Client early = Client::loopback();  // the kernel's backlog takes it
  ASSERT_TRUE(early.send(get("/heartbeat")));
  pollfd p{early.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "answered before serve";
  server.start(std::move(bound));
  EXPECT_EQ(early.readToEnd(), http200(OK));
  EXPECT_EQ(exchange(get("/heartbeat")), http200(OK));
}

TEST_F(ControlServerTest, RestartRightAfterManyClosedConnections_StillBinds) {
  {
    ControlServer first(*ctl, background);
    first.start(ControlServer::bind(background.executor()));
    // The server closes first, so each of these leaves a connection waiting out its end
    // on port 53844.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange(get("/heartbeat")), http200(OK));
  }
  ControlServer second(*ctl, background);
  EXPECT_NO_THROW(second.start(ControlServer::bind(background.executor())));
  EXPECT_EQ(exchange(get("/heartbeat")), http200(OK));
}

}  // namespace
}  // namespace tavrin::server
