#!/usr/bin/env python3
"""tavrin-fan end to end: against the real daemon over the simulator, and against a fake daemon
that sends what the real one never does. Each case runs in its own network namespace.

  cli_e2e.py list                                       one "Class.test_name timeout" per line
  cli_e2e.py --bin-dir DIR --schema FILE run Class.test_name

`run` expects a fresh network namespace (`unshare --net`): it refuses to run where any
interface besides lo exists, brings lo up, and stops every process it started.
"""

import argparse
import ctypes
import http.client
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import jsonschema

PORT = 53844
BIN = SCHEMA = None
REFUSED = ("tavrin-fan: cannot reach the daemon on 127.0.0.1:53844: connection refused\n"
           "tavrin-fan: is the daemon running? In a source tree: scripts/run.sh starts it\n")
LAPSE = "heartbeat lost"
STATUS_TARGET = "/status?v=2"  # every command asks for version 2
OLDER = "daemon          older than this client: no override or fan errors shown"
SLEEP_LINE = ("the Mac is going to sleep: the fans are back with the system; control resumes "
              "on wake")
NOT_ROOT = "tavrin-fan: the daemon is not running as root: its fan writes fail"
UNREACHABLE = "daemon unreachable \u2014 retrying"
HANDED_BACK = "every fan handed back to automatic control\n"
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]

# Seconds a case may take (CTest's TIMEOUT); the default is for cases without a wait.
TIMEOUTS = {"test_HoldKeepsControlPastTheLapseAndHandsBackOnSignal": 60,
            "test_RepliesTheDaemonNeverSendsAreReportedWithExit2": 90,
            "test_HoldAcrossASleepSaysItOnceEachWayWithTheReTakeTime": 60}
DEFAULT_TIMEOUT = 45


def _die_with_parent():
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def validate_status(testcase, text):
    """Every status document seen in these tests must match the published schema of the
    version it says it is."""
    doc = json.loads(text)
    schema = SCHEMA_V2 if doc.get("version") == 2 else SCHEMA
    errors = [e.message for e in jsonschema.Draft202012Validator(schema).iter_errors(doc)]
    testcase.assertEqual(errors, [], text)
    return doc


class Processes:
    def __init__(self):
        self.started = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=kw.pop("stdout", subprocess.PIPE),
                             stderr=kw.pop("stderr", subprocess.PIPE), preexec_fn=_die_with_parent,
                             **kw)
        self.started.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.started):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for f in (p.stdout, p.stderr):
                if f:
                    f.close()


