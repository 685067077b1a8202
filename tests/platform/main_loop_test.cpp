#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#endif

#include "platform/background.h"
#include "platform/log.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, SignalRunsItsHandlerAsOrdinaryCodeOnTheLoop) {
  MainLoop loop;
  int runs = 0;
  std::thread::id ranOn;
  auto source = loop.signalSource(SIGUSR1, [&] {
    ranOn = std::this_thread::get_id();
    if (++runs == 2) loop.context().stop();
  });
  // Both arrive before the loop runs; neither is lost, and neither kills the process.
  std::raise(SIGUSR1);
  asio::post(loop.context(), [] { std::raise(SIGUSR1); });
  loop.context().run_for(5s);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainLoop, SignalTheSystemRefusesAHandlerFor_GivesNoSourceAndDoesNotThrow) {
  MainLoop loop;
  std::optional<SignalSource> source;
  EXPECT_NO_THROW(source = loop.signalSource(SIGKILL, [] {}));
  EXPECT_FALSE(source.has_value());
  EXPECT_TRUE(loop.signalSource(SIGUSR2, [] {}).has_value());
}

TEST(MainLoopDeathTest, RunParksTheThreadUntilAHandlerExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MainLoop loop;
        auto source = loop.signalSource(SIGTERM, [] {
          log("TavrinFanHelper: terminating");
          std::exit(0);
        });
        asio::post(loop.context(), [] { std::raise(SIGTERM); });
        loop.run();
      },
      ::testing::ExitedWithCode(0), "TavrinFanHelper: terminating");
}

// In a child of its own: it blocks signals and ends the process.
[[noreturn]] void takePendingSignalThenExit() {
  const int signals[] = {SIGTERM, SIGHUP};
  MainLoop::blockSignals(signals);
  std::raise(SIGHUP);  // waits, blocked: nothing listens yet
  MainLoop loop;
  int runs = 0;
  auto term = loop.signalSource(SIGTERM, [] { std::_Exit(3); });
  auto hup = loop.signalSource(SIGHUP, [&] {
    ++runs;
    loop.stop();
  });
  loop.run();
  // Blocked again once the loop is done: a late one cannot end the process early.
  std::raise(SIGTERM);
  term.reset();
  hup.reset();
  log(runs == 1 ? "TavrinFanHelper: taken once" : "TavrinFanHelper: wrong count");
  std::exit(0);
}

TEST(MainLoopDeathTest, SignalPendingBeforeItsSourceExists_IsTakenByRunThenRunReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(takePendingSignalThenExit(), ::testing::ExitedWithCode(0),
              "TavrinFanHelper: taken once");
}

TEST(TerminatingSignals, StartWithSigtermAndSigint_AndListEachSignalOnce) {
  std::vector<int> signals = terminatingSignals();
  ASSERT_GE(signals.size(), 2u);
  EXPECT_EQ(signals[0], SIGTERM);
  EXPECT_EQ(signals[1], SIGINT);
  std::sort(signals.begin(), signals.end());
  EXPECT_EQ(std::adjacent_find(signals.begin(), signals.end()), signals.end());
  std::vector<int> leftOut{SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP,
                           SIGSYS,  SIGABRT, SIGPIPE, SIGKILL, SIGSTOP};
#ifdef SIGEMT
  leftOut.push_back(SIGEMT);
#endif
#ifdef __APPLE__
  leftOut.push_back(SIGIO);  // ignored by default: it would end nothing
#endif
  for (int signo : leftOut)
    EXPECT_FALSE(std::binary_search(signals.begin(), signals.end(), signo)) << signo;
}

#ifdef __linux__
// The kernel is asked: a child with every disposition at its default is sent the signal, and
// ends by it exactly when the signal's default action ends the process. The list is every such
// signal that can be caught, but the faults and SIGPIPE.
TEST(TerminatingSignals, AreEveryCatchableSignalWhoseDefaultEndsTheProcess_ButFaultsAndSigpipe) {
  // The real-time signals below SIGRTMIN belong to the C library: never sent, never listed.
  auto asked = [](int signo) {
    return signo != SIGKILL && signo != SIGSTOP && (signo < 32 || signo >= SIGRTMIN);
  };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::map<int, pid_t> children;
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    if (!asked(signo)) continue;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_DUMPABLE, 0);  // no core file from the signals that would leave one
      for (int s = 1; s <= SIGRTMAX; ++s)
        if (asked(s)) ::signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    children[signo] = pid;
  }
  ::close(ready[1]);
  for (std::size_t n = 0; n < children.size(); ++n) {
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  }
  ::close(ready[0]);
  for (const auto& [signo, pid] : children) ::kill(pid, signo);

  // A child that the signal did not end (ignored, stopped or continued) is killed after a
  // second in which the others have ended.
  std::vector<int> ended;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (const auto& [signo, pid] : children) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == signo) ended.push_back(signo);
  }
  std::vector<int> expected;
  for (int signo : ended)
    if (signo != SIGSEGV && signo != SIGBUS && signo != SIGFPE && signo != SIGILL &&
        signo != SIGTRAP && signo != SIGSYS && signo != SIGABRT && signo != SIGPIPE)
      expected.push_back(signo);
  std::vector<int> listed = terminatingSignals();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  EXPECT_GT(expected.size(), 40u) << "SIGRTMIN..SIGRTMAX are among them";
}
#endif

TEST(BackgroundExecutor, RunsWorkConcurrently) {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool allMet = true;
  {
    BackgroundExecutor pool(4);
    for (int i = 0; i < 4; ++i) {
      asio::post(pool.executor(), [&] {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // Only four workers at once can all get past this.
        if (!cv.wait_for(lock, 5s, [&] { return arrived == 4; })) allMet = false;
      });
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == 4; }));
  }  // joins the workers
  EXPECT_TRUE(allMet);
}

}  // namespace
}  // namespace tavrin::platform
