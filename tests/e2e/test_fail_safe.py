"""No fan stays forced without the watchdog: the ways manual control ends, hand-backs the SMC
did not take, limits and sensors that cannot be read, and a simulator that goes away."""

import json
import os
import signal
import struct
import subprocess
import tempfile
import time

from harness import (FLT_TEMPS, IOFT_TEMPS, LAPSE, NOT_RETURNED, TEMP_LOST, E2ETest, each,
                     expand, realtime)
from harness import RUNNING

AUTO = [(0, 0), (0, 0)]


@expand
class LeavingControl(E2ETest):
    @each({
        "SetFan0ToZero_HandsEveryFanBack": dict(second="/set?f0=0"),
        "SetAFanTheMachineLacks_HandsEveryFanBack": dict(second="/set?f7=100"),
        "SetFan1Negative_HandsEveryFanBack": dict(second="/set?f1=-5"),
    })
    def ends_control(self, second):
        self.start_vsmc()
        self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        self.assertEqual(self.fans(), [(1, 2500), (1, 3000)])
        self.assert_ok_reply(self.curl(second))
        self.wait_until(lambda: self.fans() == AUTO, timeout=2)
        self.assertIs(self.status()["controlling"], False)

    def test_TavrinFanSetAllThenFan0ToZero_HandsEveryFanBack(self):
        self.start_vsmc()
        self.start_daemon()
        cli = os.path.join(os.path.dirname(self.daemon_bin), "tavrin-fan")
        for args in (["set", "all=1800"], ["set", "0=0"]):
            r = subprocess.run([cli] + args, capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_until(lambda: self.fans() == AUTO, timeout=2)


class FailedHandBack(E2ETest):
    def test_AutoWhileAModeWriteFails_IsRetriedUntilTheDriverHeals(self):
        self.start_vsmc()
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        self.ctl("fail", "F0md", "write", "error")
        self.assert_ok_reply(self.curl("/auto"))
        self.assertEqual(self.fans(), [(1, 0), (0, 0)])
        self.assertIsNotNone(d.wait_message(lambda m: m == NOT_RETURNED % "0", 2))
        time.sleep(1.2)  # still failing: ticks keep trying
        self.assertEqual(self.key("F0md"), 1)
        self.ctl("heal")
        self.wait_until(lambda: self.fans() == AUTO, timeout=2)

    def test_AutoWhileAModeWriteAnswersSuccessAndChangesNothing_IsHandedBackWithin2sOfTheHeal(
            self):
        self.start_vsmc()
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        self.ctl("fail", "F0md", "write", "result=0x00")
        self.assert_ok_reply(self.curl("/auto"))
        self.assertEqual(self.fans(), [(1, 0), (0, 0)])
        time.sleep(2.2)  # each tick reads the mode, finds it forced, and hands it back again
        self.assertEqual(self.key("F0md"), 1)
        self.ctl("heal")
        self.wait_until(lambda: self.fans() == AUTO, timeout=2)
        # The driver answered success every time: nothing said that it failed.
        self.assertFalse([m for m in d.messages() if "did not return" in m])

    @realtime(40)
    def test_LapseWhileAModeWriteFails_IsRetriedUntilTheDriverHeals(self):
        self.start_vsmc()
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        self.ctl("fail", "F0md", "write", "error")
        self.assertIsNotNone(d.wait_message(lambda m: m == LAPSE, 10))
        self.assertIsNotNone(d.wait_message(lambda m: m == NOT_RETURNED % "0", 2))
        self.assertEqual(self.key("F0md"), 1)
        self.ctl("heal")
        self.wait_until(lambda: self.fans() == AUTO, timeout=2)


def target_writes(trace_path, key):
    """The values of every write of `key` that reached the simulator, as floats."""
    out = []
    with open(trace_path) as f:
        for line in f:
            call = json.loads(line)
            if call["key"] == key and call["cmd"] == 6:
                out.append(struct.unpack("<f", bytes.fromhex(call["bytes"])[:4])[0])
    return out


@expand
class UnreadableLimits(E2ETest):
    @each({
        "MaximumUnreadable_99999IsNeverWritten": dict(failing="F0Mx", rpm=99999),
        "MinimumUnreadable_1IsNeverWritten": dict(failing="F0Mn", rpm=1),
    })
    def never_unclamped(self, failing, rpm):
        trace = tempfile.NamedTemporaryFile(suffix=".jsonl", delete=False)
        trace.close()
        self.addCleanup(os.unlink, trace.name)
        self.start_vsmc(extra=["--trace", trace.name])
        self.start_daemon()
        lo, hi = self.limits(0)
        self.ctl("fail", failing, "read", "error")
        self.assert_ok_reply(self.curl("/set?f0=%d" % rpm))
        time.sleep(2.2)  # two ticks try again
        self.assertIs(self.status()["controlling"], True)
        self.ctl("heal")
        # The mode is written before the target: wait for both, or a slow daemon (valgrind)
        # is caught between the two writes.
        expected = lo if rpm < lo else hi
        self.wait_until(lambda: self.key("F0md") == 1 and self.key("F0Tg") == expected, timeout=2)
        written = target_writes(trace.name, "F0Tg")
        self.assertTrue(written)
        for value in written:
            self.assertTrue(value == 0 or lo <= value <= hi, written)


class LostTemperature(E2ETest):
    @realtime(30)
    def test_EverySensorUnreadableInControl_HandsEveryFanBack(self):
        self.start_vsmc()
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        time.sleep(1.3)  # a tick has read the sensors
        for key in FLT_TEMPS + IOFT_TEMPS:
            self.ctl("fail", key, "read", "error")
        self.wait_until(lambda: self.fans() == AUTO, timeout=2)
        self.assertIsNotNone(d.wait_message(lambda m: m == TEMP_LOST, 1))
        self.assertNotIn(LAPSE, d.messages())
        self.assertIs(self.status()["controlling"], False)


@expand
class SimulatorGone(E2ETest):
    @each({
        "KilledAndRestarted_TheDaemonReadsRealValuesAgainWithin2Seconds": dict(how="restart"),
        "StoppedForLongerThanACall_TheDaemonReadsRealValuesAgainWithin2Seconds": dict(how="stop"),
    })
    @realtime(40)
    def recovers(self, how):
        vsmc = self.start_vsmc()
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500"))
        if how == "restart":
            vsmc.proc.kill()
            vsmc.proc.wait()
            time.sleep(0.5)
            self.assertEqual(self.status()["fans"][0]["min"], -1)  # nothing answers
            self.start_vsmc()
        else:
            # Longer than the backend waits for an answer: the call in flight gives up.
            vsmc.proc.send_signal(signal.SIGSTOP)
            time.sleep(2.5)
            vsmc.proc.send_signal(signal.SIGCONT)
        back = time.monotonic()

        def real_values():
            fan0 = self.status()["fans"][0]
            return fan0["min"] == 1200 and fan0["max"] == 5800
        self.wait_until(real_values, timeout=2)
        self.assertLess(time.monotonic() - back, 2.0)
        # Still in control: the request reaches the simulator again, and /auto hands back.
        self.wait_until(lambda: self.fans()[0] == (1, 2500), timeout=2)
        self.assert_ok_reply(self.curl("/auto"))
        self.assertEqual(self.fans(), AUTO)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)


