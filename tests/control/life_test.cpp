// The controller's life: each command and tick from each state, and where it leaves the
// controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "controller_fixture.h"

namespace tavrin::control::test {
namespace {

using nlohmann::json;

enum class From { Automatic, Manual, SleepWindow, ShutDown };
enum class Event {
  SetForcing,
  SetHandingBack,
  Heartbeat,
  Auto,
  Tick,
  Lapse,
  WillSleep,
  HasWoken,
  Shutdown
};

struct Transition {
  From from;
  Event event;
  bool controlling;  // afterwards
  json endedBy;
  bool writes;    // the event writes to the fans
  bool setTakes;  // a set afterwards takes control
};

constexpr std::array<const char*, 4> FROM_NAMES{"Automatic", "Manual", "SleepWindow", "ShutDown"};
constexpr std::array<const char*, 9> EVENT_NAMES{"SetForcing", "SetHandingBack", "Heartbeat",
                                                 "Auto",       "Tick",           "Lapse",
                                                 "WillSleep",  "HasWoken",       "Shutdown"};

void PrintTo(const Transition& t, std::ostream* os) {
  *os << FROM_NAMES[static_cast<std::size_t>(t.from)] << "_"
      << EVENT_NAMES[static_cast<std::size_t>(t.event)];
}

class Life : public ControllerTest, public ::testing::WithParamInterface<Transition> {
 public:
  void enter(From from) {
    start();
    switch (from) {
      case From::Automatic:
        tick();  // the start-up hand-back read back
        break;
      case From::Manual:
        ctl->set({{0, 2500}});
        break;
      case From::SleepWindow:
        ctl->set({{0, 2500}});
        ctl->willSleep();
        break;
      case From::ShutDown:
        ctl->shutdownToAuto();
        break;
    }
    drv.clearCalls();
  }

  void happen(Event e) {
    switch (e) {
      case Event::SetForcing:
        return ctl->set({{1, 3000}});
      case Event::SetHandingBack:
        return ctl->set({{0, 0}});
      case Event::Heartbeat:
        return ctl->heartbeat();
      case Event::Auto:
        return ctl->auto_();
      case Event::Tick:
        clock.advance(1.0);
        return tick();
      case Event::Lapse:
        clock.advance(7.0);
        return tick();
      case Event::WillSleep:
        return ctl->willSleep();
      case Event::HasWoken:
        return ctl->hasWoken();
      case Event::Shutdown:
        return ctl->shutdownToAuto();
    }
  }
};

TEST_P(Life, EachCommandAndTickFromEachState_LeadsWhereTheTableSays) {
  const Transition& t = GetParam();
  enter(t.from);
  happen(t.event);
  EXPECT_EQ(!drv.writes().empty(), t.writes);
  const json doc = json::parse(ctl->statusJSON(StatusVersion::V2));
  EXPECT_EQ(doc["controlling"], t.controlling);
  EXPECT_EQ(doc["endedBy"], t.endedBy);
  ctl->set({{0, 2000}});
  EXPECT_EQ(controlling(), t.setTakes);
}

using E = Event;
using F = From;
const json NONE = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Table, Life,
    ::testing::Values(
        // The firmware in charge since the start-up.
        Transition{F::Automatic, E::SetForcing, true, NONE, true, true},
        Transition{F::Automatic, E::SetHandingBack, false, "start", true, true},
        Transition{F::Automatic, E::Heartbeat, false, "start", false, true},
        Transition{F::Automatic, E::Auto, false, "auto", true, true},
        Transition{F::Automatic, E::Tick, false, "start", false, true},
        Transition{F::Automatic, E::Lapse, false, "start", false, true},
        // Nothing forced or owed: nothing is written or named, but no set takes control
        // before the wake.
        Transition{F::Automatic, E::WillSleep, false, "start", false, false},
        Transition{F::Automatic, E::HasWoken, false, "start", false, true},
        Transition{F::Automatic, E::Shutdown, false, "start", true, false},
        // A client in control.
        Transition{F::Manual, E::SetForcing, true, NONE, true, true},
        Transition{F::Manual, E::SetHandingBack, false, "set", true, true},
        Transition{F::Manual, E::Heartbeat, true, NONE, false, true},
        Transition{F::Manual, E::Auto, false, "auto", true, true},
        Transition{F::Manual, E::Tick, true, NONE, true, true},
        Transition{F::Manual, E::Lapse, false, "heartbeat", true, true},
        Transition{F::Manual, E::WillSleep, false, "sleep", true, false},
        Transition{F::Manual, E::HasWoken, true, NONE, false, true},
        Transition{F::Manual, E::Shutdown, false, NONE, true, false},
        // Between "will sleep" and the wake, after the sleep ended a session.
        Transition{F::SleepWindow, E::SetForcing, false, "sleep", false, false},
        Transition{F::SleepWindow, E::SetHandingBack, false, "sleep", true, false},
        Transition{F::SleepWindow, E::Heartbeat, false, "sleep", false, false},
        Transition{F::SleepWindow, E::Auto, false, "auto", true, false},
        Transition{F::SleepWindow, E::Tick, false, "sleep", false, false},
        Transition{F::SleepWindow, E::Lapse, false, "sleep", false, false},
        Transition{F::SleepWindow, E::WillSleep, false, "sleep", false, false},
        Transition{F::SleepWindow, E::HasWoken, false, "sleep", false, true},
        Transition{F::SleepWindow, E::Shutdown, false, "sleep", true, false},
        // After shutdownToAuto only another terminating signal writes: the fans go back again.
        Transition{F::ShutDown, E::SetForcing, false, "start", false, false},
        Transition{F::ShutDown, E::SetHandingBack, false, "start", false, false},
        Transition{F::ShutDown, E::Heartbeat, false, "start", false, false},
        Transition{F::ShutDown, E::Auto, false, "start", false, false},
        Transition{F::ShutDown, E::Tick, false, "start", false, false},
        Transition{F::ShutDown, E::Lapse, false, "start", false, false},
        Transition{F::ShutDown, E::WillSleep, false, "start", false, false},
        Transition{F::ShutDown, E::HasWoken, false, "start", false, false},
        Transition{F::ShutDown, E::Shutdown, false, "start", true, false}),
    [](const auto& tp) {
      return std::string(FROM_NAMES[static_cast<std::size_t>(tp.param.from)]) + "_" +
             EVENT_NAMES[static_cast<std::size_t>(tp.param.event)];
    });

}  // namespace
}  // namespace tavrin::control::test
