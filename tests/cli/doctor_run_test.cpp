// The doctor's commands, run for real through stubs on PATH that record how they were called.
#include "doctor_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory of stub programs that is the whole of PATH while the fixture lives. Each stub
// appends its name and arguments, one "[...]" each, as a line to `calls`, prints its output
// and exits with its status. Only shell built-ins run in them: nothing else is on PATH.
class StubPath : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time in separate directories.
  // Clearing the directory first drops the stubs and the `calls` file that an aborted run with the
  // same name may have left.
  StubPath() {
    dir_ = fs::temp_directory_path() /
           ("doctor-stubs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    oldPath_ = path ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~StubPath() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // A copy would remove the directory and restore PATH a second time.
  StubPath(const StubPath&) = delete;
  StubPath& operator=(const StubPath&) = delete;

  // `extra` is shell code that runs after the call is recorded and before the output is printed,
  // so a stub that never finishes still shows up in recorded().
  void stub(const std::string& name, const std::string& output, int status = 0,
            const std::string& extra = "") {
    // The output lies in a file of its own, so quotes, tabs and backslashes in it need no escaping
    // for the shell.
    std::ofstream(dir_ / (name + ".out")) << output;
    std::ofstream script(dir_ / name);
    // The `-n` test in the read loop also prints a last line that lacks a newline, and printf then
    // adds one. An empty output prints nothing.
    script << "#!/bin/sh\n"
           << "for a in \"${0##*/}\" \"$@\"; do printf '[%s]' \"$a\"; done >> '" << calls()
           << "'\nprintf '\\n' >> '" << calls() << "'\n"
           << extra
           << "while IFS= read -r l || [ -n \"$l\" ]; do printf '%s\\n' \"$l\"; done < \"$0.out\"\n"
           << "exit " << status << "\n";
    // Closed before anything runs it: the text must be flushed, and Linux refuses to execute a
    // file that is still open for writing.
    script.close();
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }

  std::string calls() const { return (dir_ / "calls").string(); }
  // Gives an empty list when no stub has run, since `calls` is created by the first call.
  std::vector<std::string> recorded() const {
    std::ifstream in(calls());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  std::string oldPath_;
};

const std::string LAUNCHCTL_RUNNING =
    "system/com.tavrin.fanhelper = {\n\tstate = running\n\tpid = 4242\n\tlast exit code = 0\n}\n";

TEST_F(StubPath, OnMacOSTheClientRunsSwVersLaunchctlAndLogShowExactly) {
  stub("sw_vers", "ProductName:\t\tmacOS\nProductVersion:\t\t26.1\nBuildVersion:\t\t25B78\n");
  stub("launchctl", LAUNCHCTL_RUNNING);
  stub("log",
       "Timestamp  Thread  Type  Activity  PID  TTL\n"
       "2026-12-18 16:20:31.123456+0100 0x1 Default 0x0 4242 0 TavrinFanHelper: running on "
       "127.0.0.1:53844, fans=2, root=true\n");
  const SystemInfo info = gatherSystem(HostKind::MacOS, systemRunner(), "tavrin-vsmc");
  // The two literals of the log call have no comma between them and form one line, so three calls
  // are expected, in this order.
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "[sw_vers]",
                            "[launchctl][print][system/com.tavrin.fanhelper]",
                            "[log][show][--predicate][subsystem == \"com.tavrin.fanhelper\"]"
                            "[--last][1h]",
                        }));
  EXPECT_EQ(info.os, "macOS 26.1 (25B78)");
  ASSERT_TRUE(info.launchd);
  EXPECT_TRUE(info.launchd->loaded);
  EXPECT_EQ(info.launchd->pid, 4242);
  EXPECT_EQ(info.launchd->lastExit, "0");
  ASSERT_TRUE(info.log);
  // The stub prints a heading and one entry, and only the entry is kept.
  ASSERT_EQ(info.log->size(), 1u);
  EXPECT_NE(info.log->front().find("TavrinFanHelper: running on"), std::string::npos);
  EXPECT_FALSE(info.simulator);
}

