#!/usr/bin/env python3
"""cmake --install puts the programs under the prefix, and the LaunchDaemon property list that
macOS installs parses and starts the installed daemon.

Usage: install_test.py BUILD_DIR SOURCE_DIR PROGRAM... (the programs this build installs)"""

import filecmp
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

BUILD = SOURCE = None
PROGRAMS = []


PREFIX = "/opt/tavrin fan"  # a space must survive
PLIST = "Library/LaunchDaemons/com.tavrin.fanhelper.plist"
MACOS = sys.platform == "darwin"


def install(root):
    # DESTDIR keeps absolute destinations (the LaunchDaemon on macOS) inside `root` too.
    subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], check=True,
                   stdout=subprocess.DEVNULL, env={**os.environ, "DESTDIR": root})


def write_plist(prefix, out):
    subprocess.run(["cmake", "-DPREFIX=" + prefix, "-DOUT=" + out, "-P",
                    os.path.join(SOURCE, "packaging", "launchdaemon.cmake")], check=True)
    with open(out, "rb") as f:
        return plistlib.load(f)


class Install(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "root")
        self.prefix = self.root + PREFIX
        install(self.root)

    def tearDown(self):
        self.tmp.cleanup()

    def test_EveryProgramLandsInBinAndNothingElseIsInstalled(self):
        self.assertIn("tavrin-fan", PROGRAMS)
        installed = []
        for root, _, files in os.walk(self.root):
            installed += [os.path.relpath(os.path.join(root, f), self.root) for f in files]
        # The LaunchDaemon on macOS only; the build's bin/ holds tests too, which stay out.
        expected = [os.path.join(PREFIX[1:], "bin", p) for p in PROGRAMS] + ([PLIST] if MACOS else [])
        self.assertEqual(sorted(installed), sorted(expected))
        for p in PROGRAMS:
            path = os.path.join(self.prefix, "bin", p)
            self.assertTrue(os.access(path, os.X_OK), path)
            self.assertTrue(filecmp.cmp(path, os.path.join(BUILD, "bin", p), shallow=False), p)

    def test_LaunchDaemonRunsTheInstalledDaemonAsRootAndKeepsItAlive(self):
        if MACOS:
            with open(os.path.join(self.root, PLIST), "rb") as f:
                plist = plistlib.load(f)
        else:  # what the install writes on macOS, by the same script
            plist = write_plist(PREFIX, os.path.join(self.tmp.name, "com.tavrin.fanhelper.plist"))
        daemon = PREFIX + "/bin/TavrinFanHelper"
        self.assertEqual(plist["Label"], "com.tavrin.fanhelper")
        self.assertEqual(plist["ProgramArguments"], [daemon])  # the daemon takes no arguments
        if "TavrinFanHelper" in PROGRAMS:
            self.assertTrue(os.access(self.root + daemon, os.X_OK), daemon)
        self.assertIs(plist["RunAtLoad"], True)
        self.assertIs(plist["KeepAlive"], True)
        self.assertEqual(plist.get("UserName", "root"), "root")
        self.assertTrue(os.path.isabs(plist["StandardErrorPath"]))

    def test_LaunchDaemonPathsWithMarkupCharactersStayIntact(self):
        prefix = "/opt/fans & <co>"
        plist = write_plist(prefix, os.path.join(self.tmp.name, "odd.plist"))
        self.assertEqual(plist["ProgramArguments"], [prefix + "/bin/TavrinFanHelper"])


if __name__ == "__main__":
    BUILD, SOURCE, *PROGRAMS = sys.argv[1:]
    del sys.argv[1:]
    unittest.main(verbosity=2)
