/*
 * Checks the command line from raw words to the request built from them. parseArguments yields
 * either a Command or an ArgumentError; the tests reach it through parse when an error is expected
 * and through accepted when a Command is. The speeds of an accepted set then go to forcesAFan,
 * setTarget and checkFans, which share the rule that order counts and that a speed without a fan
 * index means all fans. The help texts are checked for width and for one spelling of the interval
 * option.
 */
#include "arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status_view.h"

namespace tavrin::cli {
namespace {

std::variant<Command, ArgumentError> parse(std::vector<std::string_view> args) {
  return parseArguments(args);
}

// A fatal assertion needs a function returning void, so an unexpected error is recorded with
// ADD_FAILURE and a default Command is returned. The calling test goes on, and its later failures
// may only follow from the first one.
Command accepted(std::vector<std::string_view> args) {
  auto result = parseArguments(args);
  if (auto* err = std::get_if<ArgumentError>(&result)) ADD_FAILURE() << err->message;
  return std::holds_alternative<Command>(result) ? std::get<Command>(result) : Command{};
}

// The text is matched as a substring, so a row can ask for a quoted argument or for a piece of a
// hint such as FAN=RPM. The quotes matter: '0' must be the whole quoted word, not a digit
// somewhere in the message.
struct Rejected {
  std::vector<std::string_view> args;
  std::string mentions;  // the message must name this argument
};

class BadArguments : public testing::TestWithParam<Rejected> {};

TEST_P(BadArguments, AreRejectedWithAMessageNamingTheArgument) {
  const auto result = parse(GetParam().args);
  const auto* err = std::get_if<ArgumentError>(&result);
  // Fatal on purpose: the next line dereferences err, which is null when the arguments were
  // accepted.
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->message.find(GetParam().mentions), std::string::npos) << err->message;
}

// An option that is misplaced or has a bad value is named by its long form, so -n0 is reported as
// '--interval 0' and watch -j as '--json'. One that lacks its value is named as typed, '-n' or
// '-i'. Without a name function the cases are numbered by position, so a row inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, BadArguments,
    testing::Values(
        Rejected{{}, "no command"}, Rejected{{"spin"}, "'spin'"}, Rejected{{"set"}, "FAN=RPM"},
        Rejected{{"set", "0"}, "'0'"}, Rejected{{"set", "0:2500"}, "'0:2500'"},
        Rejected{{"set", "=2500"}, "'=2500'"}, Rejected{{"set", "0="}, "'0='"},
        Rejected{{"set", "0=1=2"}, "'0=1=2'"}, Rejected{{"set", "x=2500"}, "'x'"},
        Rejected{{"set", "f0=2500"}, "'f0'"}, Rejected{{"set", "-1=2000"}, "'-1'"},
        Rejected{{"set", "+1=2000"}, "'+1'"},
        Rejected{{"set", "99999999999999999999=1"}, "99999999999999999999"},
        Rejected{{"set", "0=fast"}, "'fast'"}, Rejected{{"set", "0=2500rpm"}, "'2500rpm'"},
        Rejected{{"set", "0=inf"}, "'inf'"}, Rejected{{"set", "0=nan"}, "'nan'"},
        Rejected{{"set", "0=0x10"}, "'0x10'"}, Rejected{{"set", "0=1e39"}, "'1e39'"},
        Rejected{{"set", "0=-5"}, "'0=-5'"},
        // One bad speed among good ones still stops everything.
        Rejected{{"set", "0=2500", "1=abc"}, "'abc'"},
        // Holding speeds of 0 would hold nothing.
        Rejected{{"set", "--hold", "0=0", "all=0"}, "'--hold'"},
        Rejected{{"status", "0=2500"}, "'0=2500'"}, Rejected{{"auto", "now"}, "'now'"},
        Rejected{{"status", "--hold"}, "'--hold'"}, Rejected{{"auto", "--json"}, "'--json'"},
        // A later speed of the same fan wins: nothing is left to hold.
        Rejected{{"set", "--hold", "0=2000", "0=0"}, "'--hold'"},
        // After "--" everything is an operand, an option's spelling too.
        Rejected{{"set", "--", "--hold", "0=1"}, "'--hold'"},
        Rejected{{"status", "--", "-j"}, "'-j'"}, Rejected{{"--", "--help"}, "'--help'"},
        Rejected{{"status", "--jsn"}, "'--jsn'"}, Rejected{{"watch", "--interval"}, "'--interval'"},
        Rejected{{"watch", "--interval", "soon"}, "soon"},
        Rejected{{"watch", "--interval=0"}, "'--interval 0'"},
        Rejected{{"watch", "--interval", "-1"}, "-1"}, Rejected{{"watch", "-n"}, "'-n'"},
        Rejected{{"watch", "-i"}, "'-i'"}, Rejected{{"watch", "-n0"}, "'--interval 0'"},
        Rejected{{"watch", "-j"}, "'--json'"}, Rejected{{"status", "-n", "2"}, "'--interval'"},
        Rejected{{"help", "spin"}, "'spin'"},
        Rejected{{"help", "spin"}, "(status, watch, set, curve, auto, doctor, help)"},
        Rejected{{"status", "-x"}, "'-x'"}));

