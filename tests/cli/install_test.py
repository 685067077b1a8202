#!/usr/bin/env python3
"""cmake --install puts the programs, the manual pages and the client's completions under the
prefix, and the LaunchDaemon property list that macOS installs parses and starts the installed
daemon; the simulator is installed only as its own component.

Usage: install_test.py BUILD_DIR SOURCE_DIR [--simulator PROGRAM] PROGRAM...
(the programs a plain install puts in place, and the simulator's component)"""

import filecmp
import os
import plistlib
import re
import subprocess
import sys
import tempfile
import unittest

BUILD = SOURCE = SIMULATOR = None
PROGRAMS = []


PREFIX = "/opt/tavrin fan"  # a space must survive
PLIST = "Library/LaunchDaemons/com.tavrin.fanhelper.plist"
MACOS = sys.platform == "darwin"


BASH_COMPLETION = "share/bash-completion/completions/tavrin-fan"
ZSH_COMPLETION = "share/zsh/site-functions/_tavrin-fan"
MAN_PAGES = {"TavrinFanHelper": "share/man/man8/TavrinFanHelper.8",
             "tavrin-fan": "share/man/man1/tavrin-fan.1"}


def install(root, *extra):
    # DESTDIR keeps absolute destinations (the LaunchDaemon on macOS) inside `root` too.
    subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX, *extra], check=True,
                   stdout=subprocess.DEVNULL, env={**os.environ, "DESTDIR": root})


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(TavrinFanHelper VERSION ([0-9.]+)", f.read()).group(1)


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

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_EveryProgramLandsInBinAndNothingElseIsInstalled(self):
        self.assertIn("tavrin-fan", PROGRAMS)
        installed = []
        for root, _, files in os.walk(self.root):
            installed += [os.path.relpath(os.path.join(root, f), self.root) for f in files]
        # The LaunchDaemon on macOS only; the build's bin/ holds tests too, which stay out.
        expected = [os.path.join(PREFIX[1:], "bin", p) for p in PROGRAMS] + ([PLIST] if MACOS else [])
        expected += [os.path.join(PREFIX[1:], MAN_PAGES[p]) for p in PROGRAMS if p in MAN_PAGES]
        expected += [os.path.join(PREFIX[1:], c) for c in (BASH_COMPLETION, ZSH_COMPLETION)]
        self.assertEqual(sorted(installed), sorted(expected))
        for p in PROGRAMS:
            path = os.path.join(self.prefix, "bin", p)
            self.assertTrue(os.access(path, os.X_OK), path)
            self.assertTrue(filecmp.cmp(path, os.path.join(BUILD, "bin", p), shallow=False), p)

    def test_ManPagesRenderCleanlyAndNameTheVersionAndEveryCommandAndOption(self):
        help_text = subprocess.run([self.path("bin/tavrin-fan"), "--help"], capture_output=True,
                                   text=True, check=True).stdout
        words = set(re.findall(r"(?m)^  ([a-z]+) ", help_text)) | set(
            re.findall(r"(?<![\w-])(--?[a-zA-Z][\w-]*)", help_text))
        self.assertTrue({"status", "watch", "set", "auto", "doctor", "help", "-j", "--hold", "-n",
                         "--try"} <= words)
        for program, page in MAN_PAGES.items():
            if program not in PROGRAMS:
                continue
            with self.subTest(page=page):
                path = self.path(page)
                with open(path, encoding="utf-8") as f:
                    self.assertIn('"TavrinFanHelper %s"' % project_version(), f.readline())
                # -ww: every warning; a warning is a fault of the page.
                r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", path],
                                   capture_output=True, text=True,
                                   env={**os.environ, "LC_ALL": "C.UTF-8"})
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                text = subprocess.run(["groff", "-man", "-Tutf8", "-P", "-cbou", path],
                                      capture_output=True, text=True, check=True,
                                      env={**os.environ, "LC_ALL": "C.UTF-8"}).stdout
                self.assertIn("NAME", text)
                if program == "tavrin-fan":
                    for word in sorted(words):
                        self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(word), word)

    def test_BashCompletionOffersCommandsTheirOptionsAndFans(self):
        # (words typed so far, the one being completed, what is offered). The program named in
        # the first word is not there, so the fans are the fallback ones.
        cases = [
            ([], "", "status watch set auto doctor help --help --version"),
            ([], "s", "status set"),
            ([], "d", "doctor"),
            (["doctor"], "-", "--json -j --try --help"),
            (["doctor", "--try"], "--", "--json --try --help"),
            (["status"], "-", "--json -j --help"),
            (["watch"], "--i", "--interval"),
            (["watch", "-n"], "", "0.5 1 2 5"),
            (["set"], "", "all= 0= 1="),
            (["set", "--hold"], "a", "all="),
            (["set"], "--", "--hold --help"),
            (["set", "0", "="], "", ""),
            (["help"], "w", "watch"),
            (["help"], "d", "doctor"),
        ]
        script = self.path(BASH_COMPLETION)
        for typed, current, offered in cases:
            with self.subTest(typed=typed, current=current):
                words = ["/nonexistent/tavrin-fan"] + typed + [current]
                program = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                           '_tavrin_fan; echo "${COMPREPLY[*]}"; complete -p tavrin-fan')
                r = subprocess.run(["bash", "--norc", "-c", program, "-", script, *words],
                                   capture_output=True, text=True)
                self.assertEqual(r.stderr, "")
                lines = r.stdout.splitlines()
                self.assertEqual(lines[0].split(), offered.split())
                self.assertEqual(lines[1], "complete -F _tavrin_fan tavrin-fan")

    def test_ZshCompletionIsFoundByCompinitFromTheInstalledDirectory(self):
        script = self.path(ZSH_COMPLETION)
        self.assertEqual(subprocess.run(["zsh", "-n", script]).returncode, 0)
        program = ('fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D; '
                   'print -r -- "$_comps[tavrin-fan]"')
        r = subprocess.run(["zsh", "-f", "-c", program, "-", os.path.dirname(script)],
                           capture_output=True, text=True)
        self.assertEqual((r.stdout, r.stderr), ("_tavrin-fan\n", ""))

    def test_StrippedInstallRunsAndIsNoLarger(self):
        with tempfile.TemporaryDirectory() as other:
            install(other, "--strip")
            for p in PROGRAMS:
                with self.subTest(program=p):
                    stripped = other + PREFIX + "/bin/" + p
                    self.assertLessEqual(os.path.getsize(stripped),
                                         os.path.getsize(self.path("bin/" + p)))
            r = subprocess.run([other + PREFIX + "/bin/tavrin-fan", "--version"],
                               capture_output=True, text=True)
            self.assertEqual(r.stdout, "tavrin-fan %s\n" % project_version())

    def test_SimulatorComponentInstallsTheSimulatorAlone(self):
        if SIMULATOR is None:
            self.skipTest("this build has no simulator")
        root = os.path.join(self.tmp.name, "simulator")
        install(root, "--component", "simulator")
        installed = []
        for top, _, files in os.walk(root):
            installed += [os.path.relpath(os.path.join(top, f), root) for f in files]
        self.assertEqual(installed, [os.path.join(PREFIX[1:], "bin", SIMULATOR)])
        path = root + PREFIX + "/bin/" + SIMULATOR
        self.assertTrue(filecmp.cmp(path, os.path.join(BUILD, "bin", SIMULATOR), shallow=False))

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
        # Far above launchd's default of 256, so that one program's idle connections do not
        # take every descriptor.
        for limits in ["SoftResourceLimits", "HardResourceLimits"]:
            self.assertEqual(plist[limits], {"NumberOfFiles": 4096}, limits)

    def test_LaunchDaemonPathsWithMarkupCharactersStayIntact(self):
        prefix = "/opt/fans & <co>"
        plist = write_plist(prefix, os.path.join(self.tmp.name, "odd.plist"))
        self.assertEqual(plist["ProgramArguments"], [prefix + "/bin/TavrinFanHelper"])


if __name__ == "__main__":
    BUILD, SOURCE, *PROGRAMS = sys.argv[1:]
    if PROGRAMS[:1] == ["--simulator"]:
        SIMULATOR, *PROGRAMS = PROGRAMS[1:]
    del sys.argv[1:]
    unittest.main(verbosity=2)
