// The client's session with the daemon, against a stub daemon on a loopback port of its own.
#include "session.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <csignal>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::cli {
namespace {

using namespace std::chrono_literals;
using Clock = SignalLoop::Clock;

// An HTTP server on 127.0.0.1 that answers each request with `answer(target)` ("" closes
// without a reply) and records the targets, on a thread of its own.
class StubDaemon {
 public:
  using Answer = std::function<std::string(const std::string& target)>;

  explicit StubDaemon(Answer answer, unsigned short port = 0)
      : answer_(std::move(answer)), acceptor_(io_) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StubDaemon() {
    io_.stop();
    thread_.join();
  }
  StubDaemon(const StubDaemon&) = delete;
  StubDaemon& operator=(const StubDaemon&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  // Runs `change` under the lock that each answer holds.
  void locked(const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    change();
  }

  static std::string ok() { return R"({"ok":true})"; }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(socket);
      accept();
    });
  }

  void serve(asio::ip::tcp::socket& socket) {
    std::string request;
    std::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return;
    const auto space = request.find(' ');
    const std::string target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    std::string body;
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
      body = answer_(target);
    }
    if (body.empty()) return;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    asio::write(socket, asio::buffer(reply), ec);
  }

  Answer answer_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

// The daemon's side of control as the stub plays it: a session, its watchdog, the system's
// sleep. Called under the stub's lock.
struct FakeControl {
  bool controlling = false;
  std::optional<std::string> endedBy = std::string("start");
  bool asleep = false;            // a set is answered and forces nothing
  Clock::duration lapse = 300ms;  // without a heartbeat or a set, control ends
  Clock::time_point lastBeat{};
  bool lapsed = false;
  bool older = false;  // answers version 1, as a daemon older than the client does

  void end(std::string why) {
    controlling = false;
    endedBy = std::move(why);
  }

  std::string operator()(const std::string& target) {
    const auto now = Clock::now();
    if (controlling && now - lastBeat > lapse) {
      lapsed = true;
      end("heartbeat");
    }
    if (target.starts_with("/set")) {
      if (!asleep) {
        controlling = true;
        endedBy.reset();
        lastBeat = now;
      }
      return StubDaemon::ok();
    }
    if (target == "/heartbeat") {
      lastBeat = now;
      return StubDaemon::ok();
    }
    if (target == "/auto") {
      if (controlling) end("auto");
      return StubDaemon::ok();
    }
    nlohmann::json doc = {{"fans",
                           {{{"index", 0},
                             {"actual", 2000},
                             {"target", 2500},
                             {"min", 1200},
                             {"max", 5800},
                             {"mode", controlling ? "manual" : "auto"}}}},
                          {"maxTempC", 50.0},
                          {"controlling", controlling},
                          {"root", true},
                          {"helper", "tavrin-fan"},
                          {"version", 1}};
    if (older || target != "/status?v=2") return doc.dump();
    doc["version"] = 2;
    doc["machine"] = {{"modeKey", "F%dmd"}, {"ftst", false}};
    doc["daemonVersion"] = "1.0.0";
    doc["endedBy"] = endedBy ? nlohmann::json(*endedBy) : nlohmann::json(nullptr);
    doc["overriding"] = false;
    doc["fans"][0]["error"] = nullptr;
    return doc.dump();
  }
};

// A hold of "/set?f0=2500" against the daemon on `port`, every 40 ms; `onPoll` runs at each
// decision.
struct HoldRun {
  std::vector<std::string> said;
  std::optional<Failure> ended;
};
HoldRun runHold(unsigned short port, const std::function<void(int poll)>& onPoll,
                bool waitForDaemon = false) {
  HoldRun run;
  SignalLoop loop;
  HoldOptions options;
  options.period = 40ms;
  options.waitForDaemon = waitForDaemon;
  options.say = [&](const std::string& line) { run.said.push_back(line); };
  int polls = 0;
  run.ended = hold(Daemon(port), loop, options, [&](const HoldPoll& poll) {
    onPoll(polls++);
    return poll.holding ? HoldAction::heartbeat() : HoldAction::set("/set?f0=2500");
  });
  return run;
}

