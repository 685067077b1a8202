#!/usr/bin/env python3
"""The set-up scripts and the presets, as a newcomer meets them.

Usage: scripts_test.py SOURCE_DIR [unittest arguments, e.g. InstallDeps]"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = None

# What only the tests, the checks and the fuzzers use: never installed by the run command.
TEST_ONLY = {"clang", "libclang-rt-14-dev", "clang-format", "clang-tidy", "libgtest-dev",
             "libgmock-dev", "libbenchmark-dev", "valgrind", "chromium", "tmux", "zsh",
             "groff-base", "npm", "python3-jsonschema"}
RUN = {"cmake", "ninja-build", "g++", "libasio-dev", "nlohmann-json3-dev", "libfast-float-dev",
       "util-linux", "curl"}


class InstallDeps(unittest.TestCase):
    """The list each use would install, read with --list on a machine played by a stub
    dpkg-query that knows which packages are installed."""

    def listed(self, use, installed, *extra):
        with tempfile.TemporaryDirectory() as stubs:
            with open(os.path.join(stubs, "dpkg-query"), "w") as f:
                f.write('#!/bin/sh\nfor p; do :; done\n'
                        'case " $INSTALLED " in *" $p "*) printf "install ok installed";; '
                        '*) exit 1;; esac\n')
            os.chmod(os.path.join(stubs, "dpkg-query"), 0o755)
            env = {**os.environ, "PATH": stubs + ":" + os.environ["PATH"],
                   "INSTALLED": " ".join(sorted(installed))}
            r = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps.sh"), "--list",
                                *use, *extra], capture_output=True, text=True, env=env,
                               timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        return set(r.stdout.split())

    def test_RunCommandInstallsNoTestOnlyPackage(self):
        # (use, installed before, what must be listed, what must not)
        everything = RUN | TEST_ONLY
        cases = [
            (["run"], set(), RUN, TEST_ONLY),
            (["run"], everything - {"chromium"}, set(), everything),
            (["run"], RUN - {"curl"}, {"curl"}, everything - {"curl"}),
            (["test"], everything - {"chromium"}, {"chromium"}, everything - {"chromium"}),
            (["test"], set(), RUN | (TEST_ONLY - {"npm"}), set()),
            # The default is everything; extra names come along with either use.
            ([], set(), RUN | (TEST_ONLY - {"npm"}), set()),
            (["run", "wrk"], set(), RUN | {"wrk"}, TEST_ONLY),
        ]
        for use, installed, listed, unlisted in cases:
            with self.subTest(use=use, missing=sorted(everything - installed)[:3]):
                got = self.listed(use[:1], installed, *use[1:])
                self.assertLessEqual(listed, got)
                self.assertEqual(got & unlisted, set())

    def test_RunScriptAsksForTheRunListAndTestScriptForTheTestList(self):
        for script, use in [("run.sh", "run"), ("test.sh", "test")]:
            with open(os.path.join(SOURCE, "scripts", script), encoding="utf-8") as f:
                # test.sh runs it as a stage: `stage "dependencies" scripts/install-deps.sh test`.
                calls = re.findall(r'^(?:stage "[^"]*" )?scripts/install-deps\.sh(.*)$', f.read(),
                                   re.M)
            self.assertEqual(calls, [" " + use], script)


def copy_of_the_source(case):
    tmp = tempfile.TemporaryDirectory()
    case.addCleanup(tmp.cleanup)
    dest = os.path.join(tmp.name, "src")
    shutil.copytree(SOURCE, dest, ignore=lambda d, names: [n for n in names if d == SOURCE and
                                                           n in ("build", ".git")])
    return dest


def readme_install_configure():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        section = f.read().split("## Install", 1)[1].split("\n## ", 1)[0]
    commands = re.findall(r"^    (cmake -S .*)$", section, re.M)
    assert len(commands) == 1, commands
    return commands[0].split()


class Presets(unittest.TestCase):
    def configure(self, tree, argv):
        r = subprocess.run(argv, cwd=tree, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def assertReleasePresetBuildsItsTests(self, tree):
        self.configure(tree, ["cmake", "--preset", "release"])
        with open(os.path.join(tree, "build", "release", "CMakeCache.txt")) as f:
            self.assertIn("TAVRIN_TESTS:BOOL=ON\n", f.read())
        with open(os.path.join(tree, "build", "release", "build.ninja")) as f:
            ninja = f.read()
        for target in ("platform_tests", "cli_test", "control_tests"):
            self.assertIn("EXECUTABLE target %s\n" % target, ninja)

    def test_ReadmeInstallBuildLeavesTheReleasePresetItsTests(self):
        tree = copy_of_the_source(self)
        argv = readme_install_configure()
        self.assertIn("-DTAVRIN_TESTS=OFF", argv)
        self.configure(tree, argv)
        self.assertReleasePresetBuildsItsTests(tree)

    def test_PresetSetsTheOptionsItReliesOnOverAnEarlierCache(self):
        # A release build configured by hand in the preset's own directory, options off.
        tree = copy_of_the_source(self)
        self.configure(tree, ["cmake", "-S", ".", "-B", "build/release", "-G", "Ninja",
                              "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_COMPILER=g++",
                              "-DTAVRIN_TESTS=OFF"])
        self.assertReleasePresetBuildsItsTests(tree)


def autogroup_nice(text):
    # None where the kernel shows no autogroup: a task in a control group of its own (a
    # container, a systemd slice with the cpu controller) is scheduled by that group, and its
    # file reads empty.
    match = re.fullmatch(r"/autogroup-\d+ nice (-?\d+)\n", text)
    return int(match.group(1)) if match else None


def own_autogroup_nice():
    try:
        with open("/proc/self/autogroup") as f:
            return autogroup_nice(f.read())
    except OSError:
        return None


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class NiceSession(unittest.TestCase):
    """scripts/nice-session.sh, which scripts/test.sh runs itself through."""

    def session(self, niceness, *argv):
        return subprocess.Popen(["nice", "-n", str(niceness),
                                 os.path.join(SOURCE, "scripts", "nice-session.sh"), *argv],
                                stdout=subprocess.PIPE, text=True)

    @unittest.skipIf(own_autogroup_nice() is None, "not scheduled by autogroup")
    def test_PositiveNiceValueRunsInASessionOfItsOwnWhoseGroupHasIt(self):
        own_sid = os.getsid(0)
        own_group_nice = own_autogroup_nice()
        # `nice -n K` adds to the nice value the tests run at, which is positive when they are
        # run at low priority themselves.
        base = os.nice(0)
        script = "cat /proc/self/autogroup; ps -o sid= -p $$; exit 5"
        for increment in (7, 19, 0):
            niceness = min(base + increment, 19)
            own_session = niceness > 0
            with self.subTest(nice=niceness):
                p = self.session(increment, "sh", "-c", script)
                out, _ = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 5)  # the exit status comes back
                group, sid = out.splitlines(keepends=True)
                self.assertEqual(int(sid) != own_sid, own_session)
                self.assertEqual(autogroup_nice(group),
                                 niceness if own_session else own_group_nice)

    def test_CtrlCAndTermReachEveryProcessOfTheSessionAndItsStatusComesBack(self):
        # A process in another process group of the same session must be reached too; both
        # end by the signal's default action.
        script = ("import os, signal, sys\n"
                  "signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
                  "child = os.fork()\n"
                  "if child == 0:\n"
                  "    os.setpgid(0, 0)\n"
                  "    signal.pause()\n"
                  "os.setpgid(child, child)\n"
                  "print(child, flush=True)\n"
                  "os.waitpid(child, 0)\n"
                  "signal.pause()\n")
        for signo in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signo.name):
                p = self.session(10, sys.executable, "-c", script)
                sleeper = int(p.stdout.readline())
                self.assertNotEqual(os.getpgid(sleeper), os.getpgid(p.pid))
                p.send_signal(signo)
                p.wait(timeout=10)
                self.assertEqual(p.returncode, 128 + signo)
                deadline = time.monotonic() + 5
                while alive(sleeper):
                    self.assertLess(time.monotonic(), deadline, "the session's sleep lives on")
                    time.sleep(0.02)
                p.stdout.close()


class TestReport(unittest.TestCase):
    """scripts/test_report.py, which prints what scripts/test.sh shows of its stages, on a
    recorded run: a stage without tests and a ctest run of a small project whose tests pass,
    fail, time out and skip."""

    CASES = """cmake_minimum_required(VERSION 3.20)
