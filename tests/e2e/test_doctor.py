"""tavrin-fan doctor against the daemon over the simulator's presets, and without a daemon. The
commands the client runs on the host go through a stub on PATH that records them."""

import json
import os
import re
import signal
import subprocess
import tempfile
import time

import jsonschema

from harness import E2ETest, each, expand, realtime

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_PATH = os.path.join(HERE, "..", "..", "docs", "doctor.schema.json")
UNAME = "Linux stub-host 6.1.0-test #1 SMP PREEMPT_DYNAMIC x86_64 GNU/Linux"
WORKS = re.compile(r"^fan (\d): manual control works \(reached (\d+) of (\d+) RPM in "
                   r"(\d+\.\d) s(?:; the system held the fan for the first (\d+\.\d) s)?\)$")


@expand
class Doctor(E2ETest):
    def setUp(self):
        super().setUp()
        self.fan_bin = os.path.join(os.path.dirname(self.daemon_bin), "tavrin-fan")
        with open(SCHEMA_PATH, encoding="utf-8") as f:
            self.schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(self.schema)
        stubs = tempfile.TemporaryDirectory()
        self.addCleanup(stubs.cleanup)
        self.calls = os.path.join(stubs.name, "calls")
        with open(os.path.join(stubs.name, "uname"), "w") as f:
            f.write("#!/bin/sh\nfor a in \"${0##*/}\" \"$@\"; do printf '[%%s]' \"$a\"; done "
                    ">> %s\nprintf '\\n' >> %s\necho '%s'\n" % (self.calls, self.calls, UNAME))
        os.chmod(os.path.join(stubs.name, "uname"), 0o755)
        self.env = dict(os.environ, PATH=stubs.name + ":" + os.environ.get("PATH", ""))

    def doctor(self, *args, timeout=60):
        return subprocess.run([self.fan_bin, "doctor", *args], capture_output=True, text=True,
                              timeout=timeout, env=self.env, stdin=subprocess.DEVNULL)

    def recorded(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def report(self, *args, code=0):
        """The text report: its exit status, 80 columns, and the host's one command."""
        r = self.doctor(*args)
        self.assertEqual(r.returncode, code, r.stdout + r.stderr)
        for line in r.stdout.splitlines():
            self.assertLessEqual(len(line), 80, line)
        self.assertIn("os         " + UNAME, r.stdout)
        self.assertEqual(self.recorded(), ["[uname][-a]"])
        os.remove(self.calls)
        # A finding broken over lines reads as one again with its breaks turned into spaces.
        return r.stdout, re.sub(r"\s*\n\s*", " ", r.stdout)

    def json_report(self, *args, code=0):
        r = self.doctor("-j", *args)
        self.assertEqual(r.returncode, code, r.stderr)
        self.assertTrue(r.stdout.endswith("}\n"))
        self.assertNotIn("\n", r.stdout[:-1])
        doc = json.loads(r.stdout)
        errors = [e.message for e in jsonschema.Draft202012Validator(self.schema).iter_errors(doc)]
        self.assertEqual(errors, [], r.stdout)
        self.assertEqual(self.recorded(), ["[uname][-a]"])
        os.remove(self.calls)
        return doc

    def checking_fan_0(self, *args):
        """A `doctor --try` under way, once it has forced fan 0 to its trial speed. On a frozen
        simulator fan 0 never reaches its target, so its check would take 10 s."""
        p = subprocess.Popen([self.fan_bin, "doctor", *args, "--try"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=self.env,
                             stdin=subprocess.DEVNULL)
        self.addCleanup(p.kill)
        self.wait_until(lambda: self.fans()[0] == (1, 3500), 5)
        return p

    def assert_every_fan_automatic(self, mode_key):
        self.assertFalse(self.status()["controlling"])
        for mode, _ in self.fans(2, mode_key):
            self.assertIn(mode, (0, 3))

    def works(self, findings):
        """(fan, reached, target, seconds, held seconds or None) of each finding that says so."""
        out = []
        for f in findings:
            m = WORKS.match(f)
            self.assertIsNotNone(m, f)
            out.append((int(m.group(1)), int(m.group(2)), int(m.group(3)), float(m.group(4)),
                        None if m.group(5) is None else float(m.group(5))))
        return out

    def test_Doctor_OnTwoFans_ReportsTheDaemonTheMachineAndEveryFan(self):
        self.start_vsmc("two-fan")
        self.start_daemon()
        text, _ = self.report()
        lines = text.splitlines()
        self.assertIn("client     tavrin-fan 1.0.0", lines)
        self.assertIn("daemon     TavrinFanHelper 1.0.0 on 127.0.0.1:53844, running as root",
                      lines)
        self.assertIn("machine    2 fans, mode key F%dmd, no Ftst", lines)
        self.assertIn("sensor     hottest 45.0 \u00b0C", lines)
        self.assertIn("control    automatic", lines)
        self.assertTrue(any(l.startswith("simulator  tavrin-vsmc answers: {\"info\":") for l in
                            lines), text)
        self.assertIn("fan 0      1200 to 5800 RPM, actual 1200, target 0, mode auto", lines)
        self.assertIn("fan 1      1300 to 6200 RPM, actual 1300, target 0, mode auto", lines)
        self.assertNotIn("live check", text)
        finding = "finding: all well: the daemon answers, running as root"
        if self.curl("/status?v=2").json()["version"] == 1:  # a daemon older than the client
            finding = ("finding: daemon: answers, running as root; its status is version 1 "
                       "(older than the client)")
        self.assertEqual(text[text.index("finding: "):].split(), finding.split())

        doc = self.json_report()
        self.assertEqual(doc["daemon"]["machine"], {"modeKey": "F%dmd", "ftst": False})
        self.assertEqual(doc["daemon"]["version"], doc["client"]["version"])
        self.assertEqual([(f["min"], f["max"], f["error"]) for f in doc["daemon"]["fans"]],
                         [(1200, 5800, None), (1300, 6200, None)])
        self.assertEqual((doc["os"], doc["host"], doc["try"], doc["launchd"]),
                         (UNAME, "Linux", None, None))
        self.assertTrue(doc["simulator"]["answers"])
        self.assertIsNone(doc["simulator"]["service"])  # no thermal service on this preset
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])  # the report writes nothing

    @realtime(60)
    def test_DoctorTry_OnTwoFans_ManualControlWorksAndEveryFanIsHandedBack(self):
        self.start_vsmc("two-fan", frozen=False)
        self.start_daemon()
        text, flat = self.report("--try")
        self.assertIn("live check: each fan at the middle of its range", text)
        found = re.findall(r"fan \d: manual control works \([^)]*\)", flat)
        checks = self.works(found)
        self.assertEqual([(c[0], c[2]) for c in checks], [(0, 3500), (1, 3750)])
        for fan, reached, target, seconds, held in checks:
            self.assertLessEqual(abs(reached - target), max(50, target * 0.02))
            self.assertLess(seconds, 10)
            self.assertIsNone(held)  # nothing held these fans
        self.assertIn("hand-back: every fan reads automatic again", flat)
        self.assert_every_fan_automatic("F%dmd")

    @realtime(90)
    def test_DoctorTry_OnProtected_WorksAfterTheUnlockAndReportsTheDelay(self):
        self.start_vsmc("protected", frozen=False, extra=["--unlock-delay", "3"])
        self.start_daemon()
        doc = self.json_report("--try")
        self.assertEqual(doc["daemon"]["machine"], {"modeKey": "F%dMd", "ftst": True})
        self.assertEqual(doc["simulator"]["service"]["unlockDelay"], 3)
        checks = self.works(doc["findings"][1:3])
        for (fan, _, target, seconds, held), trial in zip(checks, doc["try"]["fans"]):
            self.assertTrue(trial["reached"])
            self.assertEqual(trial["target"], target)
            # The system held each fan for the delay after the daemon's unlock, and said so.
            self.assertIsNotNone(held, doc["findings"])
            self.assertGreaterEqual(held, 2.8)
            self.assertLess(held, seconds)
            self.assertAlmostEqual(trial["manualAfterS"], held, delta=0.06)
        self.assertEqual(doc["findings"][3], "hand-back: every fan reads automatic again")
        self.assertTrue(doc["try"]["handBack"]["automatic"])
        self.assert_every_fan_automatic("F%dMd")

        text, _ = self.report()  # and the report after it, as a user pastes it
        self.assertIn("machine    2 fans, mode key F%dMd, has Ftst", text.splitlines())

    @each({
        # Every mode and target write refused with kIOReturnNotPrivileged, also for root.
        "DoctorTry_OnLocked_SaysTheMacRefusedAndHandsBack": dict(preset="locked", failing=()),
        # The same seen from a daemon whose mode writes all fail with a plain error.
        "DoctorTry_WhenEveryModeWriteFails_SaysTheMacRefusedAndHandsBack":
            dict(preset="two-fan", failing=("F0md", "F1md")),
    })
    @realtime(60)
    def refused(self, preset, failing):
        presets = subprocess.run([self.vsmc_bin, "--help"], capture_output=True, text=True)
        if preset not in presets.stdout:
            self.skipTest("this tavrin-vsmc has no %s preset yet" % preset)
        self.start_vsmc(preset, frozen=False)
        for key in failing:
            self.ctl("fail", key, "write", "error")
        self.start_daemon()
        doc = self.json_report("--try")
        self.assertEqual(len(doc["try"]["fans"]), 2)
        for i, trial in enumerate(doc["try"]["fans"]):
            self.assertFalse(trial["manual"])
            self.assertFalse(trial["reached"])
            finding = doc["findings"][1 + i]
            self.assertTrue(finding.startswith("fan %d: " % i), finding)
            self.assertIn("refused", finding)
            self.assertTrue(finding.endswith("manual control did not work") or
                            finding.endswith("not possible on this Mac with this release"),
                            finding)
        self.assertEqual(doc["findings"][-1], "hand-back: every fan reads automatic again")
        self.assertIn("refused", doc["verdict"])
        self.assert_every_fan_automatic(doc["daemon"]["machine"]["modeKey"])

    @realtime(30)
    def test_DoctorTry_OnLocked_EndsAtTheRefusalWithinThreeSeconds(self):
        self.start_vsmc("locked", frozen=False)
        self.start_daemon()
        start = time.monotonic()
        text, flat = self.report("--try")
        self.assertLess(time.monotonic() - start, 3.0)
        last = text.rstrip("\n").rsplit("\nfinding: ", 1)[1]
        self.assertIn("refused", last)
        # Each fan's finding says how long its check waited: two polls, not ten seconds.
        waited = [float(w) for w in re.findall(r"not privileged; waited (\d+\.\d) s", flat)]
        self.assertEqual(len(waited), 2, flat)
        for w in waited:
            self.assertLess(w, 1.0)
        self.assert_every_fan_automatic("F%dmd")

    @realtime(60)
    def test_DoctorTry_OnProtectedWithRefusedWrites_StillWaitsOutTheSystemsHold(self):
        # Every manual mode write fails while the service holds the fans: on a Mac with Ftst
        # that is the usual hold of a few seconds, not a refusal.
        self.start_vsmc("protected", frozen=False, extra=["--protected", "reject",
                                                          "--unlock-delay", "2"])
        self.start_daemon()
        doc = self.json_report("--try")
        for trial in doc["try"]["fans"]:
            self.assertTrue(trial["reached"], doc["findings"])
            self.assertGreaterEqual(trial["manualAfterS"], 1.8)
        for word in ("refused", "holds", "did not"):
            self.assertNotIn(word, doc["verdict"])
        self.assert_every_fan_automatic("F%dMd")

    @realtime(40)
    def test_DoctorTry_AHoldStartedDuringTheCheck_EndsTheCheckAndKeepsItsFans(self):
        self.start_vsmc("two-fan")
        self.start_daemon()
        p = self.checking_fan_0("-j")
        time.sleep(0.5)
        hold = subprocess.Popen([self.fan_bin, "set", "--hold", "all=2000"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(hold.kill)
        out, _ = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 0, out)
        doc = json.loads(out)
        self.assertEqual(len(doc["try"]["fans"]), 1)  # fan 1 is not tried
        self.assertIn("another client took the fans", doc["findings"][1])
        self.assertEqual(doc["findings"][-1],
                         "hand-back: not sent, since the fans are another client's now")
        self.assertIn("another client took the fans", doc["verdict"])
        # The hold keeps the fans: no /auto from the check ended it.
        time.sleep(2.5)
        self.assertIsNone(hold.poll(), hold.stderr.read() if hold.poll() is not None else "")
        self.assertEqual(self.fans(), [(1, 2000), (1, 2000)])
        self.assertTrue(self.status()["controlling"])
        hold.send_signal(signal.SIGINT)
        self.assertEqual(hold.wait(timeout=10), 0)
        os.remove(self.calls)

    @realtime(40)
    def test_DoctorTry_AcrossASleep_SaysItWasASleepNotARefusal(self):
        self.start_vsmc("two-fan")
        self.start_daemon()
        p = self.checking_fan_0("-j")
        self.assertEqual(self.ctl("sleep", "3"), {"ok": True})
        out, _ = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0, out)
        doc = json.loads(out)
        self.assertEqual(len(doc["try"]["fans"]), 1)
        self.assertIn("the Mac went to sleep", doc["findings"][1])
        self.assertNotIn("refused", " ".join(doc["findings"]))
        self.assertIn("went to sleep during the check", doc["verdict"])
        self.assertEqual(doc["findings"][-1], "hand-back: every fan reads automatic again")
        os.remove(self.calls)

    @realtime(30)
    def test_DoctorTry_Interrupted_HandsEveryFanBackAndSaysSo(self):
        self.start_vsmc("two-fan")
        self.start_daemon()
        for signo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signo.name):
                p = self.checking_fan_0()
                sent = time.monotonic()
                p.send_signal(signo)
                out, _ = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 0, out)
                self.assertLess(time.monotonic() - sent, 5)
                flat = re.sub(r"\s*\n\s*", " ", out)
                self.assertIn("fan 0: the check was interrupted; every fan was handed back", flat)
                self.assertNotIn("fan 1:", flat)  # fan 1 is not tried after the signal
                self.assertIn("hand-back: every fan reads automatic again", flat)
                self.assertEqual(self.fans(), [(0, 0), (0, 0)])
                self.assertFalse(self.status()["controlling"])
                os.remove(self.calls)

    def test_DoctorTry_WhileAnotherClientHoldsTheFans_TriesNothing(self):
        self.start_vsmc("two-fan")
        self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2000"))
        doc = self.json_report("--try")
        self.assertEqual(doc["try"], {"fans": [], "handBack": None, "heldOff": True})
        self.assertTrue(doc["findings"][-1].startswith("live check: not run, since manual "
                                                       "control is in force"), doc["findings"])
        _, flat = self.report("--try")
        self.assertIn("another client holds the fans, or a tavrin-fan set of the last 6 s does; "
                      "run tavrin-fan auto (or wait 6 s), then try again", flat)
        # The other client keeps its fan and its control: no fan was set, none handed back.
        self.assertEqual(self.fans(), [(1, 2000), (0, 0)])
        self.assertTrue(self.status()["controlling"])

    def test_Doctor_WithoutTheDaemon_SaysHowToStartIt(self):
        for simulator in (False, True):
            with self.subTest(simulator=simulator):
                if simulator:
                    self.start_vsmc("two-fan")
                text, flat = self.report(code=2)
                self.assertIn("daemon     not answering: cannot reach the daemon on "
                              "127.0.0.1:53844: connection", text)
                self.assertIn("start it with scripts/run.sh, or as root: tavrin-vsmc & "
                              "TavrinFanHelper", flat)
                self.assertEqual("simulator  tavrin-vsmc answers" in text, simulator, text)
                doc = self.json_report("--try", code=2)  # nothing to try without the daemon
                self.assertEqual(doc["daemon"]["answers"], False)
                self.assertIn("connection refused", doc["daemon"]["problem"])
                self.assertIsNone(doc["try"])
