"""System sleep and wake as the simulator plays them to the daemon's power notifications: the
fans go back to the firmware before the system may sleep, and come back under control only when
a client asks."""

import os
import resource
import select
import signal
import socket
import statistics
import subprocess
import threading
import time

from harness import PORT, E2ETest, realtime, tagged

SLEEP_LINE = "TavrinFanHelper: system going to sleep \u2014 reverted to Auto"
ASLEEP_SET_LINE = "TavrinFanHelper: system going to sleep \u2014 no control until it wakes"


class SystemSleep(E2ETest):
    def setUp(self):
        super().setUp()
        self.fan_bin = os.path.join(os.path.dirname(self.daemon_bin), "tavrin-fan")

    def power(self):
        return self.ctl("power")

    def start_with_power(self, preset="two-fan", frozen=True, extra=(), as_nobody=False):
        self.start_vsmc(preset, frozen=frozen, extra=extra)
        self.start_daemon(as_nobody=as_nobody)
        # The daemon's power client is connected before anything sleeps.
        self.wait_until(lambda: self.power()["clients"] == 1, timeout=5)

    def hold(self, *speeds):
        p = subprocess.Popen([self.fan_bin, "set", "--hold", *speeds], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop():
            if p.poll() is None:
                p.kill()
            p.wait()
        self.addCleanup(stop)
        return p

    def sleep_until_awake(self, seconds, while_asleep=None):
        """Sleeps the simulated machine; `while_asleep` runs once it sleeps. The power state
        when it slept, and when it woke."""
        self.ctl("sleep", seconds)
        self.wait_until(lambda: self.power()["state"] == "asleep", timeout=5, step=0.02)
        asleep = self.power()
        fans_asleep = self.fans()
        if while_asleep:
            while_asleep()
        self.wait_until(lambda: self.power()["state"] == "awake", timeout=seconds + 10)
        return asleep, fans_asleep, self.power()

    def assert_slept_unforced(self, asleep, fans_asleep, woke):
        self.assertEqual([m for m, _ in fans_asleep], [0, 0], "fans forced while asleep")
        self.assertIsNotNone(asleep["lastAckMs"])
        self.assertLess(asleep["lastAckMs"], 1000.0)
        self.assertEqual(woke["forcedAsleepS"], [0, 0])
        self.assertIsNotNone(self.daemon.wait_message(lambda m: m == SLEEP_LINE, 2),
                             self.daemon.messages())

    @realtime(40)
    def test_HoldAcrossASleep_FansGoBackBeforeItAndTheHoldTakesThemAgainAfterWake(self):
        self.start_with_power()
        hold = self.hold("all=3000")
        self.wait_until(lambda: self.fans() == [(1, 3000), (1, 3000)], timeout=5)
        # A sleeping Mac runs no process: the client stops too, and resumes at wake.
        hold.send_signal(signal.SIGSTOP)
        asleep, fans_asleep, woke = self.sleep_until_awake(3)
        self.assert_slept_unforced(asleep, fans_asleep, woke)
        doc = self.status(2)
        self.assertFalse(doc["controlling"])
        self.assertEqual(doc["endedBy"], "sleep")
        self.assertEqual([m for m, _ in self.fans()], [0, 0], "forced again before a client asked")
        hold.send_signal(signal.SIGCONT)
        # Its next beat is due within 2 s of the resume; the rest is slack for a loaded machine.
        self.wait_until(lambda: self.fans() == [(1, 3000), (1, 3000)], timeout=5)
        self.assertTrue(self.status()["controlling"])
        self.assertIsNone(hold.poll())
        # Ended for another reason, the hold ends as it always did.
        self.curl("/auto")
        self.assertEqual(hold.wait(timeout=6), 3, hold.stderr.read())

    @realtime(40)
    def test_HoldStillRunningWhileAsleep_ItsBeatsForceNothingUntilTheWake(self):
        """A client that runs on after the acknowledgement, as one may until the system sleeps:
        a sleep longer than its 2 s beat meets at least one of its sets."""
        self.start_with_power()
        hold = self.hold("all=3000")
        self.wait_until(lambda: self.fans() == [(1, 3000), (1, 3000)], timeout=5)
        for _ in range(2):
            asleep, fans_asleep, woke = self.sleep_until_awake(2.5)
            self.assert_slept_unforced(asleep, fans_asleep, woke)
            self.wait_until(lambda: self.fans() == [(1, 3000), (1, 3000)], timeout=5)
        self.assertIsNotNone(self.daemon.wait_message(lambda m: m == ASLEEP_SET_LINE, 2),
                             self.daemon.messages())
        self.assertIsNone(hold.poll())

    @realtime(40)
    def test_DaemonStoppedWhileAsleep_SeesTheTimePassAndStillForcesNothingUntilAsked(self):
        self.start_with_power()
        hold = self.hold("all=2500")
        self.wait_until(lambda: self.fans() == [(1, 2500), (1, 2500)], timeout=5)
        hold.send_signal(signal.SIGSTOP)

        def stop_daemon():
            os.kill(self.daemon.pid, signal.SIGSTOP)
        asleep, fans_asleep, woke = self.sleep_until_awake(8, stop_daemon)
        os.kill(self.daemon.pid, signal.SIGCONT)
        self.assert_slept_unforced(asleep, fans_asleep, woke)
        doc = self.status(2)
        self.assertFalse(doc["controlling"])
        self.assertEqual(doc["endedBy"], "sleep")
        self.assertNotIn("TavrinFanHelper: heartbeat lost \u2014 reverted to Auto",
                         self.daemon.messages(), "control had ended before the sleep")
        hold.send_signal(signal.SIGCONT)
        self.wait_until(lambda: self.fans() == [(1, 2500), (1, 2500)], timeout=5)

    @realtime(40)
    def test_HandBackReadBackForced_IsHandedBackAndReadBeforeTheAcknowledgement(self):
        """A mode write that answers success and writes nothing leaves the fan forced after
        /auto; healed just before the sleep, the fan goes back before the system sleeps."""
        self.start_with_power()
        self.curl("/set?all=3000")
        self.wait_until(lambda: self.fans() == [(1, 3000), (1, 3000)], timeout=5)
        self.ctl("fail", "F0md", "write", "result=0x00")
        self.curl("/auto")
        time.sleep(2.6)  # two ticks read fan 0 back as forced
        self.assertEqual(self.fans()[0][0], 1)
        self.ctl("heal")
        asleep, fans_asleep, woke = self.sleep_until_awake(3)
        self.assertEqual([m for m, _ in fans_asleep], [0, 0], "fans forced while asleep")
        self.assertLess(asleep["lastAckMs"], 1000.0)
        self.assertEqual(woke["forcedAsleepS"], [0, 0])
        # No session was ended by the sleep: nothing is said, the last end keeps its name.
        self.assertNotIn(SLEEP_LINE, self.daemon.messages())
        self.assertEqual(self.status(2)["endedBy"], "auto")

    @realtime(40)
    def test_HoldEndedByAnotherClientsAuto_IsNotTakenAgainAfterASleepRightBehindIt(self):
        self.start_with_power()
        hold = self.hold("all=3000")
        self.wait_until(lambda: self.fans() == [(1, 3000), (1, 3000)], timeout=5)
        self.ctl("fail", "F0md", "write", "error")
        self.curl("/auto")
        self.ctl("sleep", 2)
        self.assertEqual(hold.wait(timeout=10), 3, "the hold took the fans again")
        self.wait_until(lambda: self.power()["state"] == "awake", timeout=10)
        self.assertEqual(self.status(2)["endedBy"], "auto")
        self.assertNotIn(SLEEP_LINE, self.daemon.messages())

    @realtime(40)
    def test_ProtectedMachine_IsGivenBackToTheSystemBeforeTheAcknowledgement(self):
        self.start_with_power("protected", frozen=False, extra=["--unlock-delay", "0.5"])
        self.curl("/set?all=3000")
        beat = time.monotonic()

        def forced():
            nonlocal beat
            if time.monotonic() - beat > 2:
                self.curl("/heartbeat")
                beat = time.monotonic()
            return (self.key("Ftst") == 1 and
                    self.fans(mode_key="F%dMd") == [(1, 3000), (1, 3000)])
        self.wait_until(forced, timeout=10, step=0.1)
        self.ctl("sleep", 2)
        self.wait_until(lambda: self.power()["state"] == "asleep", timeout=5, step=0.02)
        # Before the acknowledgement the fans are handed back and the system's hold is given
        # back to it; the system takes the fans into its own mode 3 when it reacts to that.
        self.assertEqual(self.key("Ftst"), 0)
        self.assertTrue(all(m in (0, 3) for m, _ in self.fans(mode_key="F%dMd")))
        self.assertLess(self.power()["lastAckMs"], 1000.0)
        self.wait_until(lambda: self.power()["state"] == "awake", timeout=10)
        self.assertEqual(self.power()["forcedAsleepS"], [0, 0])
        self.wait_until(lambda: [m for m, _ in self.fans(mode_key="F%dMd")] == [3, 3], timeout=2)
        self.assertFalse(self.status()["controlling"])

    @realtime(30)
    def test_NothingForced_IsAcknowledgedAtOnceAndLogsNothing(self):
        self.start_with_power()
        before = self.stats()
        asleep, fans_asleep, woke = self.sleep_until_awake(1)
        self.assertLess(asleep["lastAckMs"], 1000.0)
        self.assertEqual(woke["forcedAsleepS"], [0, 0])
        time.sleep(1.5)  # the first tick after wake, were there one
        self.assertNotIn(SLEEP_LINE, self.daemon.messages())
        self.assertEqual(self.status(2)["endedBy"], "start")
        after = self.stats()
        self.assertEqual(after["write"], before["write"], "a sleep wrote to the fans")

    @realtime(30)
    def test_NotRoot_AcknowledgesAndDoesNothingElse(self):
        self.start_with_power(as_nobody=True)
        self.curl("/set?all=3000")
        asleep, fans_asleep, woke = self.sleep_until_awake(1)
        self.assertLess(asleep["lastAckMs"], 1000.0)
        self.assertNotIn(SLEEP_LINE, self.daemon.messages())

    @realtime(120)
    def test_TwentySleeps_AcknowledgedWithinASecondEachAfterTheHandBack(self):
        self.start_with_power()
        latencies = []
        for _ in range(20):
            self.curl("/set?all=3000")
            self.wait_until(lambda: self.fans() == [(1, 3000), (1, 3000)], timeout=5)
            asleep, fans_asleep, woke = self.sleep_until_awake(0.2)
            self.assertEqual([m for m, _ in fans_asleep], [0, 0])
            self.assertEqual(woke["forcedAsleepS"], [0, 0])
            latencies.append(asleep["lastAckMs"])
        self.assertLess(max(latencies), 1000.0)
        print("acknowledgement after the hand-back, 20 sleeps: median %.2f ms, max %.2f ms" %
              (statistics.median(latencies), max(latencies)))

    @realtime(60)
    def test_SleepRightAfterAWakeWithASlowDriver_IsStillAcknowledgedWithinTheLimit(self):
        """Every driver call 300 ms: a tick in control (its sensor reads alone take seconds)
        and the hand-back before the first sleep outlast the limit, and the wake's handling
        waits behind them; none of it holds the next "will sleep"."""
        self.start_with_power()
        self.curl("/set?all=3000")
        self.wait_until(lambda: self.fans() == [(1, 3000), (1, 3000)], timeout=5)
        self.ctl("delay", 300)
        time.sleep(1.5)  # a tick is under way from here on
        acks = []
        for seconds in (0.2, 2):
            self.ctl("sleep", seconds)
            self.wait_until(lambda: self.power()["state"] == "asleep", timeout=10, step=0.02)
            acks.append(self.power()["lastAckMs"])
            self.wait_until(lambda: self.power()["state"] == "awake", timeout=seconds + 10,
                            step=0.02)
        print("acknowledgements of two sleeps around a wake, 300 ms driver: %s ms" % acks)
        self.assertTrue(all(a is not None and a < 2100.0 for a in acks), acks)
        # Late, the hand-backs still take.
        self.ctl("delay", 0)
        self.wait_until(lambda: [m for m, _ in self.fans()] == [0, 0], timeout=10)
        self.assertFalse(self.status()["controlling"])


class IdleFlood:
    """Keeps about `n` idle connections to the daemon open: each one the daemon closes is
    opened again, so that the daemon stays at its descriptor limit."""

    def __init__(self, n):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < n + 256:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(n + 256, hard), hard))
        self.n = n
        self.open = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            p = select.poll()
            for s in self.open:
                p.register(s, select.POLLIN)
            closed = {fd for fd, _ in p.poll(0)}
            for s in [s for s in self.open if s.fileno() in closed]:
                self.open.remove(s)
                s.close()
            while len(self.open) < self.n and not self.stopped.is_set():
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PORT))
                self.open.append(s)
            self.stopped.wait(0.1)

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=5)
        for s in self.open:
            s.close()


