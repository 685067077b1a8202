"""A hand-back is done when the fan reads automatic, and owed until then: an owed fan is still
a forced fan, and a fan that reads automatic costs no driver call."""

import signal
import time

from harness import E2ETest, realtime

RETRYING = " did not return to Auto \u2014 retrying"


class HandBack(E2ETest):
    def calls(self):
        s = self.stats()
        return s["info"] + s["read"] + s["write"]

    def calls_per_second(self, seconds):
        before = self.calls()
        time.sleep(seconds)
        return (self.calls() - before) / seconds

    @realtime(20)
    def test_LockedMacNeverSet_MakesNoDriverCallAfterTheStartUpReads(self):
        """Every fan write refused, every fan automatic: nothing is owed or retried."""
        self.start_vsmc("locked")
        self.start_daemon()
        rate = self.calls_per_second(3.0)
        print("locked, never set: %.1f driver calls a second" % rate)
        self.assertEqual(rate, 0.0)
        self.assertEqual([m for m in self.daemon.messages() if m.endswith(RETRYING)], [])
        self.assertEqual(self.status(2)["endedBy"], "start")

    def test_LockedMacTwoSigints_NoFanSaidNotReturned(self):
        """Ctrl-C in a terminal under sudo: the terminal's SIGINT and sudo's, 1 ms apart. Both
        fans read automatic, so nothing did not return."""
        self.start_vsmc("locked")
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?all=3000"))  # refused: nothing is forced
        d.signal(signal.SIGINT)
        d.signal(signal.SIGINT)
        self.assertEqual(d.wait(10), 0)
        self.assertEqual([m for m in d.messages() if "did not return to Auto" in m], [])
        self.assertEqual(d.messages().count("TavrinFanHelper: terminating \u2014 reverted to Auto"),
                         1, d.messages())

    @realtime(20)
    def test_FailingTargetWriteAfterAuto_FanReadingAutomatic_NoFurtherCall(self):
        self.start_vsmc()
        self.start_daemon()
        self.curl("/set?all=3000")
        self.ctl("fail", "F0Tg", "write", "error")
        self.curl("/auto")
        self.assertEqual(self.key("F0md"), 0)
        time.sleep(1.5)  # fan 1's hand-back read back by the first tick
        rate = self.calls_per_second(3.0)
        print("failing target write after /auto: %.1f driver calls a second" % rate)
        self.assertEqual(rate, 0.0)
        self.assertEqual([m for m in self.daemon.messages() if m.endswith(RETRYING)], [])

    @realtime(20)
    def test_FailingModeWriteThenTheCeiling_OwedFanAtItsMaximumWithinTwoSeconds(self):
        self.start_vsmc()
        self.start_daemon()
        self.curl("/set?all=3000")
        self.wait_until(lambda: self.fans() == [(1, 3000), (1, 3000)], timeout=5)
        self.ctl("fail", "F0md", "write", "error")
        self.curl("/auto")
        self.assertIsNotNone(
            self.daemon.wait_message(lambda m: m == "TavrinFanHelper: fans 0" + RETRYING, 2))
        fan0 = self.status_v2()["fans"][0]
        self.assertEqual(fan0["error"],
                         "hand-back not taken: F0md write refused: general error (0xe00002bc)")
        _, maximum = self.limits(0)
        self.ctl("set", "TCDX", 105)
        hot = time.monotonic()
        self.wait_until(lambda: self.fans()[0] == (1, maximum), timeout=2, step=0.02)
        print("owed fan at its maximum %.2f s after 105 C" % (time.monotonic() - hot))
        self.assertFalse(self.status()["controlling"])
        self.assertEqual(self.fans()[1][0], 0, "a fan that is back is left alone")
        # Cooler: only the hand-back is tried; healed, it takes.
        self.ctl("set", "TCDX", 50)
        self.ctl("heal")
        self.wait_until(lambda: self.fans()[0][0] == 0, timeout=3)
        self.wait_until(lambda: self.status_v2()["fans"][0]["error"] is None, timeout=3)

    def status_v2(self):
        # The status with the per-fan errors.
        return self.curl("/status?v=2").json()
