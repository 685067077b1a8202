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


def install(prefix):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)


def write_plist(prefix, out):
    subprocess.run(["cmake", "-DPREFIX=" + prefix, "-DOUT=" + out, "-P",
                    os.path.join(SOURCE, "packaging", "launchdaemon.cmake")], check=True)
    with open(out, "rb") as f:
        return plistlib.load(f)


class Install(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.prefix = os.path.join(self.tmp.name, "usr local")  # a space must survive
        install(self.prefix)

    def tearDown(self):
        self.tmp.cleanup()

    def test_EveryProgramLandsInBinAndNothingElseIsInstalled(self):
        self.assertIn("tavrin-fan", PROGRAMS)
        installed = []
        for root, _, files in os.walk(self.prefix):
            installed += [os.path.relpath(os.path.join(root, f), self.prefix) for f in files]
        # No LaunchDaemon off macOS; the build's own bin/ holds tests too, which stay out.
        self.assertEqual(sorted(installed), sorted(os.path.join("bin", p) for p in PROGRAMS))
        for p in PROGRAMS:
            path = os.path.join(self.prefix, "bin", p)
            self.assertTrue(os.access(path, os.X_OK), path)
            self.assertTrue(filecmp.cmp(path, os.path.join(BUILD, "bin", p), shallow=False), p)

    def test_LaunchDaemonRunsTheInstalledDaemonAsRootAndKeepsItAlive(self):
        plist = write_plist(self.prefix, os.path.join(self.tmp.name, "com.tavrin.fanhelper.plist"))
        daemon = os.path.join(self.prefix, "bin", "TavrinFanHelper")
        self.assertEqual(plist["Label"], "com.tavrin.fanhelper")
        self.assertEqual(plist["ProgramArguments"], [daemon])  # the daemon takes no arguments
        if "TavrinFanHelper" in PROGRAMS:
            self.assertTrue(os.access(daemon, os.X_OK), daemon)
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
