#!/usr/bin/env python3
"""cmake --install puts the programs, the manual pages and the client's completions under the
prefix (the bash completion where Homebrew's shells look under Homebrew's prefix, as the
Homebrew formula does in its keg), and the LaunchDaemon property list that macOS installs
parses and starts the installed daemon; the simulator is installed only as its own component.
The macOS layout (forced with TAVRIN_MACOS_INSTALL elsewhere) adds the newsyslog rule and
uninstall.sh, which boots the daemon out and then removes exactly what the install wrote.

Usage: install_test.py BUILD_DIR SOURCE_DIR [--simulator PROGRAM] PROGRAM...
(the programs a plain install puts in place, and the simulator's component)"""

import filecmp
import os
import plistlib
import re
import shutil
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
HOMEBREW_BASH_COMPLETION = "etc/bash_completion.d/tavrin-fan"
ZSH_COMPLETION = "share/zsh/site-functions/_tavrin-fan"
MAN_PAGES = {"TavrinFanHelper": "share/man/man8/TavrinFanHelper.8",
             "tavrin-fan": "share/man/man1/tavrin-fan.1"}
NEWSYSLOG = "etc/newsyslog.d/com.tavrin.fanhelper.conf"
UNINSTALL = "share/tavrin-fanhelper/uninstall.sh"
CURVE_AGENT = "share/tavrin-fanhelper/com.tavrin.fan-curve.plist"
CURVE_CONF = "share/tavrin-fanhelper/curve.conf"
LABEL = "system/com.tavrin.fanhelper"
BOOTED_OUT = "booted out %s: the daemon stopped, which hands the fans back" % LABEL


def install(root, *extra, build=None, prefix=PREFIX):
    # DESTDIR keeps absolute destinations (the LaunchDaemon on macOS) inside `root` too.
    subprocess.run(["cmake", "--install", build or BUILD, "--prefix", prefix, *extra], check=True,
                   stdout=subprocess.DEVNULL, env={**os.environ, "DESTDIR": root})


def files_under(root):
    """Every file (or link) under root, relative to it."""
    found = []
    for top, _, files in os.walk(root):
        found += [os.path.relpath(os.path.join(top, f), root) for f in files]
    return sorted(found)


