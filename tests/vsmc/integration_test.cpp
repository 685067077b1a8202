// The project's SMC client, through the Linux backend, against a running tavrin-vsmc. Runs in
// a network namespace of its own, so the simulator's fixed socket names are this test's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/iokit.h"
#include "os/power.h"
#include "power_recorder.h"
#include "smc/encodings.h"
#include "smc/smc.h"

// Starts the simulator binary as a child process and checks it from three sides: through the SMC
// client in this process, through its ctl subcommand run as further processes, and through a copy
// of this binary running as an unprivileged user. run() sends a program's output to temporary
// files and hands back exit status and text, which ctl(), get() and the power pollers build on. A
// Simulator object owns the server process within a test, and its constructor waits for control
// commands to succeed. The socket names are fixed, so the tests must run one at a time, and as
// root.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tavrin::smc::SMC;
using Args = std::vector<std::string>;

std::string self;  // this test binary, for the unprivileged child

// The default status also covers a program that could not be started, because run() then leaves it
// untouched. A test that expects 1 therefore tells a reported failure from a crash.
struct Outcome {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

// Starts a program without waiting for it and returns its pid, or -1 if it could not be started.
// The caller must reap the pid with waitStatus(). Standard input stays shared with this process.
pid_t spawn(const Args& args, const std::string& outPath, const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the call. The array must end in a null pointer,
  // as for any exec.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A file that cannot be opened gives an empty string, so run() still returns an Outcome when there
// is no output to read.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blocks until the child ends. Death by a signal and a failed wait both give -1, which no exit
// status can equal, since those run from 0 to 255.
int waitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The pid keeps concurrent runs of this binary apart and the counter keeps calls within one run
// apart. The name is only made up here; whoever opens it creates the file.
std::string tempPath(const std::string& what) {
  static int n = 0;
  return "/tmp/vsmc-it-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + what;
}

// Runs a program to its end with no time limit, so it suits commands that finish by themselves.
// Output goes to files rather than pipes, so a child that prints a lot cannot block on a full pipe
// while this process waits for it.
Outcome run(const Args& args) {
  std::string out = tempPath(".out"), err = tempPath(".err");
  Outcome o;
  pid_t pid = spawn(args, out, err);
  if (pid > 0) o.status = waitStatus(pid);
  o.out = slurp(out);
  o.err = slurp(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return o;
}

Outcome ctl(const Args& words) {
  Args args{TAVRIN_VSMC_BIN, "ctl"};
  args.insert(args.end(), words.begin(), words.end());
  return run(args);
}

// A running simulator, stopped with SIGTERM at the end.
class Simulator {
 public:
  // If the deadline passes, the constructor returns without an error and the test's own checks
  // fail instead. err_ has its name by now, because member initialisers run before this body.
  explicit Simulator(Args options) {
    Args args{TAVRIN_VSMC_BIN};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = spawn(args, "/dev/null", err_);
    // It listens before it prints or serves; retrying a control command is the ready check.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ctl({"stats"}).status != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  // Stops the process unless the test has already done so through stop(), which leaves pid_ at -1.
  ~Simulator() {
    if (pid_ > 0) stop(SIGTERM);
    ::unlink(err_.c_str());
  }
  // Needs a running child and may be called once: afterwards pid_ is -1, and kill() takes -1 to
  // mean every process it may signal. Waiting for the exit also means that the next Simulator
  // finds the socket names free.
  int stop(int sig) {
    ::kill(pid_, sig);
    int status = waitStatus(pid_);
    pid_ = -1;
    return status;
  }
  std::string stderrText() const { return slurp(err_); }

 private:
  pid_t pid_ = -1;
  std::string err_ = tempPath(".sim.err");
};

// On failure the test is marked failed and a null value comes back. Indexing that with "value"
// gives null again, which differs from the number expected, so the caller's comparison fails
// instead of throwing.
nlohmann::json get(const std::string& key) {
  Outcome o = ctl({"get", key});
  EXPECT_EQ(o.status, 0) << o.err;
  return o.status == 0 ? nlohmann::json::parse(o.out) : nlohmann::json();
}

// Exit status of the unprivileged child: 0 write accepted, 2 write refused after a good
// read, 3 read failed, 4 no AppleSMC.
int unprivilegedWrite(const std::string& key, const std::string& rpm) {
  // Changing user in a child leaves this process root for the rest of the test. The child runs
  // this same binary, whose main() turns the result of tryWrite() into the exit status.
  return run({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", self,
              "--try-write", key, rpm})
      .status;
}

// Opens a connection of its own. The read comes first to prove that the connection works, so a
// result of 2 means that the write itself failed and not the link.
int tryWrite(const std::string& key, float rpm) {
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  if (!smc) return 4;
  if (!smc->read("FNum")) return 3;
  return smc->write(key, tavrin::smc::floatBytes(rpm)) ? 0 : 2;
}

// Depends on nothing listening on the fixed names. The control command must fail with one line on
// stderr and nothing on stdout, so that a caller never parses an error as a result.
TEST(NoSimulator, ConstructionGivesNothingAndControlFails) {
  EXPECT_FALSE(SMC::open(tavrin::platform::systemIOKit()));
  Outcome o = ctl({"stats"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

TEST(TwoFanMachine, ClientReadsFanCountAndSpeedsAndOnlyRootWrites) {
  Simulator sim({"--frozen"});
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  ASSERT_TRUE(smc);
  auto fnum = smc->read("FNum");
  ASSERT_TRUE(fnum);
  EXPECT_EQ(fnum.bytes, tavrin::smc::Bytes{2});
  EXPECT_EQ(fnum.size, 1u);
  EXPECT_EQ(tavrin::smc::toFloat(smc->read("F0Ac").bytes), 1200.0f);

  EXPECT_TRUE(smc->write("F0Tg", tavrin::smc::floatBytes(3000.0f)));
  // The value appears twice, as raw bytes and as a number: 3000.0f is 0x453B8000, and with the
  // lowest byte first that is 00 80 3b 45.
  EXPECT_EQ(ctl({"get", "F0Tg"}).out,
            R"({"key":"F0Tg","type":"flt ","size":4,"hex":"00803b45","value":3000})"
            "\n");

  // The child asks for 4000, which differs from both current targets, so a write that slipped
  // through would show in the value read back. The exit status alone would not prove that the
  // machine was left unchanged.
  EXPECT_EQ(unprivilegedWrite("F0Tg", "4000"), 2);
  EXPECT_EQ(get("F0Tg")["value"], 3000);
  EXPECT_EQ(unprivilegedWrite("F1Tg", "4000"), 2);
  EXPECT_EQ(get("F1Tg")["value"], 1300);
  EXPECT_EQ(tryWrite("F1Tg", 4000.0f), 0) << "root, through a second connection";
  EXPECT_EQ(get("F1Tg")["value"], 4000);
}

// Two processes make the same four calls, first as root and then as uid 65534, so indexes 0 to 3
// belong to the first and 4 to 7 to the second.
TEST(TwoFanMachine, TraceRecordsEveryStructureCallWithItsPeer) {
  std::string trace = tempPath(".trace");
  {
    Simulator sim({"--frozen", "--trace", trace});
    ASSERT_EQ(tryWrite("F0Tg", 2500.0f), 0);
    ASSERT_EQ(unprivilegedWrite("F0Tg", "2500"), 2);
    // The trace is read after the simulator has exited, so nothing is still being written to it.
    ASSERT_EQ(sim.stop(SIGTERM), 0);
  }
  std::ifstream in(trace);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ::unlink(trace.c_str());
  // Each process: FNum info and read, then F0Tg info and write.
  ASSERT_EQ(lines.size(), 8u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["seq"], i + 1);
  // The whole record is compared, so an added or renamed field fails here. 2500.0f is 0x451C4000,
  // stored as 00 40 1c 45. The data field is 32 bytes, or 64 hex digits: 8 for the float and 56
  // zeros.
  EXPECT_EQ(lines[3],
            nlohmann::json::parse(R"({"seq":4,"uid":0,"cmd":6,"key":"F0Tg","dataSize":4,"ret":0,)"
                                  R"("result":0,"bytes":"00401c45)" +
                                  std::string(56, '0') + "\"}"));
  EXPECT_EQ(lines[7]["uid"], 65534);
  EXPECT_EQ(lines[7]["cmd"], 6);
  EXPECT_EQ(lines[7]["ret"], 0xE00002C1u);
  EXPECT_EQ(lines[5]["cmd"], 5);
  EXPECT_EQ(lines[5]["ret"], 0) << "reading needs no privilege";
}

TEST(TwoFanMachine, ControlCommandsSteerWhatTheClientSees) {
  Simulator sim({"--frozen"});
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  ASSERT_TRUE(smc);
  ASSERT_EQ(ctl({"set", "TCDX", "101.5"}).status, 0);
  EXPECT_EQ(tavrin::smc::toFloat(smc->read("TCDX").bytes), 101.5f);
  // The two injected failures take different routes, a result code inside an answer and an error
  // for the call, and the client must report both as failed. The second uses * and so hits a key
  // that was not named.
  ASSERT_EQ(ctl({"fail", "F0Tg", "write", "result=0x86"}).status, 0);
  EXPECT_FALSE(smc->write("F0Tg", tavrin::smc::floatBytes(2000.0f)));
  ASSERT_EQ(ctl({"fail", "*", "read", "error"}).status, 0);
  EXPECT_FALSE(smc->read("FNum"));
  ASSERT_EQ(ctl({"heal"}).status, 0);
  EXPECT_TRUE(smc->read("FNum"));
  EXPECT_TRUE(smc->write("F0Tg", tavrin::smc::floatBytes(2000.0f)));
  Outcome stats = ctl({"stats"});
  // A client read or write costs an info call plus the operation. The three reads and two writes
  // above therefore make 5 info calls, the refused ones included, while control commands add
  // nothing. Of the two injected failures just one is counted as failed.
  EXPECT_EQ(stats.out, "{\"info\":5,\"read\":3,\"write\":2,\"failed\":1}\n");
  Outcome missing = ctl({"get", "TCMb"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "tavrin-vsmc: no key 'TCMb'\n");
}

TEST(TwoFanMachine, AHeldCallIsAnsweredLateAndTheCallsBehindItWait) {
  Simulator sim({"--frozen"});
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  ASSERT_TRUE(smc);
  ASSERT_EQ(ctl({"hold", "F0Tg", "write", "0.6"}).status, 0);
  std::atomic<bool> written = false;
  const auto start = std::chrono::steady_clock::now();
  // Until the join below, checks must be EXPECT and not ASSERT: an early return would destroy a
  // thread that is still joinable, which ends the whole test program.
  std::thread writer([&] { written = smc->write("F0Tg", tavrin::smc::floatBytes(2000.0f)).ok(); });
  // The held call is under way: the simulator answers control commands meanwhile.
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) {
    // Without arguments hold reports its state. Armed false with one held means that the write has
    // arrived and used up the hold, so the value can be checked while its answer is outstanding.
    held = ctl({"hold"}).out == "{\"armed\":false,\"held\":1}\n";
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(held);
  EXPECT_EQ(get("F0Tg")["value"], 2000) << "the write took; only its answer waits";
  writer.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(written);
  // The clock started before the write was sent, so a full 0.6 s hold cannot measure less than 600
  // ms.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::milliseconds(950)) << "within the client's time-out";
  EXPECT_EQ(ctl({"hold"}).out, "{\"armed\":false,\"held\":0}\n");
  // Used up: the next call is answered at once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(smc->write("F0Tg", tavrin::smc::floatBytes(2100.0f)));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(300));
}

TEST(RunningMachine, ForcedFanSpeedFollowsItsTarget) {
  Simulator sim({});
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  ASSERT_TRUE(smc);
  // Mode 1 puts the fan under forced control, and the speed then moves towards the target. This
  // simulator is not frozen, since the speed has to change over time.
  ASSERT_TRUE(smc->write("F0md", tavrin::smc::Bytes{1}));
  ASSERT_TRUE(smc->write("F0Tg", tavrin::smc::floatBytes(2700.0f)));
  // From 1200 RPM at 1000 RPM/s: well under 3 s.
  float actual = 0;
  // Going from 1200 to 2600 takes 1400 RPM, or 1.4 s, and 60 rounds of 50 ms allow at least 3 s.
  // The loop ends at the first reading above 2600, so the upper bound below catches a jump past
  // the target.
  for (int i = 0; i < 60 && actual < 2600.0f; ++i) {
    std::this_thread::sleep_for(50ms);
    actual = tavrin::smc::toFloat(smc->read("F0Ac").bytes);
  }
  EXPECT_GT(actual, 2600.0f);
  EXPECT_LT(actual, 2800.0f);
  EXPECT_EQ(tavrin::smc::toFloat(smc->read("F0Tg").bytes), 2700.0f);
}

struct PresetCase {
  const char* preset;
  const char* key;
  std::optional<int> firstByte;  // absent: no such key
};

class Presets : public ::testing::TestWithParam<PresetCase> {};

TEST_P(Presets, ShowTheirKeysToTheClient) {
  Simulator sim({"--frozen", "--preset", GetParam().preset});
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  ASSERT_TRUE(smc);
  auto r = smc->read(GetParam().key);
  // Presence is compared first and ends the test on a mismatch. Past this line a good read implies
  // that firstByte has a value, so it can be dereferenced.
  ASSERT_EQ(static_cast<bool>(r), GetParam().firstByte.has_value());
  if (r) {
    EXPECT_EQ(r.bytes[0], *GetParam().firstByte);
  }
}

// Key names are case-sensitive: upper-mode-key has F1Md and no F0md, while two-fan has F1md. The
// value 0 means a key that exists and holds zero, unlike nullopt.
INSTANTIATE_TEST_SUITE_P(
    All, Presets,
    ::testing::Values(PresetCase{"one-fan", "FNum", 1}, PresetCase{"three-fan", "FNum", 3},
                      PresetCase{"no-fans", "FNum", 0}, PresetCase{"no-fnum", "FNum", std::nullopt},
                      PresetCase{"upper-mode-key", "F0md", std::nullopt},
                      PresetCase{"upper-mode-key", "F1Md", 0}, PresetCase{"two-fan", "F1md", 0},
                      PresetCase{"protected", "F1Md", 3}, PresetCase{"protected", "Ftst", 0},
                      PresetCase{"two-fan", "Ftst", std::nullopt}, PresetCase{"locked", "F1md", 0},
                      PresetCase{"locked", "Ftst", std::nullopt}));

TEST(ProtectedMachine, OptionsChooseTheVariantAndTheDelayAndAFrozenServiceStillCountsDown) {
  Simulator sim(
      {"--frozen", "--preset", "protected", "--protected", "reject", "--unlock-delay", "0.3"});
  EXPECT_EQ(
      ctl({"service"}).out,
      R"({"ftst":0,"protection":"reject","unlockDelay":0.3,"delayLeft":0,"holding":true,"takingBack":false})"
      "\n");
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  ASSERT_TRUE(smc);
  // The same mode write is tried three times: before Ftst is set, right after, and then repeatedly
  // until it is accepted. Only the last may succeed.
  EXPECT_FALSE(smc->write("F0Md", tavrin::smc::Bytes{1}));
  ASSERT_TRUE(smc->write("Ftst", tavrin::smc::Bytes{1}));
  EXPECT_FALSE(smc->write("F0Md", tavrin::smc::Bytes{1})) << "during the delay";
  bool stuck = false;
  // Forty rounds of 25 ms give at least 1 s for a delay of 0.3 s. The simulator is frozen, so
  // success also shows that the countdown does not depend on the fans moving.
  for (int i = 0; i < 40 && !stuck; ++i) {
    std::this_thread::sleep_for(25ms);
    stuck = smc->write("F0Md", tavrin::smc::Bytes{1}).ok();
  }
  EXPECT_TRUE(stuck);
  EXPECT_EQ(get("F0Md")["value"], 1);
  ASSERT_TRUE(smc->write("Ftst", tavrin::smc::Bytes{0}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(get("F0Md")["value"], 3) << "taken back within 0.25 s";
}

// `ctl power`, polled until `done` holds for it (or 10 s).
nlohmann::json powerUntil(const std::function<bool(const nlohmann::json&)>& done) {
  nlohmann::json p;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    Outcome o = ctl({"power"});
    if (o.status != 0) continue;
    p = nlohmann::json::parse(o.out);
    if (done(p)) break;
  }
  return p;
}

// Polls for a state instead of sampling once. The state must last longer than a polling round, and
// one that has already passed costs the full 10 s.
nlohmann::json powerOnce(const std::string& state) {
  return powerUntil([&](const nlohmann::json& p) { return p["state"] == state; });
}

// The client connects on a thread of its own: it may not have yet when the registration returns.
nlohmann::json powerWithClients(int n) {
  return powerUntil([n](const nlohmann::json& p) { return p["clients"] == n; });
}

using Events = std::vector<std::string>;

TEST(Sleep, TheSimulatorWaitsForItsPowerClientThenSleepsAndWakesIt) {
  Simulator sim({"--frozen"});
  // Constructed with true, the recorder keeps its tokens, so the sleep stays pending until the
  // test acknowledges it. It is declared before power and thus destroyed after it.
  tavrin::platform::Recorder client(true);
  auto power = tavrin::platform::systemPowerNotifications(client.handlers());
  ASSERT_TRUE(power);
  // The client must be connected before the sleep command, because a simulator without power
  // clients goes to sleep at once.
  EXPECT_EQ(powerWithClients(1)["state"], "awake");
  ASSERT_EQ(ctl({"set", "F0md", "1"}).status, 0);
  Outcome started = ctl({"sleep", "1"});
  EXPECT_EQ(started.out, "{\"ok\":true}\n") << "it returns at once";
  ASSERT_EQ(client.events(1), Events{"willSleep"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(powerOnce("waiting")["state"], "waiting") << "until the client acknowledges";
  // A second sleep is refused while the first is still waiting.
  EXPECT_EQ(ctl({"sleep", "1"}).status, 1);
  ASSERT_TRUE(client.token(0)->acknowledge());
  nlohmann::json asleep = powerOnce("asleep");
  EXPECT_EQ(asleep["state"], "asleep");
  // The acknowledgement follows the 300 ms pause above, so the measured time cannot be shorter.
  EXPECT_GE(asleep["lastAckMs"].get<double>(), 300.0);
  EXPECT_LT(asleep["lastAckMs"].get<double>(), 5000.0);
  nlohmann::json awake = powerOnce("awake");
  EXPECT_EQ(client.events(2), (Events{"willSleep", "hasWoken"}));
  // Fan 0 was forced through F0md and the sleep lasts 1 s, so it collects about one second. Fan 1
  // was not forced and stays at 0.
  EXPECT_NEAR(awake["forcedAsleepS"][0].get<double>(), 1.0, 0.25) << "the forced fan";
  EXPECT_EQ(awake["forcedAsleepS"][1], 0);
  EXPECT_EQ(awake["lastAckMs"], asleep["lastAckMs"]);
}

TEST(Sleep, APowerClientStartedBeforeTheSimulatorIsToldOfItAndAllowsAnIdleSleep) {
  tavrin::platform::Recorder client(false);  // every token dropped: acknowledged at once
  auto power = tavrin::platform::systemPowerNotifications(client.handlers());
  // Started after the client, so the client has to find a simulator that did not exist when it
  // registered.
  Simulator sim({"--frozen"});
  ASSERT_EQ(powerWithClients(1)["clients"], 1);
  ASSERT_EQ(ctl({"sleep", "0.5", "--idle"}).status, 0);
  EXPECT_EQ(client.events(2), (Events{"willSleep", "hasWoken"}));
  nlohmann::json awake = powerOnce("awake");
  EXPECT_LT(awake["lastAckMs"].get<double>(), 1000.0);
  EXPECT_EQ(awake["forcedAsleepS"], nlohmann::json::parse("[0,0]"));
}

TEST(Sleep, WithoutPowerClientsTheSimulatorSleepsAtOnce) {
  Simulator sim({"--frozen", "--preset", "three-fan"});
  ASSERT_EQ(ctl({"sleep", "2"}).status, 0);
  // Read once without polling: the machine must be asleep by the time the sleep command returns.
  // The 2 s leave room for starting another process. With nobody to acknowledge, lastAckMs is
  // null.
  EXPECT_EQ(ctl({"power"}).out,
            R"({"state":"asleep","clients":0,"lastAckMs":null,"forcedAsleepS":[0,0,0]})"
            "\n");
  EXPECT_EQ(powerOnce("awake")["state"], "awake");
}

TEST(SlowDriver, EachCallIsAnsweredThatLateWhileControlIsServedMeanwhile) {
  Simulator sim({"--frozen"});
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  ASSERT_TRUE(smc);
  ASSERT_EQ(ctl({"delay", "300"}).status, 0);
  std::thread control([] {
    // The pause lets the driver call get under way. An answer within 200 ms then arrives about 250
    // ms after the start at the latest, inside the 300 ms delay, so it cannot have waited for that
    // call.
    std::this_thread::sleep_for(50ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ctl({"stats"}).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms) << "held behind the driver call";
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(smc->read("F0Ac"));
  const auto took = std::chrono::steady_clock::now() - t0;
  control.join();
  // A client read makes two driver calls, info and read, so about 600 ms is usual and both bounds
  // leave room around it.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  ASSERT_EQ(ctl({"delay", "0"}).status, 0);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(smc->read("F0Ac"));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms);
}

TEST(LockedMachine, RefusesRootsModeAndTargetWritesAsNotPrivilegedAndReadsWork) {
  Simulator sim({"--frozen", "--preset", "locked"});
  for (const char* key : {"F0Tg", "F1Tg"}) EXPECT_EQ(tryWrite(key, 3000.0f), 2) << key;
  EXPECT_EQ(unprivilegedWrite("F0Tg", "3000"), 2);
  EXPECT_EQ(get("F0Tg")["value"], 1200);
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  ASSERT_TRUE(smc);
  EXPECT_FALSE(smc->write("F0md", tavrin::smc::Bytes{1}));
  EXPECT_EQ(get("F0md")["value"], 0);
  // The three tryWrite() runs make two info calls, one read and one write apiece: 6, 3 and 3. The
  // F0md write adds one info call and one write, and all four writes failed.
  EXPECT_EQ(ctl({"stats"}).out, "{\"info\":7,\"read\":3,\"write\":4,\"failed\":4}\n");
  ASSERT_TRUE(smc->read("F1Tg"));
  EXPECT_EQ(ctl({"set", "F0md", "1"}).status, 0) << "control commands still change it";
}

class Signals : public ::testing::TestWithParam<int> {};

TEST_P(Signals, EndTheSimulatorCleanly) {
  Simulator sim({"--frozen"});
  auto smc = SMC::open(tavrin::platform::systemIOKit());
  ASSERT_TRUE(smc);
  // Exit status 0 shows that the signal was handled, since death by the signal would give -1.
  EXPECT_EQ(sim.stop(GetParam()), 0);
  EXPECT_FALSE(smc->read("FNum")) << "the connection is gone";
  EXPECT_FALSE(SMC::open(tavrin::platform::systemIOKit())) << "and so is the driver";
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, Signals, ::testing::Values(SIGTERM, SIGINT));

TEST(Startup, SecondInstanceInTheNamespaceRefusesToStart) {
  Simulator sim({"--frozen"});
  Outcome second = run({TAVRIN_VSMC_BIN, "--frozen"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another tavrin-vsmc"), std::string::npos) << second.err;
  EXPECT_EQ(ctl({"stats"}).status, 0) << "the first one still serves";
}

TEST(Startup, BadOptionsAndHelp) {
  // Besides wrong values, an unknown option and an option without its argument, the last two cases
  // give protection options without the protected preset. Each must end with status 1 and a single
  // line on stderr.
  for (const Args& bad :
       {Args{"--preset", "four-fan"}, Args{"--load", "2"}, Args{"--frobnicate"}, Args{"--trace"},
        Args{"--preset", "protected", "--protected", "maybe"},
        Args{"--preset", "protected", "--unlock-delay", "-1"}, Args{"--protected", "undo"},
        Args{"--preset", "two-fan", "--unlock-delay", "2"}}) {
    Args args{TAVRIN_VSMC_BIN};
    args.insert(args.end(), bad.begin(), bad.end());
    Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << bad[0];
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  Outcome help = run({TAVRIN_VSMC_BIN, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("simulator"), std::string::npos);
  EXPECT_NE(help.out.find("for development and tests"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the test framework starts, so the unprivileged child runs no tests and its exit
  // status is the result of tryWrite().
  if (argc == 4 && std::string(argv[1]) == "--try-write")
    return tryWrite(argv[2], std::stof(argv[3]));
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink() adds no terminating zero, so the length is passed along. The link gives the full
  // path of this binary, which works however it was started.
  self = std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