def cli(*args, timeout=20):
    return subprocess.run([os.path.join(BIN, "tavrin-fan"), *args], capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def http_get(target):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    try:
        conn.request("GET", target)
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


class CliCase(unittest.TestCase):
    def setUp(self):
        self.procs = Processes()
        self.addCleanup(self.procs.stop_all)

    def assertFailsWith(self, result, code, *mentions):
        self.assertEqual(result.returncode, code, result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)  # one message, never a trace
        self.assertTrue(lines[0].startswith("tavrin-fan: "), lines[0])
        for m in mentions:
            self.assertIn(m, lines[0])


class AgainstTheDaemon(CliCase):
    """tavrin-fan against TavrinFanHelper over a frozen two-fan simulator."""

    SIMULATOR = ["--frozen", "--preset", "two-fan"]  # a subclass may run the physics

    def setUp(self):
        super().setUp()
        self.start_vsmc()
        self.daemon_log = []
        self.start_daemon()

    def start_vsmc(self, preset=None):
        """The simulator of this class, or a frozen one of `preset`."""
        argv = self.SIMULATOR if preset is None else ["--frozen", "--preset", preset]
        self.vsmc = self.procs.start([os.path.join(BIN, "tavrin-vsmc"), *argv],
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(200):
            if self.ctl("stats", check=False) is not None:
                break
            time.sleep(0.025)
        else:
            self.fail("the simulator did not come up")

    def restart_with(self, preset="two-fan", as_nobody=False):
        """The daemon again, over a fresh simulator of `preset`."""
        self.stop_daemon()
        self.vsmc.send_signal(signal.SIGTERM)
        self.assertEqual(self.vsmc.wait(timeout=10), 0)
        self.start_vsmc(preset)
        self.start_daemon(as_nobody=as_nobody)

    def start_daemon(self, as_nobody=False):
        """Starts the daemon (as root, or as nobody) and waits for its running line."""
        self.daemon = self.procs.start((NOBODY if as_nobody else []) +
                                       [os.path.join(BIN, "TavrinFanHelper")],
                                       stdout=subprocess.DEVNULL)
        threading.Thread(target=self._read_log, args=(self.daemon,), daemon=True).start()
        deadline = time.monotonic() + 10
        while not any("TavrinFanHelper: running on" in l for l in self.daemon_log):
            self.assertIsNone(self.daemon.poll(), "the daemon exited: %r" % self.daemon_log)
            self.assertLess(time.monotonic(), deadline, "the daemon did not start")
            time.sleep(0.02)

    def stop_daemon(self):
        self.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(timeout=10), 0)
        self.daemon_log.clear()

    def _read_log(self, daemon):
        for raw in iter(daemon.stderr.readline, b""):
            self.daemon_log.append(raw.decode("utf-8", "replace"))

    def ctl(self, *args, check=True):
        r = subprocess.run([os.path.join(BIN, "tavrin-vsmc"), "ctl", *args], capture_output=True,
                           text=True, timeout=10)
        if r.returncode != 0:
            if check:
                self.fail("tavrin-vsmc ctl %s: %s" % (" ".join(args), r.stderr))
            return None
        return json.loads(r.stdout)

    def key(self, name):
        return self.ctl("get", name)["value"]

    def fans(self):
        """(mode, target) of both fans, as the simulated SMC holds them."""
        return [(self.key("F%dmd" % i), self.key("F%dTg" % i)) for i in range(2)]

    def status(self, version=1):
        """The status document; version 2 is asked for with the query piece v=2."""
        code, body = http_get("/status?v=2" if version == 2 else "/status")
        self.assertEqual(code, 200)
        return validate_status(self, body)

    def test_StatusShowsEveryFanTheHottestSensorAndTheControlState(self):
        # Distinct speeds, so that a column mix-up shows; the start-up revert zeroed the targets.
        self.ctl("set", "F0Ac", "2497")
        self.ctl("set", "F1Ac", "1333.9")
        r = cli("status")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["FAN", "ACTUAL", "TARGET", "MIN", "MAX", "MODE"])
        self.assertEqual(lines[1].split(), ["0", "2497", "0", "1200", "5800", "auto"])
        self.assertEqual(lines[2].split(), ["1", "1333", "0", "1300", "6200", "auto"])
        self.assertIn("hottest sensor  45.0 \u00b0C", lines)
        # (A reason may follow, once a session has ended.)
        self.assertEqual(len([l for l in lines if l.startswith("manual control  no")]), 1, lines)
        self.assertIn("running as root yes", lines)
        asked = json.loads(http_get(STATUS_TARGET)[1])
        # A daemon older than the client answers version 1, and the client says so.
        self.assertEqual(OLDER in lines, asked["version"] == 1, lines)

        j = cli("status", "--json")
        self.assertEqual((j.returncode, j.stderr), (0, ""))
        self.assertTrue(j.stdout.endswith("}\n"))
        self.assertNotIn("\n", j.stdout[:-1])  # the daemon's compact text, unchanged
        self.assertEqual(validate_status(self, j.stdout), asked)

    def test_SetForcesFansAllClampsAndAutoHandsEveryFanBack(self):
        r = cli("set", "0=2500", "1=3000")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("6 s", r.stderr)  # the lapse warning
        self.assertEqual(self.fans(), [(1, 2500), (1, 3000)])
        doc = self.status()
        self.assertTrue(doc["controlling"])
        self.assertEqual([(f["mode"], f["target"]) for f in doc["fans"]],
                         [("manual", 2500), ("manual", 3000)])
        self.assertEqual(cli("status").stdout.splitlines()[1].split()[-1], "manual")

        # all= reaches every fan; the daemon clamps to each fan's maximum.
        self.assertEqual(cli("set", "all=9000").returncode, 0)
        self.assertEqual(self.fans(), [(1, 5800), (1, 6200)])
        # 0 hands just that fan back.
        self.assertEqual(cli("set", "0=0", "1=2000").returncode, 0)
        self.assertEqual(self.fans(), [(0, 0), (1, 2000)])

        r = cli("auto")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, HANDED_BACK, ""))
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])
        self.assertFalse(self.status()["controlling"])

        # Handing fans back takes no control, so there is nothing to warn about.
        self.assertEqual(cli("set", "0=3000").returncode, 0)
        r = cli("set", "all=0")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual([l.split()[-1] for l in r.stdout.splitlines()[1:3]], ["auto", "auto"])
        self.assertEqual(len([l for l in r.stdout.splitlines()
                              if l.startswith("manual control  no")]), 1, r.stdout)
        self.assertEqual([m for m, _ in self.fans()], [0, 0])
        self.assertFalse(self.status()["controlling"])

    def test_SetShowsTheFansAsTheDaemonReportsThemWithTheClampedTargets(self):
        r = cli("set", "0=99999", "1=100")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["FAN", "ACTUAL", "TARGET", "MIN", "MAX", "MODE"])
        # (index, target, min, max, mode): the targets as the SMC now holds them.
        self.assertEqual([[l.split()[i] for i in (0, 2, 3, 4, 5)] for l in lines[1:3]],
                         [["0", "5800", "1200", "5800", "manual"],
                          ["1", "1300", "1300", "6200", "manual"]])
        self.assertIn("manual control  yes", lines)
        self.assertIn("running as root yes", lines)
        self.assertEqual(r.stderr.splitlines()[:2], [
            "tavrin-fan: fan 0: 99999 RPM is above its maximum; the daemon set 5800",
            "tavrin-fan: fan 1: 100 RPM is below its minimum; the daemon set 1300"])
        self.assertNotIn(NOT_ROOT, r.stderr)
        self.assertEqual(self.fans(), [(1, 5800), (1, 1300)])

    def assertForcedNone(self, r, why):
        """A set that forced nothing: the table, then one line of why; no lapse hint; exit 4."""
        self.assertEqual((r.returncode, r.stderr), (4, "tavrin-fan: no fan forced: " + why + "\n"))
        self.assertEqual(r.stdout.splitlines()[0].split()[:2], ["FAN", "ACTUAL"])

    def test_SetAgainstADaemonThatIsNotRootSaysNoFanWasForcedAndExits4(self):
        self.restart_with(as_nobody=True)
        before = self.fans()
        r = cli("set", "0=2500")
        self.assertForcedNone(r, "the daemon is not running as root")
        self.assertIn("running as root no (fan writes fail)", r.stdout.splitlines())
        self.assertEqual(self.fans(), before)  # nothing was written
        # Handing back forces nothing: the old warning, exit 0.
        r = cli("set", "0=0")
        self.assertEqual((r.returncode, r.stderr), (0, NOT_ROOT + "\n"))
        # Only a set warns: the status and the hand-back say nothing more.
        self.assertEqual(cli("auto").stderr, "")

    def test_SetOnAMacThatRefusesEveryWriteSaysSoAndExits4(self):
        self.restart_with("locked")
        r = cli("set", "all=3000")
        self.assertForcedNone(r, "the Mac refused manual control of each fan")
        self.assertIn("     error: F0md write refused: not privileged (0xe00002c1)",
                      r.stdout.splitlines())
        self.assertEqual(cli("set", "-j", "0=3000").returncode, 4)
        # On a Mac that takes the writes, the same set forces both fans: exit 0 and the hint.
        self.restart_with("two-fan")
        r = cli("set", "all=3000")
        self.assertEqual((r.returncode, r.stderr),
                         (0, "tavrin-fan: the fans return to automatic control in 6 s; --hold "
                             "keeps control\n"))
        self.assertEqual(self.fans(), [(1, 3000), (1, 3000)])

    def test_SetWhileTheMacGoesToSleepSaysSoAndExits4(self):
        self.assertEqual(cli("set", "0=2500").returncode, 0)
        self.assertEqual(self.ctl("sleep", "6"), {"ok": True})
        deadline = time.monotonic() + 5
        while self.ctl("power")["state"] != "asleep":
            self.assertLess(time.monotonic(), deadline, "the simulator did not go to sleep")
            time.sleep(0.05)
        r = cli("set", "0=3000")
        self.assertForcedNone(r, "the Mac is going to sleep; set again after the wake")
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])

    def test_HoldKeepsControlPastTheLapseAndHandsBackOnSignal(self):
        # SIGHUP: the terminal that ran it was closed.
        for signo, held in [(signal.SIGTERM, 8.5), (signal.SIGINT, 1.0), (signal.SIGHUP, 1.0)]:
            with self.subTest(signal=signo.name):
                hold = self.procs.start([os.path.join(BIN, "tavrin-fan"), "set", "--hold",
                                         "0=2500"], stdout=subprocess.DEVNULL)
                time.sleep(held)
                self.assertIsNone(hold.poll(), "the client stopped holding")
                self.assertTrue(self.status()["controlling"])
                self.assertEqual(self.fans()[0], (1, 2500))
                hold.send_signal(signo)
                self.assertEqual(hold.wait(timeout=10), 0)
                err = hold.stderr.read().decode()
                self.assertIn("handed back", err)
                self.assertEqual(self.fans(), [(0, 0), (0, 0)])
                self.assertFalse(self.status()["controlling"])
        self.assertFalse(any(LAPSE in l for l in self.daemon_log), self.daemon_log)

    def test_HoldAcrossASleepSaysItOnceEachWayWithTheReTakeTime(self):
        deadline = time.monotonic() + 5
        while self.ctl("power")["clients"] != 1:  # the daemon hears of the sleep
            self.assertLess(time.monotonic(), deadline, "the daemon has no power client")
            time.sleep(0.05)
        hold = self.procs.start([os.path.join(BIN, "tavrin-fan"), "set", "--hold", "all=3000"],
                                stdout=subprocess.DEVNULL)

        def wait_for(seen, seconds, why):
            deadline = time.monotonic() + seconds
            while not seen():
                self.assertLess(time.monotonic(), deadline, why)
                self.assertIsNone(hold.poll(), hold.stderr.read() if hold.poll() else "")
                time.sleep(0.05)
            return time.monotonic()
        wait_for(lambda: self.fans() == [(1, 3000), (1, 3000)], 5, "not forced")
        self.ctl("sleep", "12")
        wait_for(lambda: self.ctl("power")["state"] == "asleep", 5, "no sleep")
        slept = time.monotonic()
        wait_for(lambda: self.ctl("power")["state"] == "awake", 20, "no wake")
        forced = wait_for(lambda: self.fans() == [(1, 3000), (1, 3000)], 5, "not taken again")
        time.sleep(4.5)  # two more beats: nothing more to say
        hold.send_signal(signal.SIGINT)
        self.assertEqual(hold.wait(timeout=10), 0)
        lines = hold.stderr.read().decode().splitlines()
        self.assertEqual(lines[0], "tavrin-fan: holding manual control; Ctrl-C hands the fans back")
        self.assertEqual(lines[-1], "tavrin-fan: fans handed back to automatic control")
        said = lines[1:-1]
        self.assertEqual(len(said), 2, lines)
        self.assertEqual(said[0], "tavrin-fan: " + SLEEP_LINE)
        m = re.fullmatch(r"tavrin-fan: the Mac is awake: manual control taken again in "
                         r"(\d+\.\d) s", said[1])
        self.assertIsNotNone(m, said[1])
        # From the poll that saw the sleep (within a beat of it) to the one that saw control
        # again (within a beat of the set that took it).
        self.assertLessEqual(abs(float(m.group(1)) - (forced - slept)), 2.5,
                             (m.group(1), forced - slept))
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])

    def test_HoldSaysSoAndExits3WhenControlIsLost(self):
        hold = self.procs.start([os.path.join(BIN, "tavrin-fan"), "set", "--hold", "all=2000"],
                                stdout=subprocess.DEVNULL)
        time.sleep(0.5)
        self.assertEqual(http_get("/auto")[0], 200)  # another client takes the fans back
        self.assertEqual(hold.wait(timeout=10), 3)
        lost = [l for l in hold.stderr.read().decode().splitlines() if "manual control was lost" in l]
        self.assertEqual(len(lost), 1)
        self.assertLessEqual(len(lost[0]), 80)
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])

    def test_CommandLineDetailsDoWhatTheHelpSays(self):
        lapse_warning = "return to automatic control in 6 s"
        # (arguments, exit status, check of the result)
        cases = [
            # A later speed of the same fan wins: control ends, so no lapse to warn of.
            (["set", "0=2000", "0=0"], 0,
             lambda r: (self.assertNotIn(lapse_warning, r.stderr),
                        self.assertFalse(self.status()["controlling"]))),
            (["set", "0=2000"], 0, lambda r: self.assertIn(lapse_warning, r.stderr)),
            (["set", "all=2000", "0=0"], 0, lambda r: self.assertIn(lapse_warning, r.stderr)),
            # --json prints the status document right after the set, and nothing else.
            (["set", "-j", "1=3000"], 0,
             lambda r: self.assertEqual(
                 [(f["mode"], f["target"]) for f in validate_status(self, r.stdout)["fans"]][1],
                 ("manual", 3000))),
            (["set", "--", "0=2500"], 0, lambda r: self.assertEqual(self.fans()[0], (1, 2500))),
            (["help", "help"], 0,
             lambda r: self.assertTrue(r.stdout.startswith("usage: tavrin-fan help"), r.stdout)),
            (["--help"], 0,
             lambda r: self.assertEqual([l for l in r.stdout.splitlines() if len(l) > 80], [])),
        ]
        for args, code, check in cases:
            with self.subTest(args=args):
                self.assertEqual(cli("auto").returncode, 0)
                r = cli(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                check(r)

    def test_FanOutsideTheMachineIsRefusedAndNothingChanges(self):
        for args, named in [(["2=2500"], "'2=2500'"), (["0=2500", "7=2000"], "'7=2000'")]:
            with self.subTest(args=args):
                self.assertFailsWith(cli("set", *args), 1, named, "fans 0 to 1")
                self.assertEqual(self.fans(), [(0, 0), (0, 0)])  # as the start-up left them
                self.assertFalse(self.status()["controlling"])

    def test_WatchOnAPipePrintsOnePlainTablePerPollAndKeepsPollingWhenTheDaemonStops(self):
        watch = self.procs.start([os.path.join(BIN, "tavrin-fan"), "watch", "-n", "0.2"],
                                 env={**os.environ, "TERM": "xterm-256color"})
        time.sleep(1.2)
        self.assertEqual(cli("set", "1=4000").returncode, 0)
        time.sleep(0.6)
        self.stop_daemon()
        time.sleep(0.6)
        self.assertIsNone(watch.poll(), "watch ended when the daemon went away")
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(timeout=5), 0)
        out = watch.stdout.read().decode()
        self.assertNotIn("\x1b", out)  # no screen escapes, no colour
        frames = ["last poll " + f for f in out.split("last poll ")[1:]]
        self.assertGreaterEqual(len(frames), 8, out)
        for f in frames:
            self.assertRegex(f.splitlines()[0], r"^last poll \d\d:\d\d:\d\d  \(every 0.2 s")
        # The poll line, an empty line, the heading, fan 0, fan 1.
        self.assertEqual(frames[0].splitlines()[4].split()[:7],
                         ["1", "1300", "0", "1300", "6200", "auto", "21%"])
        forced = [f for f in frames if "manual control  yes" in f]
        self.assertTrue(forced, out)
        self.assertIn("4000", forced[-1].splitlines()[4].split())
        self.assertIn(UNREACHABLE, frames[-1])
        self.assertNotIn("FAN", frames[-1])  # the failure in place of the table
        self.assertIn("connection refused", frames[-1])

    def test_WatchOnATerminalSurvivesADaemonRestart(self):
        screen = Tmux(self)
        screen.run([os.path.join(BIN, "tavrin-fan"), "watch", "-n", "0.2"])
        first = screen.wait_for(lambda s: "manual control  no" in s)
        self.assertIn("FAN  ACTUAL  TARGET   MIN   MAX  MODE  SPEED", first)
        self.assertEqual(cli("set", "1=4000").returncode, 0)
        screen.wait_for(lambda s: "manual control  yes" in s and " 4000 " in s)

        self.stop_daemon()
        down = screen.wait_for(lambda s: UNREACHABLE in s)
        self.assertNotIn("FAN", down)
        self.assertIn("connection refused", down)
        time.sleep(3)
        self.assertIn(UNREACHABLE, screen.capture())

        self.start_daemon()
        back = screen.wait_for(lambda s: "FAN  ACTUAL" in s)
        self.assertNotIn(UNREACHABLE, back)
        self.assertIn("manual control  no", back)  # the daemon starts with every fan automatic
        # The history shows the 3 s without an answer as a gap in each fan's line.
        fan1 = [l for l in back.splitlines() if l.startswith("fan 1 ")]
        self.assertEqual(len(fan1), 1, back)
        self.assertRegex(fan1[0], "[\u2581-\u2588] {10,}[\u2581-\u2588]")
        self.assertLessEqual(max(len(l) for l in back.splitlines()), 80)
        print(back)  # the screen, for the record

        screen.keys("C-c")
        after = screen.wait_for(lambda s: "exit status" in s)
        self.assertIn("exit status 0", after)
        self.assertNotIn("FAN", after)  # the terminal's own screen is back: no stale frame

    def test_WatchFitsItsTerminalAndRedrawsAtOnceWhenItIsResized(self):
        screen = Tmux(self)
        # Polls 60 s apart: only the resize itself can redraw the screen in time.
        screen.run([os.path.join(BIN, "tavrin-fan"), "watch", "-n", "60"], width=80, height=24)
        # (width, height, what must show, what must not)
        legend, fan_line = "polls: hottest sensor", "\nfan 1 "
        cases = [(80, 24, [legend, fan_line, "running as root yes", "\u2591"], []),
                 (60, 15, [fan_line, "running as root yes", "\u2591"], [legend]),
                 (40, 10, ["running as root yes"], [fan_line, "\u2591"]),
                 (80, 24, [legend, fan_line, "running as root yes", "\u2591"], [])]
        for width, height, shown, hidden in cases:
            with self.subTest(size="%dx%d" % (width, height)):
                screen.resize(width, height)

                def drawn(s):
                    lines = s.rstrip("\n").split("\n")
                    return (lines[0].startswith("last poll ") and
                            all(m in s for m in shown) and not any(m in s for m in hidden))
                s = screen.wait_for(drawn, timeout=5)
                lines = s.rstrip("\n").split("\n")
                self.assertLessEqual(len(lines), height, s)
                self.assertEqual([l for l in lines if len(l) > width], [], s)
                self.assertRegex(lines[0], r"^last poll \d\d:\d\d:\d\d")
                print("%dx%d\n%s" % (width, height, s))  # the screen, for the record

    def test_WatchColoursOnlyATerminalWithoutNoColor(self):
        for no_color, coloured in [(None, True), ("1", False)]:
            with self.subTest(NO_COLOR=no_color):
                screen = Tmux(self)
                env = [] if no_color is None else ["env", "NO_COLOR=" + no_color]
                screen.run(env + [os.path.join(BIN, "tavrin-fan"), "watch", "-n", "0.2"])
                screen.wait_for(lambda s: "running as root yes" in s)
                shown = screen.capture(escapes=True)
                self.assertIn("auto", shown)
                self.assertEqual("\x1b[32m" in shown, coloured, shown)


