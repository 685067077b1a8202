/*
 * Tests the boot clock and the log writer against the real system. The clock is bracketed by
 * direct reads of CLOCK_BOOTTIME, then polled to see that it does not go backward. For the log,
 * CapturedStderr points standard error at a file, log() writes there, and lines() puts standard
 * error back and returns what arrived. The redirection covers the whole process, so writer threads
 * have to be joined before lines() is called.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"

namespace tavrin::platform {
namespace {

#if !defined(__APPLE__)
TEST(BootClock, CountsFromBootNotFromTheEpoch) {
  timespec before{}, after{};
  clock_gettime(CLOCK_BOOTTIME, &before);
  const double t = systemClock()();
  clock_gettime(CLOCK_BOOTTIME, &after);
  EXPECT_GE(t, static_cast<double>(before.tv_sec));
  // The nanoseconds are left out, hence the added 1.0: a reading of 100.8 taken between 100.7 and
  // 100.9 is checked against 100 and 101.
  EXPECT_LE(t, static_cast<double>(after.tv_sec) + 1.0);
}
#endif

TEST(BootClock, NeverGoesBackward) {
  double last = bootClockSeconds();
  for (int i = 0; i < 100000; ++i) {
    const double now = bootClockSeconds();
    ASSERT_GE(now, last);
    last = now;
  }
}

// Standard error, sent to a file for the length of a test.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::fflush(stderr);
    // The process id keeps test processes running side by side out of each other's file; O_TRUNC
    // clears what an earlier capture in this process left.
    path_ = ::testing::TempDir() + "log_test_" + std::to_string(getpid()) + ".txt";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::vector<std::string> lines() {
    // Capture ends here: whatever is logged after this call goes to the real standard error.
    restore();
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Marks the descriptor as given back, so the destructor does nothing after lines().
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

std::regex lineOf(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // Each special character gets a backslash, so a.b becomes a\.b and matches literally. The prefix
  // expects the program to be called platform_tests.
  return std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_tests\[)" +
                    std::to_string(getpid()) + R"(\] )" +
                    std::regex_replace(text, special, R"(\$&)"));
}

TEST(Log, WritesTheLineAsIsAfterTimeAndProcess) {
  CapturedStderr err;
  // Used as a printf format, this text would have its percent sequences consumed; it has to come
  // out unchanged.
  log("TavrinFanHelper: 100% %s %n %d — done");
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], lineOf("TavrinFanHelper: 100% %s %n %d — done")))
      << lines[0];
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  CapturedStderr err;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      const std::string text = "TavrinFanHelper: writer " + std::to_string(t) + " " +
                               std::string(200, static_cast<char>('a' + t));
      for (int n = 0; n < 200; ++n) log(text);
    });
  }
  for (auto& w : writers) w.join();
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1600u);
  // One letter plus 199 repeats of it makes the 200 each writer sends, so a line with another
  // writer's text mixed in does not match.
  const std::regex whole(R"(.* TavrinFanHelper: writer (\d) ([a-h])\2{199})");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace tavrin::platform
