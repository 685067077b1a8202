#include "set_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::cli {
namespace {

struct Beat {
  const char* name;
  bool controlling;
  std::optional<std::string> endedBy;
  HoldVerdict::Kind kind;
  const char* says;  // a part of the message
};

class HoldBeat : public testing::TestWithParam<Beat> {};

TEST_P(HoldBeat, TakesControlAgainOnlyAfterASleepAndOtherwiseSaysWhyItWasLost) {
  Status now;
  now.fans = {{0, 2900, 3000, 1200, 5800, "manual"}};
  now.controlling = GetParam().controlling;
  now.endedBy = GetParam().endedBy;
  const HoldVerdict v = judgeHold(now);
  EXPECT_EQ(v.kind, GetParam().kind);
  EXPECT_NE(v.message.find(GetParam().says), std::string::npos) << v.message;
  // With "tavrin-fan: " in front, within 80 columns.
  EXPECT_LE(columns(v.message), 68u) << v.message;
}

using K = HoldVerdict::Kind;
INSTANTIATE_TEST_SUITE_P(
    Table, HoldBeat,
    testing::Values(
        Beat{"InControl", true, std::nullopt, K::Holding, ""},
        // In control again: a stale reason of an earlier session says nothing.
        Beat{"InControlWithAnOldReason", true, "heartbeat", K::Holding, ""},
        Beat{"Sleep", false, "sleep", K::TakeAgain, "sleep"},
        Beat{"Heartbeat", false, "heartbeat", K::Lost, "(heartbeat lost)"},
        Beat{"Auto", false, "auto", K::Lost, "(auto requested)"},
        Beat{"Set", false, "set", K::Lost, "(set to automatic)"},
        Beat{"Temperature", false, "temperature", K::Lost, "(temperature lost)"},
        Beat{"Start", false, "start", K::Lost, "(daemon started)"},
        // A daemon that does not say, and a reason this client does not know.
        Beat{"NoReason", false, std::nullopt, K::Lost, "manual control was lost: the fans"},
        Beat{"UnknownReason", false, "lid closed at noon\x1b[2J", K::Lost, "(lid closed at...)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavrin::cli