class Tmux:
    """A terminal of 80 by 30 cells run by a tmux server of the test's own; the screen is read
    the way a person would see it."""

    def __init__(self, case):
        self.dir = tempfile.TemporaryDirectory()
        case.addCleanup(self.dir.cleanup)
        self.sock = os.path.join(self.dir.name, "tmux")
        # In the foreground (-D), so that the server ends with the test.
        self.server = case.procs.start(["tmux", "-D", "-f", "/dev/null", "-S", self.sock],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        case.addCleanup(self.tmux, "kill-server", check=False)
        self.case = case
        deadline = time.monotonic() + 10
        while not os.path.exists(self.sock):
            case.assertLess(time.monotonic(), deadline, "tmux did not start")
            time.sleep(0.02)

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.sock, *args], capture_output=True, text=True,
                              check=check, timeout=10).stdout

    def run(self, argv, width=80, height=30):
        # bash waits for the program, then shows its exit status on the same screen.
        line = " ".join(shlex.quote(a) for a in argv)
        self.tmux("new-session", "-d", "-x", str(width), "-y", str(height), "-s", "t",
                  "bash -c %s" % shlex.quote(line + '; echo "exit status $?"; sleep 600'))

    def resize(self, width, height):
        self.tmux("resize-window", "-t", "t", "-x", str(width), "-y", str(height))

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def capture(self, escapes=False):
        # -J joins a line that the terminal wrapped, so that a line too wide shows as one.
        return self.tmux("capture-pane", "-p", "-J", "-t", "t", *(["-e"] if escapes else []))

    def wait_for(self, seen, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            screen = self.capture()
            if seen(screen):
                return screen
            self.case.assertLess(time.monotonic(), deadline, "not on the screen:\n" + screen)
            time.sleep(0.05)


STATUS = {"fans": [{"index": i, "actual": 1200, "target": 1200, "min": 1200, "max": 5800,
                    "mode": "auto"} for i in range(2)],
          "maxTempC": 45.0, "controlling": False, "root": True, "helper": "tavrin-fan",
          "version": 1}


def framed(body, status="200 OK", ctype="application/json", length=None):
    data = body.encode() if isinstance(body, str) else body
    return ("HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (status, ctype, len(data) if length is None else length)).encode() + data


class FakeDaemon:
    """A listener on 127.0.0.1:53844 that records each request target and answers with
    reply(target): bytes, None (close without a word) or "silent" (say nothing for 8 s)."""

    def __init__(self, reply):
        self.reply = reply
        self.targets = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", PORT))
        self.sock.listen(16)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = conn.recv(8192).decode("utf-8", "replace")
                words = data.split("\r\n", 1)[0].split(" ")
                target = words[1] if len(words) > 1 else ""
                self.targets.append(target)
                answer = self.reply(target)
                if answer == "silent":
                    self.stopping.wait(8)
                elif answer is not None:
                    conn.sendall(answer)

    def stop(self):
        if self.stopping.is_set():
            return
        self.stopping.set()
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(timeout=10)


def daemon_like(target, status=None):
    if target.startswith(("/set", "/auto", "/heartbeat")):
        return framed('{"ok":true}')
    return framed(json.dumps(STATUS if status is None else status))


class AgainstAFakeDaemon(CliCase):
    def serve(self, reply):
        fake = FakeDaemon(reply)
        self.addCleanup(fake.stop)
        return fake

    def test_UnreachableDaemonIsReportedWithExit2(self):
        # (watch says so on its screen and keeps polling: see the cases against the daemon.)
        for args in [["status"], ["status", "--json"], ["set", "0=2500"],
                     ["set", "--hold", "0=2500"], ["auto"]]:
            with self.subTest(args=args):
                r = cli(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, "", REFUSED))

    def test_WatchEndsAtCtrlCAtOnceEvenWhileADaemonKeepsAPollWaiting(self):
        fake = self.serve(lambda t: "silent")
        watch = self.procs.start([os.path.join(BIN, "tavrin-fan"), "watch", "-n", "0.2"])
        deadline = time.monotonic() + 5
        while not fake.targets:
            self.assertLess(time.monotonic(), deadline, "watch sent no poll")
            time.sleep(0.02)
        time.sleep(0.2)
        sent = time.monotonic()
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - sent, 2.5)  # not the 5 s the poll may wait
        self.assertEqual((watch.stdout.read(), watch.stderr.read()), (b"", b""))

    def test_BadArgumentsAreNamedAndSendNothing(self):
        fake = self.serve(daemon_like)
        # (arguments, text the message must contain, requests that may reach the daemon)
        cases = [
            (["set", "0=fast"], "'fast'", []),
            (["set", "0=2500", "1=12x"], "'12x'", []),
            (["set", "x=2500"], "'x'", []),
            (["set", "0"], "'0'", []),
            (["set", "0=2500=1"], "'0=2500=1'", []),
            (["set", "0=-100"], "'0=-100'", []),
            (["set"], "FAN=RPM", []),
            (["auto", "--json"], "'--json'", []),
            (["set", "--", "--hold", "0=1"], "'--hold'", []),
            (["stauts"], "'stauts'", []),
            (["watch", "--interval", "now"], "now", []),
            # Range needs the fan count: the status is read, the set never sent.
            (["set", "2=2500"], "'2=2500'", [STATUS_TARGET]),
            (["set", "--hold", "all=2000", "5=1"], "'5=1'", [STATUS_TARGET]),
        ]
        for args, mention, sent in cases:
            with self.subTest(args=args):
                fake.targets.clear()
                self.assertFailsWith(cli(*args), 1, mention)
                self.assertEqual(fake.targets, sent)

    def test_SetAndWatchShowEachFansErrorUnderItsRowWithinEightyColumns(self):
        refused = ["F%dMd write refused: not privileged (0xe00002c1)" % i for i in range(2)]
        status = {**STATUS, "controlling": True,
                  "fans": [{**f, "error": e} for f, e in zip(STATUS["fans"], refused)]}
        self.serve(lambda t: daemon_like(t, status))
        r = cli("set", "all=3000")
        self.assertEqual(r.returncode, 4, r.stderr)  # both refused: nothing forced
        lines = r.stdout.splitlines()
        for i, text in enumerate(refused):
            row = lines.index("     error: " + text)
            self.assertEqual(lines[row - 1].split()[0], str(i))  # under its fan's row
        self.assertEqual([l for l in lines + r.stderr.splitlines() if len(l) > 80], [])

        screen = Tmux(self)
        screen.run([os.path.join(BIN, "tavrin-fan"), "watch", "-n", "0.2"], width=80, height=24)
        shown = screen.wait_for(lambda s: "running as root yes" in s)
        self.assertIn("\n     error: " + refused[1] + "\n", shown)
        self.assertEqual([l for l in shown.splitlines() if len(l) > 80], [])

    def test_HoldTakesControlAgainAfterASleepAndEndsOnAnyOtherReason(self):
        state = {"controlling": True, "endedBy": None}

        def reply(target):
            if target.startswith("/set"):
                state.update(controlling=True, endedBy=None)
            if target.startswith(("/set", "/heartbeat", "/auto")):
                return framed('{"ok":true}')
            return framed(json.dumps({**STATUS, **state}))
        fake = self.serve(reply)

        def wait_for(seen, why):
            deadline = time.monotonic() + 8
            while not seen():
                self.assertLess(time.monotonic(), deadline, "%s: %s" % (why, fake.targets))
                self.assertIsNone(hold.poll(), hold.stderr.read() if hold.poll() else "")
                time.sleep(0.02)
        hold = self.procs.start([os.path.join(BIN, "tavrin-fan"), "set", "--hold", "all=3000",
                                 "0=2500"], stdout=subprocess.DEVNULL)
        wait_for(lambda: "/heartbeat" in fake.targets, "no heartbeat")
        state.update(controlling=False, endedBy="sleep")  # the Mac slept, and woke
        wait_for(lambda: fake.targets.count("/set?all=3000&f0=2500") == 2, "control not taken again")
        beats = fake.targets.count("/heartbeat")
        wait_for(lambda: fake.targets.count("/heartbeat") > beats, "no heartbeat after it")
        self.assertIsNone(hold.poll())
        state.update(controlling=False, endedBy="auto")  # another client's /auto
        self.assertEqual(hold.wait(timeout=6), 3)
        err = hold.stderr.read().decode()
        self.assertEqual(err.count("tavrin-fan: " + SLEEP_LINE + "\n"), 1)
        self.assertEqual(err.count("tavrin-fan: the Mac is awake: manual control taken again "),
                         1)
        self.assertIn("tavrin-fan: manual control was lost (auto requested); fans back in "
                      "automatic\n", err)
        self.assertEqual(fake.targets.count("/set?all=3000&f0=2500"), 2)
        # The sleep's line quotes the system's own words whole, past 80 columns.
        self.assertEqual([l for l in err.splitlines() if len(l) > 80 and SLEEP_LINE not in l], [])

    def test_AnOlderDaemonIsShownForWhatItsVersion1HoldsAndSaidOnce(self):
        v2 = {**STATUS, "version": 2, "machine": {"modeKey": "F%dmd", "ftst": False},
              "daemonVersion": "1.0.0", "endedBy": "start", "overriding": False,
              "fans": [{**f, "error": None} for f in STATUS["fans"]]}
        banner = "(thermal override: every fan at maximum)"
        # (name, the document, the older daemon's line shown, the override banner shown)
        cases = [("version 1", STATUS, True, False),
                 ("version 1 at 100.0", {**STATUS, "maxTempC": 100.0, "controlling": True},
                  True, False),
                 ("version 2", v2, False, False),
                 # 99.97 C rounds to 100.0; the daemon overrides nothing
                 ("99.97 C", {**v2, "maxTempC": 100.0, "controlling": True, "endedBy": None},
                  False, False),
                 ("overriding", {**v2, "maxTempC": 100.0, "controlling": True, "endedBy": None,
                                 "overriding": True}, False, True)]
        for name, doc, older, overriding in cases:
            fake = self.serve(lambda t, d=doc: daemon_like(t, d))
            for args in [["status"], ["set", "0=2500"], ["watch", "-n", "0.2"]]:
                with self.subTest(case=name, args=args):
                    if args[0] == "watch":
                        watch = self.procs.start([os.path.join(BIN, "tavrin-fan"), *args])
                        time.sleep(0.5)
                        watch.send_signal(signal.SIGINT)
                        self.assertEqual(watch.wait(timeout=10), 0)
                        out = watch.stdout.read().decode()
                        frame = out.split("last poll")[1]  # a pipe: one plain frame per poll
                    else:
                        r = cli(*args)
                        # Out of control right after the set, the fake forced no fan: exit 4.
                        forced_none = args[0] == "set" and not doc["controlling"]
                        self.assertEqual(r.returncode, 4 if forced_none else 0, r.stderr)
                        out = frame = r.stdout
                    self.assertEqual(frame.count(OLDER + "\n"), 1 if older else 0, out)
                    self.assertEqual(banner in frame, overriding, out)
                    self.assertEqual("THERMAL OVERRIDE" in out, overriding and args[0] == "watch")
            self.assertTrue(all(t == STATUS_TARGET for t in fake.targets if "status" in t))
            fake.stop()

    def test_RequestsCarryTheSpeedsInOrder(self):
        fake = self.serve(daemon_like)
        # A set reads the status before (the fan count) and after (what the daemon made of it).
        # The fake's status never shows a forced fan: a set that forces one exits 4.
        st = STATUS_TARGET
        for args, sent, code in [(["set", "0=2500", "1=1800.5"],
                                  [st, "/set?f0=2500&f1=1800.5", st], 4),
                                 (["set", "all=3000", "0=0"], [st, "/set?all=3000&f0=0", st], 4),
                                 (["set", "0=0"], [st, "/set?f0=0", st], 0),
                                 (["auto"], ["/auto"], 0),
                                 (["status"], [st], 0)]:
            with self.subTest(args=args):
                fake.targets.clear()
                self.assertEqual(cli(*args).returncode, code)
                self.assertEqual(fake.targets, sent)

    def test_RepliesTheDaemonNeverSendsAreReportedWithExit2(self):
        broken_status = lambda **change: framed(json.dumps({**STATUS, **change}))
        # (name, reply to the status request, reply to commands, what the message says of each)
        cases = [
            ("closed without a reply", None, None, "without a reply", "without a reply"),
            ("not HTTP", b"SSH-2.0-x\r\n", b"SSH-2.0-x\r\n", "not HTTP", "not HTTP"),
            ("server error", framed("{}", "500 Internal Server Error"),
             framed("{}", "500 Internal Server Error"), "500", "500"),
            ("html", framed("<p>hi</p>", ctype="text/html"), framed("<p>hi</p>", ctype="text/html"),
             "text/html", "text/html"),
            ("cut body", framed('{"ok":true}', length=40), framed('{"ok":true}', length=40),
             "Content-Length", "Content-Length"),
            ("forbidden", framed('{"ok":false,"error":"forbidden"}', "403 Forbidden"),
             framed('{"ok":false,"error":"forbidden"}', "403 Forbidden"), "forbidden",
             "forbidden"),
            ("incomplete", framed('{"ok":false,"error":"incomplete"}', "400 Bad Request"),
             framed('{"ok":false,"error":"incomplete"}', "400 Bad Request"), "as incomplete",
             "as incomplete"),
            ("another service", broken_status(helper="other"), framed("[]"), "fan helper",
             "unexpected reply '[]'"),
            ("newer version", broken_status(version=3), framed('{"ok":"yes"}'), "version 3",
             "unexpected reply"),
            ("no fans", broken_status(fans=[]), framed('{"ok":false,"error":"empty"}'), "no fans",
             "no usable fan speed"),
            ("silent", "silent", "silent", "did not answer within 5 s",
             "did not answer within 5 s"),
        ]
        for name, status_reply, command_reply, on_status, on_command in cases:
            def reply(target, s=status_reply, c=command_reply):
                return c if target.startswith(("/set", "/auto", "/heartbeat")) else s
            fake = self.serve(reply)
            for args, mention in [(["status"], on_status), (["status", "--json"], on_status),
                                  (["set", "0=2500"], on_status), (["auto"], on_command)]:
                with self.subTest(reply=name, args=args):
                    self.assertFailsWith(cli(*args), 2, mention)
            fake.stop()

        # A sound status and a broken answer to the set itself.
        fake = self.serve(lambda t: framed("{}") if t.startswith("/set") else daemon_like(t))
        with self.subTest(reply="set answered with {}"):
            self.assertFailsWith(cli("set", "0=2500"), 2, "unexpected reply")
        fake.stop()