class PowerLink(E2ETest):
    def clients(self):
        return self.ctl("power")["clients"]

    @tagged("unsanitized")  # a sanitizer's own checks need descriptors
    @realtime(120)
    def test_SimulatorRestartedWhileTheDaemonIsAtItsDescriptorLimit_HasAPowerClientWithin2s(self):
        """launchd's default of 256 descriptors, all of them taken by idle connections: a
        connect to the new simulator that fails is tried again, not only on its one knock."""
        self.start_vsmc()
        self.start_daemon(max_files=256)
        self.wait_until(lambda: self.clients() == 1, timeout=5)
        flood = IdleFlood(1500)
        self.addCleanup(flood.stop)
        time.sleep(1)  # the daemon at its limit
        backs = []
        for _ in range(12):
            self.vsmc.stop()
            self.start_vsmc()
            ready = time.monotonic()
            try:
                self.wait_until(lambda: self.clients() == 1, timeout=2, step=0.02)
                backs.append(time.monotonic() - ready)
            except AssertionError:
                backs.append(None)
        flood.stop()
        print("power client back after a simulator restart at 256 descriptors, s: %s" %
              ["%.3f" % b if b is not None else "never" for b in backs])
        self.assertNotIn(None, backs, "daemon running: %s, log: %r" % (
            self.daemon.running(), self.daemon.raw_lines()[-5:]))