def installed_files(macos, prefix=PREFIX):
    """What an install under `prefix` writes, relative to the DESTDIR."""
    under = [os.path.join("bin", p) for p in PROGRAMS]
    under += [MAN_PAGES[p] for p in PROGRAMS if p in MAN_PAGES]
    under += [BASH_COMPLETION, ZSH_COMPLETION, CURVE_AGENT, CURVE_CONF]
    under += [UNINSTALL] if macos else []
    return sorted([os.path.join(prefix[1:], f) for f in under] +
                  ([PLIST, NEWSYSLOG] if macos else []))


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
        # The LaunchDaemon, its log rule and the uninstaller on macOS only; the build's bin/
        # holds tests too, which stay out.
        self.assertEqual(files_under(self.root), installed_files(MACOS))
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
            ([], "", "status watch set auto doctor curve help --help --version"),
            ([], "s", "status set"),
            ([], "d", "doctor"),
            (["doctor"], "-", "--json -j --try --help"),
            (["doctor", "--try"], "--", "--json --try --help"),
            (["status"], "-", "--json -j --help"),
            (["watch"], "--i", "--interval"),
            (["watch", "-n"], "", "0.5 1 2 5"),
            (["set"], "", "all= 0= 1="),
            (["set", "--hold"], "a", "all="),
            (["set"], "--", "--json --hold --help"),
            (["set"], "-", "--json -j --hold --help"),
            (["watch"], "-", "--interval -n --help"),
            (["set", "0", "="], "", ""),
            (["help"], "w", "watch"),
            (["help"], "d", "doctor"),
            (["help"], "c", "curve"),
            (["curve"], "", "quiet balanced cool"),
            (["curve", "-j"], "b", "balanced"),
            (["curve"], "--h", "--hysteresis --help"),
            (["curve", "--hysteresis"], "", ""),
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

    def test_HomebrewPrefixGetsTheBashCompletionWhereHomebrewsShellsLook(self):
        # (prefix, whether it holds Homebrew's brew, where the bash completion goes under it)
        brew_prefix = os.path.join(self.tmp.name, "brew prefix")
        cases = [("/opt/homebrew", False, HOMEBREW_BASH_COMPLETION),
                 (brew_prefix, True, HOMEBREW_BASH_COMPLETION),
                 ("/opt/homebrew-not", False, BASH_COMPLETION),
                 ("/usr/local", False, BASH_COMPLETION)]
        for prefix, holds_brew, bash in cases:
            with self.subTest(prefix=prefix):
                root = os.path.join(self.tmp.name, "brew")
                shutil.rmtree(root, ignore_errors=True)
                if holds_brew:  # installed without DESTDIR, into the prefix itself
                    os.makedirs(os.path.join(prefix, "bin"), exist_ok=True)
                    open(os.path.join(prefix, "bin", "brew"), "w").close()
                    install("", prefix=prefix)
                    installed = files_under(prefix)
                    shutil.rmtree(prefix)
                else:
                    install(root, prefix=prefix)
                    installed = [os.path.relpath("/" + f, prefix) for f in files_under(root)]
                self.assertIn(bash, installed)
                self.assertNotIn(({BASH_COMPLETION, HOMEBREW_BASH_COMPLETION} - {bash}).pop(),
                                 installed)
                # Homebrew's zsh reads share/zsh/site-functions, as everyone's does.
                self.assertIn(ZSH_COMPLETION, installed)

    def test_SimulatorComponentInstallsTheSimulatorAlone(self):
        if SIMULATOR is None:
            self.skipTest("this build has no simulator")
        root = os.path.join(self.tmp.name, "simulator")
        install(root, "--component", "simulator")
        installed = files_under(root)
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
        # Without it launchd applies light CPU and I/O limits, and the daemon's ticks and
        # heartbeats must be served when the machine is busiest.
        self.assertEqual(plist["ProcessType"], "Interactive")
        self.assertEqual(plist.get("UserName", "root"), "root")
        self.assertTrue(os.path.isabs(plist["StandardErrorPath"]))
        # Far above launchd's default of 256, so that one program's idle connections do not
        # take every descriptor.
        for limits in ["SoftResourceLimits", "HardResourceLimits"]:
            self.assertEqual(plist[limits], {"NumberOfFiles": 4096}, limits)

    def test_CurveLaunchAgentRunsTheInstalledClientOnTheUsersCurveFileAndKeepsItAlive(self):
        with open(self.path(CURVE_AGENT), "rb") as f:
            plist = plistlib.load(f)
        client = PREFIX + "/bin/tavrin-fan"
        conf = "~/Library/Application Support/tavrin-fan/curve.conf"
        self.assertEqual(plist["Label"], "com.tavrin.fan-curve")
        self.assertEqual(plist["ProgramArguments"], [client, "curve", "--config", conf])
        self.assertIs(plist["RunAtLoad"], True)
        self.assertIs(plist["KeepAlive"], True)
        self.assertEqual(plist["ProcessType"], "Interactive")  # heartbeats on time under load
        self.assertNotIn("UserName", plist)  # the user's own agent, not root's
        # launchd does not expand "~": the client does, from HOME. The installed example, put
        # where the agent looks, is a curve the client takes (--show only looks).
        home = os.path.join(self.tmp.name, "home")
        os.makedirs(os.path.join(home, "Library/Application Support/tavrin-fan"))
        shutil.copy(self.path(CURVE_CONF), os.path.join(home, conf[2:]))
        args = [self.root + client] + plist["ProgramArguments"][1:] + ["--show"]
        r = subprocess.run(args, capture_output=True, text=True, timeout=20,
                           env={**os.environ, "HOME": home})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\u25cf a point", r.stdout)

    def test_LaunchDaemonPathsWithMarkupCharactersStayIntact(self):
        prefix = "/opt/fans & <co>"
        plist = write_plist(prefix, os.path.join(self.tmp.name, "odd.plist"))
        self.assertEqual(plist["ProgramArguments"], [prefix + "/bin/TavrinFanHelper"])


# Records each call and, at each call, which of the installed files are still there.
STUB_LAUNCHCTL = """#!/bin/sh
{ printf 'call %s\\n' "$*"; while IFS= read -r f; do [ -e "$f" ] && printf '%s\\n' "$f"; done <"$WATCH"
} >>"$CALLS"
case $1 in
  bootout) exit "$BOOTOUT_STATUS" ;;
  print) exit "$PRINT_STATUS" ;;
esac
exit 64
"""


