/*
 * Runs handleTerminating with a fake factory that refuses chosen signals, then checks the returned
 * verdict, the lines reported and the sources kept. The signal list starts with SIGTERM and
 * SIGINT: refusing either one makes the call return false with a single "exiting" line. Refusing
 * the later two costs one line each, and the call still returns true.
 */
#include "app/terminating.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tavrin::app {
namespace {

struct RefusalCase {
  const char* name;
  std::set<int> refused;
  bool runs;
  std::vector<std::string> lines;
  // Sources made before a refusal stay in the vector. With SIGINT refused, SIGTERM's source is
  // already there, so 1 is expected; with SIGTERM refused first, 0.
  std::size_t sources;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, OnlyAStopThatCannotHandBackEndsTheStartUp) {
  const RefusalCase& c = GetParam();
  const std::vector<int> signals{SIGTERM, SIGINT, SIGHUP, SIGUSR1};
  std::vector<int> asked;
  std::vector<std::string> lines;
  std::vector<platform::SignalSource> sources;
  const bool runs = handleTerminating(
      signals,
      [&](int signo) -> std::optional<platform::SignalSource> {
        asked.push_back(signo);
        if (c.refused.count(signo) != 0) return std::nullopt;
        return platform::SignalSource(std::make_shared<int>(signo));
      },
      sources, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(runs, c.runs);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(sources.size(), c.sources);
  // A false return may leave later signals unasked, so the full list is compared only when the
  // start-up goes on. There a refused signal must not stop the asking.
  if (runs) {
    EXPECT_EQ(asked, signals) << "every signal is asked for, in order";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Refusals,
    ::testing::Values(RefusalCase{"NoneRefused", {}, true, {}, 4},
                      RefusalCase{"SigtermRefused",
                                  {SIGTERM},
                                  false,
                                  {"TavrinFanHelper: no handler for SIGTERM \u2014 exiting"},
                                  0},
                      RefusalCase{"SigintRefused",
                                  {SIGINT},
                                  false,
                                  {"TavrinFanHelper: no handler for SIGINT \u2014 exiting"},
                                  1},
                      RefusalCase{
                          "OthersRefused",
                          {SIGHUP, SIGUSR1},
                          true,
                          {"TavrinFanHelper: no handler for signal " + std::to_string(SIGHUP) +
                               " \u2014 it is held back and ends nothing",
                           "TavrinFanHelper: no handler for signal " + std::to_string(SIGUSR1) +
                               " \u2014 it is held back and ends nothing"},
                          2}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavrin::app
