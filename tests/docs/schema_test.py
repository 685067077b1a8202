#!/usr/bin/env python3
"""docs/status.schema.json and docs/status-v2.schema.json: valid Draft 2020-12 schemas, each
closed to its version's members, that accept what the daemon sends and reject documents that
differ from it; and every status document that docs/api.md shows is valid against the schema of
the version it names.
Usage: schema_test.py SCHEMA_V1 SCHEMA_V2 API_DOC"""

import copy
import json
import re
import sys
import unittest

import jsonschema

SCHEMA_PATHS = {}
API_PATH = None

V1_TOP = ["fans", "maxTempC", "controlling", "root", "helper", "version"]
V1_FAN = ["index", "actual", "target", "min", "max", "mode"]
V2_ONLY = ["machine", "daemonVersion", "endedBy", "overriding"]
ENDS = ["sleep", "heartbeat", "auto", "set", "temperature", "start"]
ERRORS = ["F0Md write refused: not privileged (0xe00002c1)", "F0Tg write refused: SMC result 0x86",
          "mode taken back by the system"]


def sample(version):
    doc = {
        "fans": [
            {"index": 0, "actual": 2497, "target": 2500, "min": 1200, "max": 5800,
             "mode": "manual"},
            {"index": 1, "actual": 1300, "target": 1300, "min": 1300, "max": 6200,
             "mode": "auto"},
        ],
        "maxTempC": 45.0,
        "controlling": True,
        "root": True,
        "helper": "tavrin-fan",
        "version": version,
    }
    if version == 2:
        for fan in doc["fans"]:
            fan["error"] = None
        doc.update({"machine": {"modeKey": "F%dmd", "ftst": False}, "daemonVersion": "1.0.0",
                    "endedBy": None, "overriding": False})
    return doc


def changed(version, edit):
    doc = sample(version)
    edit(doc)
    return doc


def drop(path):
    def edit(doc):
        *parents, last = path
        for p in parents:
            doc = doc[p]
        del doc[last]
    return edit


def put(path, value):
    def edit(doc):
        *parents, last = path
        for p in parents:
            doc = doc[p]
        doc[last] = value
    return edit


def common_cases(v):
    """What both versions accept and reject alike."""
    accepted = {
        "two fans, one forced": sample(v),
        "one fan": changed(v, lambda d: d["fans"].pop()),
        "unreadable fan": changed(v, lambda d: d["fans"][1].update(
            {"actual": -1, "target": -1, "min": -1, "max": -1, "mode": "unknown"})),
        "no plausible sensor (integer 0)": changed(v, put(["maxTempC"], 0)),
        "hottest reading 149.96 rounds to 150": changed(v, put(["maxTempC"], 150.0)),
        **{"mode " + m: changed(v, put(["fans", 0, "mode"], m))
           for m in ["auto", "manual", "?", "system"]},
        "not root": changed(v, put(["root"], False)),
    }
    rejected = {
        **{"no " + k: changed(v, drop([k])) for k in V1_TOP},
        **{"fan without " + k: changed(v, drop(["fans", 0, k])) for k in V1_FAN},
        "extra member": changed(v, put(["uptime"], 12)),
        "fan with extra member": changed(v, put(["fans", 0, "rpm"], 2500)),
        "other helper": changed(v, put(["helper"], "fan-helper")),
        "other version": changed(v, put(["version"], 3 - v)),
        "version as text": changed(v, put(["version"], str(v))),
        "no fans": changed(v, put(["fans"], [])),
        "fans as object": changed(v, put(["fans"], {"0": sample(v)["fans"][0]})),
        "fractional speed": changed(v, put(["fans", 0, "actual"], 2497.5)),
        "speed as text": changed(v, put(["fans", 0, "target"], "2500")),
        "negative index": changed(v, put(["fans", 0, "index"], -1)),
        "mode with capital": changed(v, put(["fans", 0, "mode"], "Auto")),
        "mode as number": changed(v, put(["fans", 0, "mode"], 1)),
        "controlling as text": changed(v, put(["controlling"], "true")),
        "root as number": changed(v, put(["root"], 1)),
        "temperature as text": changed(v, put(["maxTempC"], "45.0")),
        "negative temperature": changed(v, put(["maxTempC"], -3.5)),
        "temperature above the plausible window": changed(v, put(["maxTempC"], 151.0)),
        "array document": [sample(v)],
    }
    return accepted, rejected


V1_ACCEPTED, V1_REJECTED = common_cases(1)
V1_REJECTED.update({
    # Version 1 is closed: none of version 2's members, not even one.
    **{"with version 2's " + k: changed(1, put([k], sample(2)[k])) for k in V2_ONLY},
    "fan with an error": changed(1, put(["fans", 0, "error"], None)),
    "version 2 as a whole but numbered 1": changed(2, put(["version"], 1)),
})

