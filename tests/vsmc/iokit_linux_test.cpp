// The Linux backend of the driver seam, against a scripted peer and against the simulator's
// server, each on a socket name of its own so that tests need no network namespace.
#include "os/iokit_linux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "server.h"
#include "smc/smc.h"
#include "smc/smc_param.h"
#include "wire/unix_socket.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Drives the Linux driver backend over real sockets and checks what its IOKit-style calls return
// and what reaches the other end. ScriptedPeer plays the driver on a thread of its own and
// answers, stays silent or hangs up as the test tells it, which covers errors and reconnection.
// The AgainstSimulator fixture runs the simulator's server on a thread instead and goes through
// the SMC client. Both listen on a name made here from the pid and a counter, and a backend must
// be given that same name. One group of tests needs no socket and checks the pattern of
// AdaptiveSpin alone.
std::string uniqueName() {
  static std::atomic<int> n{0};
  return "tavrin.vsmc.test." + std::to_string(::getpid()) + "." + std::to_string(n++);
}

// A peer that answers every 80-byte frame as told: with a return value and a block, by
// staying silent, or by hanging up.
class ScriptedPeer {
 public:
  enum Mode { Answer, Silent, HangUp };

  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. The connection waits in the backlog until serve() accepts it.
  explicit ScriptedPeer(std::string name) : name_(std::move(name)) {
    sockaddr_un addr;
    socklen_t len = platform::abstractAddress(name_, &addr);
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // serve() looks at stop_ at least every 10 ms when idle, because its poll times out. The join
  // must come before the members go away, and the connections close as serve() returns.
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }
  // Mode, return value and fill byte change together under the lock, so a frame is handled wholly
  // by the old script or wholly by the new one. A frame sent earlier but not yet handled gets the
  // new one.
  void script(Mode mode, std::uint32_t ret = 0, std::uint8_t fill = 0) {
    std::lock_guard lock(m_);
    mode_ = mode;
    ret_ = ret;
    fill_ = fill;
  }
  // Counts complete frames, including those that got silence or a hang-up.
  int frames() {
    std::lock_guard lock(m_);
    return frames_;
  }

 private:
  void serve() {
    std::vector<UniqueFd> conns;
    while (!stop_) {
      // The poll list is rebuilt each round with the listener first, so entry i belongs to conns[i
      // - 1].
      std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      // A new connection goes to the end of conns and has no poll entry yet. The indexes below
      // stay valid, and it is served from the next round on.
      if (fds[0].revents & POLLIN) conns.emplace_back(::accept(listener_.get(), nullptr, nullptr));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        UniqueFd& c = conns[i - 1];
        std::uint8_t frame[80];
        // Waits for a whole frame. A peer that closed gives 0, or fewer than 80 bytes after a
        // partial frame, and its connection is dropped.
        if (::recv(c.get(), frame, sizeof frame, MSG_WAITALL) != 80) {
          c.reset();
          continue;
        }
        std::lock_guard lock(m_);
        ++frames_;
        if (mode_ == HangUp) {
          c.reset();
        } else if (mode_ == Answer) {
          std::uint8_t answer[84];
          std::memset(answer + 4, fill_, 80);
          // The return value goes out lowest byte first, so 0xE00002C1 is sent as C1 02 00 E0.
          // With the 80-byte block after it the answer is 84 bytes.
          for (int b = 0; b < 4; ++b) answer[b] = (ret_ >> (8 * b)) & 0xFF;
          EXPECT_EQ(::send(c.get(), answer, sizeof answer, MSG_NOSIGNAL), 84);
        }
      }
      // Closed connections are removed after the loop, since erasing inside it would shift the
      // indexes shared with fds.
      std::erase_if(conns, [](const UniqueFd& c) { return !c; });
    }
  }

  std::string name_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  Mode mode_ = Answer;
  std::uint32_t ret_ = 0;
  std::uint8_t fill_ = 0;
  int frames_ = 0;
  std::thread thread_;
};

// The seam's lookup and open, as the SMC client makes them.
std::optional<io_connect_t> openConnection(const IOKit& io) {
  io_iterator_t it = 0;
  if (io.getMatchingServices(io.serviceMatching("AppleSMC"), &it) != 0) return std::nullopt;
  io_service_t service = io.iteratorNext(it);
  // The iterator is released before the service is used, so a service handle must stay valid
  // without the iterator it came from.
  io.objectRelease(it);
  if (service == 0) return std::nullopt;
  io_connect_t conn = 0;
  kern_return_t r = io.serviceOpen(service, 0, &conn);
  io.objectRelease(service);
  if (r != 0) return std::nullopt;
  return conn;
}

