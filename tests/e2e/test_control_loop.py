"""The control loop in real time: the heartbeat watchdog and the thermal override."""

import signal
import time

from harness import FLT_TEMPS, LAPSE, RUNNING, TERMINATING, E2ETest, realtime


class Watchdog(E2ETest):
    @realtime(40)
    def test_NoHeartbeatAfterSet_RevertsEveryFanBetween6And8SecondsAndLogsOnce(self):
        self.start_vsmc()
        d = self.start_daemon()
        sent = time.monotonic()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        self.assertEqual(self.fans(), [(1, 2500), (1, 3000)])
        reverted = self.wait_until(lambda: self.fans() == [(0, 0), (0, 0)], timeout=12, step=0.1)
        self.assertGreater(reverted - sent, 6.0)
        self.assertLess(reverted - sent, 8.0)
        # The line is logged once the fans have been handed back, so it may still be coming.
        self.assertIsNotNone(d.wait_message(lambda m: m == LAPSE, 2), "no lapse line")
        lapses = [at for at, m in d.timed_messages() if m == LAPSE]
        self.assertEqual(len(lapses), 1)
        self.assertGreater(lapses[0] - sent, 6.0)
        self.assertLess(lapses[0] - sent, 8.0)
        self.assertIs(self.status()["controlling"], False)
        # Later ticks do nothing, and a heartbeat does not take control back.
        self.assert_ok_reply(self.curl("/heartbeat"))
        time.sleep(1.5)
        self.assertEqual([m for m in d.messages() if m == LAPSE], [LAPSE])
        self.assertIs(self.status()["controlling"], False)

    @realtime(40)
    def test_HeartbeatEvery2Seconds_HoldsControlFor15Seconds(self):
        self.start_vsmc()
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        start = time.monotonic()
        next_beat = start + 2
        while time.monotonic() - start < 15:
            if time.monotonic() >= next_beat:
                self.assert_ok_reply(self.curl("/heartbeat"))
                next_beat += 2
            self.assertEqual(self.fans(), [(1, 2500), (1, 3000)])
            time.sleep(0.25)
        self.assertIs(self.status()["controlling"], True)
        self.assertNotIn(LAPSE, d.messages())


class ThermalOverride(E2ETest):
    def hot_sensor(self):
        """A float sensor that the daemon counts."""
        for k in self.ctl("dump"):
            if k["key"] in FLT_TEMPS and k["size"] == 4 \
                    and k["type"].strip() == "flt":
                return k["key"]
        self.fail("no float sensor of size 4 in the preset")

    @realtime(40)
    def test_At100DegreesEveryFanGoesToItsMaximumAndAt99_9TheRequestComesBackTheRestGoesBack(
            self):
        self.start_vsmc()
        self.start_daemon()
        sensor = self.hot_sensor()
        max0, max1 = self.limits(0)[1], self.limits(1)[1]
        self.assert_ok_reply(self.curl("/set?f0=2500"))
        self.ctl("set", sensor, "100.0")
        hot = time.monotonic()
        boosted = self.wait_until(lambda: self.fans() == [(1, max0), (1, max1)], timeout=3)
        self.assertLess(boosted - hot, 2.0)
        self.assert_ok_reply(self.curl("/heartbeat"))
        self.ctl("set", sensor, "99.9")
        cool = time.monotonic()
        # The requested fan comes back; the fan nobody asked for goes back to the firmware.
        back = self.wait_until(lambda: self.fans() == [(1, 2500), (0, 0)], timeout=3)
        self.assertLess(back - cool, 2.0)
        time.sleep(1.2)
        self.assertEqual(self.fans(), [(1, 2500), (0, 0)])
        self.assertIs(self.status()["controlling"], True)

    @realtime(40)
    def test_At99_97NothingIsOverriddenThoughItReads100_At100OverridingSaysSo_NothingLogged(
            self):
        self.start_vsmc()
        d = self.start_daemon()
        sensor = self.hot_sensor()
        max0, max1 = self.limits(0)[1], self.limits(1)[1]
        self.assert_ok_reply(self.curl("/set?f0=2500"))
        self.ctl("set", sensor, "99.97")
        time.sleep(1.5)  # a tick or two at that reading
        doc = self.status(2)
        self.assertEqual(doc["maxTempC"], 100.0)
        self.assertIs(doc["overriding"], False)
        self.assertEqual(doc["fans"][0]["target"], 2500)
        self.assertEqual(self.fans(), [(1, 2500), (0, 0)])
        self.assert_ok_reply(self.curl("/heartbeat"))
        self.ctl("set", sensor, "100.0")
        self.wait_until(lambda: self.status(2)["overriding"], timeout=3)
        self.assertEqual(self.fans(), [(1, max0), (1, max1)])
        self.assertNotIn("overriding", self.status(), "version 1 has its six members only")
        self.assert_ok_reply(self.curl("/heartbeat"))
        self.ctl("set", sensor, "45.0")
        self.wait_until(lambda: not self.status(2)["overriding"], timeout=3)
        self.assertEqual(self.fans(), [(1, 2500), (0, 0)])
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)
        self.assertEqual(d.messages(), [RUNNING % (2, "true"), TERMINATING])

    @realtime(30)
    def test_HotMachineWithoutControl_IsLeftToTheFirmware(self):
        self.start_vsmc()
        self.start_daemon()
        self.ctl("set", self.hot_sensor(), "120.0")
        writes = self.stats()["write"]
        time.sleep(2.5)
        self.assertEqual(self.stats()["write"], writes)
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])
