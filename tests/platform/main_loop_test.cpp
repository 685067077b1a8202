#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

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