V2_ACCEPTED, V2_REJECTED = common_cases(2)
V2_ACCEPTED.update({
    **{"error " + e: changed(2, put(["fans", 0, "error"], e)) for e in ERRORS},
    "upper-case mode key with Ftst": changed(2, put(["machine"],
                                                    {"modeKey": "F%dMd", "ftst": True})),
    "a later release": changed(2, put(["daemonVersion"], "1.12.3")),
    **{"ended by " + e: changed(2, put(["endedBy"], e)) for e in ENDS},
    "overriding": changed(2, put(["overriding"], True)),
})
V2_REJECTED.update({
    **{"no " + k: changed(2, drop([k])) for k in V2_ONLY},
    "fan without error": changed(2, drop(["fans", 0, "error"])),
    "version 1 numbered 2": changed(1, put(["version"], 2)),
    **{"machine without " + k: changed(2, drop(["machine", k])) for k in ["modeKey", "ftst"]},
    "machine with extra member": changed(2, put(["machine", "fans"], 2)),
    "mode key of another form": changed(2, put(["machine", "modeKey"], "F0md")),
    "mode key filled in": changed(2, put(["machine", "modeKey"], "F%dMD")),
    "ftst as number": changed(2, put(["machine", "ftst"], 1)),
    "machine as text": changed(2, put(["machine"], "F%dmd")),
    "release as number": changed(2, put(["daemonVersion"], 1)),
    "release that is no version": changed(2, put(["daemonVersion"], "latest")),
    "error as number": changed(2, put(["fans", 0, "error"], 0xe00002c1)),
    "empty error": changed(2, put(["fans", 0, "error"], "")),
    "error as object": changed(2, put(["fans", 0, "error"], {"key": "F0Md"})),
    "ended by another reason": changed(2, put(["endedBy"], "shutdown")),
    "ended by a number": changed(2, put(["endedBy"], 3)),
    "overriding as text": changed(2, put(["overriding"], "true")),
    "overriding null": changed(2, put(["overriding"], None)),
})

CASES = {1: (V1_ACCEPTED, V1_REJECTED), 2: (V2_ACCEPTED, V2_REJECTED)}


def status_examples(text):
    """Every status document that the text shows: each line of a code block that holds one."""
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```", text, re.S | re.M)
    return [line[line.index('{"fans"'):] for block in blocks for line in block.splitlines()
            if '{"fans"' in line]


class StatusSchemas(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.schemas, cls.validators = {}, {}
        for v, path in SCHEMA_PATHS.items():
            with open(path, encoding="utf-8") as f:
                cls.schemas[v] = json.load(f)
            cls.validators[v] = jsonschema.Draft202012Validator(cls.schemas[v])

    def test_SchemasAreValidDraft202012Schemas(self):
        for v, schema in self.schemas.items():
            with self.subTest(version=v):
                self.assertEqual(schema.get("$schema"),
                                 "https://json-schema.org/draft/2020-12/schema")
                jsonschema.Draft202012Validator.check_schema(schema)

    def test_DocumentsLikeTheDaemonsAreAccepted(self):
        for v, (accepted, _) in CASES.items():
            for name, doc in accepted.items():
                with self.subTest(version=v, case=name):
                    self.assertEqual(list(self.validators[v].iter_errors(doc)), [], name)
                    self.assertFalse(self.validators[3 - v].is_valid(doc),
                                     "valid as the other version too")

    def test_DocumentsThatDifferFromTheDaemonsAreRejected(self):
        for v, (_, rejected) in CASES.items():
            for name, doc in rejected.items():
                with self.subTest(version=v, case=name):
                    self.assertFalse(self.validators[v].is_valid(copy.deepcopy(doc)), name)

    def test_EveryStatusDocumentShownInTheInterfaceDocumentIsValidAsItsVersion(self):
        with open(API_PATH, encoding="utf-8") as f:
            examples = [json.loads(text) for text in status_examples(f.read())]
        shown = {v: [d for d in examples if d.get("version") == v] for v in (1, 2)}
        # Version 1 as such and in the session; version 2 in control, refused, overriding and
        # in the session.
        self.assertGreaterEqual(len(shown[1]), 2)
        self.assertGreaterEqual(len(shown[2]), 4)
        self.assertEqual(len(shown[1]) + len(shown[2]), len(examples), "a document of no version")
        for v, docs in shown.items():
            for doc in docs:
                with self.subTest(version=v, doc=json.dumps(doc)[:60]):
                    errors = [e.message for e in self.validators[v].iter_errors(doc)]
                    self.assertEqual(errors, [], doc)


if __name__ == "__main__":
    SCHEMA_PATHS[1] = sys.argv.pop(1)
    SCHEMA_PATHS[2] = sys.argv.pop(1)
    API_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