// Sends one fixed request. The defaults form a valid call, so a test can spoil a single argument
// at a time. outSize is a local copy, so a size written back is not seen by the caller.
kern_return_t call(const IOKit& io, io_connect_t conn, smc::SMCParam* answer,
                   std::uint32_t selector = 2, std::size_t inSize = 80, std::size_t outSize = 80) {
  smc::SMCParam request;
  request.key = 0x464E756D;
  request.data8 = smc::SMC_CMD_KEY_INFO;
  return io.connectCallStructMethod(conn, selector, &request, inSize, answer, &outSize);
}

// Which of a run of calls wait busily, as a string: S spins, . sleeps at once.
std::string spinPattern(AdaptiveSpin& spin, const std::string& caught) {
  std::string out;
  for (const char c : caught) {
    if (!spin.shouldSpin()) {
      out += '.';
      continue;
    }
    out += 'S';
    spin.spun(c == 'y');
  }
  return out;
}

TEST(AdaptiveSpin, WaitsBusilyWhileItPaysAndPausesLongerAfterEachMiss) {
  const struct {
    const char* name;
    std::string caught;  // for each call: y caught by the wait, n missed (. when it slept)
    std::string spins;
  } cases[] = {
      {"every wait catches", "yyyyy", "SSSSS"},
      {"misses double the pause", std::string(16, 'n'), "S.S..S....S....."},
      {"a catch ends the pause", "n.yyy", "S.SSS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveSpin spin;
    EXPECT_EQ(spinPattern(spin, c.caught), c.spins);
  }
  AdaptiveSpin missing;  // the pause stops growing at 64 calls
  const std::string pattern = spinPattern(missing, std::string(1000, 'n'));
  // Pauses of 1 to 64 calls and their misses take 134 calls, so 1000 are enough to reach the limit
  // and repeat it. One search shows that 64 occurs, the other that 65 does not.
  EXPECT_NE(pattern.find("S" + std::string(64, '.') + "S"), std::string::npos);
  EXPECT_EQ(pattern.find(std::string(65, '.')), std::string::npos);
}

TEST(LinuxBackend, FindsNoServiceWhenNothingListens) {
  IOKit io = socketIOKit(uniqueName(), 100ms);
  io_iterator_t it = 0;
  // Finding nothing is not an error: the lookup succeeds with an empty iterator, which is a real
  // handle and still has to be released.
  ASSERT_EQ(io.getMatchingServices(io.serviceMatching("AppleSMC"), &it), 0);
  EXPECT_NE(it, 0u);
  EXPECT_EQ(io.iteratorNext(it), 0u);
  EXPECT_EQ(io.objectRelease(it), 0);
  EXPECT_FALSE(smc::SMC::open(io));
}

TEST(LinuxBackend, FindsOnlyTheAppleSMCAndOnlyOnce) {
  std::string name = uniqueName();
  ScriptedPeer peer(name);
  IOKit io = socketIOKit(name, 100ms);
  io_iterator_t other = 0;
  ASSERT_EQ(io.getMatchingServices(io.serviceMatching("IOPMrootDomain"), &other), 0);
  EXPECT_EQ(io.iteratorNext(other), 0u);
  io_iterator_t it = 0;
  ASSERT_EQ(io.getMatchingServices(io.serviceMatching("AppleSMC"), &it), 0);
  io_service_t service = io.iteratorNext(it);
  EXPECT_NE(service, 0u);
  EXPECT_EQ(io.iteratorNext(it), 0u) << "one driver, one service";
  EXPECT_EQ(io.getMatchingServices(nullptr, &it), kIOReturnBadArgument);
}

TEST(LinuxBackend, HandlesAreReleasedOnceAndKeepTheirKind) {
  std::string name = uniqueName();
  ScriptedPeer peer(name);
  IOKit io = socketIOKit(name, 100ms);
  io_iterator_t it = 0;
  ASSERT_EQ(io.getMatchingServices(io.serviceMatching("AppleSMC"), &it), 0);
  io_service_t service = io.iteratorNext(it);
  io_connect_t conn = 0;
  ASSERT_EQ(io.serviceOpen(service, 0, &conn), 0);
  // The failing opens receive &conn too, yet the close further down succeeds on it. A failed open
  // must therefore leave the caller's handle as it was.
  EXPECT_NE(io.serviceOpen(service, 1, &conn), 0) << "connection type 0 only";
  EXPECT_NE(io.serviceOpen(it, 0, &conn), 0) << "an iterator is no service";
  EXPECT_NE(io.objectRelease(conn), 0) << "a connection is closed, not released";
  EXPECT_EQ(io.objectRelease(service), 0);
  EXPECT_NE(io.objectRelease(service), 0);
  EXPECT_NE(io.serviceOpen(service, 0, &conn), 0) << "a released service cannot be opened";
  EXPECT_EQ(io.objectRelease(it), 0);
  EXPECT_EQ(io.serviceClose(conn), 0);
  EXPECT_NE(io.serviceClose(conn), 0);
  smc::SMCParam answer;
  EXPECT_NE(call(io, conn, &answer), 0) << "a closed connection takes no calls";
}

TEST(LinuxBackend, RejectsOtherSelectorsAndSizesWithoutARoundTrip) {
  std::string name = uniqueName();
  ScriptedPeer peer(name);
  IOKit io = socketIOKit(name, 1000ms);
  auto conn = openConnection(io);
  ASSERT_TRUE(conn);
  smc::SMCParam answer;
  // Each call spoils one argument: the selector, the input size, then the output size. 84 is the
  // length of an answer on the socket, return value included, but callers must ask for the 80-byte
  // block.
  EXPECT_EQ(call(io, *conn, &answer, 3), kIOReturnBadArgument);
  EXPECT_EQ(call(io, *conn, &answer, 2, 79), kIOReturnBadArgument);
  EXPECT_EQ(call(io, *conn, &answer, 2, 80, 84), kIOReturnBadArgument);
  EXPECT_EQ(call(io, *conn, &answer), 0);
  EXPECT_EQ(peer.frames(), 1) << "only the well-formed call reached the driver";
}

TEST(LinuxBackend, NonZeroReturnLeavesTheAnswerBlockAlone) {
  std::string name = uniqueName();
  ScriptedPeer peer(name);
  IOKit io = socketIOKit(name, 1000ms);
  auto conn = openConnection(io);
  ASSERT_TRUE(conn);
  smc::SMCParam answer;
  // A marker that differs from the peer's fill byte, so a block copied in spite of the error would
  // show.
  answer.result = 0x55;
  peer.script(ScriptedPeer::Answer, 0xE00002C1, 0xAA);
  EXPECT_EQ(static_cast<std::uint32_t>(call(io, *conn, &answer)), 0xE00002C1);
  EXPECT_EQ(answer.result, 0x55);
  peer.script(ScriptedPeer::Answer, 0, 0xAA);
  EXPECT_EQ(call(io, *conn, &answer), 0) << "a driver error does not break the connection";
  EXPECT_EQ(answer.result, 0xAA);
  // The last data byte is checked too, which shows that the copy reaches the end of that field.
  EXPECT_EQ(answer.bytes[31], 0xAA);
}

struct BreakCase {
  const char* name;
  ScriptedPeer::Mode mode;
  kern_return_t ret;
};

class BrokenConnection : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BrokenConnection, ReconnectsOnTheFirstCallAfterIt) {
  std::string name = uniqueName();
  ScriptedPeer peer(name);
  IOKit io = socketIOKit(name, 100ms);
  auto conn = openConnection(io);
  auto other = openConnection(io);
  ASSERT_TRUE(conn && other);
  smc::SMCParam answer;
  ASSERT_EQ(call(io, *conn, &answer), 0);
  peer.script(GetParam().mode);
  // The failure is reported to the caller and not hidden by a retry. Silence ends in a time-out
  // after 100 ms, a hang-up in a general error.
  EXPECT_EQ(call(io, *conn, &answer), GetParam().ret);
  // A slow peer may read the broken call's frame only now; it must not be answered.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       peer.frames() < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  peer.script(ScriptedPeer::Answer, 0, 0x5A);
  int before = peer.frames();
  // A late answer to the broken call can never be taken for this one's: it is a new stream.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(io, *conn, &answer), 0);
  EXPECT_EQ(answer.result, 0x5A);
  // Three calls add exactly three frames, so reconnecting sends nothing extra and does not repeat
  // the broken call.
  EXPECT_EQ(peer.frames(), before + 3);
  EXPECT_EQ(call(io, *other, &answer), 0) << "other connections go on";
  EXPECT_EQ(io.serviceClose(*conn), 0);
}