TEST(Arguments, SpeedsKeepTheirOrderAndAllHasNoIndex) {
  const Command cmd = accepted({"set", "all=3000", "1=1800.5", "0=0"});
  EXPECT_EQ(cmd.verb, Verb::Set);
  EXPECT_FALSE(cmd.hold);
  // Fatal, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(cmd.speeds.size(), 3u);
  EXPECT_FALSE(cmd.speeds[0].fan.has_value());
  EXPECT_EQ(cmd.speeds[0].rpm, 3000.0f);
  EXPECT_EQ(cmd.speeds[1].fan, 1);
  EXPECT_EQ(cmd.speeds[1].rpm, 1800.5f);
  EXPECT_EQ(cmd.speeds[2].fan, 0);
  EXPECT_EQ(cmd.speeds[2].rpm, 0.0f);
}

TEST(Arguments, OptionsMayComeBeforeOrAfterTheirOperands) {
  for (const auto& args : {std::vector<std::string_view>{"set", "--hold", "0=2500"},
                           std::vector<std::string_view>{"set", "0=2500", "--hold"}}) {
    const Command cmd = accepted(args);
    EXPECT_TRUE(cmd.hold);
    ASSERT_EQ(cmd.speeds.size(), 1u);
  }
  EXPECT_TRUE(accepted({"status", "--json"}).json);
  EXPECT_EQ(accepted({"watch", "--interval", "2.5"}).interval, 2.5);
  EXPECT_EQ(accepted({"watch", "--interval=0.5"}).interval, 0.5);
  EXPECT_EQ(accepted({"watch"}).interval, 1.0);
}

// A short option takes its value as the next word or joined to it, as in -n0.5. -i is accepted as
// a second short form of --interval, and an option may even come before the command.
TEST(Arguments, ShortOptionsAreTheLongOnes) {
  EXPECT_TRUE(accepted({"status", "-j"}).json);
  EXPECT_EQ(accepted({"watch", "-n", "2"}).interval, 2.0);
  EXPECT_EQ(accepted({"watch", "-n0.5"}).interval, 0.5);
  EXPECT_EQ(accepted({"watch", "-i", "3"}).interval, 3.0);
  EXPECT_EQ(accepted({"-i", "4", "watch"}).interval, 4.0);
}

