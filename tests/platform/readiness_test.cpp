/*
 * Checks over a connected socket pair that a readiness set reports a watched descriptor once, then
 * stays quiet about it until it is added again. Each test adds one end and acts on the other, then
 * collects what the set reports. Nothing here reads the sockets, so a sent byte keeps waiting
 * across a take or a remove.
 */
#include "platform/readiness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <vector>

namespace tavrin::platform {
namespace {

class ReadinessSetTest : public ::testing::Test {
 protected:
  ReadinessSetTest() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    watched = UniqueFd(fds[0]);
    peer = UniqueFd(fds[1]);
  }

  std::vector<int> taken() {
    // Room for eight descriptors; the count from take decides how many are kept, so zero gives an
    // empty vector.
    std::array<int, 8> out{};
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(set->take(out))};
  }

  bool setReadable() {
    // The zero timeout makes this a snapshot that never blocks.
    pollfd p{set->fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  void send() { ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1); }

  std::optional<ReadinessSet> set = ReadinessSet::create();
  UniqueFd watched, peer;
};

TEST_F(ReadinessSetTest, WatchedSocket_IsReportedOnceWhenItHasInput) {
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->add(watched.get()));
  EXPECT_FALSE(setReadable());
  EXPECT_TRUE(taken().empty());
  send();
  EXPECT_TRUE(setReadable());
  EXPECT_EQ(taken(), std::vector<int>{watched.get()});
  send();  // no longer watched: nothing more, even though input waits
  EXPECT_FALSE(setReadable());
  EXPECT_TRUE(taken().empty());
  ASSERT_TRUE(set->add(watched.get()));  // watched again: the waiting input counts at once
  EXPECT_EQ(taken(), std::vector<int>{watched.get()});
}

TEST_F(ReadinessSetTest, PeerThatCloses_IsReported) {
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->add(watched.get()));
  // No byte was sent: end of stream alone must count as readiness.
  peer.reset();
  EXPECT_EQ(taken(), std::vector<int>{watched.get()});
}

TEST_F(ReadinessSetTest, RemovedSocket_IsNeverReported) {
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->add(watched.get()));
  send();
  set->remove(watched.get());
  EXPECT_FALSE(setReadable());
  EXPECT_TRUE(taken().empty());
  // The byte sent before the removal is still unread, so adding again reports it without another
  // send.
  ASSERT_TRUE(set->add(watched.get()));
  EXPECT_EQ(taken(), std::vector<int>{watched.get()});
}

}  // namespace
}  // namespace tavrin::platform
