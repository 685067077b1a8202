// The waiting room's rules on a clock that only the test moves, with tickets for connections.
#include "server/waiting_room.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;

// Stands for a connection's descriptor; counts how many are alive, so that a guest the room
// loses or keeps twice shows.
struct Ticket {
  Ticket(int k, std::set<int>& a) : key(k), alive(&a) { a.insert(k); }
  Ticket(Ticket&& o) noexcept : key(std::exchange(o.key, -1)), alive(o.alive) {}
  Ticket& operator=(Ticket&& o) noexcept {
    drop();
    key = std::exchange(o.key, -1);
    alive = o.alive;
    return *this;
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { drop(); }
  int get() const { return key; }
  void drop() {
    if (key >= 0) alive->erase(key);
    key = -1;
  }
  int key;
  std::set<int>* alive;
};

using Room = WaitingRoom<Ticket>;
using Clock = Room::Clock;
const Clock::time_point T0{};

class WaitingRoomTest : public ::testing::Test {
 protected:
  Clock::time_point park(int key, Purpose purpose, Clock::duration at) {
    return room.park(Ticket(key, alive), purpose, T0 + at);
  }
  static std::vector<int> keys(const std::vector<Room::Guest>& guests) {
    std::vector<int> out;
    for (const auto& g : guests) out.push_back(g.handle.get());
    return out;
  }

