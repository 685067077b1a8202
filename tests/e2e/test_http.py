"""The HTTP routes over curl, checked against what the simulator holds."""

import math

from harness import E2ETest, each, expand, f32, one_decimal

MODE_NAMES = {0: "auto", 1: "manual", 2: "?", 3: "system"}


class StatusDocument(E2ETest):
    def assert_matches_simulator(self, doc, fans, controlling, version):
        members = {"fans", "maxTempC", "controlling", "root", "helper", "version"}
        fan_members = {"index", "actual", "target", "min", "max", "mode"}
        if version == 2:
            members |= {"machine", "daemonVersion", "endedBy", "overriding"}
            fan_members |= {"error"}
        self.assertEqual(set(doc), members)
        self.assertEqual(doc["helper"], "tavrin-fan")
        self.assertEqual(doc["version"], version)
        self.assertIs(doc["root"], True)
        self.assertIs(doc["controlling"], controlling)
        if version == 2:
            # In control nothing has ended; before the first session, the start-up's hand-back.
            self.assertEqual(doc["endedBy"], None if controlling else "start")
            self.assertEqual(doc["machine"], {"modeKey": "F%dmd", "ftst": False})
            self.assertRegex(doc["daemonVersion"], r"^\d+\.\d+\.\d+$")
            self.assertIs(doc["overriding"], False)
        self.assertEqual([f["index"] for f in doc["fans"]], list(range(fans)))
        for i, fan in enumerate(doc["fans"]):
            self.assertEqual(set(fan), fan_members)
            if version == 2:
                self.assertIsNone(fan["error"])
            for member, key in [("actual", "F%dAc"), ("target", "F%dTg"), ("min", "F%dMn"),
                                ("max", "F%dMx")]:
                self.assertIs(type(fan[member]), int, member)
                self.assertEqual(fan[member], math.trunc(self.key(key % i)), (i, member))
            self.assertEqual(fan["mode"], MODE_NAMES.get(self.key("F%dmd" % i), "unknown"))
        self.assertEqual(f32(doc["maxTempC"]), one_decimal(self.hottest_plausible()))

    def test_ReportsEveryFanAndTheHottestPlausibleSensorAsTheSimulatorHoldsThem(self):
        self.start_vsmc("three-fan")
        self.start_daemon()
        for version in (1, 2):
            self.assert_matches_simulator(self.status(version), fans=3, controlling=False,
                                          version=version)
        self.assert_ok_reply(self.curl("/set?f1=2500"))
        for version in (1, 2):
            doc = self.status(version)
            self.assert_matches_simulator(doc, fans=3, controlling=True, version=version)
            self.assertEqual([f["mode"] for f in doc["fans"]], ["auto", "manual", "auto"])
            self.assertEqual(doc["fans"][1]["target"], 2500)

    def test_VersionTwoOnlyForAQueryPieceVEquals2(self):
        self.start_vsmc()
        self.start_daemon()
        for path, version in [("/status?v=2", 2), ("/?v=2", 2), ("/status?x=1&v=2", 2),
                              ("/fans?v=1&v=2&y", 2), ("/status", 1), ("/status?v=1", 1),
                              ("/status?v=3", 1), ("/status?v=2x", 1), ("/status?x=v=2", 1),
                              ("/v=2", 1)]:
            reply = self.curl(path)
            self.assertEqual(reply.status_line, "HTTP/1.1 200 OK", path)
            self.assertEqual(reply.json()["version"], version, path)

    def test_EveryOtherPath_GetsTheStatusDocumentWithItsExactLength(self):
        self.start_vsmc()
        self.start_daemon()
        for path in ["/", "/status", "/AUTO", "/auto/", "/nothing?f0=1"]:
            reply = self.curl(path)
            self.assertEqual(reply.status_line, "HTTP/1.1 200 OK", path)
            self.assertEqual(int(reply.headers["content-length"]), len(reply.body), path)
            self.assertEqual(reply.json()["helper"], "tavrin-fan", path)
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])


@expand
class SetRoute(E2ETest):
    # Each row: the query and what the simulator must hold afterwards, per fan: the target
    # ("min"/"max" for that fan's own limit, None for untouched) with mode 1 for a forced fan.
    @each({
        "Fan0At2500_ForcesOnlyFan0": dict(query="f0=2500", expect=[2500, None]),
        "AboveTheMaximum_ClampsToEachFansOwnMaximum":
            dict(query="f0=99999&f1=99999", expect=["max", "max"]),
        "BelowTheMinimum_ClampsToTheFansMinimum": dict(query="f1=1", expect=[None, "min"]),
        "All_ForcesEveryFan": dict(query="all=3000", expect=[3000, 3000]),
        "LaterPiecesOverwriteEarlierOnes":
            dict(query="all=1800&f1=3000&f0=2000", expect=[2000, 3000]),
        "ExponentNotation_IsAValue": dict(query="f0=2.5e3", expect=[2500, None]),
        "FanOutsideTheMachine_IsSkippedButTheOthersCount":
            dict(query="f7=3000&f-1=3000&f1=2200", expect=[None, 2200]),
    })
    def forces(self, query, expect):
        self.start_vsmc()
        self.start_daemon()
        self.assert_ok_reply(self.curl("/set?" + query))
        for i, want in enumerate(expect):
            lo, hi = self.limits(i)
            if want is None:
                self.assertEqual(self.fans()[i], (0, 0), "fan %d was touched" % i)
                continue
            target = {"min": lo, "max": hi}.get(want, want)
            self.assertEqual(self.fans()[i], (1, target), "fan %d" % i)
        self.assertIs(self.status()["controlling"], True)

    def test_UpperCaseModeKeys_AreTheOnesWritten(self):
        self.start_vsmc("upper-mode-key")
        self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f1=2500"))
        self.assertEqual(self.fans(mode_key="F%dMd"), [(0, 0), (1, 2500)])

    def test_NothingUsable_AnswersEmptyAndWritesNothing(self):
        self.start_vsmc()
        self.start_daemon()
        writes = self.stats()["write"]
        for query in ["", "?", "?&&", "?F0=100", "?f0=abc", "?f%30=100", "?f0=inf", "?f0=1=2"]:
            reply = self.curl("/set" + query)
            self.assert_ok_reply(reply, b'{"ok":false,"error":"empty"}')
        self.assertEqual(self.stats()["write"], writes)
        self.assertIs(self.status()["controlling"], False)

    def test_Auto_HandsEveryFanBackAndEndsControl(self):
        self.start_vsmc()
        self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        self.assertEqual(self.fans(), [(1, 2500), (1, 3000)])
        self.assert_ok_reply(self.curl("/auto"))
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])
        self.assertIs(self.status()["controlling"], False)

    def test_ZeroForAFan_HandsThatFanBackAndKeepsTheOther(self):
        self.start_vsmc()
        self.start_daemon()
        self.assert_ok_reply(self.curl("/set?all=3000"))
        self.assert_ok_reply(self.curl("/set?f0=0&f1=2600"))
        self.assertEqual(self.fans(), [(0, 0), (1, 2600)])

    def test_HeartbeatWithoutControl_ChangesNothing(self):
        self.start_vsmc()
        self.start_daemon()
        writes = self.stats()["write"]
        self.assert_ok_reply(self.curl("/heartbeat"))
        self.assertEqual(len(self.curl("/heartbeat").raw), 101)
        self.assertEqual(self.stats()["write"], writes)
        self.assertIs(self.status()["controlling"], False)
