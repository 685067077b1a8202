#include "curve.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "curve_run.h"
#include "session.h"

namespace tavrin::cli {
namespace {

Curve curveOf(std::initializer_list<std::string_view> points) {
  const std::vector<std::string_view> args(points);
  auto parsed = parseCurve(args);
  if (auto* err = std::get_if<CurveError>(&parsed)) ADD_FAILURE() << err->message;
  return std::get<Curve>(parsed);
}

constexpr FanRange FAN0{1200, 5800};
constexpr FanRange FAN1{1300, 6200};

struct At {
  double tempC;
  std::optional<double> rpm;  // absent: automatic
};

TEST(CurveSpeed, InterpolatesAtBetweenBelowAndAboveThePoints) {
  // An automatic first point, RPM, a percentage and the maximum.
  const Curve curve = curveOf({"40:auto", "50:1500", "70:50%", "80:max"});
  const std::vector<At> table = {
      {20, std::nullopt}, {40, std::nullopt},  // at and below the automatic point
      {45, 1350},                              // from the fan's minimum to the next point
      {50, 1500},         {60, 2500},         {70, 3500},
      {75, 4650},         {80, 5800},         {120, 5800},  // above the last: the last's
  };
  for (const At& at : table) {
    EXPECT_EQ(curveSpeed(curve, at.tempC, FAN0), at.rpm) << at.tempC << " °C";
  }
  const Curve plain = curveOf({"50:2000", "70:3000"});
  EXPECT_EQ(curveSpeed(plain, 10, FAN0), 2000);  // below the first: the first's
  EXPECT_EQ(curveSpeed(plain, 65, FAN0), 2750);
  EXPECT_EQ(curveSpeed(plain, 149, FAN0), 3000);
}

TEST(CurveSpeed, PercentagesAndLimitsFitEachFansOwnRange) {
  struct Case {
    std::string_view point;
    double fan0, fan1;
  };
  for (const Case& c :
       {Case{"60:40%", 3040, 3260}, Case{"60:0%", 1200, 1300}, Case{"60:100%", 5800, 6200},
        Case{"60:min", 1200, 1300}, Case{"60:max", 5800, 6200},
        // RPM as the daemon clamps it to each fan's limits.
        Case{"60:1250", 1250, 1300}, Case{"60:6000", 5800, 6000}}) {
    const Curve curve = curveOf({c.point});
    EXPECT_DOUBLE_EQ(*curveSpeed(curve, 60, FAN0), c.fan0) << c.point;
    EXPECT_DOUBLE_EQ(*curveSpeed(curve, 60, FAN1), c.fan1) << c.point;
  }
}

TEST(ParseCurve, ABadCurveNamesThePointAndWhy) {
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> table = {
      {{"60:2000", "50:3000"}, {"'50:3000'", "rise", "50 \u00b0C after 60 \u00b0C"}},
      {{"60:2000", "60:3000"}, {"'60:3000'", "rise"}},
      {{"50:2000", "60:auto"}, {"'60:auto'", "only the first point can be auto"}},
      {{"60:fast"}, {"'60:fast'", "'fast' is not RPM, a percentage, min, max or auto"}},
      {{"60:120%"}, {"'60:120%'", "from 0 to 100"}},
      {{"60:-5%"}, {"'60:-5%'", "from 0 to 100"}},
      {{"60:x%"}, {"'60:x%'", "from 0 to 100"}},
      {{"60:0"}, {"'60:0'", "above 0"}},
      {{"60:nan"}, {"'60:nan'", "is not RPM"}},
      {{"hot:2000"}, {"'hot:2000'", "'hot' is not a number"}},
      {{"150:max"}, {"'150:max'", "between 0 and 150"}},
      {{"0:max"}, {"'0:max'", "between 0 and 150"}},
      {{"60:2000:1"}, {"'60:2000:1'", "TEMP:SPEED"}},
      {{"60:"}, {"'60:'", "is not RPM"}},
      {{}, {"points", "quiet, balanced or cool"}},
      {{"loud"}, {"unknown curve 'loud'", "quiet, balanced or cool"}},
      {{"quiet", "90:max"}, {"'quiet'", "TEMP:SPEED"}},  // a preset is a curve of its own
  };
  for (const Case& c : table) {
    auto parsed = parseCurve(c.args);
    ASSERT_TRUE(std::holds_alternative<CurveError>(parsed)) << testing::PrintToString(c.args);
    for (const std::string& m : c.mentions) {
      EXPECT_NE(std::get<CurveError>(parsed).message.find(m), std::string::npos)
          << std::get<CurveError>(parsed).message << " lacks " << m;
    }
  }
}

TEST(ParseCurve, ABadCurveOnTheCommandLineIsAnArgumentError) {
  for (std::vector<std::string_view> args :
       {std::vector<std::string_view>{"curve", "70:2000", "60:max"},
        {"curve", "--show", "60:2x"},
        {"curve", "-n", "5", "quiet"},  // the heartbeat would lapse
        {"curve", "--hysteresis", "-1", "quiet"},
        {"curve", "--config", "a.conf", "quiet"},
        {"curve"}}) {
    EXPECT_TRUE(std::holds_alternative<ArgumentError>(parseArguments(args)))
        << testing::PrintToString(args);
  }
  const std::vector<std::string_view> ok = {"curve", "-q", "-j", "--hysteresis=2", "cool"};
  auto parsed = parseArguments(ok);
  ASSERT_TRUE(std::holds_alternative<Command>(parsed));
  const Command& cmd = std::get<Command>(parsed);
  EXPECT_EQ(cmd.verb, Verb::Curve);
  EXPECT_TRUE(cmd.quiet && cmd.json);
  EXPECT_EQ(cmd.hysteresisC, 2);
  EXPECT_EQ(cmd.interval, 2);  // the default poll keeps the heartbeat well inside 6 s
  ASSERT_TRUE(cmd.curve);
  EXPECT_EQ(cmd.curve->points.size(), 3u);
}

TEST(ParseCurveFile, OnePointALineWithCommentsAndTheLineOfABadOne) {
  auto good =
      parseCurveFile("# quiet at the desk\n50:min   # idle\n\n  70:50%\r\n85:max", "c.conf");
  ASSERT_TRUE(std::holds_alternative<Curve>(good));
  EXPECT_EQ(std::get<Curve>(good).points.size(), 3u);
  EXPECT_EQ(std::get<Curve>(good).points[1].speed.kind, CurveSpeed::Kind::Percent);

  struct Case {
    std::string_view content, message;
  };
  for (const Case& c :
       {Case{"50:min\n# x\n70:50%\n60:max\n",
             "c.conf:4: '60:max': the temperatures must rise from point to point (60 \u00b0C "
             "after 70 \u00b0C)"},
        Case{"50:min 60:max\n", "c.conf:1: one point a line, e.g. 60:2500"},
        Case{"\n\n50:loud\n",
             "c.conf:3: '50:loud': speed 'loud' is not RPM, a percentage, min, "
             "max or auto"},
        Case{"# nothing\n", "c.conf: no points (one TEMP:SPEED a line)"}}) {
    auto bad = parseCurveFile(c.content, "c.conf");
    ASSERT_TRUE(std::holds_alternative<CurveError>(bad)) << c.content;
    EXPECT_EQ(std::get<CurveError>(bad).message, c.message);
  }
}

TEST(CurvePresets, EachParsesAndRisesToTheMaximum) {
  for (const CurvePreset& p : curvePresets()) {
    const std::vector<std::string_view> name = {p.name};
    auto parsed = parseCurve(name);
    ASSERT_TRUE(std::holds_alternative<Curve>(parsed)) << p.name;
    const Curve& curve = std::get<Curve>(parsed);
    double before = 0;
    for (double t = 20; t < 120; t += 0.5) {
      const double now = *curveSpeed(curve, t, FAN0);
      EXPECT_GE(now, before) << p.name << " at " << t;
      before = now;
    }
    EXPECT_EQ(before, FAN0.max) << p.name;  // every preset ends at full speed
  }
}

// Steps without a rate limit or a step size, so that only the play shows.
Quietness playOnly(double hysteresisC) {
  return {hysteresisC, 1e9, 1e9, 0};
}

std::vector<FanNow> oneFan(double actual = 1000) {
  return {FanNow{{1000, 5000}, actual}};
}

TEST(CurveFollower, GoesDownOnlyOnceTheTemperatureFellTheMarginBelowWhereItWentUp) {
  CurveFollower follow(curveOf({"40:1000", "80:5000"}), playOnly(3));  // 100 RPM per °C
  const std::vector<At> table = {
      {60, 3000},   {62, 3200},                // up at once
      {60, 3200},   {59.5, 3200}, {59, 3200},  // within the margin: held
      {58, 3100},                              // beyond it: down, 3 °C behind
      {59, 3100},   {61, 3100},                // back up within the margin: held
      {61.5, 3150},                            // up as soon as it passes where it was held
      {30, 1000},
  };
  for (const At& at : table) {
    const auto fans = oneFan();
    const CurveChoice c = follow.follow(at.tempC, fans, 2);
    ASSERT_EQ(c.speeds.size(), 1u);
    EXPECT_DOUBLE_EQ(*c.speeds[0], *at.rpm) << at.tempC << " °C";
  }
}

TEST(CurveFollower, MovesAtABoundedRateUpFasterThanDownFromWhereTheFanWas) {
  Quietness quiet;  // 300 RPM/s up, 100 RPM/s down, a step of 150 RPM
  quiet.hysteresisC = 0;
  CurveFollower follow(curveOf({"40:1000", "80:5000"}), quiet);
  // (temperature, seconds since the last poll, the speed chosen, whether a set is due)
  struct Poll {
    double tempC, seconds, rpm;
    bool changed;
  };
  const std::vector<Poll> polls = {
      {80, 2, 1600, true},  // from the fan's actual 1000 RPM, 600 RPM in 2 s
      {80, 2, 2200, true},  {80, 4, 3400, true}, {80, 2, 4000, true},
      {80, 2, 4600, true},  {80, 2, 5000, true},  // there
      {80, 2, 5000, false},                       // steady: a heartbeat, no set
      {40, 2, 4800, true},                        // down at 100 RPM/s
      {40, 1, 4800, false},                       // 100 RPM: not worth a set
      {40, 1, 4600, true},                        // 200 since the last: sent
  };
  for (const Poll& p : polls) {
    const auto fans = oneFan();
    const CurveChoice c = follow.follow(p.tempC, fans, p.seconds);
    EXPECT_DOUBLE_EQ(*c.speeds[0], p.rpm) << p.tempC << " °C, " << p.seconds << " s";
    EXPECT_EQ(c.changed, p.changed) << p.tempC << " °C, " << p.seconds << " s";
  }
}

TEST(CurveFollower, AutoPointsAndAMissingSensorLeaveTheFansToTheFirmware) {
  CurveFollower follow(curveOf({"50:auto", "60:3000"}), playOnly(3));
  auto poll = [&](double t) { return follow.follow(t, oneFan(), 2); };
  CurveChoice c = poll(45);
  EXPECT_FALSE(c.changed);  // the fans are automatic already: nothing to send
  EXPECT_FALSE(c.speeds[0]);
  c = poll(55);
  EXPECT_TRUE(c.changed);
  EXPECT_DOUBLE_EQ(*c.speeds[0], 2000);
  c = poll(49);  // held at 52 °C, above the point
  EXPECT_TRUE(c.changed);
  EXPECT_DOUBLE_EQ(*c.speeds[0], 1400);
  c = poll(46.5);  // held at 49.5 °C: automatic again
  EXPECT_TRUE(c.changed);
  EXPECT_FALSE(c.speeds[0]);
  c = poll(70);
  EXPECT_DOUBLE_EQ(*c.speeds[0], 3000);
  c = poll(0);  // no sensor reading
  EXPECT_TRUE(c.changed);
  EXPECT_FALSE(c.speeds[0]);
}

TEST(CurveFollower, RestartsFromTheFansActualSpeedAfterTheFirmwareHadThem) {
  Quietness quiet;
  CurveFollower follow(curveOf({"40:5000"}), quiet);
  EXPECT_DOUBLE_EQ(*follow.follow(60, oneFan(1000), 2).speeds[0], 1600);
  follow.restart();
  const CurveChoice c = follow.follow(60, oneFan(3000), 2);
  EXPECT_TRUE(c.changed);  // the daemon holds nothing of the curve's any more
  EXPECT_DOUBLE_EQ(*c.speeds[0], 3600);
}

TEST(ChangeText, OneLineNamingTheFansAndOneJsonObject) {
  EXPECT_EQ(changeLine(62.44, {2900, 2900}), "62.4 \u00b0C \u2192 2,900 RPM (fans 0 and 1)");
  EXPECT_EQ(changeLine(62.4, {2900.4, 3100}),
            "62.4 \u00b0C \u2192 2,900 RPM (fan 0), 3,100 RPM (fan 1)");
  EXPECT_EQ(changeLine(45, {std::nullopt, std::nullopt, std::nullopt}),
            "45.0 \u00b0C \u2192 automatic (fans 0, 1 and 2)");
  EXPECT_EQ(changeLine(80, {5800}), "80.0 \u00b0C \u2192 5,800 RPM (fan 0)");
  EXPECT_EQ(changeJson(62.44, {2900.4, std::nullopt}),
            R"({"fans":[{"index":0,"rpm":2900},{"index":1,"rpm":null}],"tempC":62.4})");
  EXPECT_EQ(curveSetTarget({2900.4, std::nullopt}), "/set?f0=2900&f1=0");
  for (auto [rpm, text] : {std::pair{999.0, "999"}, std::pair{1000.0, "1,000"},
                           std::pair{1234567.0, "1,234,567"}, std::pair{0.4, "0"}}) {
    EXPECT_EQ(groupedRpm(rpm), text);
  }
}

Status twoFans(double tempC, bool controlling, std::optional<std::string> endedBy = {}) {
  Status s;
  s.maxTempC = tempC;
  s.controlling = controlling;
  s.root = true;
  s.endedBy = std::move(endedBy);
  for (std::int64_t i = 0; i < 2; ++i) {
    s.fans.push_back({i, 1200 + 100 * i, 0, 1200 + 100 * i, 5800 + 400 * i, "auto"});
  }
  return s;
}

TEST(CurveHold, TakesControlKeepsItWithHeartbeatsAndHandsBackWhereTheCurveSaysAuto) {
  CurveHold curve(curveOf({"50:auto", "60:min", "80:max"}), Quietness{}, 2);
  // (hottest sensor, whether the hold holds the fans, what it sends)
  struct Poll {
    double tempC;
    bool holding;
    HoldAction::Kind kind;
    std::string target;
  };
  using Kind = HoldAction::Kind;
  const std::vector<Poll> polls = {
      {45, false, Kind::Heartbeat, ""},                // automatic already: nothing to take
      {70, false, Kind::Set, "/set?f0=1800&f1=1900"},  // 600 RPM up from the actual speeds
      {70, true, Kind::Set, "/set?f0=2400&f1=2500"},
      {68, true, Kind::Set, "/set?f0=3000&f1=3100"},  // held at 70 °C within the margin
      {70, true, Kind::Set, "/set?f0=3500&f1=3700"},  // fan 0 there, fan 1 50 RPM short
      {70, true, Kind::Heartbeat, ""},                // 50 RPM: no step to hear
      {48, true, Kind::Set, "/set?f0=3300&f1=3550"},  // held at 51 °C; down at 100 RPM/s
      {46, true, Kind::HandBack, ""},                 // held at 49 °C: automatic
      {46, false, Kind::Heartbeat, ""},
      // A sleep or a daemon restart took control away: afresh from the actual speeds.
      {70, false, Kind::Set, "/set?f0=1800&f1=1900"},
  };
  for (const Poll& p : polls) {
    const Status status = twoFans(p.tempC, p.holding);
    const auto d = curve.decide({status, p.holding});
    EXPECT_EQ(d.action.kind, p.kind) << p.tempC << " °C";
    EXPECT_EQ(d.action.target, p.target) << p.tempC << " °C";
    EXPECT_EQ(d.change.has_value(), p.kind != Kind::Heartbeat) << p.tempC << " °C";
  }
}

TEST(CurveHold, SaysOnceWhenTheDaemonsThermalOverrideStartsAndEnds) {
  CurveHold curve(curveOf({"40:min", "90:max"}), Quietness{}, 2);
  // (what the status says, what the curve says)
  const std::vector<std::pair<bool, std::optional<std::string>>> polls = {
      {false, std::nullopt}, {true, "thermal override: the daemon runs every fan at its maximum"},
      {true, std::nullopt},  {false, "thermal override over: the fans follow the curve again"},
      {false, std::nullopt},
  };
  for (const auto& [overriding, note] : polls) {
    Status status = twoFans(99, true);
    status.overriding = overriding;
    EXPECT_EQ(curve.decide({status, true}).note, note) << overriding;
  }
}

TEST(CurveHold, AFanWhoseLimitsCannotBeReadKeepsTheLastOnesRead) {
  CurveHold curve(curveOf({"40:max"}), Quietness{0, 1e9, 1e9, 0}, 2);
  Status status = twoFans(60, false);
  EXPECT_EQ(curve.decide({status, false}).action.target, "/set?f0=5800&f1=6200");
  status.fans[1].max = -1;  // unreadable for a moment
  EXPECT_EQ(curve.decide({status, true}).action.target, "/set?f0=5800&f1=6200");
}

}  // namespace
}  // namespace tavrin::cli

namespace tavrin::cli {
namespace {

TEST(CurveHelp, ListsEveryPresetsPointsWithinEightyColumns) {
  const std::string help = commandHelp(Verb::Curve);
  for (const CurvePreset& p : curvePresets()) {
    EXPECT_NE(help.find(std::string(p.name) + std::string(10 - p.name.size(), ' ') +
                        std::string(p.points) + "\n"),
              std::string::npos)
        << p.name;
  }
  std::size_t start = 0;
  while (start < help.size()) {
    const auto end = help.find('\n', start);
    EXPECT_LE(columns(help.substr(start, end - start)), 80u) << help.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_NE(usage().find("curve [OPTIONS] POINT...|PRESET"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::cli
