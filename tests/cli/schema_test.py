#!/usr/bin/env python3
"""docs/status.schema.json: a valid Draft 2020-12 schema that accepts what the daemon sends and
rejects documents that differ from it, and accepts every status document that docs/api.md shows.
Usage: schema_test.py SCHEMA API_DOC"""

import copy
import json
import re
import sys
import unittest

import jsonschema

SCHEMA_PATH = API_PATH = None


def sample():
    return {
        "fans": [
            {"index": 0, "actual": 2497, "target": 2500, "min": 1200, "max": 5800, "mode": "manual",
             "error": None},
            {"index": 1, "actual": 1300, "target": 1300, "min": 1300, "max": 6200, "mode": "auto",
             "error": None},
        ],
        "maxTempC": 45.0,
        "controlling": True,
        "root": True,
        "helper": "tavrin-fan",
        "version": 1,
        "machine": {"modeKey": "F%dmd", "ftst": False},
        "daemonVersion": "1.0.0",
        "endedBy": None,
    }


def changed(edit):
    doc = sample()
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


TOP = ["fans", "maxTempC", "controlling", "root", "helper", "version", "machine",
       "daemonVersion", "endedBy"]
ENDS = ["sleep", "heartbeat", "auto", "set", "temperature", "start"]
FAN = ["index", "actual", "target", "min", "max", "mode", "error"]
ERRORS = ["F0Md write refused: not privileged (0xe00002c1)", "F0Tg write refused: SMC result 0x86",
          "mode taken back by the system"]

ACCEPTED = {
    "two fans, one forced": sample(),
    "one fan": changed(lambda d: d["fans"].pop()),
    "unreadable fan": changed(put(["fans", 1], {"index": 1, "actual": -1, "target": -1, "min": -1,
                                                "max": -1, "mode": "unknown",
                                                "error": None})),
    "no plausible sensor (integer 0)": changed(put(["maxTempC"], 0)),
    "hottest reading 149.96 rounds to 150": changed(put(["maxTempC"], 150.0)),
    **{"mode " + m: changed(put(["fans", 0, "mode"], m)) for m in ["auto", "manual", "?", "system"]},
    **{"error " + e: changed(put(["fans", 0, "error"], e)) for e in ERRORS},
    "upper-case mode key with Ftst": changed(put(["machine"], {"modeKey": "F%dMd", "ftst": True})),
    "a later release": changed(put(["daemonVersion"], "1.12.3")),
    **{"ended by " + e: changed(put(["endedBy"], e)) for e in ENDS},
}

REJECTED = {
    **{"no " + k: changed(drop([k])) for k in TOP},
    **{"fan without " + k: changed(drop(["fans", 0, k])) for k in FAN},
    "extra member": changed(put(["uptime"], 12)),
    "fan with extra member": changed(put(["fans", 0, "rpm"], 2500)),
    "other helper": changed(put(["helper"], "fan-helper")),
    "version 2": changed(put(["version"], 2)),
    "version as text": changed(put(["version"], "1")),
    "no fans": changed(put(["fans"], [])),
    "fans as object": changed(put(["fans"], {"0": sample()["fans"][0]})),
    "fractional speed": changed(put(["fans", 0, "actual"], 2497.5)),
    "speed as text": changed(put(["fans", 0, "target"], "2500")),
    "negative index": changed(put(["fans", 0, "index"], -1)),
    "mode with capital": changed(put(["fans", 0, "mode"], "Auto")),
    "mode as number": changed(put(["fans", 0, "mode"], 1)),
    "controlling as text": changed(put(["controlling"], "true")),
    "root as number": changed(put(["root"], 1)),
    "temperature as text": changed(put(["maxTempC"], "45.0")),
    "negative temperature": changed(put(["maxTempC"], -3.5)),
    "temperature above the plausible window": changed(put(["maxTempC"], 151.0)),
    "array document": [sample()],
    **{"machine without " + k: changed(drop(["machine", k])) for k in ["modeKey", "ftst"]},
    "machine with extra member": changed(put(["machine", "fans"], 2)),
    "mode key of another form": changed(put(["machine", "modeKey"], "F0md")),
    "mode key filled in": changed(put(["machine", "modeKey"], "F%dMD")),
    "ftst as number": changed(put(["machine", "ftst"], 1)),
    "machine as text": changed(put(["machine"], "F%dmd")),
    "release as number": changed(put(["daemonVersion"], 1)),
    "release that is no version": changed(put(["daemonVersion"], "latest")),
    "error as number": changed(put(["fans", 0, "error"], 0xe00002c1)),
    "empty error": changed(put(["fans", 0, "error"], "")),
    "error as object": changed(put(["fans", 0, "error"], {"key": "F0Md"})),
    "ended by another reason": changed(put(["endedBy"], "shutdown")),
    "ended by a number": changed(put(["endedBy"], 3)),
}


def status_examples(text):
    """Every status document that the text shows: each line of a code block that holds one."""
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```", text, re.S | re.M)
    return [line[line.index('{"fans"'):] for block in blocks for line in block.splitlines()
            if '{"fans"' in line]


class StatusSchema(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(SCHEMA_PATH, encoding="utf-8") as f:
            cls.schema = json.load(f)
        cls.validator = jsonschema.Draft202012Validator(cls.schema)

    def test_SchemaIsAValidDraft202012Schema(self):
        self.assertEqual(self.schema.get("$schema"), "https://json-schema.org/draft/2020-12/schema")
        jsonschema.Draft202012Validator.check_schema(self.schema)

    def test_DocumentsLikeTheDaemonsAreAccepted(self):
        for name, doc in ACCEPTED.items():
            with self.subTest(name):
                errors = list(self.validator.iter_errors(doc))
                self.assertEqual(errors, [], name)

    def test_EveryStatusDocumentShownInTheInterfaceDocumentIsValid(self):
        with open(API_PATH, encoding="utf-8") as f:
            examples = status_examples(f.read())
        self.assertGreaterEqual(len(examples), 3)  # the document, a refusing Mac, the session
        for text in examples:
            with self.subTest(text[:60]):
                errors = [e.message for e in self.validator.iter_errors(json.loads(text))]
                self.assertEqual(errors, [], text)

    def test_DocumentsThatDifferFromTheDaemonsAreRejected(self):
        for name, doc in REJECTED.items():
            with self.subTest(name):
                self.assertFalse(self.validator.is_valid(copy.deepcopy(doc)), name)


if __name__ == "__main__":
    SCHEMA_PATH = sys.argv.pop(1)
    API_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