def macos_layout_build(tmp):
    """A build tree of this build's programs that installs the macOS layout. On Linux it is
    configured afresh with TAVRIN_MACOS_INSTALL=ON and given this build's programs, so that
    nothing is compiled and the build under test is left as it is."""
    if MACOS:
        return BUILD
    build = os.path.join(tmp, "macos-layout")
    subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DTAVRIN_TESTS=OFF",
                    "-DTAVRIN_MACOS_INSTALL=ON"], check=True, stdout=subprocess.DEVNULL)
    for p in PROGRAMS:
        shutil.copy2(os.path.join(BUILD, "bin", p), os.path.join(build, "bin", p))
    return build


class MacInstall(unittest.TestCase):
    """The macOS layout installed into a DESTDIR that already holds other software's files,
    which the uninstaller must leave alone."""

    OTHERS = [os.path.join(PREFIX[1:], "bin", "other-tool"),
              os.path.join(PREFIX[1:], "share", "man", "man1", "other-tool.1"),
              "Library/LaunchDaemons/com.example.other.plist",
              "etc/newsyslog.d/com.example.other.conf"]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.build = macos_layout_build(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self, prefix=PREFIX, others=None):
        self.root = os.path.join(self.tmp.name, "root")
        self.prefix = prefix
        shutil.rmtree(self.root, ignore_errors=True)
        self.others = self.OTHERS if others is None else others
        for other in self.others:
            os.makedirs(os.path.dirname(os.path.join(self.root, other)), exist_ok=True)
            with open(os.path.join(self.root, other), "w") as f:
                f.write("not ours\n")
        install(self.root, build=self.build, prefix=prefix)
        self.installed = installed_files(True, prefix)

    def uninstall(self, *args, bootout=0, print_=113):
        """Runs the installed uninstall.sh with a stub launchctl on PATH; returns the run and
        launchctl's calls, each with the installed files that were there when it was made."""
        stub = os.path.join(self.tmp.name, "stub")
        os.makedirs(stub, exist_ok=True)
        with open(os.path.join(stub, "launchctl"), "w") as f:
            f.write(STUB_LAUNCHCTL)
        os.chmod(os.path.join(stub, "launchctl"), 0o755)
        calls, watch = os.path.join(stub, "calls"), os.path.join(stub, "watch")
        open(calls, "w").close()
        with open(watch, "w") as f:
            f.write("".join(os.path.join(self.root, p) + "\n" for p in self.installed))
        env = {**os.environ, "DESTDIR": self.root, "PATH": stub + os.pathsep + os.environ["PATH"],
               "CALLS": calls, "WATCH": watch, "BOOTOUT_STATUS": str(bootout),
               "PRINT_STATUS": str(print_)}
        run = subprocess.run([os.path.join(self.root, self.prefix[1:], UNINSTALL), *args],
                             env=env, capture_output=True, text=True)
        made = []
        with open(calls) as f:
            for line in f.read().splitlines():
                if line.startswith("call "):
                    made.append((line[5:], []))
                else:
                    made[-1][1].append(os.path.relpath(line, self.root))
        return run, made

    def test_InstallsTheLaunchDaemonItsLogRuleAndTheUninstallerBesideThePrograms(self):
        self.assertEqual(files_under(self.root), sorted(self.installed + self.OTHERS))
        with open(os.path.join(self.root, PLIST), "rb") as f:
            plist = plistlib.load(f)
        self.assertEqual(plist["ProcessType"], "Interactive")
        self.assertEqual(plist["ProgramArguments"], [PREFIX + "/bin/TavrinFanHelper"])
        with open(os.path.join(self.root, NEWSYSLOG)) as f:
            rules = [line.split() for line in f if line.strip() and not line.startswith("#")]
        # The file launchd writes, root's, rotated at 1 MB (in KB), five kept, by size alone;
        # N: newsyslog signals no syslogd for it.
        self.assertEqual(rules, [[plist["StandardErrorPath"], "root:wheel", "644", "5", "1024",
                                  "*", "N"]])
        self.assertTrue(os.access(os.path.join(self.root, PREFIX[1:], UNINSTALL), os.X_OK))

    def test_UninstallBootsTheDaemonOutFirstThenRemovesExactlyWhatWasInstalled(self):
        # (launchd's state, bootout's and print's exit status, what the script says about it)
        cases = [("loaded", 0, 0, "booted out " + LABEL),
                 ("not loaded", 113, 113, LABEL + " was not loaded")]
        for state, bootout, print_, said in cases:
            with self.subTest(launchd=state):
                self.setUp()
                run, made = self.uninstall(bootout=bootout, print_=print_)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(made[0], ("bootout " + LABEL, self.installed))
                self.assertNotIn("bootout", [call.split()[0] for call, _ in made[1:]])
                self.assertEqual(files_under(self.root), sorted(self.OTHERS))
                self.assertFalse(os.path.exists(
                    os.path.dirname(os.path.join(self.root, PREFIX[1:], UNINSTALL))))
                lines = run.stdout.splitlines()
                self.assertTrue(lines[0].startswith(said), lines[0])
                self.assertEqual(sorted(lines[1:]), sorted(
                    "removed " + os.path.join(self.root, p) for p in self.installed))

    def test_UninstallRemovesNothingWhileTheDaemonStaysLoaded(self):
        run, made = self.uninstall(bootout=1, print_=0)
        self.assertEqual(run.returncode, 1)
        self.assertIn("still loaded", run.stderr)
        self.assertEqual([call for call, _ in made], ["bootout " + LABEL, "print " + LABEL])
        self.assertEqual(files_under(self.root), sorted(self.installed + self.OTHERS))

    def test_DryRunListsWhatItWouldRemoveAndChangesNothing(self):
        # (arguments, exit status, what it prints)
        cases = [(["--dry-run"], 0, ["would boot out " + LABEL] + sorted(
                     "would remove " + os.path.join(self.root, p) for p in self.installed)),
                 (["--bogus"], 64, []),
                 (["--dry-run", "--dry-run"], 64, [])]
        for args, status, printed in cases:
            with self.subTest(args=args):
                run, made = self.uninstall(*args)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(made, [])  # launchd is not even asked
                lines = run.stdout.splitlines()
                self.assertEqual(lines[:1] + sorted(lines[1:]), printed)
                self.assertEqual(files_under(self.root), sorted(self.installed + self.OTHERS))

    def assert_said(self, run, verb, paths, launchd):
        """`run` said `launchd`, then "<verb> <path>" for exactly `paths` (relative to the
        DESTDIR), each once, in any order: paths may hold line breaks, so the output is
        matched path by path, not read line by line."""
        rest = run.stdout
        self.assertTrue(rest.startswith(launchd + "\n"), rest)
        rest = rest[len(launchd) + 1:]
        for p in sorted(paths, key=len, reverse=True):
            said = "%s %s\n" % (verb, os.path.join(self.root, p))
            self.assertIn(said, rest)
            rest = rest.replace(said, "", 1)
        self.assertEqual(rest, "")

    def test_OddPrefixes_UninstallRemovesExactlyWhatWasInstalledAndNothingElse(self):
        # (prefix, other software's files in the DESTDIR that a prefix read as a list or a
        # pattern would name)
        cases = [("/opt/x;/usr/local", ["usr/local/bin/tavrin-fan", "opt/x/bin/tavrin-fan",
                                        "usr/local/share/man/man1/tavrin-fan.1"]),
                 ("/opt/a[b", ["opt/ab/bin/tavrin-fan", "opt/a[b.txt"]),
                 ("/opt/a]b*", ["opt/a]bc/bin/tavrin-fan"]),
                 ("/opt/tavrin fan\nline two", ["opt/tavrin fan", "line two/bin/tavrin-fan"]),
                 ("/opt/it's $HOME*", ["opt/it's/bin/tavrin-fan"])]
        for prefix, others in cases:
            with self.subTest(prefix=prefix):
                self.setUp(prefix, others)
                self.assertEqual(files_under(self.root), sorted(self.installed + others))
                dry, made = self.uninstall("--dry-run")
                self.assertEqual((dry.returncode, dry.stderr), (0, ""))
                self.assert_said(dry, "would remove", self.installed, "would boot out " + LABEL)
                run, made = self.uninstall()
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assert_said(run, "removed", self.installed, BOOTED_OUT)
                self.assertEqual(files_under(self.root), sorted(others))

    def test_AFolderSwappedForALinkElsewhere_IsNotFollowedAndTheRefusalNamed(self):
        man1 = os.path.join(self.root, PREFIX[1:], "share/man/man1")
        elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "tavrin-fan.1"), "w") as f:
            f.write("not ours\n")
        shutil.rmtree(man1)  # with another program's page, which the test no longer counts
        os.symlink(elsewhere, man1)
        others = [p for p in self.OTHERS if not p.startswith(os.path.relpath(man1, self.root))]
        page = os.path.join(PREFIX[1:], MAN_PAGES["tavrin-fan"])
        refused = "uninstall.sh: not removed, its folder now lies outside %s: %s (in %s)\n" % (
            self.root + PREFIX, os.path.join(self.root, page), elsewhere)
        removable = [p for p in self.installed if p != page]
        dry, _ = self.uninstall("--dry-run")
        self.assertEqual((dry.returncode, dry.stderr), (2, refused))
        self.assert_said(dry, "would remove", removable, "would boot out " + LABEL)
        run, _ = self.uninstall()
        self.assertEqual((run.returncode, run.stderr), (2, refused))
        self.assert_said(run, "removed", removable, BOOTED_OUT)
        self.assertEqual(files_under(self.root), sorted(others + ["elsewhere/tavrin-fan.1"]))

    def test_AFileSwappedForALink_IsRemovedAsTheLink(self):
        client = os.path.join(self.root, PREFIX[1:], "bin/tavrin-fan")
        target = os.path.join(self.root, "elsewhere-tool")
        with open(target, "w") as f:
            f.write("not ours\n")
        os.remove(client)
        os.symlink(target, client)
        run, _ = self.uninstall()
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertFalse(os.path.lexists(client))
        self.assertEqual(files_under(self.root), sorted(self.OTHERS + ["elsewhere-tool"]))


