"""Each forced fan's "error" in the status: what the machine refused, said to every client, and
cleared when the writes take or control ends."""

import os
import subprocess

from harness import E2ETest, each, expand, realtime

NOT_PRIVILEGED = "F%dmd write refused: not privileged (0xe00002c1)"
TAKEN_BACK = "mode taken back by the system"


@expand
class FanErrors(E2ETest):
    def errors(self):
        return [f["error"] for f in self.status(2)["fans"]]

    def test_LockedMac_SetAllSaysEachModeWriteWasRefusedAndAutoClearsIt(self):
        self.start_vsmc("locked")
        self.start_daemon()
        self.assert_ok_reply(self.curl("/set?all=3000"))  # the reply says nothing more
        refused = [NOT_PRIVILEGED % i for i in range(2)]
        doc = self.status(2)
        self.assertIs(doc["controlling"], True)
        self.assertEqual([f["mode"] for f in doc["fans"]], ["auto", "auto"])
        self.assertEqual([f["error"] for f in doc["fans"]], refused)
        self.assertEqual(self.fans(), [(0, 1200), (0, 1300)])
        self.assert_ok_reply(self.curl("/heartbeat"))
        self.assertEqual(self.errors(), refused)
        self.assert_ok_reply(self.curl("/auto"))
        doc = self.status(2)
        self.assertIs(doc["controlling"], False)
        self.assertEqual([f["error"] for f in doc["fans"]], [None, None])

    def test_LockedMac_TavrinFanSetPrintsTheRefusalUnderEachFan(self):
        self.start_vsmc("locked")
        self.start_daemon()
        cli = os.path.join(os.path.dirname(self.daemon_bin), "tavrin-fan")
        r = subprocess.run([cli, "set", "all=3000"], capture_output=True, text=True, timeout=10)
        # Nothing was forced: one line says why, and the exit status says so too.
        self.assertEqual((r.returncode, r.stderr),
                         (4, "tavrin-fan: no fan forced: the Mac refused manual control of each "
                             "fan\n"))
        lines = [line.strip() for line in r.stdout.splitlines()]
        for i in range(2):
            self.assertIn("error: " + NOT_PRIVILEGED % i, lines, r.stdout)
        self.assertEqual([line for line in r.stdout.splitlines() if len(line) > 80], [])
        r = subprocess.run([cli, "auto"], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.errors(), [None, None])

    # A refusal scripted in the simulator, per key and command; healing it lets the next
    # second's forcing take.
    @each({
        "TargetWriteAnsweredWithAResultByte_IsNamedWithItAndClearedOnceTheWriteTakes":
            dict(key="F0Tg", how="result=0x86", fan=0, text="F0Tg write refused: SMC result 0x86"),
        "ModeWriteFailing_IsNamedWithTheDriversCodeAndClearedOnceTheWriteTakes":
            dict(key="F1md", how="error", fan=1,
                 text="F1md write refused: general error (0xe00002bc)"),
    })
    def refused_then_healed(self, key, how, fan, text):
        self.start_vsmc()
        self.start_daemon()
        self.ctl("fail", key, "write", how)
        self.assert_ok_reply(self.curl("/set?all=3000"))
        expected = [None, None]
        expected[fan] = text
        self.assertEqual(self.errors(), expected)
        self.ctl("heal")
        self.wait_until(lambda: self.errors() == [None, None], timeout=2.5)
        self.assertEqual(self.fans(), [(1, 3000), (1, 3000)])
        self.assertIs(self.status(2)["controlling"], True)

    # The system holds the fans for 2 s after the daemon's unlock, refusing the mode writes or
    # undoing them; once it lets go, the forcing takes and the error goes.
    @each({
        "ProtectedRejecting_SaysTheModeWriteWasRefusedUntilTheSystemLetsGo":
            dict(variant="reject", text="F%dMd write refused: general error (0xe00002bc)"),
        "ProtectedUndoing_SaysTheModeWasTakenBackUntilTheSystemLetsGo":
            dict(variant="undo", text=TAKEN_BACK),
    })
    @realtime(30)
    def held_by_the_system(self, variant, text):
        self.start_vsmc("protected", frozen=False,
                        extra=["--protected", variant, "--unlock-delay", "2"])
        self.start_daemon()
        self.assert_ok_reply(self.curl("/set?all=3000"))
        said = [text % i if "%d" in text else text for i in range(2)]

        def saying():
            doc = self.status(2)
            return ([f["error"] for f in doc["fans"]] == said and
                    [f["mode"] for f in doc["fans"]] == ["system", "system"])
        self.wait_until(saying, timeout=1.5, step=0.02)
        self.assert_ok_reply(self.curl("/heartbeat"))

        def let_go():
            service = self.ctl("service")
            return not service["holding"] and not service["takingBack"]
        self.wait_until(let_go, timeout=6, step=0.1)
        # The next second's forcing sticks.
        self.wait_until(lambda: self.fans(mode_key="F%dMd") == [(1, 3000), (1, 3000)],
                        timeout=2.5)
        doc = self.status(2)
        self.assertEqual([f["mode"] for f in doc["fans"]], ["manual", "manual"])
        self.assertEqual([f["error"] for f in doc["fans"]], [None, None])
        self.assertIs(doc["controlling"], True)