TEST(DaemonRequest, ReadsTheStatusAndCarriesOutACommand) {
  StubDaemon stub([](const std::string& target) {
    if (target == "/set?f0=1") return std::string(R"({"ok":false,"error":"empty"})");
    if (target == "/auto") return StubDaemon::ok();
    if (target == "/heartbeat") return std::string();  // closed without a word
    if (target != "/status?v=2") return std::string();
    return FakeControl{}(target);
  });
  const Daemon daemon(stub.port());
  auto status = daemon.status();
  ASSERT_TRUE(std::holds_alternative<StatusReply>(status));
  EXPECT_EQ(std::get<StatusReply>(status).status.fans.at(0).max, 5800);
  EXPECT_EQ(std::get<StatusReply>(status).status.endedBy, "start");
  EXPECT_EQ(daemon.command("/auto"), std::nullopt);
  // (what, the failure's message)
  for (auto [target, says] :
       {std::pair{"/set?f0=1", "the daemon found no usable fan speed in the request"},
        std::pair{"/heartbeat", "the daemon closed the connection without a reply"}}) {
    auto failed = daemon.command(target);
    ASSERT_TRUE(failed) << target;
    EXPECT_EQ(failed->exitCode, EXIT_DAEMON);
    EXPECT_EQ(failed->message, says);
    EXPECT_FALSE(failed->interrupted);
  }
  EXPECT_EQ(stub.targets(),
            (std::vector<std::string>{"/status?v=2", "/auto", "/set?f0=1", "/heartbeat"}));
}

TEST(DaemonRequest, AsksForVersion2AndReadsWhatAnOlderDaemonsVersion1Holds) {
  FakeControl control;
  StubDaemon stub([&](const std::string& target) { return control(target); });
  for (bool older : {false, true}) {
    stub.locked([&] { control.older = older; });
    auto reply = Daemon(stub.port()).status();
    ASSERT_TRUE(std::holds_alternative<StatusReply>(reply)) << std::get<Failure>(reply).message;
    const Status& st = std::get<StatusReply>(reply).status;
    EXPECT_EQ(st.version, older ? 1 : 2);
    EXPECT_EQ(st.endedBy, older ? std::nullopt : std::optional<std::string>("start"));
    EXPECT_EQ(st.fans.at(0).max, 5800);
    EXPECT_EQ(formatStatus(st).find(OLDER_DAEMON) != std::string::npos, older);
  }
  EXPECT_EQ(stub.targets(), (std::vector<std::string>{"/status?v=2", "/status?v=2"}));
}

TEST(DaemonRequest, ADaemonThatIsNotThereIsAFailureNamingItsAddress) {
  unsigned short port = 0;
  {
    port = StubDaemon([](const std::string&) { return std::string(); }).port();
  }
  auto status = Daemon(port).status();
  ASSERT_TRUE(std::holds_alternative<Failure>(status));
  EXPECT_EQ(std::get<Failure>(status).message, "cannot reach the daemon on 127.0.0.1:" +
                                                   std::to_string(port) + ": connection refused");
}

class HoldOnAStub : public testing::Test {
 protected:
  FakeControl control;
  StubDaemon stub{[this](const std::string& target) { return control(target); }};
};

TEST_F(HoldOnAStub, KeepsControlPastSeveralLapsesAndHandsBackAtTheSignal) {
  // 30 polls of 40 ms: three times the stub's 400 ms watchdog.
  stub.locked([&] { control.lapse = 400ms; });
  const auto run = runHold(stub.port(), [&](int poll) {
    if (poll == 30) std::raise(SIGTERM);
  });
  EXPECT_EQ(run.ended, std::nullopt);
  EXPECT_FALSE(control.lapsed);
  EXPECT_EQ(run.said, std::vector<std::string>{"fans handed back to automatic control"});
  const auto sent = stub.targets();
  EXPECT_EQ(sent.front(), "/status?v=2");
  EXPECT_EQ(sent.at(1), "/set?f0=2500");
  EXPECT_EQ(sent.back(), "/auto");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/set?f0=2500"), 1);  // then heartbeats only
  EXPECT_EQ(control.endedBy, "auto");
}

