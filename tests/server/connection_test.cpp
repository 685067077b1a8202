// Serving one connection, step by step, on a connected pair of non-blocking sockets: the server's
// end and the client's.
#include "server/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/unique_fd.h"

namespace tavrin::server::connection {
namespace {

using platform::UniqueFd;

struct Pair {
  Pair() {
    std::array<int, 2> fds{-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
    for (const int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#if defined(SO_NOSIGPIPE)
    // As accept gives the server's end on macOS.
    const int on = 1;
    ::setsockopt(fds[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    // Room for a drain's worth from the client at once: macOS gives a pair far less.
    const int room = static_cast<int>(4 * DRAIN_BYTES);
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    server = UniqueFd(fds[0]);
    client = UniqueFd(fds[1]);
  }
  // The client sends n bytes; the socket holds them all (its buffer is larger).
  void clientSends(std::size_t n) const {
    const std::string bytes(n, 'x');
    ASSERT_EQ(::send(client.get(), bytes.data(), n, 0), static_cast<ssize_t>(n));
  }
  // What the client reads now: the byte count, 0 at the end of the server's sending, -1 when
  // nothing has come.
  ssize_t clientReads() const {
    std::array<char, 256> buf{};
    return ::recv(client.get(), buf.data(), buf.size(), 0);
  }
  UniqueFd server, client;
};

TEST(Connection, Receive_TellsNothingYetFromBytesFromTheEnd) {
  Pair p;
  std::array<std::uint8_t, RECEIVE_LIMIT> buf{};
  EXPECT_EQ(receive(p.server.get(), buf), std::nullopt) << "nothing has arrived";
  p.clientSends(5);
  EXPECT_EQ(receive(p.server.get(), buf), 5u);
  p.client.reset();
  EXPECT_EQ(receive(p.server.get(), buf), 0u) << "the client has gone";
}

TEST(Connection, SendWhatFits_TakesNoneWhenFullAndFailsWhenTheClientHasGone) {
  Pair p;
  const std::string big(1 << 20, 'r');
  std::size_t sent = 0;
  for (std::optional<std::size_t> n; (n = sendWhatFits(p.server.get(), big)) && *n > 0;) sent += *n;
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(sendWhatFits(p.server.get(), big), 0u) << "full: none taken, not a failure";
  p.client.reset();
  EXPECT_EQ(sendWhatFits(p.server.get(), big), std::nullopt) << "and no SIGPIPE either";
}

// After the reply: close at once, or stop sending and drain what the client still sends.
struct EndCase {
  const char* name;
  std::size_t unread;  // bytes the client sent that the request did not read
  bool moreComing;     // the request filled its receive
  bool clientGone;
  std::optional<std::size_t> drained;  // absent: close now
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class EndReply : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndReply, ClosesOrDrains) {
  const EndCase& c = GetParam();
  Pair p;
  if (c.unread > 0) p.clientSends(c.unread);
  if (c.clientGone) p.client.reset();
  EXPECT_EQ(endReply(p.server.get(), c.moreComing), c.drained);
  if (c.drained) {
    EXPECT_EQ(p.clientReads(), 0) << "the server has stopped sending";
  }
}

const EndCase END_CASES[] = {
    {"NothingUnread_Closes", 0, false, false, std::nullopt},
    {"RestStillComing_DrainsWhatComes", 0, true, false, 0},
    {"SomethingUnread_IsDrained", 300, false, false, 300},
    {"ClientGone_Closes", 0, true, true, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Connection, EndReply, ::testing::ValuesIn(END_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// Draining ends once more than DRAIN_BYTES have been thrown away.
struct DiscardCase {
  const char* name;
  std::size_t before;  // thrown away by earlier reads
  std::size_t arrives;
  std::optional<std::size_t> result;  // absent: done
};

void PrintTo(const DiscardCase& c, std::ostream* os) {
  *os << c.name;
}

class Discard : public ::testing::TestWithParam<DiscardCase> {};

TEST_P(Discard, ThrowsAwayWhatArrivedUpToTheLimit) {
  const DiscardCase& c = GetParam();
  Pair p;
  p.clientSends(c.arrives);
  EXPECT_EQ(discard(p.server.get(), c.before), c.result);
}

const DiscardCase DISCARD_CASES[] = {
    {"UpToTheLimit_GoesOnDraining", 0, DRAIN_BYTES, DRAIN_BYTES},
    {"PastTheLimit_IsDone", 0, DRAIN_BYTES + 1, std::nullopt},
    {"PastTheLimitWithEarlierReads_IsDone", DRAIN_BYTES - 10, 11, std::nullopt},
    {"NothingNew_GoesOnDraining", 40, 0, 40},
};

INSTANTIATE_TEST_SUITE_P(Connection, Discard, ::testing::ValuesIn(DISCARD_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// An accepted socket made ready where accept cannot do it (macOS): a switch that fails closes
// the connection with a line in the log, and nothing that could block is handed on.
enum class Failing { None, Flags, NonBlocking, CloseOnExec };

struct PrepareCase {
  const char* name;
  Failing failing;
};

void PrintTo(const PrepareCase& c, std::ostream* os) {
  *os << c.name;
}

class Prepare : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, ReadiesTheSocketOrClosesItWithALogLine) {
  const PrepareCase& c = GetParam();
  DescriptorCalls calls = systemDescriptorCalls();
  const auto refuse = [](int) {
    errno = EINVAL;
    return -1;
  };
  if (c.failing == Failing::Flags) calls.getFlags = refuse;
  if (c.failing == Failing::CloseOnExec) calls.closeOnExec = refuse;
  if (c.failing == Failing::NonBlocking) {
    calls.setFlags = [](int, int) {
      errno = EINVAL;
      return -1;
    };
  }
  std::array<int, 2> fds{-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);  // blocking, as accepted
  UniqueFd peer(fds[1]);
  ::testing::internal::CaptureStderr();
  const bool ready = prepare(fds[0], calls);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  if (c.failing == Failing::None) {
    UniqueFd server(fds[0]);
    EXPECT_TRUE(ready);
    EXPECT_NE(::fcntl(server.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(server.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(logged, "");
    return;
  }
  EXPECT_FALSE(ready);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the connection is still open";
  std::array<char, 8> buf{};
  EXPECT_EQ(::recv(peer.get(), buf.data(), buf.size(), MSG_DONTWAIT), 0)
      << "the client sees the end";
  EXPECT_NE(logged.find("TavrinFanHelper: connection closed \u2014 not made non-blocking: "),
            std::string::npos)
      << logged;
}

const PrepareCase PREPARE_CASES[] = {
    {"EverySwitchTakes_TheSocketIsReady", Failing::None},
    {"FlagsUnread_ClosedAndLogged", Failing::Flags},
    {"NonBlockingRefused_ClosedAndLogged", Failing::NonBlocking},
    {"CloseOnExecRefused_ClosedAndLogged", Failing::CloseOnExec},
};

INSTANTIATE_TEST_SUITE_P(Connection, Prepare, ::testing::ValuesIn(PREPARE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Connection, Discard_IsDoneWhenTheClientHasGone) {
  Pair p;
  p.clientSends(10);
  p.client.reset();
  EXPECT_EQ(discard(p.server.get(), 0), std::nullopt);
}

}  // namespace
}  // namespace tavrin::server::connection