def load_schemas(path):
    """The schema of version 1 at `path`, and the one of version 2 that stands beside it."""
    with open(path, encoding="utf-8") as f:
        v1 = json.load(f)
    with open(os.path.join(os.path.dirname(path), "status-v2.schema.json"),
              encoding="utf-8") as f:
        return v1, json.load(f)


def cases():
    for cls in (AgainstTheDaemon, AgainstAFakeDaemon):
        for name in unittest.TestLoader().getTestCaseNames(cls):
            yield "%s.%s" % (cls.__name__, name), TIMEOUTS.get(name, DEFAULT_TIMEOUT)


def enter_namespace():
    # /proc/net follows the calling process's namespace (sysfs does not).
    with open("/proc/self/net/dev") as f:
        others = [l.split(":")[0].strip() for l in f.readlines()[2:]]
    others = [n for n in others if n != "lo"]
    if others:
        sys.exit("refusing to run outside a fresh network namespace (found %s); use unshare --net"
                 % ", ".join(others))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def main(module=None, listed=cases):
    """`list` or `run` the cases of `module` (this one by default), `listed` naming them; a
    script of more cases on this harness runs them with its own module and list."""
    global BIN, SCHEMA, SCHEMA_V2
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir")
    ap.add_argument("--schema")
    ap.add_argument("what", choices=["list", "run"])
    ap.add_argument("case", nargs="?")
    a = ap.parse_args()
    if a.what == "list":
        for case, limit in listed():
            print(case, limit)
        return 0
    BIN = a.bin_dir
    SCHEMA, SCHEMA_V2 = load_schemas(a.schema)
    enter_namespace()
    suite = unittest.TestLoader().loadTestsFromName(a.case, module or sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