@expand
class RestartAfterAKill(E2ETest):
    """A daemon killed with both fans forced; its successor starts while the driver fails."""

    @each({
        "ModeProbeFailingOnce_EveryFanAutomaticWithin8Seconds": dict(fault="probe", seconds=0),
        "SimulatorStopped1point5Seconds_EveryFanAutomaticWithin8Seconds":
            dict(fault="stop", seconds=1.5),
        "SimulatorStopped3Seconds_EveryFanAutomaticWithin8Seconds":
            dict(fault="stop", seconds=3.0),
    })
    @realtime(40)
    def restarts(self, fault, seconds):
        vsmc = self.start_vsmc()
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        d.proc.kill()
        d.wait(5)
        self.assertEqual(self.fans(), [(1, 2500), (1, 3000)])
        if fault == "probe":
            failed = self.stats()["failed"]
            self.ctl("fail", "F0md", "info", "error")
            started = time.monotonic()
            d = self.start_daemon(wait_running=False)
            # Healed as soon as the simulator has failed one call: the next try, 100 ms on,
            # finds the key.
            self.wait_until(lambda: self.stats()["failed"] > failed, timeout=5, step=0.01)
            self.ctl("heal")
        else:
            vsmc.proc.send_signal(signal.SIGSTOP)
            try:
                started = time.monotonic()
                d = self.start_daemon(wait_running=False)
                time.sleep(seconds)
            finally:
                vsmc.proc.send_signal(signal.SIGCONT)
        self.wait_until(lambda: self.fans() == AUTO, timeout=8 - (time.monotonic() - started))
        self.assertIsNotNone(d.wait_message(lambda m: m == RUNNING % (2, "true"), 5),
                             d.messages())
        self.assertTrue(d.running())
        # The keys it chose are the machine's: control and its end reach the fans.
        self.assert_ok_reply(self.curl("/set?f0=2500"))
        self.assertEqual(self.fans()[0], (1, 2500))
        self.assert_ok_reply(self.curl("/auto"))
        self.assertEqual(self.fans(), AUTO)