TEST(LinuxBackend, DriverGoneAndBack_CallsFailMeanwhileThenSucceedAgain) {
  std::string name = uniqueName();
  IOKit io = socketIOKit(name, 100ms);
  std::optional<io_connect_t> conn;
  smc::SMCParam answer;
  {
    ScriptedPeer peer(name);
    conn = openConnection(io);
    ASSERT_TRUE(conn);
    ASSERT_EQ(call(io, *conn, &answer), 0);
  }  // the driver's process ends
  // The handle stays open although its driver is gone. It is used again below without another
  // lookup or open.
  for (int i = 0; i < 3; ++i) EXPECT_NE(call(io, *conn, &answer), 0);
  ScriptedPeer restarted(name);
  EXPECT_EQ(call(io, *conn, &answer), 0);
  // One frame shows that the calls which failed in between were not saved up and sent later.
  EXPECT_EQ(restarted.frames(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Peer, BrokenConnection,
    ::testing::Values(BreakCase{"Silent", ScriptedPeer::Silent, kIOReturnTimeout},
                      BreakCase{"HangUp", ScriptedPeer::HangUp, kIOReturnError}),
    [](const auto& param) { return std::string(param.param.name); });

// The simulator's own server behind the backend, in this process.
class AgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    vsmc::ServerOptions opts;
    opts.frameSocket = name_;
    opts.ctlSocket = name_ + ".ctl";
    opts.powerSocket = name_ + ".power";
    opts.frozen = true;
    opts.handleSignals = false;
    std::string error;
    // Binding happens on this thread, so a failure ends the test before the server thread exists.
    // The socket names all derive from name_, which keeps fixtures in parallel processes apart.
    server_ = vsmc::Server::bind(*vsmc::Machine::preset("two-fan"), opts, &error);
    ASSERT_TRUE(server_) << error;
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    // If SetUp() failed there is no thread and server_ is empty, so neither may be touched.
    // Otherwise the server is stopped first, as the join waits for run() to return.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  std::string name_ = uniqueName();
  std::optional<vsmc::Server> server_;
  std::thread thread_;
};

TEST_F(AgainstSimulator, ClientReadsAndWritesThroughTheBackend) {
  auto smc = smc::SMC::open(socketIOKit(name_, 1000ms));
  ASSERT_TRUE(smc);
  auto fnum = smc->read("FNum");
  ASSERT_TRUE(fnum);
  EXPECT_EQ(fnum.bytes, smc::Bytes{2});
  EXPECT_TRUE(smc->write("F1Tg", smc::floatBytes(2750.0f)));
  EXPECT_EQ(smc::toFloat(smc->read("F1Tg").bytes), 2750.0f);
  // A write can be refused although the key exists and the backend works, and the client must
  // report that as well as the missing key after it.
  EXPECT_FALSE(smc->write("F1Mx", smc::floatBytes(9000.0f)));
  EXPECT_FALSE(smc->read("TCMb"));
}

TEST_F(AgainstSimulator, ManyConnectionsAtOnceAndAHalfFrameDisconnect) {
  IOKit io = socketIOKit(name_, 1000ms);
  std::vector<smc::SMC> clients;
  for (int i = 0; i < 64; ++i) {
    auto c = smc::SMC::open(io);
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(*c));
  }
  {
    UniqueFd raw(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr;
    socklen_t len = platform::abstractAddress(name_, &addr);
    ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Half of an 80-byte frame is sent and the socket closes at the end of the block. The server
    // must drop that connection without disturbing the 64 others.
    std::uint8_t half[40] = {};
    ASSERT_EQ(::send(raw.get(), half, sizeof half, 0), 40);
  }
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (auto& c : clients)
    threads.emplace_back([&c, &good] {
      // Each thread uses its own client, and clients is no longer changed, so the references stay
      // valid. A correct reading adds 1, which makes 64 * 20 = 1280 in all.
      for (int i = 0; i < 20; ++i) good += smc::toFloat(c.read("F0Mx").bytes) == 5800.0f;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 64 * 20);
}

}  // namespace
}  // namespace tavrin::platform
