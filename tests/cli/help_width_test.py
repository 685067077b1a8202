#!/usr/bin/env python3
"""Every help text of the three programs fits 80 columns: the daemon's usage (also as its
misuse message), the client's usage and each command's help, and the simulator's.

Usage: help_width_test.py BIN_DIR"""

import os
import subprocess
import sys
import unittest

BIN = None
COMMANDS = ["status", "watch", "set", "auto", "doctor", "help"]


def texts():
    """(what, argv, exit status, the stream the text goes to)"""
    yield ("TavrinFanHelper --help", ["TavrinFanHelper", "--help"], 0, "stdout")
    yield ("TavrinFanHelper -h", ["TavrinFanHelper", "-h"], 0, "stdout")
    yield ("TavrinFanHelper --bogus", ["TavrinFanHelper", "--bogus"], 64, "stderr")
    yield ("tavrin-fan --help", ["tavrin-fan", "--help"], 0, "stdout")
    for c in COMMANDS:
        yield ("tavrin-fan help " + c, ["tavrin-fan", "help", c], 0, "stdout")
    yield ("tavrin-fan help bogus", ["tavrin-fan", "help", "bogus"], 1, "stderr")
    yield ("tavrin-vsmc --help", ["tavrin-vsmc", "--help"], 0, "stdout")


class HelpWidth(unittest.TestCase):
    def test_EveryHelpTextOfEveryProgramFitsEightyColumns(self):
        wide = {}
        for what, argv, status, stream in texts():
            with self.subTest(what):
                r = subprocess.run([os.path.join(BIN, argv[0]), *argv[1:]], capture_output=True,
                                   timeout=10)
                self.assertEqual(r.returncode, status, r.stderr)
                text = getattr(r, stream).decode("utf-8")
                self.assertGreater(len(text), 0)
                over = [l for l in text.splitlines() if len(l) > 80]
                if over:
                    wide[what] = over
        # How many lines of each text are too wide, and the first of them.
        self.assertEqual({k: (len(v), v[0]) for k, v in wide.items()}, {})

    def test_HelpOnAnUnknownCommandListsEveryCommand(self):
        r = subprocess.run([os.path.join(BIN, "tavrin-fan"), "help", "bogus"],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertIn("(status, watch, set, curve, auto, doctor, help)", r.stderr)


if __name__ == "__main__":
    BIN = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