// A help request carries its subject in topic, which stays empty when no command is named. A
// --help after a command makes that command the topic, even when an operand such as 0=fast would
// otherwise be an error.
TEST(Arguments, HelpIsAboutTheCommandItNames) {
  for (auto [args, topic] :
       {std::pair{std::vector<std::string_view>{"help"}, std::optional<Verb>{}},
        std::pair{std::vector<std::string_view>{"--help"}, std::optional<Verb>{}},
        std::pair{std::vector<std::string_view>{"help", "set"}, std::optional{Verb::Set}},
        std::pair{std::vector<std::string_view>{"help", "auto"}, std::optional{Verb::Auto}},
        std::pair{std::vector<std::string_view>{"help", "help"}, std::optional{Verb::Help}},
        std::pair{std::vector<std::string_view>{"watch", "-n", "2", "-h"},
                  std::optional{Verb::Watch}},
        std::pair{std::vector<std::string_view>{"set", "0=fast", "--help"},
                  std::optional{Verb::Set}}}) {
    const Command cmd = accepted(args);
    EXPECT_EQ(cmd.verb, Verb::Help);
    EXPECT_EQ(cmd.topic, topic) << args.size();
    // The guard also protects args[1]: a bare "help" has no second word, and its topic is empty.
    if (topic) {
      EXPECT_TRUE(commandHelp(*topic).starts_with(
          "usage: tavrin-fan " + std::string(args[0] == "help" ? args[1] : args[0])));
    }
  }
}

// A help request must win even when the command and another option are unknown, so a user with a
// wrong line still gets help and not an error.
TEST(Arguments, HelpAndVersionWinOverEverythingElse) {
  EXPECT_EQ(accepted({"set", "0=fast", "--help"}).verb, Verb::Help);
  EXPECT_EQ(accepted({"spin", "--bogus", "--help"}).verb, Verb::Help);
  EXPECT_EQ(accepted({"-h"}).verb, Verb::Help);
  EXPECT_EQ(accepted({"--version"}).verb, Verb::Version);
  EXPECT_EQ(accepted({"auto"}).verb, Verb::Auto);
}

// The marker itself is no operand: one speed remains after it. It may also stand before the
// command or between help and its topic.
TEST(Arguments, DoubleDashEndsTheOptions) {
  const Command set = accepted({"set", "--hold", "--", "0=2500"});
  EXPECT_TRUE(set.hold);
  ASSERT_EQ(set.speeds.size(), 1u);
  EXPECT_EQ(set.speeds[0].fan, 0);
  EXPECT_EQ(accepted({"--", "status"}).verb, Verb::Status);
  EXPECT_EQ(accepted({"help", "--", "watch"}).topic, Verb::Watch);
}

TEST(Arguments, SetTakesJsonForTheStatusItPrints) {
  for (const auto& args : {std::vector<std::string_view>{"set", "-j", "0=2500"},
                           std::vector<std::string_view>{"set", "0=2500", "--json", "--hold"}}) {
    const Command cmd = accepted(args);
    EXPECT_TRUE(cmd.json);
    EXPECT_EQ(cmd.verb, Verb::Set);
  }
}

struct Forcing {
  const char* name;
  std::vector<std::string_view> speeds;
  // The machine's fan count; empty when it is not known.
  std::optional<std::int64_t> fans;
  bool forces;
};

class ForcesAFan : public testing::TestWithParam<Forcing> {};

// What counts is the state after the speeds are applied in order, not whether some speed is above
// zero: 0=2000 followed by 0=0 forces nothing.
TEST_P(ForcesAFan, OnlyWhenAFanEndsUpAboveZeroAsTheDaemonReadsTheRequest) {
  std::vector<std::string_view> args{"set"};
  args.insert(args.end(), GetParam().speeds.begin(), GetParam().speeds.end());
  EXPECT_EQ(forcesAFan(accepted(args).speeds, GetParam().fans), GetParam().forces);
}