TEST_F(HoldOnAStub, EndsWithExit3AndNoHandBackWhenControlLapsedAnyway) {
  stub.locked([&] { control.lapse = 0ms; });  // every heartbeat comes too late
  const auto run = runHold(stub.port(), [](int) {});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.ended->exitCode, EXIT_LOST);
  EXPECT_EQ(run.ended->message, "manual control was lost (heartbeat lost); fans back in automatic");
  EXPECT_EQ(stub.targets().back(), "/status?v=2");  // no /auto: the fans are back already
  EXPECT_TRUE(run.said.empty());
}

TEST_F(HoldOnAStub, AgainstAnOlderDaemonALostControlHasNoReasonToGive) {
  stub.locked([&] {
    control.older = true;
    control.lapse = 0ms;
  });
  const auto run = runHold(stub.port(), [](int) {});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.ended->exitCode, EXIT_LOST);
  EXPECT_EQ(run.ended->message, "manual control was lost: the fans are back in automatic");
}

TEST_F(HoldOnAStub, EverySignalThatEndsAProcessHandsTheFansBack) {
  for (int signo : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    const auto run = runHold(stub.port(), [&](int poll) {
      if (poll == 2) std::raise(signo);
    });
    EXPECT_EQ(run.ended, std::nullopt);
    EXPECT_EQ(stub.targets().back(), "/auto");
    EXPECT_FALSE(control.controlling);
  }
}

TEST_F(HoldOnAStub, TakesControlAgainAfterASleepSayingSoOnceEachWay) {
  const auto run = runHold(stub.port(), [&](int poll) {
    stub.locked([&] {
      if (poll == 2) {  // the daemon hands the fans back before the sleep
        control.end("sleep");
        control.asleep = true;
      }
      if (poll == 10) control.asleep = false;  // the wake: the next set takes control
    });
    if (poll == 14) std::raise(SIGHUP);
  });
  ASSERT_EQ(run.ended, std::nullopt);
  ASSERT_EQ(run.said.size(), 3u);
  EXPECT_EQ(run.said[0], SLEEP_ENDED_CONTROL);
  // Eight polls of 40 ms from the sleep to control again (the exact figure: the tracker's test).
  EXPECT_TRUE(run.said[1].starts_with("the Mac is awake: manual control taken again in "))
      << run.said[1];
  EXPECT_TRUE(run.said[1].ends_with(" s")) << run.said[1];
  EXPECT_EQ(run.said[2], "fans handed back to automatic control");
  // The first set, one at each poll of the sleep (eight), then heartbeats only.
  const auto sent = stub.targets();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/set?f0=2500"), 1 + 8);
  const auto lastSet = std::find(sent.rbegin(), sent.rend(), "/set?f0=2500").base();
  EXPECT_EQ(std::count(lastSet, sent.end(), "/heartbeat"), 4);
  EXPECT_EQ(sent.back(), "/auto");
  EXPECT_FALSE(control.lapsed);
}

TEST(HoldWaitingForTheDaemon, SaysSoOnceAndTakesControlWhenItAnswers) {
  FakeControl control;
  unsigned short port = 0;
  {
    port = StubDaemon([](const std::string&) { return std::string(); }).port();
  }
  std::optional<StubDaemon> stub;
  std::thread starts([&] {
    std::this_thread::sleep_for(300ms);  // several polls find nobody
    stub.emplace([&](const std::string& target) { return control(target); }, port);
  });
  const auto run = runHold(
      port,
      [](int poll) {
        if (poll == 2) std::raise(SIGINT);
      },
      /*waitForDaemon=*/true);
  starts.join();
  EXPECT_EQ(run.ended, std::nullopt);
  EXPECT_EQ(run.said, (std::vector<std::string>{
                          "cannot reach the daemon on 127.0.0.1:" + std::to_string(port) +
                              ": connection refused; waiting for the daemon",
                          "the daemon answers", "fans handed back to automatic control"}));
  const std::string status = "/status?v=2";
  EXPECT_EQ(stub->targets(), (std::vector<std::string>{status, "/set?f0=2500", status, "/heartbeat",
                                                       status, "/heartbeat", "/auto"}));
}

// What a hold that has control makes of a poll's status.
struct Beat {
  const char* name;
  bool controlling;
  std::optional<std::string> endedBy;
  bool holding;      // control is still the hold's
  const char* says;  // a part of the line said or of the reason the hold ends
  bool ends;
  bool waitForDaemon;  // as a curve holds, not `set --hold`
};

