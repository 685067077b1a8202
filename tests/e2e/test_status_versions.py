"""Both versions of the status document, on every preset and in every state, against their
closed schemas (docs/status.schema.json and docs/status-v2.schema.json)."""

import json
import os

import jsonschema

from harness import FLT_TEMPS, HERE, E2ETest, each, expand

DOCS = os.path.join(HERE, os.pardir, os.pardir, "docs")
# Every preset on which the daemon runs (no-fans and no-fnum end it at start).
PRESETS = ["two-fan", "one-fan", "three-fan", "upper-mode-key", "protected", "locked"]


def _validator(name):
    with open(os.path.join(DOCS, name), encoding="utf-8") as f:
        return jsonschema.Draft202012Validator(json.load(f))


VALIDATORS = {1: _validator("status.schema.json"), 2: _validator("status-v2.schema.json")}


@expand
class StatusVersions(E2ETest):
    def assert_both_versions(self, state, controlling, overriding=False):
        """Each version validates against its own schema only, and the two agree."""
        docs = {v: self.status(v) for v in (1, 2)}
        for v, doc in docs.items():
            with self.subTest(state=state, version=v):
                errors = [e.message for e in VALIDATORS[v].iter_errors(doc)]
                self.assertEqual(errors, [], doc)
                self.assertFalse(VALIDATORS[3 - v].is_valid(doc), "valid as the other version")
                self.assertIs(doc["controlling"], controlling)
        self.assertIs(docs[2]["overriding"], overriding, state)
        self.assertEqual(len(docs[1]["fans"]), len(docs[2]["fans"]))
        return docs

    def hot_sensor(self):
        for k in self.ctl("dump"):
            if k["key"] in FLT_TEMPS and k["size"] == 4 and k["type"].strip() == "flt":
                return k["key"]
        self.fail("no float sensor of size 4 in the preset")

    @each({"%s_BothVersionsMatchTheirSchemasInEveryState" % "".join(
        w.capitalize() for w in p.split("-")): dict(preset=p) for p in PRESETS})
    def every_state(self, preset):
        self.start_vsmc(preset)
        self.start_daemon()
        sensor = self.hot_sensor()
        self.assert_both_versions("automatic", controlling=False)
        self.assert_ok_reply(self.curl("/set?all=3000"))
        self.assert_both_versions("manual", controlling=True)
        self.ctl("set", sensor, "101.0")
        self.wait_until(lambda: self.status(2)["overriding"], timeout=3)
        self.assert_both_versions("override", controlling=True, overriding=True)
        self.assert_ok_reply(self.curl("/heartbeat"))
        self.ctl("set", sensor, "45.0")
        self.wait_until(lambda: not self.status(2)["overriding"], timeout=3)
        self.assert_both_versions("override over", controlling=True)
        self.assert_ok_reply(self.curl("/auto"))
        docs = self.assert_both_versions("handed back", controlling=False)
        self.assertEqual(docs[2]["endedBy"], "auto")

    def test_NotRoot_BothVersionsMatchTheirSchemasAndSayRootFalse(self):
        self.start_vsmc()
        self.start_daemon(as_nobody=True)
        self.assertIs(self.assert_both_versions("not root", False)[1]["root"], False)
        self.assert_ok_reply(self.curl("/set?f0=2500"))
        docs = self.assert_both_versions("not root, in control", True)
        self.assertEqual([d["root"] for d in docs.values()], [False, False])

    def test_Asleep_BothVersionsMatchTheirSchemas(self):
        self.start_vsmc()
        self.start_daemon()
        self.wait_until(lambda: self.ctl("power")["clients"] == 1, timeout=5)
        self.assert_ok_reply(self.curl("/set?all=3000"))
        self.ctl("sleep", 3)
        self.wait_until(lambda: self.ctl("power")["state"] == "asleep", timeout=5, step=0.02)
        self.assert_ok_reply(self.curl("/set?all=3000"))  # refused until the wake
        docs = self.assert_both_versions("asleep", controlling=False)
        self.assertEqual(docs[2]["endedBy"], "sleep")
