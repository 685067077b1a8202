"""Start-up: the log lines, the start-up revert, the root check and the two ways to refuse."""

import json
import os
import socket
import tempfile
import time

from harness import (ADDRESS_HELD, E2ETest, KEYS_UNREAD, NO_FANS, NO_SIMULATOR, NOT_ROOT, PORT,
                     RUNNING, SERVER_FAILED, each,
                     expand, realtime)


@expand
class StartUp(E2ETest):
    @each({
        "AsRootWithTwoFans_LogsOnlyTheRunningLineAndHandsEveryFanBack":
            dict(preset="two-fan", fans=2, mode_key="F%dmd", args=()),
        "AsRootWithOneFan_ReportsFans1": dict(preset="one-fan", fans=1, mode_key="F%dmd", args=()),
        "AsRootWithThreeFans_ReportsFans3":
            dict(preset="three-fan", fans=3, mode_key="F%dmd", args=()),
        "WithUpperCaseModeKeys_HandsEveryFanBackThroughThem":
            dict(preset="upper-mode-key", fans=2, mode_key="F%dMd", args=()),
    })
    def starts(self, preset, fans, mode_key, args):
        self.start_vsmc(preset)
        # A client that died earlier left every fan forced.
        self.force_behind_daemon(fans, mode_key)
        d = self.start_daemon(args=args)
        self.assertEqual(d.messages(), [RUNNING % (fans, "true")])
        self.assertEqual(self.fans(fans, mode_key), [(0, 0)] * fans)
        self.assertTrue(d.running())
        self.assertEqual(len(self.status()["fans"]), fans)

    @each({
        "Help_PrintsTheUsageAndExits0WithoutADriverCall":
            dict(args=["--help"], status=0,
                 out=r"usage: TavrinFanHelper \[-h \| --help \| -V \| --version\]\n", err=None),
        "ShortHelp_PrintsTheUsageAndExits0WithoutADriverCall":
            dict(args=["-h"], status=0, out=r"usage: TavrinFanHelper ", err=None),
        "Version_PrintsTheReleaseAndExits0WithoutADriverCall":
            dict(args=["--version"], status=0, out=r"TavrinFanHelper \d+\.\d+\.\d+\n$", err=None),
        "UnknownArgument_PrintsTheUsageToStandardErrorAndExits64WithoutADriverCall":
            dict(args=["--port", "1"], status=64, out=None,
                 err=r"TavrinFanHelper: unexpected argument '--port'\n\nusage: TavrinFanHelper "),
        "ShortVersion_PrintsTheReleaseAndExits0WithoutADriverCall":
            dict(args=["-V"], status=0, out=r"TavrinFanHelper \d+\.\d+\.\d+\n$", err=None),
    })
    def answers_its_command_line(self, args, status, out, err):
        self.start_vsmc()
        # A fan left forced: only a start that reaches the driver would hand it back.
        self.force_behind_daemon()
        d = self.start_daemon(args=args, wait_running=False)
        self.assertEqual(d.wait(10), status)
        stdout, stderr = d.output()
        for text, pattern in ((stdout, out), (stderr, err)):
            if pattern is None:
                self.assertEqual(text, b"")
            else:
                self.assertRegex(text.decode(), "^" + pattern)
        self.assertEqual(self.stats(), {"info": 0, "read": 0, "write": 0, "failed": 0},
                         "the driver was called")
        self.assertEqual(self.fans(), [(1, 3000), (1, 3000)])

    def test_AsNobody_WarnsThenServesStatusButItsWritesChangeNoFan(self):
        self.start_vsmc()
        before = self.fans()
        d = self.start_daemon(as_nobody=True)
        self.assertEqual(d.messages(), [NOT_ROOT, RUNNING % (2, "false")])
        doc = self.status()
        self.assertIs(doc["root"], False)
        self.assertIs(doc["controlling"], False)
        self.assert_ok_reply(self.curl("/set?f0=2500"))
        self.assertEqual(self.fans(), before)
        self.assertIs(self.status()["controlling"], True)

    @each({
        # Without the simulator there is no driver: a second line says what must run first.
        "WithoutSimulator_LogsItsLineAndThatTheSimulatorMustRunFirstAndExits1":
            dict(preset=None, lines=[NO_FANS, NO_SIMULATOR]),
        "WithNoFans_LogsOneLineAndExits1": dict(preset="no-fans", lines=[NO_FANS]),
        "WithoutFanCountKey_LogsOneLineAndExits1": dict(preset="no-fnum", lines=[NO_FANS]),
    })
    def refuses(self, preset, lines):
        if preset:
            self.start_vsmc(preset)
        d = self.start_daemon(wait_running=False)
        self.assertEqual(d.wait(10), 1)
        self.assertEqual(d.messages(), lines)
        if preset:
            writes = self.stats()["write"]
            self.assertEqual(writes, 0, "a refused start wrote to the SMC")

    def assert_bind_failure(self, d):
        self.assertEqual(d.wait(10), 1)
        lines = d.messages()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith(SERVER_FAILED), lines)
        self.assertIn("in use", lines[0][len(SERVER_FAILED):].lower())
        self.assertEqual(lines[1], ADDRESS_HELD)

    def test_PortTaken_LogsTheServerFailureAndExits1WithoutADriverCall(self):
        self.start_vsmc()
        self.force_behind_daemon()
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", PORT))
        taken.listen()
        self.assert_bind_failure(self.start_daemon(wait_running=False))
        self.assertEqual(self.stats(), {"info": 0, "read": 0, "write": 0, "failed": 0})
        self.assertEqual(self.fans(), [(1, 3000), (1, 3000)])

    def test_SecondInstance_Exits1WritingNoKey_AndTheFirstsFansNeverLeaveManual(self):
        trace = tempfile.NamedTemporaryFile(suffix=".jsonl", delete=False)
        trace.close()
        self.addCleanup(os.unlink, trace.name)
        self.start_vsmc(extra=["--trace", trace.name])
        first = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        forced = [(1, 2500), (1, 3000)]
        self.assertEqual(self.fans(), forced)
        with open(trace.name) as f:
            before = len(f.readlines())  # the first one's own start-up revert among them
        second = self.start_daemon(wait_running=False)
        seen = []
        while second.running():
            seen.append(self.fans())
        self.assert_bind_failure(second)
        seen.append(self.fans())
        self.assertEqual(seen, [forced] * len(seen))
        # Every write that reached the simulator since forced a fan: none handed one back.
        time.sleep(1.1)  # a tick of the first one re-applies its speeds
        with open(trace.name) as f:
            writes = [json.loads(line) for line in f.readlines()[before:] if '"cmd":6' in line]
        self.assertTrue(writes)
        for w in writes:
            value = bytes.fromhex(w["bytes"])
            if w["key"].endswith("md"):
                self.assertEqual(value[0], 1, w)
            else:
                self.assertNotEqual(value[:4], bytes(4), w)
        self.assertTrue(first.running())
        self.assertIs(self.status()["controlling"], True)

    @each({
        "FanCountFailingForGood_LogsThatTheKeysWereUnreadAndExits1HavingWrittenNothing":
            dict(key="FNum", command="info"),
        "ModeProbeFailingForGood_LogsThatTheKeysWereUnreadAndExits1HavingWrittenNothing":
            dict(key="F0md", command="read"),
    })
    @realtime(30)
    def undecided(self, key, command):
        self.start_vsmc()
        self.force_behind_daemon()
        self.ctl("fail", key, command, "error")
        writes = self.stats()["write"]
        started = time.monotonic()
        d = self.start_daemon(wait_running=False)
        self.assertEqual(d.wait(15), 1)
        # Tried again for 5 s before it gave up.
        self.assertGreaterEqual(time.monotonic() - started, 4.9)
        self.assertEqual(d.messages(), [KEYS_UNREAD])
        self.assertEqual(self.stats()["write"], writes, "an undecided start wrote to the SMC")
        self.assertEqual(self.fans(), [(1, 3000), (1, 3000)])