FORMULA = "packaging/homebrew/tavrin-fanhelper.rb"
HOMEBREW = "/opt/homebrew"
# Where Homebrew links a keg's files from and its man and shells look: bin, man1, man8,
# bash_completion and zsh_completion of a formula.
HOMEBREW_DIRS = {"bin", "share/man/man1", "share/man/man8", "etc/bash_completion.d",
                 "share/zsh/site-functions", "share/tavrin-fanhelper"}


class HomebrewFormula(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(SOURCE, FORMULA), encoding="utf-8") as f:
            self.formula = f.read()
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_FormulaPassesRubysSyntaxCheck(self):
        r = subprocess.run(["ruby", "-wc", os.path.join(SOURCE, FORMULA)], capture_output=True,
                           text=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Syntax OK\n", ""))

    def test_FormulaBuildsThisReleaseWithTheDependenciesTheReadmeNames(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = re.findall(r"(?m)^ +brew install (.+)$", f.read())
        self.assertEqual(len(readme), 1, readme)
        needs = re.findall(r'(?m)^  depends_on "([^"]+)"', self.formula)
        self.assertEqual(sorted(needs), sorted(readme[0].split()))
        self.assertIn("TavrinFanHelper-%s.tar.gz" % project_version(),
                      re.search(r'(?m)^  url "([^"]+)"', self.formula).group(1))

    def test_FormulaInstallsWhatCmakeInstallsIntoHomebrewsPrefix(self):
        # The formula's own configure options and its cmake --install, into a keg.
        options = re.findall(r"-DTAVRIN_\w+=[^\s\]]+", self.formula)
        self.assertIn('system "cmake", "--install", "build"', self.formula)
        build = os.path.join(self.tmp.name, "formula")
        subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DTAVRIN_TESTS=OFF",
                        *options], check=True, stdout=subprocess.DEVNULL)
        for p in PROGRAMS:
            shutil.copy2(os.path.join(BUILD, "bin", p), os.path.join(build, "bin", p))
        keg = HOMEBREW + "/Cellar/tavrin-fanhelper/" + project_version()
        install(os.path.join(self.tmp.name, "keg"), build=build, prefix=keg)
        from_formula = [os.path.relpath("/" + f, keg)
                        for f in files_under(os.path.join(self.tmp.name, "keg"))]
        # A plain install into Homebrew's prefix, less what Homebrew's service and uninstall
        # do instead of the LaunchDaemon, its log rule and uninstall.sh.
        install(os.path.join(self.tmp.name, "prefix"), prefix=HOMEBREW)
        from_cmake = [os.path.relpath("/" + f, HOMEBREW)
                      for f in files_under(os.path.join(self.tmp.name, "prefix"))
                      if not f.startswith(("Library/", "etc/newsyslog.d/"))]
        from_cmake = [f for f in from_cmake if f != UNINSTALL]
        self.assertEqual(sorted(from_formula), sorted(from_cmake))
        self.assertEqual(len(from_formula), len(installed_files(False)))
        for f in from_formula:
            self.assertIn(os.path.dirname(f), HOMEBREW_DIRS, f)


if __name__ == "__main__":
    BUILD, SOURCE, *PROGRAMS = sys.argv[1:]
    if PROGRAMS[:1] == ["--simulator"]:
        SIMULATOR, *PROGRAMS = PROGRAMS[1:]
    del sys.argv[1:]
    unittest.main(verbosity=2)