// With all=3000 then 0=0, two fans leave fan 1 at 3000, so the answer is true; a single fan is
// back at 0, so it is false. A speed for fan 5 on a two-fan machine reaches nothing and does not
// count.
INSTANTIATE_TEST_SUITE_P(
    Table, ForcesAFan,
    testing::Values(Forcing{"OneFanForced", {"0=2000"}, 2, true},
                    Forcing{"LaterZeroOfTheSameFanWins", {"0=2000", "0=0"}, 2, false},
                    Forcing{"LaterZeroWinsWithoutTheCount", {"0=2000", "0=0"}, std::nullopt, false},
                    Forcing{"LaterSpeedWins", {"0=0", "0=2000"}, 2, true},
                    Forcing{"AllThenEveryFanBack", {"all=3000", "0=0", "1=0"}, 2, false},
                    Forcing{"AllReachesAFanNotNamed", {"all=3000", "0=0"}, 2, true},
                    Forcing{"AllOnAOneFanMachine", {"all=3000", "0=0"}, 1, false},
                    // Unknown count: "all" may reach a fan that is not named.
                    Forcing{"AllWithoutTheCount", {"all=3000", "0=0"}, std::nullopt, true},
                    Forcing{"AllBackAfterForcing", {"0=3000", "all=0"}, 2, false},
                    Forcing{"FanTheMachineLacks", {"5=3000"}, 2, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Arguments, EveryHelpTextFitsEightyColumnsAndSpellsTheIntervalOneWay) {
  std::vector<std::pair<std::string, std::string>> texts{{"usage", usage()}};
  // The list is written by hand, so a new command's help is measured only once it is added here.
  // Verb::Curve is measured by the CurveHelp test in curve_test.cpp.
  for (Verb v : {Verb::Status, Verb::Watch, Verb::Set, Verb::Auto, Verb::Doctor, Verb::Help}) {
    texts.emplace_back(commandHelp(v).substr(0, 30), commandHelp(v));
  }
  for (const auto& [name, text] : texts) {
    std::size_t start = 0;
    while (start < text.size()) {
      // The last line may lack a newline; find then returns npos, which min turns into the text's
      // end. The step to end + 1 passes the size and stops the loop.
      const auto end = std::min(text.find('\n', start), text.size());
      const std::string_view line(text.data() + start, end - start);
      EXPECT_LE(columns(line), 80u) << name << ": " << line;
      start = end + 1;
    }
    if (text.find("watch") != std::string::npos && text.find("-n") != std::string::npos) {
      EXPECT_NE(text.find("watch [-n|--interval SECONDS]"), std::string::npos) << name;
    }
    // -i works on the command line, but no text may offer it as an alternative spelling in this
    // form.
    EXPECT_EQ(text.find("-i|"), std::string::npos) << name;
  }
}

// Fan N becomes fN and a speed without an index becomes all, in the order typed, since a later
// entry overrides an earlier one. Numbers are written afresh from the parsed value, so 1e3 goes
// out as 1000.
TEST(Arguments, SetTargetIsReadByTheDaemonAsTheSameSpeeds) {
  const Command cmd = accepted({"set", "0=2500", "all=3000", "1=1800.5", "2=1e3"});
  EXPECT_EQ(setTarget(cmd.speeds), "/set?f0=2500&all=3000&f1=1800.5&f2=1000");
}

// Indices start at 0, so three fans admit index 2 and two fans do not. "all" fits whatever the
// count. With one fan both 1=2500 and 2=3000 are outside, and the message must name the first.
TEST(Arguments, FanOutsideTheMachineIsNamed) {
  const Command cmd = accepted({"set", "all=2000", "1=2500", "2=3000"});
  EXPECT_EQ(checkFans(cmd.speeds, 3), std::nullopt);
  const auto twoFans = checkFans(cmd.speeds, 2);
  ASSERT_TRUE(twoFans.has_value());
  EXPECT_NE(twoFans->find("'2=3000'"), std::string::npos) << *twoFans;
  EXPECT_NE(twoFans->find("fans 0 to 1"), std::string::npos) << *twoFans;
  const auto oneFan = checkFans(cmd.speeds, 1);
  ASSERT_TRUE(oneFan.has_value());
  EXPECT_NE(oneFan->find("'1=2500'"), std::string::npos) << *oneFan;
}

}  // namespace
}  // namespace tavrin::cli
