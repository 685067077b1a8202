#!/usr/bin/env python3
"""tavrin-fan curve end to end: against the real daemon over the simulator, with its physics
where the temperature has to move. Each case runs in its own network namespace.

  curve_e2e.py list                                       one "Class.test_name timeout" per line
  curve_e2e.py --bin-dir DIR --schema FILE run Class.test_name
"""

import json
import os
import signal
import sys
import tempfile
import threading
import time

import cli_e2e
from cli_e2e import AgainstTheDaemon, http_get

# The documented limits: 300 RPM/s up, 100 RPM/s down, polled every 2 s.
UP_PER_POLL, DOWN_PER_POLL = 600, 200
HANDED_BACK = "tavrin-fan: fans handed back to automatic control"
RESTARTED = "the daemon restarted and handed the fans back: taking control again"

TIMEOUTS = {"test_BalancedFollowsALoadStepWithinItsRateAndTheTemperatureSettles": 150,
            "test_TakesControlAgainAfterATwelveSecondSleep": 90}
DEFAULT_TIMEOUT = 60


class Curve:
    """A running `tavrin-fan curve`, its output lines read as they come, with their times."""

    def __init__(self, case, *args):
        self.proc = case.procs.start([os.path.join(cli_e2e.BIN, "tavrin-fan"), "curve", *args])
        self.out, self.err = [], []
        for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, lines), daemon=True).start()

    @staticmethod
    def _read(stream, lines):
        for raw in iter(stream.readline, b""):
            lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def errors(self):
        return [l for _, l in self.err]

    def changes(self):
        return [(t, json.loads(l)) for t, l in self.out]


