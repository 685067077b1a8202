"""A machine whose system holds the fans in mode 3 until Ftst is written 1 (both ways it refuses
manual control: a refused mode write, or one undone a moment later), and every way of handing
the fans back to it."""

import os
import signal
import subprocess
import time

from harness import E2ETest, each, expand, realtime

MODE = "F%dMd"
VARIANTS = ("undo", "reject")


def per_variant(cases):
    """Each case once for each way the system refuses manual control."""
    return {"%s_%s" % (name, v.capitalize()): dict(params, variant=v)
            for name, params in cases.items() for v in VARIANTS}


@expand
class ProtectedFanMode(E2ETest):
    def start_protected(self, variant, unlock_delay=None):
        extra = ["--protected", variant]
        if unlock_delay is not None:
            extra += ["--unlock-delay", str(unlock_delay)]
        return self.start_vsmc("protected", frozen=False, extra=extra)

    def ftst(self):
        return self.key("Ftst")

    def held_by_the_system(self):
        return self.ftst() == 0 and all(m == 3 for m, _ in self.fans(mode_key=MODE))

    def forced(self, rpm):
        return self.fans(mode_key=MODE) == [(1, rpm), (1, rpm)]

    def taken(self, rpm):
        """Forced with the system's hold over and no take-back of an earlier write still due
        (a write made just before the hold ended is undone after it)."""
        def settled():
            service = self.ctl("service")
            return not service["holding"] and not service["takingBack"] and self.forced(rpm)
        return settled

    def take_control(self, rpm=3000):
        """Both fans forced, with the system's hold lifted after a short delay."""
        self.assert_ok_reply(self.curl("/set?all=%d" % rpm))
        self.wait_until(self.taken(rpm), timeout=4, step=0.1)
        self.assertEqual(self.ftst(), 1)

    @each(per_variant({"HoldAll3000_ForcedAt3000Within8SecondsAndHeld_CtrlCGivesTheFansBack": {}}))
    @realtime(40)
    def hold(self, variant):
        self.start_protected(variant)
        self.start_daemon()
        # The start-up hand-back ends with Ftst 0, and the system takes the fans at once.
        self.wait_until(self.held_by_the_system, timeout=2, step=0.05)
        sent = time.monotonic()
        client = subprocess.Popen([os.path.join(os.path.dirname(self.daemon_bin), "tavrin-fan"),
                                   "set", "--hold", "all=3000"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: client.poll() is None and client.kill())
        # A write that the system undoes reads forced for a moment: what counts is forced
        # once the system has let go.
        taken = self.wait_until(self.taken(3000), timeout=9, step=0.1)
        self.assertLess(taken - sent, 8.0)
        self.assertEqual(self.ftst(), 1)
        while time.monotonic() - taken < 3:
            self.assertTrue(self.forced(3000))
            time.sleep(0.25)
        self.assertIsNone(client.poll(), "the client stopped holding")
        self.assertIs(self.status()["controlling"], True)
        client.send_signal(signal.SIGINT)
        self.assertEqual(client.wait(timeout=10), 0, client.stderr.read())
        back = self.wait_until(self.held_by_the_system, timeout=2, step=0.05)
        self.assertLess(back - taken, 8)

    @each(per_variant({
        "Auto_LeavesFtst0AndEveryFanInModeThreeWithin2Seconds": dict(how="auto"),
        "Lapse_LeavesFtst0AndEveryFanInModeThreeWithin2Seconds": dict(how="lapse"),
        "Sigterm_LeavesFtst0AndEveryFanInModeThreeWithin2Seconds": dict(how="sigterm"),
    }))
    @realtime(40)
    def hand_back(self, variant, how):
        self.start_protected(variant, unlock_delay=0.5)
        d = self.start_daemon()
        self.take_control()
        if how == "auto":
            self.assert_ok_reply(self.curl("/auto"))
        elif how == "lapse":
            # No heartbeat: the lapse comes 6 to 7 s after the set.
            self.assertIsNotNone(d.wait_message(lambda m: "heartbeat lost" in m, 9))
        else:
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait(10), 0)
        self.wait_until(self.held_by_the_system, timeout=2, step=0.05)

    @each(per_variant({
        "KilledWhileUnlocked_NextStartClearsFtst": dict(ftst_fails=False),
        "KilledWhileUnlocked_FtstReadFailingOnceAtTheNextStart_StillClearsFtst":
            dict(ftst_fails=True),
    }))
    @realtime(30)
    def killed(self, variant, ftst_fails):
        self.start_protected(variant, unlock_delay=0.5)
        d = self.start_daemon()
        self.take_control()
        d.proc.kill()
        d.wait(5)
        time.sleep(1.2)
        self.assertEqual(self.ftst(), 1, "nothing gave the fans back")
        self.assertTrue(self.forced(3000))
        if ftst_fails:
            failed = self.stats()["failed"]
            self.ctl("fail", "Ftst", "info", "error")
            self.start_daemon(wait_running=False)
            self.wait_until(lambda: self.stats()["failed"] > failed, timeout=5, step=0.01)
            self.ctl("heal")
        else:
            self.start_daemon()
        self.wait_until(self.held_by_the_system, timeout=2, step=0.05)
        self.assertIs(self.status()["controlling"], False)
