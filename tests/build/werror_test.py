#!/usr/bin/env python3
"""Warnings are errors in the presets (and so in scripts/test.sh and CI) and with
TAVRIN_WERROR=ON, and stay warnings in a plain configure, where a newer compiler's first new
warning must not break a user's build.

Usage: werror_test.py SOURCE_DIR [PREFIX_PATH]   (where the dependencies are, as configured)"""

import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
PREFIX_PATH = ""
WARNINGS = ["-Wall", "-Wextra", "-Wconversion", "-Wsign-conversion", "-Wold-style-cast"]


def compile_flags(*options):
    """The flags of every compile command of a fresh configure with these options."""
    with tempfile.TemporaryDirectory() as build:
        subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DTAVRIN_TESTS=OFF",
                        "-DCMAKE_PREFIX_PATH=" + PREFIX_PATH, *options], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            commands = json.load(f)
    return {c["file"]: shlex.split(c["command"]) for c in commands}


def preset_cache(presets, name):
    """A configure preset's cache variables, its parents' first."""
    preset = presets[name]
    parents = preset.get("inherits", [])
    cache = {}
    for parent in [parents] if isinstance(parents, str) else reversed(parents):
        cache.update(preset_cache(presets, parent))
    cache.update(preset.get("cacheVariables", {}))
    return cache


class WarningsAsErrors(unittest.TestCase):
    def test_PlainConfigureWarnsWithoutFailingAndTheOptionMakesWarningsErrors(self):
        for options, werror in [((), False), (("-DTAVRIN_WERROR=OFF",), False),
                                (("-DTAVRIN_WERROR=ON",), True)]:
            with self.subTest(options=options):
                flags = compile_flags(*options)
                self.assertGreater(len(flags), 10)
                for source, command in flags.items():
                    self.assertTrue(set(WARNINGS) <= set(command), source)
                    self.assertEqual("-Werror" in command, werror, source)

    def test_EveryConfigurePresetTurnsWarningsIntoErrors(self):
        with open(os.path.join(SOURCE, "CMakePresets.json"), encoding="utf-8") as f:
            presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
        visible = [name for name, p in presets.items() if not p.get("hidden")]
        self.assertTrue({"normal", "asan", "tsan", "release"} <= set(visible))
        for name in visible:
            self.assertEqual(preset_cache(presets, name).get("TAVRIN_WERROR"), "ON", name)


if __name__ == "__main__":
    SOURCE, PREFIX_PATH = (sys.argv[1:] + [""])[:2]
    del sys.argv[1:]
    unittest.main(verbosity=2)