class HoldBeat : public testing::TestWithParam<Beat> {};

TEST_P(HoldBeat, TakesControlAgainOnlyAfterASleepAndOtherwiseSaysWhyItWasLost) {
  Status now;
  now.fans = {{0, 2900, 3000, 1200, 5800, "manual"}};
  now.controlling = GetParam().controlling;
  now.endedBy = GetParam().endedBy;
  HoldTracker tracker(/*holding=*/true, GetParam().waitForDaemon);
  const auto seen = tracker.observe(now, Clock::time_point{});
  EXPECT_EQ(seen.holding, GetParam().holding);
  EXPECT_EQ(seen.end.has_value(), GetParam().ends);
  EXPECT_EQ(seen.decide, !GetParam().ends);
  std::string text = seen.end ? seen.end->message : "";
  for (const auto& line : seen.lines) text += line;
  EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
  if (seen.end) {
    EXPECT_EQ(seen.end->exitCode, EXIT_LOST);
    // With "tavrin-fan: " in front, within 80 columns.
    EXPECT_LE(columns(seen.end->message), 68u) << seen.end->message;
  }
  EXPECT_EQ(tracker.owesHandBack(), true);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HoldBeat,
    testing::Values(
        Beat{"InControl", true, std::nullopt, true, "", false, false},
        // In control again: a stale reason of an earlier session says nothing.
        Beat{"InControlWithAnOldReason", true, "heartbeat", true, "", false, false},
        Beat{"Sleep", false, "sleep", false, "going to sleep", false, false},
        Beat{"Heartbeat", false, "heartbeat", false, "(heartbeat lost)", true, false},
        Beat{"Auto", false, "auto", false, "(auto requested)", true, false},
        Beat{"Set", false, "set", false, "(set to automatic)", true, false},
        Beat{"Temperature", false, "temperature", false, "(temperature lost)", true, false},
        Beat{"Start", false, "start", false, "(daemon started)", true, false},
        // A daemon that does not say, and a reason this client does not know.
        Beat{"NoReason", false, std::nullopt, false, "manual control was lost: the fans", true,
             false},
        Beat{"UnknownReason", false, "lid closed at noon\x1b[2J", false, "(lid closed at...)", true,
             false},
        // Waiting for the daemon, a restart between two polls is taken again; a loss is not.
        Beat{"StartWaitingForTheDaemon", false, "start", false, DAEMON_RESTARTED, false, true},
        Beat{"AutoWaitingForTheDaemon", false, "auto", false, "(auto requested)", true, true},
        Beat{"HeartbeatWaitingForTheDaemon", false, "heartbeat", false, "(heartbeat lost)", true,
             true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Across a sleep: one line as it begins, one when control is back, with the time between.
TEST(HoldTracker, SaysTheSleepOnceAndTheTimeTheReTakeTook) {
  HoldTracker tracker(/*holding=*/true, /*waitForDaemon=*/false);
  Status asleep;
  asleep.endedBy = "sleep";
  Status held;
  held.controlling = true;
  const Clock::time_point t0{};
  std::vector<std::string> said;
  auto at = [&](const Status& s, Clock::duration when) {
    auto seen = tracker.observe(s, t0 + when);
    said.insert(said.end(), seen.lines.begin(), seen.lines.end());
    return seen;
  };
  EXPECT_TRUE(at(held, 0s).holding);
  for (int beat = 1; beat <= 7; ++beat) {
    const auto seen = at(asleep, beat * 2s);
    EXPECT_FALSE(seen.holding);
    EXPECT_TRUE(seen.decide);  // a set at each poll: the first after the wake takes control
    tracker.sent(HoldAction::Kind::Set);
  }
  EXPECT_TRUE(at(held, 16s).holding);
  EXPECT_TRUE(at(held, 18s).holding);
  EXPECT_EQ(said,
            (std::vector<std::string>{SLEEP_ENDED_CONTROL,
                                      "the Mac is awake: manual control taken again in 14.0 s"}));
  // A hand-back of its own: control off is no loss then.
  tracker.sent(HoldAction::Kind::HandBack);
  const auto off = at(Status{}, 20s);
  EXPECT_FALSE(off.end);
  EXPECT_FALSE(off.holding);
}

// A daemon that goes away or restarts under a hold, poll by poll: each poll the hold is told
// to decide on is answered with a set, as a curve or `set --hold` answers it.
struct Restart {
  const char* name;
  bool waitForDaemon;
  std::vector<std::variant<Status, Failure>> polls;  // after a first one in control
  std::vector<std::string> said;
  std::optional<int> exitCode;  // the hold ends with it at the last poll
};

Status inControl() {
  Status s;
  s.controlling = true;
  return s;
}
Status endedBy(const char* why) {
  Status s;
  s.endedBy = why;
  return s;
}
const Failure GONE{EXIT_DAEMON, "cannot reach the daemon"};
const std::string WAITING = "cannot reach the daemon; waiting for the daemon";

class HoldAcrossARestart : public testing::TestWithParam<Restart> {};

TEST_P(HoldAcrossARestart, TakesControlAgainOnlyWhenWaitingForTheDaemon) {
  const Restart& r = GetParam();
  HoldTracker tracker(/*holding=*/true, r.waitForDaemon);
  std::vector<std::string> said;
  std::optional<Failure> end;
  Clock::time_point at{};
  ASSERT_TRUE(tracker.observe(inControl(), at).holding);
  for (std::size_t i = 0; i < r.polls.size(); ++i) {
    ASSERT_FALSE(end) << "ended before poll " << i;
    at += 2s;
    auto seen = tracker.observe(r.polls[i], at);
    said.insert(said.end(), seen.lines.begin(), seen.lines.end());
    end = seen.end;
    if (seen.decide && !seen.holding) tracker.sent(HoldAction::Kind::Set);
  }
  EXPECT_EQ(said, r.said);
  EXPECT_EQ(end ? std::optional<int>(end->exitCode) : std::nullopt, r.exitCode);
  if (!r.exitCode) {  // in control of the daemon that came back
    const auto again = tracker.observe(inControl(), at + 2s);
    EXPECT_TRUE(again.holding);
    EXPECT_TRUE(again.lines.empty());
    EXPECT_TRUE(tracker.owesHandBack());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HoldAcrossARestart,
    testing::Values(
        Restart{"BetweenTwoPolls", true, {endedBy("start"), inControl()}, {DAEMON_RESTARTED}, {}},
        Restart{"BetweenTwoPollsWithoutWaiting", false, {endedBy("start")}, {}, EXIT_LOST},
        // Gone at a poll, back with its start's hand-back: the wait's two lines, no third.
        Restart{"GoneAtAPoll",
                true,
                {GONE, GONE, endedBy("start"), inControl()},
                {WAITING, "the daemon answers"},
                {}},
        Restart{"GoneAtAPollWithoutWaiting", false, {GONE}, {}, EXIT_DAEMON},
        // The hold waits out a sleep; a daemon that restarted meanwhile is taken again.
        Restart{"DuringASleep",
                true,
                {endedBy("sleep"), endedBy("start"), inControl()},
                {SLEEP_ENDED_CONTROL, DAEMON_RESTARTED},
                {}},
        Restart{"DuringASleepWithoutWaiting",
                false,
                {endedBy("sleep"), endedBy("start")},
                {SLEEP_ENDED_CONTROL},
                EXIT_LOST},
        // Restarted twice: said each time.
        Restart{"Twice",
                true,
                {endedBy("start"), inControl(), endedBy("start"), inControl()},
                {DAEMON_RESTARTED, DAEMON_RESTARTED},
                {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(HoldOnAStub, WaitingForTheDaemonSendsTheSetAgainWhenTheDaemonRestartedBetweenPolls) {
  const auto run = runHold(
      stub.port(),
      [&](int poll) {
        if (poll == 3) stub.locked([&] { control.end("start"); });  // the new daemon's start
        if (poll == 8) std::raise(SIGTERM);
      },
      /*waitForDaemon=*/true);
  EXPECT_EQ(run.ended, std::nullopt);
  EXPECT_EQ(run.said,
            (std::vector<std::string>{DAEMON_RESTARTED, "fans handed back to automatic control"}));
  const auto sent = stub.targets();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/set?f0=2500"), 2);
  EXPECT_EQ(sent.back(), "/auto");
  EXPECT_EQ(control.endedBy, "auto");
}

}  // namespace
}  // namespace tavrin::cli