class CurveAgainstTheDaemon(AgainstTheDaemon):
    PHYSICS = {"test_BalancedFollowsALoadStepWithinItsRateAndTheTemperatureSettles"}

    def setUp(self):
        physics = self._testMethodName in self.PHYSICS
        self.SIMULATOR = ["--preset", "two-fan"] + (["--load", "0"] if physics else ["--frozen"])
        super().setUp()

    def wait_for(self, seen, why, timeout=10):
        """`why` may be a function, for what the process said by the time the wait failed."""
        deadline = time.monotonic() + timeout
        while not seen():
            self.assertLess(time.monotonic(), deadline, why() if callable(why) else why)
            time.sleep(0.05)

    def controlled(self):
        return [m for m, _ in self.fans()] == [1, 1] and self.status()["controlling"]

    def test_BalancedFollowsALoadStepWithinItsRateAndTheTemperatureSettles(self):
        curve = Curve(self, "-j", "balanced")
        time.sleep(3)
        self.ctl("load", "1")
        temps = []  # (time, hottest sensor, controlling) once a second
        stepped = time.monotonic()
        while time.monotonic() - stepped < 75:
            doc = self.status()
            temps.append((time.monotonic() - stepped, doc["maxTempC"], doc["controlling"]))
            time.sleep(1)
        self.assertIsNone(curve.proc.poll(), curve.errors())
        held = [t for _, t in self.fans()]
        changes = curve.changes()
        self.assertGreater(len(changes), 5, changes)
        # Each set moves each fan by no more than the rate allows in one poll, up or down.
        for (_, a), (_, b) in zip(changes, changes[1:]):
            for fa, fb in zip(a["fans"], b["fans"]):
                self.assertLessEqual(fb["rpm"] - fa["rpm"], UP_PER_POLL + 1, (a, b))
                self.assertLessEqual(fa["rpm"] - fb["rpm"], DOWN_PER_POLL + 1, (a, b))
        # The fans went up with the load, and the SMC holds what the curve sent last.
        self.assertGreater(changes[-1][1]["fans"][0]["rpm"], changes[0][1]["fans"][0]["rpm"] + 1500)
        self.assertEqual(held, [f["rpm"] for f in changes[-1][1]["fans"]])
        # In control all along, never near the override, and settled: the last 15 s within 1.5 °C.
        self.assertTrue(all(c for _, _, c in temps), temps)
        self.assertLess(max(t for _, t, _ in temps), 95, temps)
        last = [t for s, t, _ in temps if s > 60]
        self.assertLess(max(last) - min(last), 1.5, temps)
        self.assertGreater(min(last), 70, temps)  # the load did heat the machine
        # Settled means quiet: no more than two sets in those 15 s.
        self.assertLessEqual(len([c for t, c in changes if t - stepped > 60]), 2, changes)
        print("hottest sensor once a second after the step:", [t for _, t, _ in temps])
        print("changes:", [(round(t - stepped, 1), c["tempC"], [f["rpm"] for f in c["fans"]])
                           for t, c in changes])

    def test_SignalsHandEveryFanBackWithinTwoSeconds(self):
        for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signo.name):
                curve = Curve(self, "cool")
                self.wait_for(self.controlled, "the curve took no control: %s" % curve.errors())
                time.sleep(1)
                sent = time.monotonic()
                curve.proc.send_signal(signo)
                self.assertEqual(curve.proc.wait(timeout=5), 0)
                self.wait_for(lambda: self.fans() == [(0, 0), (0, 0)], "fans not handed back",
                              timeout=2)
                self.assertLess(time.monotonic() - sent, 2)
                self.assertFalse(self.status()["controlling"])
                self.wait_for(lambda: HANDED_BACK in curve.errors(), curve.errors(), timeout=2)
                # One line per change, naming the fans.
                self.assertRegex(curve.out[0][1],
                                 r"^45\.0 °C → [0-9,]+ RPM \(fan 0\), [0-9,]+ RPM \(fan 1\)$")

    def test_TakesControlAgainAfterATwelveSecondSleep(self):
        self.wait_for(lambda: self.ctl("power")["clients"] == 1, "no power client", timeout=5)
        curve = Curve(self, "cool")
        self.wait_for(self.controlled, "the curve took no control")
        self.ctl("sleep", "12")
        self.wait_for(lambda: self.ctl("power")["state"] == "asleep", "no sleep", timeout=5)
        curve.proc.send_signal(signal.SIGSTOP)  # a sleeping Mac runs no process
        self.assertEqual([m for m, _ in self.fans()], [0, 0], "fans forced while asleep")
        self.wait_for(lambda: self.ctl("power")["state"] == "awake", "no wake", timeout=25)
        doc = self.status(2)
        self.assertEqual((doc["controlling"], doc["endedBy"]), (False, "sleep"))
        curve.proc.send_signal(signal.SIGCONT)
        self.wait_for(self.controlled, "control not taken again: %s" % curve.errors(), timeout=6)
        self.assertIn("tavrin-fan: " + cli_e2e.SLEEP_LINE, curve.errors())
        self.wait_for(lambda: any(l.startswith("tavrin-fan: the Mac is awake: manual control "
                                               "taken again in ") for l in curve.errors()),
                      "no word of the re-take: %s" % curve.errors(), timeout=4)
        self.assertIsNone(curve.proc.poll())

    def test_ACurveStartedBeforeTheDaemonTakesControlOnceItRuns(self):
        self.stop_daemon()
        curve = Curve(self, "--interval", "1", "cool")
        time.sleep(3.5)
        waiting = [l for l in curve.errors() if "waiting for the daemon" in l]
        self.assertEqual(waiting, ["tavrin-fan: cannot reach the daemon on 127.0.0.1:53844: "
                                   "connection refused; waiting for the daemon"])
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])
        self.start_daemon()
        self.wait_for(self.controlled, "the curve took no control: %s" % curve.errors())
        self.assertIn("tavrin-fan: the daemon answers", curve.errors())
        # A daemon that goes away and comes back is waited for again, in one line.
        self.stop_daemon()
        self.wait_for(lambda: len([l for l in curve.errors() if "waiting" in l]) == 2,
                      "no second wait: %s" % curve.errors())
        self.start_daemon()
        self.wait_for(self.controlled, "control not taken again: %s" % curve.errors())
        self.assertIsNone(curve.proc.poll())

    def test_ADaemonKilledAndStartedAgainUnderTheCurveIsTakenAgain(self):
        # Polled every 4 s: the daemon is back before the next poll, which finds the fans
        # handed back by its start.
        curve = Curve(self, "--interval", "4", "cool")
        self.wait_for(self.controlled, "the curve took no control: %s" % curve.errors())
        taken = time.monotonic()
        self.daemon.kill()  # SIGKILL: no hand-back of its own, the fans stay forced
        self.daemon.wait(timeout=5)
        self.daemon_log.clear()
        self.start_daemon()
        self.assertLess(time.monotonic() - taken, 3, "the daemon took too long to start again")
        self.assertEqual(self.status(2)["endedBy"], "start")
        self.wait_for(self.controlled, lambda: "control not taken again (exit status %s): %s"
                      % (curve.proc.poll(), curve.errors() + [l for _, l in curve.out]), timeout=6)
        self.assertEqual([l for l in curve.errors() if "daemon" in l],
                         ["tavrin-fan: " + RESTARTED])
        time.sleep(4.5)  # a poll in control of the new daemon: heartbeats, no exit
        self.assertIsNone(curve.proc.poll(), curve.errors())
        self.assertTrue(self.controlled())
        print("the curve said:", curve.errors() + [l for _, l in curve.out])

    def test_AnotherClientsAutoEndsTheCurveWithExit3AndTheReason(self):
        curve = Curve(self, "-q", "cool")
        self.wait_for(self.controlled, "the curve took no control")
        self.assertEqual(http_get("/auto")[0], 200)
        self.assertEqual(curve.proc.wait(timeout=6), 3)
        time.sleep(0.2)
        self.assertEqual(curve.errors(), ["tavrin-fan: manual control was lost (auto requested); "
                                          "fans back in automatic"])
        self.assertEqual(curve.out, [])  # --quiet: errors only
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])

    def test_ABadCurveIsNamedWithExit1AndNothingIsSent(self):
        conf = os.path.join(self.temp_dir(), "curve.conf")
        with open(conf, "w") as f:
            f.write("# mine\n50:min\n70:fast\n")
        for args, mention in [(["70:2000", "60:max"], "'60:max'"), (["50:120%"], "'50:120%'"),
                              (["loud"], "'loud'"), (["--config", conf], conf + ":3: '70:fast'")]:
            with self.subTest(args=args):
                self.assertFailsWith(cli_e2e.cli("curve", *args), 1, mention)
                self.assertEqual(self.fans(), [(0, 0), (0, 0)])
                self.assertFalse(self.status()["controlling"])

    def temp_dir(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        return d.name

    def test_ShowDrawsTheCurveOnEachFansRange(self):
        r = cli_e2e.cli("curve", "--show", "cool")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        lines = r.stdout.splitlines()
        self.assertIn("fan 0: 1,200 to 5,800 RPM", lines)
        self.assertIn("fan 1: 1,300 to 6,200 RPM", lines)
        self.assertTrue(any(l.startswith("6,200 \u2524") for l in lines), r.stdout)
        self.assertEqual([l for l in lines if len(l) > 80], [])
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])  # looking sends nothing


def cases():
    cls = CurveAgainstTheDaemon
    for name in sorted(n for n in vars(cls) if n.startswith("test_")):
        yield "%s.%s" % (cls.__name__, name), TIMEOUTS.get(name, DEFAULT_TIMEOUT)


if __name__ == "__main__":
    sys.exit(cli_e2e.main(sys.modules[__name__], cases))