TEST_F(StubPath, OnMacOSACommandThatFailsOrIsMissingIsSaidAndTheRestStillGathered) {
  stub("sw_vers", "ProductName: macOS\n");
  stub("log", "log: Cannot run while sandboxed\n", 64);
  // No launchctl on PATH.
  const SystemInfo info = gatherSystem(HostKind::MacOS, systemRunner(), "tavrin-vsmc");
  ASSERT_TRUE(info.launchd);
  EXPECT_FALSE(info.launchd->loaded);
  // A command that cannot be started is worded differently from one that ran and failed, which is
  // reported below with its status and output.
  EXPECT_EQ(info.launchd->problem, "launchctl could not be run");
  EXPECT_EQ(info.logProblem, "log show exited with status 64: log: Cannot run while sandboxed");
  EXPECT_FALSE(info.log);
  EXPECT_EQ(info.os, "macOS");
  // sw_vers and log. The absent launchctl leaves no line.
  EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(StubPath, OnLinuxTheClientRunsUnameAndAsksTheSimulator) {
  stub("uname", "Linux box 6.1.0 #1 SMP x86_64 GNU/Linux\n");
  stub("tavrin-vsmc", "{\"info\":1,\"read\":2,\"write\":3,\"failed\":0}\n");
  // The simulator is given by its full path here, yet it is recorded by its bare name because the
  // stub strips the directory from `$0`.
  const SystemInfo info = gatherSystem(HostKind::Linux, systemRunner(), path("tavrin-vsmc"));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"[uname][-a]", "[tavrin-vsmc][ctl][stats]",
                                                  "[tavrin-vsmc][ctl][service]"}));
  EXPECT_EQ(info.os, "Linux box 6.1.0 #1 SMP x86_64 GNU/Linux");
  ASSERT_TRUE(info.simulator);
  EXPECT_TRUE(info.simulator->answers);
  EXPECT_EQ(info.simulator->stats, "{\"info\":1,\"read\":2,\"write\":3,\"failed\":0}");
  EXPECT_FALSE(info.launchd);
  EXPECT_FALSE(info.log);
}

TEST_F(StubPath, OnLinuxASimulatorThatDoesNotAnswerIsSaid) {
  stub("uname", "Linux box\n");
  stub("tavrin-vsmc", "tavrin-vsmc: no simulator runs in this network namespace\n", 1);
  const SystemInfo info = gatherSystem(HostKind::Linux, systemRunner(), "tavrin-vsmc");
  ASSERT_TRUE(info.simulator);
  EXPECT_FALSE(info.simulator->answers);
  // Once `ctl stats` has failed, `ctl service` is not asked.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"[uname][-a]", "[tavrin-vsmc][ctl][stats]"}));
}

TEST_F(StubPath, ACommandGivesItsOutputAndStatusAndOneThatHangsIsStopped) {
  // The extra line goes to stderr ahead of the normal output, which shows below that both streams
  // are captured together and in order.
  stub("speaks", "out\n", 3, "printf 'err\\n' >&2\n");
  // The space in the argument shows that it is passed on whole and not split by a shell.
  const CommandResult speaks = runCommand({"speaks", "a b"}, 5000ms);
  EXPECT_TRUE(speaks.ran);
  EXPECT_EQ(speaks.exitStatus, 3);
  EXPECT_EQ(speaks.output, "err\nout\n");

  // Loops on built-ins alone, since a `sleep` would not be found on this PATH.
  stub("hangs", "", 0, "while :; do :; done\n");
  const auto start = std::chrono::steady_clock::now();
  const CommandResult hangs = runCommand({"hangs"}, 300ms);
  // Far above the 300 ms limit, so a slow machine does not fail the test, while a wait without end
  // would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(hangs.ran);
  // A stopped command has `ran` set and the status -1; one that was never found has `ran` unset.
  EXPECT_EQ(hangs.exitStatus, -1);

  EXPECT_FALSE(runCommand({"not-there"}, 1000ms).ran);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"[speaks][a b]", "[hangs]"}));
}

}  // namespace
}  // namespace tavrin::cli