  std::set<int> alive;
  Room room;
};

TEST_F(WaitingRoomTest, EachPurpose_ExpiresAtItsLimitAndNotBefore) {
  EXPECT_EQ(park(3, Purpose::Request, 0s), T0 + IDLE_LIMIT);
  EXPECT_EQ(park(4, Purpose::Drain, 0s), T0 + DRAIN_TIME);
  EXPECT_TRUE(room.expire(T0 + DRAIN_TIME - 1ns).empty());
  EXPECT_EQ(keys(room.expire(T0 + DRAIN_TIME)), std::vector<int>{4});
  EXPECT_TRUE(room.expire(T0 + IDLE_LIMIT - 1ns).empty());
  EXPECT_EQ(keys(room.expire(T0 + IDLE_LIMIT)), std::vector<int>{3});
  EXPECT_TRUE(room.empty());
  EXPECT_TRUE(alive.empty());  // an expired guest is closed once the caller drops it
}

TEST_F(WaitingRoomTest, NextDeadline_IsTheEarliestOfEitherLine) {
  EXPECT_EQ(room.nextDeadline(), std::nullopt);
  park(1, Purpose::Request, 0s);  // due at 5 s
  park(2, Purpose::Drain, 2s);    // due at 3 s, parked later but due first
  park(3, Purpose::Request, 1s);  // due at 6 s
  EXPECT_EQ(room.nextDeadline(), T0 + 3s);
  room.expire(T0 + 3s);
  EXPECT_EQ(room.nextDeadline(), T0 + 5s);
  room.leave(1);
  EXPECT_EQ(room.nextDeadline(), T0 + 6s);
  room.leave(3);
  EXPECT_EQ(room.nextDeadline(), std::nullopt);
}

TEST_F(WaitingRoomTest, GuestLeaving_IsHandedOverWholeAndNoLongerExpires) {
  park(7, Purpose::Request, 0s);
  std::optional<Room::Guest> guest = room.leave(7);
  ASSERT_TRUE(guest.has_value());
  EXPECT_EQ(guest->handle.get(), 7);
  EXPECT_EQ(guest->purpose, Purpose::Request);
  EXPECT_EQ(alive, std::set<int>{7});  // still open: it goes to be served
  EXPECT_FALSE(room.leave(7).has_value());
  EXPECT_EQ(room.find(7), nullptr);
  EXPECT_TRUE(room.expire(T0 + 1h).empty());
}

TEST_F(WaitingRoomTest, DrainingGuestReadAgain_KeepsItsFirstDeadline) {
  park(5, Purpose::Drain, 0s);
  for (int i = 1; i <= 3; ++i) {  // a client that trickles bytes in never earns more time
    Room::Guest* guest = room.find(5);
    ASSERT_NE(guest, nullptr);
    guest->discarded += 100;
  }
  EXPECT_EQ(room.find(5)->discarded, 300u);
  EXPECT_EQ(keys(room.expire(T0 + DRAIN_TIME)), std::vector<int>{5});
}

TEST_F(WaitingRoomTest, KeyUsedAgainAfterLeaving_FindsTheNewGuest) {
  park(9, Purpose::Drain, 0s);
  room.leave(9);  // closed: the kernel may hand out 9 again
  park(9, Purpose::Request, 500ms);
  ASSERT_NE(room.find(9), nullptr);
  EXPECT_EQ(room.find(9)->purpose, Purpose::Request);
  EXPECT_TRUE(room.expire(T0 + DRAIN_TIME).empty());  // the old guest's deadline is gone
  EXPECT_EQ(room.size(), 1u);
}

// Out of descriptors: who gives way, and who goes to be served instead.
struct MakeRoomCase {
  std::string name;
  std::vector<std::pair<int, Purpose>> guests;  // parked in this order, 1 ms apart
  std::set<int> arrived;                        // whose request has arrived meanwhile
  std::optional<int> givesWay;
  std::vector<int> served;
};

std::ostream& operator<<(std::ostream& os, const MakeRoomCase& c) {
  return os << c.name;
}

const MakeRoomCase MAKE_ROOM_CASES[] = {
    {"Empty_NobodyGivesWay", {}, {}, std::nullopt, {}},
    {"LongestWaitingForItsRequest_GivesWay",
     {{1, Purpose::Request}, {2, Purpose::Request}},
     {},
     1,
     {}},
    {"DrainingOne_GivesWayBeforeAnOlderIdleOne",
     {{1, Purpose::Request}, {2, Purpose::Drain}, {3, Purpose::Drain}},
     {},
     2,
     {}},
    {"OneWhoseRequestArrived_IsServedAndTheNextGivesWay",
     {{1, Purpose::Request}, {2, Purpose::Request}, {3, Purpose::Request}},
     {1},
     2,
     {1}},
    {"EveryRequestArrived_NobodyGivesWayAndAllAreServed",
     {{1, Purpose::Request}, {2, Purpose::Request}},
     {1, 2},
     std::nullopt,
     {1, 2}},
};

class MakeRoomTable : public ::testing::TestWithParam<MakeRoomCase> {};

TEST_P(MakeRoomTable, WhoGivesWay) {
  const MakeRoomCase& c = GetParam();
  std::set<int> alive;
  Room room;
  auto at = T0;
  for (const auto& [key, purpose] : c.guests) {
    room.park(Ticket(key, alive), purpose, at);
    at += 1ms;
  }
  std::vector<Room::Guest> served;
  std::optional<Room::Guest> out =
      room.makeRoom([&](int key) { return c.arrived.count(key) == 1; }, served);
  EXPECT_EQ(out ? std::optional<int>(out->handle.get()) : std::nullopt, c.givesWay);
  std::vector<int> servedKeys;
  for (const auto& g : served) servedKeys.push_back(g.handle.get());
  EXPECT_EQ(servedKeys, c.served);
  EXPECT_EQ(room.size() + servedKeys.size() + (out ? 1 : 0), c.guests.size());
  for (int key : servedKeys) EXPECT_EQ(room.find(key), nullptr) << key;
  if (out) {
    EXPECT_EQ(room.find(out->handle.get()), nullptr);
    out.reset();
  }
  served.clear();
  EXPECT_EQ(alive.size(), room.size());  // the one that gave way is closed, no one else
}

std::string makeRoomName(const ::testing::TestParamInfo<MakeRoomCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(WaitingRoom, MakeRoomTable, ::testing::ValuesIn(MAKE_ROOM_CASES),
                         makeRoomName);

TEST_F(WaitingRoomTest, Clear_ClosesEveryGuest) {
  park(1, Purpose::Request, 0s);
  park(2, Purpose::Drain, 0s);
  room.clear();
  EXPECT_TRUE(room.empty());
  EXPECT_TRUE(alive.empty());
  EXPECT_EQ(room.nextDeadline(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::server