project(recorded NONE)
enable_testing()
add_test(NAME quiet.passes COMMAND sh -c "echo all is fine")
add_test(NAME loud.fails COMMAND sh -c "echo first words; echo 'last words' >&2; exit 3")
add_test(NAME skips COMMAND sh -c "echo nothing to do here; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME hangs COMMAND sh -c "echo waiting; sleep 30")
set_tests_properties(hangs PROPERTIES TIMEOUT 1)
"""

    def report(self, *args):
        r = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "test_report.py"),
                            *args], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        return r.stdout

    def test_SummaryCountsEachStagesTestsAndFailuresShowOnlyTheFailingTestsOutput(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "CMakeLists.txt"), "w") as f:
                f.write(self.CASES)
            build = os.path.join(tmp, "build")
            subprocess.run(["cmake", "-S", tmp, "-B", build], check=True, capture_output=True,
                           timeout=60)
            tests_log = os.path.join(tmp, "02-tests.log")
            with open(tests_log, "w") as f:
                subprocess.run(["ctest", "--test-dir", build, "-j", "4", "--output-on-failure"],
                               stdout=f, stderr=subprocess.STDOUT, timeout=60)
            format_log = os.path.join(tmp, "01-format.log")
            with open(format_log, "w") as f:
                f.write("".join("line %d\n" % i for i in range(100)))
            stages = os.path.join(tmp, "stages.tsv")
            with open(stages, "w") as f:
                f.write("format check\t0\t3\t%s\nnormal tests\t8\t41\t%s\n"
                        % (format_log, tests_log))

            table = self.report("summary", stages).splitlines()
            self.assertEqual([l.split() for l in table if not l.startswith("-")], [
                ["stage", "result", "tests", "passed", "skipped", "seconds"],
                ["format", "check", "passed", "-", "-", "-", "3"],
                ["normal", "tests", "FAILED", "4", "1", "1", "41"],
                ["all", "stages", "FAILED", "4", "1", "1", "44"]])
            self.assertLessEqual(max(len(l) for l in table), 80)

            shown = self.report("failures", tests_log)
            self.assertIn("--- loud.fails (Failed)\nfirst words\nlast words\n", shown)
            self.assertIn("--- hangs (Timeout)\nwaiting", shown)
            for passed in ("all is fine", "nothing to do here", "quiet.passes"):
                self.assertNotIn(passed, shown)
            # A log without ctest's summary: its last lines.
            tail = self.report("failures", format_log).splitlines()
            self.assertEqual((tail[0], tail[-1], len(tail)), ("line 40", "line 99", 60))


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
