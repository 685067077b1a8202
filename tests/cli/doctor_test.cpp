/*
 * Checks the doctor's logic on fixed input, without running a command or contacting a daemon. The
 * tests follow the data: arguments become a Command, the daemon's JSON and the output of system
 * tools become plain structs, and the samples of a live check become a verdict with one finding.
 * All of it meets in DoctorFacts, which formatDoctor turns into text and doctorJson into JSON, and
 * both must carry the same findings. Helpers build a trial, a daemon that is refused its writes
 * and a complete set of facts, so each test changes just the part it is about.
 */
#include "doctor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arguments.h"
#include "status_view.h"

namespace tavrin::cli {
namespace {

using nlohmann::json;

TEST(DoctorArguments, TakeJsonAndTryAndNothingElse) {
  const struct {
    std::vector<std::string_view> args;
    bool json, live;
  } accepted[] = {{{"doctor"}, false, false},
                  {{"doctor", "--try"}, false, true},
                  {{"doctor", "-j"}, true, false},
                  {{"--try", "doctor", "--json"}, true, true}};
  // Options count on either side of the verb, as the last row shows with `--try` in front of
  // `doctor`.
  for (const auto& c : accepted) {
    auto parsed = parseArguments(c.args);
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << c.args.size();
    const Command& cmd = std::get<Command>(parsed);
    EXPECT_EQ(cmd.verb, Verb::Doctor);
    EXPECT_EQ(cmd.json, c.json);
    EXPECT_EQ(cmd.live, c.live);
  }
  // The message must quote the offending word. The last two rows show that `--try` is refused by
  // `status` and `set`, although `doctor` takes it.
  const struct {
    std::vector<std::string_view> args;
    std::string mentions;
  } rejected[] = {{{"doctor", "--hold"}, "'--hold'"},
                  {{"doctor", "now"}, "'now'"},
                  {{"status", "--try"}, "'--try'"},
                  {{"set", "--try", "0=1"}, "'--try'"}};
  for (const auto& c : rejected) {
    auto parsed = parseArguments(c.args);
    ASSERT_TRUE(std::holds_alternative<ArgumentError>(parsed)) << c.mentions;
    EXPECT_NE(std::get<ArgumentError>(parsed).message.find(c.mentions), std::string::npos)
        << std::get<ArgumentError>(parsed).message;
  }
  std::vector<std::string_view> help{"help", "doctor"};
  auto parsed = parseArguments(help);
  ASSERT_TRUE(std::holds_alternative<Command>(parsed));
  // With `help`, the command asked about arrives in `topic`.
  EXPECT_EQ(std::get<Command>(parsed).topic, Verb::Doctor);
  EXPECT_NE(commandHelp(Verb::Doctor).find("--try"), std::string::npos);
  EXPECT_NE(usage().find("doctor"), std::string::npos);
}

TEST(DoctorDaemonInfo, ReadsTheMachineTheReleaseAndEachFansError) {
  // The raw strings need the delimiter `j` because the error text contains a parenthesis followed
  // by a quote, which would end a plain raw string early.
  const auto info = parseDaemonInfo(
      R"j({"fans":[{"index":0,"actual":1180,"target":1180,"min":1200,"max":5800,)j"
      R"j("mode":"system","error":"F0Md write refused: not privileged (0xe00002c1)"},)j"
      R"j({"index":1,"actual":1310,"target":1300,"min":1300,"max":6200,"mode":"auto",)j"
      R"j("error":null}],"maxTempC":52.4,"controlling":true,"root":true,)j"
      R"j("helper":"tavrin-fan","version":1,"machine":{"modeKey":"F%dMd","ftst":true},)j"
      R"j("daemonVersion":"1.0.0"})j");
  ASSERT_TRUE(std::holds_alternative<DaemonInfo>(info));
  const DaemonInfo& d = std::get<DaemonInfo>(info);
  EXPECT_EQ(d.version, "1.0.0");
  ASSERT_TRUE(d.machine);
  EXPECT_EQ(d.machine->modeKey, "F%dMd");
  EXPECT_TRUE(d.machine->ftst);
  ASSERT_EQ(d.fans.size(), 2u);
  EXPECT_EQ(d.fans[0].error, "F0Md write refused: not privileged (0xe00002c1)");
  EXPECT_EQ(d.fans[0].mode, "system");
  EXPECT_EQ(d.fans[0].min, 1200);
  // A JSON null reads the same as a missing error.
  EXPECT_EQ(d.fans[1].error, std::nullopt);
  EXPECT_TRUE(d.controlling);
}

// `daemonVersion`, `machine` and each fan's `error` are optional: without them the fields stay
// empty and the rest is still read.
TEST(DoctorDaemonInfo, ADaemonWithoutTheNewMembersIsStillRead) {
  const auto info = parseDaemonInfo(
      R"({"fans":[{"index":0,"actual":1200,"target":1200,"min":1200,"max":5800,"mode":"auto"}],)"
      R"("maxTempC":45.0,"controlling":false,"root":false,"helper":"tavrin-fan","version":1})");
  ASSERT_TRUE(std::holds_alternative<DaemonInfo>(info));
  const DaemonInfo& d = std::get<DaemonInfo>(info);
  EXPECT_EQ(d.version, std::nullopt);
  EXPECT_EQ(d.machine, std::nullopt);
  EXPECT_EQ(d.fans.at(0).error, std::nullopt);
  EXPECT_FALSE(d.root);
  // What is not the daemon's status is said, as for `status`.
  EXPECT_EQ(std::get<std::string>(parseDaemonInfo("[]")), "the status is not a JSON object");
}

TEST(DoctorLaunchctl, ReadsLoadedStatePidAndLastExitOfTheServiceItself) {
  // The nested `endpoints` block has a pid of its own, 1, ahead of the service's 4242. Only the
  // entries directly inside the outer braces describe the service, so a search for the first `pid
  // =` would give the wrong process.
  const std::string running =
      "system/com.tavrin.fanhelper = {\n"
      "\tactive count = 1\n"
      "\tpath = /Library/LaunchDaemons/com.tavrin.fanhelper.plist\n"
      "\tstate = running\n"
      "\n"
      "\tprogram = /usr/local/libexec/TavrinFanHelper\n"
      "\tendpoints = {\n"
      "\t\tpid = 1\n"
      "\t}\n"
      "\tpid = 4242\n"
      "\tlast exit code = 0\n"
      "}\n";
  // The exit status decides `loaded`. On failure `problem` is the first line of the output, here
  // "Bad request." out of two lines, or a sentence with the status when nothing was printed.
  const struct {
    const char* name;
    int exit;
    std::string output;
    bool loaded;
    std::optional<std::string> state;
    std::optional<std::int64_t> pid;
    // Kept as text because launchctl may print words such as "(never exited)" instead of a number.
    std::optional<std::string> lastExit;
    std::optional<std::string> problem;
  } cases[] = {
      {"running", 0, running, true, "running", 4242, "0", std::nullopt},
      {"never run", 0,
       "system/com.tavrin.fanhelper = {\n\tstate = not running\n"
       "\tlast exit code = (never exited)\n}\n",
       true, "not running", std::nullopt, "(never exited)", std::nullopt},
      {"not loaded", 113,
       "Bad request.\nCould not find service \"com.tavrin.fanhelper\" in domain for system\n",
       false, std::nullopt, std::nullopt, std::nullopt, "Bad request."},
      {"silent failure", 5, "", false, std::nullopt, std::nullopt, std::nullopt,
       "launchctl exited with status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchdState st = parseLaunchctlPrint(c.exit, c.output);
    EXPECT_EQ(st.loaded, c.loaded);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.pid, c.pid);
    EXPECT_EQ(st.lastExit, c.lastExit);
    EXPECT_EQ(st.problem, c.problem);
  }
}

TEST(DoctorSystem, SwVersAndTheLogAreCondensed) {
  EXPECT_EQ(parseSwVers("ProductName:\t\tmacOS\nProductVersion:\t\t26.1\nBuildVersion:\t\t25B78\n"),
            "macOS 26.1 (25B78)");
  // Parts that are not there are left out, so a missing build gives no empty parentheses. Output
  // with none of the known keys is joined into one line, as in the next check.
  EXPECT_EQ(parseSwVers("ProductVersion: 26.2\n"), "macOS 26.2");
  EXPECT_EQ(parseSwVers("something\nelse\n"), "something else");

  std::string log =
      "Filtering the log data using \"subsystem == \"com.tavrin.fanhelper\"\"\n"
      "Timestamp                       Thread     Type        Activity     PID    TTL\n";
  for (int i = 0; i < 25; ++i) {
    // Starting at 10 keeps the seconds at two digits: they run from 10 to 34.
    log += "2026-12-18 16:20:" + std::to_string(10 + i) +
           ".123456+0100 0x1  Default  0x0  4242  0  TavrinFanHelper: line " + std::to_string(i) +
           "\n";
  }
  // The closing lines come after the last entry. Were they counted as entries, the checks on the
  // front and the back below would both fail.
  log +=
      "--------------------------------------------------------------------------\n"
      "Log      - Default:          25, Info:                0, Debug:             0\n";
  const auto entries = lastLogEntries(log, 20);
  // Of the entries 0 to 24, the last 20 are 5 to 24, oldest first.
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_NE(entries.front().find("line 5"), std::string::npos) << entries.front();
  EXPECT_NE(entries.back().find("line 24"), std::string::npos) << entries.back();
  // Headings alone are no entries, so the list is empty and not filled with them.
  EXPECT_TRUE(lastLogEntries("Filtering the log data\nTimestamp\n", 20).empty());
}

TEST(DoctorTrial, TargetIsTheMiddleOfUsableLimits) {
  // The target is halfway between the limits, rounded down: 1300 + (6200 - 1300) / 2 = 3750, and 0
  // to 3001 gives 1500. A minimum of 0 is usable; a negative limit, a maximum of 0 or a maximum
  // below the minimum gives no target.
  const struct {
    std::int64_t min, max;
    std::optional<std::int64_t> target;
  } cases[] = {{1200, 5800, 3500},      {1300, 6200, 3750},        {1250, 6000, 3625},
               {0, 3001, 1500},         {-1, 5800, std::nullopt},  {1200, -1, std::nullopt},
               {1200, 0, std::nullopt}, {5000, 1200, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(trialTarget(c.min, c.max), c.target) << c.min << ".." << c.max;
  }
  // The tolerance is 2 % of the target but no less than 50 RPM. For 1200, 2 % would be 24, so the
  // 50 applies and 1250 still counts.
  EXPECT_TRUE(nearTarget(3510, 3500));
  EXPECT_TRUE(nearTarget(3430, 3500));  // 2 % is 70
  EXPECT_FALSE(nearTarget(3429, 3500));
  EXPECT_TRUE(nearTarget(1250, 1200));  // at least 50
  // Only 1 away from the target, yet a negative reading does not count as a speed.
  EXPECT_FALSE(nearTarget(-1, 0));
}

// Samples every `step` seconds from `from`, each (mode, actual, error).
struct Reading {
  const char* mode;
  std::int64_t actual;
  // The default lets a row leave the error out when the daemon reported none.
  std::optional<std::string> error = std::nullopt;
};
// The time is advanced before each sample is stored, so with the default step three readings lie
// at 1.0, 2.0 and 3.0 s and none at 0. The fan is set to 1, which is why the findings below speak
// of "fan 1"; a caller that needs another one changes it afterwards.
Trial trialOf(std::optional<std::int64_t> target, std::int64_t start,
              const std::vector<Reading>& readings, double step = 1.0) {
  Trial t;
  t.fan = 1;
  t.target = target;
  t.startActual = start;
  double at = 0;
  for (const auto& r : readings) {
    at += step;
    t.samples.push_back({at, r.mode, r.actual, r.error});
  }
  return t;
}

TEST(DoctorTrial, EachOutcomeEndsInOneFindingAUserUnderstands) {
  const std::string privileged = "F1Md write refused: not privileged (0xe00002c1)";
  // This trial and the next hold a manual reading that has moved from 1300 to 1800. Their verdicts
  // therefore keep `manual` and `moved`, while the finding tells of the failure or the
  // interruption and not of the speed.
  Trial lost = trialOf(3750, 1300, {{"manual", 1800}});
  lost.failure = "cannot reach the daemon on 127.0.0.1:53844: connection refused";
  Trial stopped = trialOf(3750, 1300, {{"manual", 1800}});
  stopped.interrupted = true;
  // The last reading decides the outcome: a fan that was at 3750 in manual mode and then reads
  // system is judged as refused. "Held the fan for the first 5.0 s" names the start of the last
  // unbroken manual run; the single manual reading at 2.0 s does not count because the system took
  // over again after it. The 10.0 s in the findings are not sample times, as those trials end at
  // 1.0 or 2.0 s.
  const struct {
    const char* name;
    Trial trial;
    // Whether the daemon runs as root. If it does not, that explains the failed writes, and the
    // finding names it instead of a refusal by the Mac.
    bool root;
    // `manual` and `moved` tell apart the trials that missed the target: a step from 1300 to 1310
    // is no movement, one to 2600 is. For 3750 the tolerance is 75 RPM, so 3740 and 3760 both
    // count as reached.
    bool reached, manual, moved;
    std::string finding;
  } cases[] = {
      {"works", trialOf(3750, 1300, {{"manual", 2300}, {"manual", 3300}, {"manual", 3760}}), true,
       true, true, true, "fan 1: manual control works (reached 3760 of 3750 RPM in 3.0 s)"},
      {"works once the system yields",
       trialOf(3750, 1300,
               {{"system", 1300},
                {"manual", 1300},
                {"system", 1300},
                {"system", 1300},
                {"manual", 1900},
                {"manual", 2900},
                {"manual", 3740}}),
       true, true, true, true,
       "fan 1: manual control works (reached 3740 of 3750 RPM in 7.0 s; the system held the fan "
       "for the first 5.0 s)"},
      {"refused, the daemon says why",
       trialOf(3750, 1300, {{"auto", 1300, privileged}, {"auto", 1300, privileged}}), true, false,
       false, false,
       "fan 1: macOS refused the write (not privileged); manual control is not possible on this "
       "Mac with this release"},
      {"refused, without a word from the daemon",
       trialOf(3750, 1300, {{"auto", 1300}, {"auto", 1300}}), true, false, false, false,
       "fan 1: the Mac refused manual mode (it still reads auto after 10.0 s); manual control did "
       "not work"},
      {"another write refused",
       trialOf(3750, 1300, {{"auto", 1300, "F1Tg write refused: SMC result 0x86"}}), true, false,
       false, false,
       "fan 1: the write was refused (F1Tg write refused: SMC result 0x86); manual control did "
       "not work"},
      {"taken back each time",
       trialOf(3750, 1300,
               {{"system", 1300, "mode taken back by the system"},
                {"system", 1300, "mode taken back by the system"}}),
       true, false, false, false,
       "fan 1: the system took the mode back for 10.0 s; manual control did not take on this "
       "Mac"},
      {"daemon not root", trialOf(3750, 1300, {{"auto", 1300}}), false, false, false, false,
       "fan 1: the daemon is not running as root, so its writes fail; start it as root"},
      {"manual but stuck", trialOf(3750, 1300, {{"manual", 1300}, {"manual", 1310}}), true, false,
       true, false,
       "fan 1: the fan went manual, but its speed did not move toward 3750 RPM (it reads 1310) "
       "after 10.0 s"},
      {"manual and slow", trialOf(3750, 1300, {{"manual", 2000}, {"manual", 2600}}), true, false,
       true, true,
       "fan 1: the fan went manual, but its speed only came to 2600 of 3750 RPM after 10.0 s"},
      {"at the target, then taken back", trialOf(3750, 1300, {{"manual", 3750}, {"system", 1330}}),
       true, false, false, false,
       "fan 1: the Mac refused manual mode (it still reads system after 10.0 s); manual control "
       "did not work"},
      {"limits unreadable", trialOf(std::nullopt, 1300, {}), true, false, false, false,
       "fan 1: its speed limits cannot be read, so it was not tried"},
      {"daemon gone", lost, true, false, true, true,
       "fan 1: the daemon stopped answering during the check (cannot reach the daemon on "
       "127.0.0.1:53844: connection refused)"},
      {"interrupted", stopped, true, false, true, true,
       "fan 1: the check was interrupted; every fan was handed back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrialVerdict v = judgeTrial(c.trial, c.root);
    EXPECT_EQ(v.finding, c.finding);
    EXPECT_EQ(v.reached, c.reached);
    EXPECT_EQ(v.manual, c.manual);
    EXPECT_EQ(v.moved, c.moved);
    // trialDone must agree with the verdict, so a check that ends on it does not stop before the
    // target is reached. A trial without samples is not done.
    EXPECT_EQ(trialDone(c.trial), c.reached && !c.trial.samples.empty());
  }
}

// An error in an early reading is dropped once a later one comes without it, so a refusal that was
// overcome does not show up in the verdict.
TEST(DoctorTrial, TheErrorThatCountsIsTheLastReadings) {
  const Trial t = trialOf(3500, 1200,
                          {{"auto", 1200, "F1Md write refused: not privileged (0xe00002c1)"},
                           {"manual", 2400},
                           {"manual", 3490}});
  const TrialVerdict v = judgeTrial(t, true);
  EXPECT_EQ(v.error, std::nullopt);
  // The manual run starts with the second sample and the target is met at the third: 3490 is
  // within 70 of 3500.
  EXPECT_EQ(v.manualAfter, 2.0);
  EXPECT_EQ(v.reachedAfter, 3.0);
}

TEST(DoctorHandBack, SaysWhetherEveryFanReadsAutomatic) {
  // Both "auto" and "system" count as automatic, while "unknown" does not. An empty list of modes
  // is not taken as success either: the last row was sent, but its result is unknown. There the
  // finding gives no command to run, unlike for a hand-back that failed or left fans in manual
  // mode.
  const struct {
    HandBack h;
    bool automatic;
    std::string finding;
  } cases[] = {
      {{true, {"auto", "system"}, std::nullopt},
       true,
       "hand-back: every fan reads automatic again"},
      {{true, {"auto", "manual", "unknown"}, std::nullopt},
       false,
       "hand-back: fan 1, fan 2 still not automatic; run tavrin-fan auto"},
      {{false, {}, "cannot reach the daemon"},
       false,
       "hand-back: it could not be sent (cannot reach the daemon); run tavrin-fan auto"},
      {{true, {}, "did not answer within 5 s"},
       false,
       "hand-back: sent, but the status after it is unknown (did not answer within 5 s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handedBack(c.h), c.automatic) << c.finding;
    EXPECT_EQ(handBackFinding(c.h), c.finding);
  }
}

TEST(DoctorWidth, LongLinesBreakAtSpacesUnderTheirValue) {
  // A continued line starts under the value, or four columns deeper when the line itself is
  // indented. In the second row the value starts at column 11, and "three four" fills the 21
  // columns exactly. A word with no space to break at is cut at the width, as the JSON is after 20
  // columns. Trailing spaces go, and a missing final newline is added.
  const struct {
    const char* text;
    std::size_t width;
    const char* fitted;
  } cases[] = {
      {"short\n", 80, "short\n"},
      {"os         one two three four", 21, "os         one two\n           three four\n"},
      {"  fan 0: manual control works fine", 20,
       "  fan 0: manual\n      control works\n      fine\n"},
      {"service    {\"a\":1234567890}", 20, "service    {\"a\":1234\n           567890}\n"},
      {"x \u00b0C \u00b0C \u00b0C", 6, "x \u00b0C\n    \u00b0C\n    \u00b0C\n"},
      {"   \n", 2, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fitWidth(c.text, c.width), c.fitted) << c.text;
  // Nine columns but twelve bytes, since the degree sign takes two and the dash three.
  EXPECT_EQ(columns("45.0 \u00b0C \u2014"), 9u);
}

// The text on one line, each run of spaces and line breaks one space.
std::string flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Done before the check for repeated spaces, so that a line break and the indentation after it
    // shrink to one space. This undoes the wrapping and lets a finding be searched for as a whole.
    if (c == '\n') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// The worst case for the report: every fan is held by the system and carries a long refusal that
// names its own key, F0Md to F2Md.
DaemonInfo lockedDaemon() {
  DaemonInfo d;
  d.version = "1.0.0";
  d.root = true;
  d.controlling = true;
  d.maxTempC = 52.4;
  d.machine = MachineInfo{"F%dMd", true};
  for (std::int64_t i = 0; i < 3; ++i) {
    d.fans.push_back({i, 1300, 1300, 1300, 6200, "system",
                      "F" + std::to_string(i) + "Md write refused: not privileged (0xe00002c1)"});
  }
  return d;
}

DoctorFacts everything(HostKind host) {
  DoctorFacts f;
  f.clientVersion = "1.0.0";
  f.daemon = lockedDaemon();
  f.system.host = host;
  // A word of 120 characters cannot fit on a line of 80, so the report has to cut it and not just
  // break at spaces.
  f.system.os = std::string(120, 'o') + " " + std::string(30, 'x');
  // Only the parts that belong to the host are filled in. The report test relies on this when it
  // checks that the other host's sections are absent.
  if (host == HostKind::MacOS) {
    f.system.launchd = LaunchdState{true, "running", 4242, "0", std::nullopt};
    f.system.log = std::vector<std::string>(
        20,
        "2026-12-18 16:20:31.123456+0100 0x1c2d  Default  0x0  4242  0  TavrinFanHelper: "
        "running on 127.0.0.1:53844, fans=3, root=true");
  } else {
    f.system.simulator =
        SimulatorState{true, R"({"info":28,"read":22,"write":4,"failed":0})", std::string(90, 's')};
  }
  // An engaged but empty list means that a live check was asked for; an unset one means that there
  // was none, and the JSON then has null for `try`.
  f.trials.emplace();
  for (std::int64_t i = 0; i < 3; ++i) {
    // One reading in system mode with the daemon's refusal. The refusal outweighs the mode, so the
    // finding speaks of the write and not of the system taking the fan back.
    Trial t = trialOf(3750, 1300,
                      {{"system", 1300, lockedDaemon().fans[static_cast<std::size_t>(i)].error}});
    // Replaces the 1 that trialOf set, so that the findings name fans 0 to 2.
    t.fan = i;
    f.trials->push_back(t);
  }
  f.handBack = HandBack{true, {"system", "system", "system"}, std::nullopt};
  return f;
}

TEST(DoctorReport, EveryLineFitsEightyColumnsAndEachFindingIsThere) {
  for (HostKind host : {HostKind::MacOS, HostKind::Linux}) {
    const DoctorFacts f = everything(host);
    const std::string text = formatDoctor(f);
    std::size_t start = 0;
    // Relies on the report ending in a newline, as each search starts just past the previous one.
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      EXPECT_LE(columns(line), 80u) << line;
      start = end + 1;
    }
    const json doc = json::parse(doctorJson(f));
    // One for the daemon, one for each of the three fans and one for the hand-back, in that order.
    ASSERT_EQ(doc["findings"].size(), 5u);
    EXPECT_EQ(doc["findings"][0], "daemon: answers, running as root");
    EXPECT_EQ(doc["findings"][1],
              "fan 0: macOS refused the write (not privileged); manual control is not possible on "
              "this Mac with this release");
    EXPECT_EQ(doc["findings"][4], "hand-back: every fan reads automatic again");
    // The text holds the same findings, broken only at spaces.
    for (const auto& finding : doc["findings"]) {
      // Searched in the flattened text because a finding longer than a line is wrapped and
      // indented there.
      EXPECT_NE(flat(text).find(finding.get<std::string>()), std::string::npos) << finding;
    }
    EXPECT_NE(text.find("error: F2Md write refused: not privileged (0xe00002c1)"),
              std::string::npos);
    // Comparing the two truth values checks both directions: the section is present on its own
    // host and absent on the other.
    EXPECT_EQ(text.find("daemon log") != std::string::npos, host == HostKind::MacOS);
    EXPECT_EQ(text.find("launchd") != std::string::npos, host == HostKind::MacOS);
    EXPECT_EQ(text.find("simulator") != std::string::npos, host == HostKind::Linux);
    EXPECT_EQ(doc["host"], host == HostKind::MacOS ? "macOS" : "Linux");
    EXPECT_EQ(doc["try"]["fans"].size(), 3u);
    // Compared as parsed JSON, so the order of the members does not matter.
    EXPECT_EQ(doc["daemon"]["machine"], json::parse(R"({"modeKey":"F%dMd","ftst":true})"));
  }
}

TEST(DoctorReport, WithoutTheDaemonSaysHowToStartItOnEachHost) {
  for (HostKind host : {HostKind::MacOS, HostKind::Linux}) {
    DoctorFacts f;
    f.clientVersion = "1.0.0";
    // The variant holds a string when the daemon did not answer. The text becomes the reason shown
    // in the report.
    f.daemon = std::string("cannot reach the daemon on 127.0.0.1:53844: connection refused");
    f.system.host = host;
    // The same name on both hosts: the advice follows `host` and not this text.
    f.system.os = "Darwin";
    const std::string text = formatDoctor(f);
    const json doc = json::parse(doctorJson(f));
    EXPECT_EQ(doc["daemon"]["answers"], false);
    EXPECT_EQ(doc["daemon"]["start"], startAdvice(f.system));
    EXPECT_EQ(doc["try"], nullptr);
    EXPECT_NE(flat(text).find(startAdvice(f.system)), std::string::npos) << text;
    EXPECT_NE(flat(text).find("connection refused"), std::string::npos) << text;
  }
  // On macOS the advice depends on launchd. A service that is not loaded, or whose state is not
  // known, has to be bootstrapped, while one that is loaded but not running only needs a
  // kickstart. Linux has no launchd state and is pointed to the script or the two programs.
  const struct {
    SystemInfo system;
    const char* advice;
  } advice[] = {
      {{HostKind::MacOS, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "start it with: sudo launchctl bootstrap system "
       "/Library/LaunchDaemons/com.tavrin.fanhelper.plist"},
      {{HostKind::MacOS, "", LaunchdState{false, {}, {}, {}, "Bad request."}, {}, {}, {}},
       "start it with: sudo launchctl bootstrap system "
       "/Library/LaunchDaemons/com.tavrin.fanhelper.plist"},
      {{HostKind::MacOS, "", LaunchdState{true, "not running", {}, "78", {}}, {}, {}, {}},
       "restart it with: sudo launchctl kickstart -k system/com.tavrin.fanhelper"},
      {{HostKind::Linux, "", {}, {}, {}, {}},
       "start it with scripts/run.sh, or as root: tavrin-vsmc & TavrinFanHelper"},
  };
  for (const auto& a : advice) EXPECT_EQ(startAdvice(a.system), a.advice);
}

TEST(DoctorReport, ACheckHeldOffForAnotherClientIsSaidAndTriesNothing) {
  DoctorFacts f = everything(HostKind::Linux);
  // Trials and hand-back are cleared because a check that was held off has touched no fan. The
  // JSON still has an object for `try`, with an empty list and `heldOff` set, which differs from
  // the null of a run without `--try`.
  f.trials.reset();
  f.handBack.reset();
  f.tryHeldOff = true;
  const json doc = json::parse(doctorJson(f));
  EXPECT_EQ(doc["try"], json::parse(R"({"fans":[],"handBack":null,"heldOff":true})"));
  EXPECT_EQ(doc["findings"].back(), TRY_HELD_OFF);
  const std::string text = formatDoctor(f);
  EXPECT_NE(flat(text).find(TRY_HELD_OFF), std::string::npos) << text;
  // The heading of the live check must not appear, or the report would suggest that fans were
  // tried.
  EXPECT_EQ(text.find("live check: each fan"), std::string::npos) << text;
}

TEST(DoctorReport, ADaemonOfAnotherReleaseIsPointedOut) {
  // The same facts are changed step by step, so each expected sentence depends on the changes
  // before it.
  DoctorFacts f = everything(HostKind::Linux);
  std::get<DaemonInfo>(f.daemon).version = "0.9.0";
  EXPECT_EQ(json::parse(doctorJson(f))["findings"][0],
            "daemon: answers, running as root; its release 0.9.0 differs from the client's 1.0.0");
  // Two things are wrong at once here, and one finding carries both: first the missing root
  // rights, then the unknown release.
  std::get<DaemonInfo>(f.daemon).version.reset();
  std::get<DaemonInfo>(f.daemon).root = false;
  EXPECT_EQ(json::parse(doctorJson(f))["findings"][0],
            "daemon: answers, NOT running as root: its fan writes fail; it does not report its "
            "release (older than the client)");
  // A daemon that answers version 1 when asked for version 2, as one older than the client does.
  std::get<DaemonInfo>(f.daemon).statusVersion = 1;
  std::get<DaemonInfo>(f.daemon).root = true;
  // The release is still unset from the step before, yet the finding names only the status
  // version, so the older status takes the place of the remark about the missing release.
  EXPECT_EQ(json::parse(doctorJson(f))["findings"][0],
            "daemon: answers, running as root; its status is version 1 (older than the client)");
}

}  // namespace
}  // namespace tavrin::cli
