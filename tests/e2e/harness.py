"""End-to-end harness: the real daemon against the real simulator, one network namespace per test.

Run one case:   harness.py --bin-dir BUILD/bin run test_http.SetRoute.test_Fan0At2500_...
List the cases: harness.py list            (one "module.Class.test_name timeout [tag...]" a line)
Their files:    harness.py sources         (the harness and every module of MODULES)
`--module NAME` (repeatable) lists another module's cases instead, found on PYTHONPATH (the
soaks). TAVRIN_IP and TAVRIN_UNSHARE name the programs to use (by default those on PATH).

`run` re-executes itself under `unshare --net` unless it already sits in a fresh namespace (one
that holds nothing but lo), brings lo up and runs the case there, so the fixed port 53844 and the
simulator's abstract sockets never collide between tests that run at the same time.
"""

import argparse
import ctypes
import importlib
import json
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The one list of end-to-end case files (CMake asks the harness for them).
MODULES = ["test_startup", "test_http", "test_requests", "test_control_loop", "test_signals",
           "test_fail_safe", "test_browser", "test_protected", "test_doctor", "test_sleep",
           "test_fan_errors", "test_status_versions", "test_hand_back"]
IP = os.environ.get("TAVRIN_IP", "ip")
UNSHARE = os.environ.get("TAVRIN_UNSHARE", "unshare")
DEFAULT_TIMEOUT = 30

# A command put in front of the daemon's (valgrind, say); real-time cases are skipped under it.
DAEMON_WRAPPER = shlex.split(os.environ.get("TAVRIN_DAEMON_WRAPPER", ""))
# valgrind keeps the highest real-time signal for itself: under it the daemon says that it has
# no handler for that one, and the cases compare the other lines.
WRAPPER_LINES = ({"TavrinFanHelper: no handler for signal %d \u2014 it is held back and ends nothing"
                  % signal.SIGRTMAX} if any("valgrind" in w for w in DAEMON_WRAPPER[:1]) else set())

PORT = 53844
BASE = "http://127.0.0.1:%d" % PORT
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]

# Log lines of the daemon, byte for byte.
RUNNING = "TavrinFanHelper: running on 127.0.0.1:53844, fans=%d, root=%s"
NOT_ROOT = ("TavrinFanHelper: WARNING not running as root \u2014 fan writes will fail "
            "(status still served)")
NO_FANS = "TavrinFanHelper: no AppleSMC / no fans \u2014 exiting"
KEYS_UNREAD = "TavrinFanHelper: could not read the fans' keys \u2014 exiting"
NO_SIMULATOR = "TavrinFanHelper: no tavrin-vsmc answers \u2014 the simulator must run first"
SERVER_FAILED = "TavrinFanHelper: control server failed: "
ADDRESS_HELD = ("TavrinFanHelper: another daemon or program holds 127.0.0.1:53844 \u2014 stop it "
                "first")
TERMINATING = "TavrinFanHelper: terminating \u2014 reverted to Auto"
LAPSE = "TavrinFanHelper: heartbeat lost \u2014 reverted to Auto"
TEMP_LOST = "TavrinFanHelper: temperature lost \u2014 reverted to Auto"
NOT_RETURNED = "TavrinFanHelper: fans %s did not return to Auto \u2014 retrying"

FLT_TEMPS = ["TCDX", "TCHP", "TCMb", "Tp01", "Tp05", "Tp09", "TPDX", "TB0T"]
IOFT_TEMPS = ["TG0B", "TG0H", "TG0V"]

# "YYYY-MM-DD HH:MM:SS.mmm <process>[<pid>] <line>"
LOG_PREFIX = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\S+)\[(\d+)\] (.*)$")

def f32(x):
    """x in single precision."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def one_decimal(t):
    """The status document's rounding: t*10 to the nearest whole, halves away from zero, /10."""
    scaled = f32(f32(t) * f32(10.0))
    whole = float(int(abs(scaled) + 0.5)) * (1 if scaled >= 0 else -1)
    return f32(f32(whole) / f32(10.0))


def read_until_closed(s):
    """Every byte until the peer closes; a reset raises."""
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def fetch(path, port=PORT, timeout=10):
    """One request on its own connection; every byte of the reply until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        return read_until_closed(s)


def _die_with_parent():
    # Children must not outlive a harness that is killed (a CTest time-out, say).
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Process:
    """A started child; its standard error is collected line by line with arrival times."""

    def __init__(self, argv, name, blocked=()):
        """blocked: signals the child starts with blocked (the mask survives exec)."""
        self.name = name
        self.argv = argv

        def prepare():
            _die_with_parent()
            if blocked:
                signal.pthread_sigmask(signal.SIG_BLOCK, blocked)

        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=prepare)
        self.pid = self.proc.pid
        self._lines = []  # (monotonic arrival, raw text)
        self._cond = threading.Condition()
        self._eof = False
        self._readers = [threading.Thread(target=self._read_err, daemon=True),
                         threading.Thread(target=self._drain_out, daemon=True)]
        for t in self._readers:
            t.start()

    def _read_err(self):
        for raw in iter(self.proc.stderr.readline, b""):
            text = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self._cond:
                self._lines.append((time.monotonic(), text))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _drain_out(self):
        self.out = self.proc.stdout.read()

    def raw_lines(self):
        with self._cond:
            return [t for _, t in self._lines]

    def timed_lines(self):
        with self._cond:
            return list(self._lines)

    def wait_line(self, predicate, timeout):
        """The first stderr line for which predicate holds, or None after timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for _, t in self._lines:
                    if predicate(t):
                        return t
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    return None
                self._cond.wait(left)

    def wait_eof(self, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._eof and time.monotonic() < deadline:
                self._cond.wait(deadline - time.monotonic())

    def output(self):
        """Once the process has ended: all of its standard output and standard error."""
        for t in self._readers:
            t.join(timeout=5)
        err = "".join(t + "\n" for t in self.raw_lines())
        return self.out, err.encode()

    def running(self):
        return self.proc.poll() is None

    def signal(self, signo):
        if self.running():
            self.proc.send_signal(signo)

    def wait(self, timeout):
        """Exit status; raises subprocess.TimeoutExpired when it does not end in time."""
        code = self.proc.wait(timeout=timeout)
        self.wait_eof(2)
        return code

    def stop(self):
        """Ends the process, gently first; never leaves it running."""
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self._readers:
            t.join(timeout=2)


class Daemon(Process):
    def messages(self):
        """The daemon's log lines without their prefix; a line without the prefix, or with
        another process name or pid, stays whole, so that comparisons show it."""
        out = []
        for text in self.raw_lines():
            m = LOG_PREFIX.match(text)
            if m and m.group(1) == "TavrinFanHelper" and int(m.group(2)) == self.pid:
                if m.group(3) not in WRAPPER_LINES:
                    out.append(m.group(3))
            else:
                out.append(text)
        return out

    def timed_messages(self):
        out = []
        for at, text in self.timed_lines():
            m = LOG_PREFIX.match(text)
            out.append((at, m.group(3) if m else text))
        return out

    def wait_message(self, predicate, timeout):
        def match(text):
            m = LOG_PREFIX.match(text)
            return bool(m) and predicate(m.group(3))
        line = self.wait_line(match, timeout)
        return None if line is None else LOG_PREFIX.match(line).group(3)


class Reply:
    def __init__(self, raw):
        self.raw = raw
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0] if sep else ""
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "Reply(%r)" % self.raw


class E2ETest(unittest.TestCase):
    """Base of every end-to-end case: starts processes and always stops them again."""

    timeout = DEFAULT_TIMEOUT  # CTest's limit for each case of the class

    def setUp(self):
        bin_dir = os.environ.get("TAVRIN_BIN_DIR", "")
        self.assertTrue(bin_dir, "TAVRIN_BIN_DIR is not set")
        self.vsmc_bin = os.path.join(bin_dir, "tavrin-vsmc")
        self.daemon_bin = os.path.join(bin_dir, "TavrinFanHelper")
        self.daemon = None
        self.vsmc = None  # the simulator started last
        if DAEMON_WRAPPER and hasattr(getattr(self, self._testMethodName), "timeout"):
            self.skipTest("real-time tolerances do not hold under TAVRIN_DAEMON_WRAPPER")

    # --- processes -------------------------------------------------------------------------

    def start_vsmc(self, preset="two-fan", frozen=True, extra=()):
        argv = [self.vsmc_bin, "--preset", preset] + (["--frozen"] if frozen else []) + list(extra)
        p = Process(argv, "tavrin-vsmc")
        self.addCleanup(p.stop)
        self.vsmc = p
        deadline = time.monotonic() + 10
        while True:
            if not p.running():
                self.fail("tavrin-vsmc ended at start: %s" % "\n".join(p.raw_lines()))
            if self._vsmc_ready():
                return p
            if time.monotonic() > deadline:
                self.fail("tavrin-vsmc not ready after 10 s")
            time.sleep(0.02)

    def _vsmc_ready(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect("\0tavrin.vsmc")
        except OSError:
            return False
        finally:
            s.close()
        r = subprocess.run([self.vsmc_bin, "ctl", "stats"], capture_output=True, timeout=5)
        return r.returncode == 0

    def start_daemon(self, as_nobody=False, args=(), wait_running=True, blocked=(),
                     max_files=None):
        """max_files: the daemon's descriptor limit (soft and hard), as launchd would set it."""
        limit = ["prlimit", "--nofile=%d:%d" % (max_files, max_files), "--"] if max_files else []
        argv = ((NOBODY if as_nobody else []) + limit + DAEMON_WRAPPER + [self.daemon_bin] +
                list(args))
        d = Daemon(argv, "TavrinFanHelper", blocked)
        self.addCleanup(d.stop)
        self.daemon = d
        if wait_running:
            line = d.wait_message(lambda m: m.startswith("TavrinFanHelper: running on "),
                                  30 if DAEMON_WRAPPER else 10)
            self.assertIsNotNone(line, "no running line; log: %r; %s" % (d.messages(),
                                                                          self._vsmc_state()))
        return d

    def _vsmc_state(self):
        """What the simulator looks like, for a failure message."""
        if self.vsmc is None:
            return "no simulator started"
        if not self.vsmc.running():
            return "the simulator ended: %r" % self.vsmc.raw_lines()
        try:
            r = subprocess.run([self.vsmc_bin, "ctl", "stats"], capture_output=True, timeout=5)
            return "the simulator runs; ctl stats: %r %r" % (r.stdout, r.stderr)
        except subprocess.TimeoutExpired:
            return "the simulator runs but ctl stats did not answer within 5 s"

    # --- the simulator ---------------------------------------------------------------------

    def ctl(self, *args):
        r = subprocess.run([self.vsmc_bin, "ctl"] + [str(a) for a in args], capture_output=True,
                           timeout=5)
        self.assertEqual(r.returncode, 0, "ctl %s: %s" % (" ".join(map(str, args)), r.stderr))
        out = r.stdout.decode().strip()
        return json.loads(out) if out else None

    def key(self, name):
        return self.ctl("get", name)["value"]

    def stats(self):
        return self.ctl("stats")

    def fans(self, count=2, mode_key="F%dmd"):
        """(mode, target) of every fan as the simulator holds them, from one look at all keys
        (quick enough to poll under load)."""
        keys = {k["key"]: k["value"] for k in self.ctl("dump")}
        return [(keys[mode_key % i], keys["F%dTg" % i]) for i in range(count)]

    def limits(self, i):
        return self.key("F%dMn" % i), self.key("F%dMx" % i)

    def force_behind_daemon(self, count=2, mode_key="F%dmd", rpm=3000):
        """Puts every fan in forced mode directly in the simulator, as a crashed client would."""
        for i in range(count):
            self.ctl("set", mode_key % i, 1)
            self.ctl("set", "F%dTg" % i, rpm)
        self.assertEqual(self.fans(count, mode_key), [(1, rpm)] * count)

    def hottest_plausible(self):
        """The hottest sensor the daemon may count, decoded from the simulator's raw bytes."""
        best = 0.0
        for k in self.ctl("dump"):
            name, size, raw = k["key"], k["size"], bytes.fromhex(k["hex"])
            if name in FLT_TEMPS and size == 4 and len(raw) >= 4:
                t = struct.unpack("<f", raw[:4])[0]
            elif name in IOFT_TEMPS and size == 8 and len(raw) >= 4:
                w = struct.unpack("<I", raw[:4])[0]
                t = f32((w >> 16) + f32((w & 0xFFFF) / 65536.0))
            else:
                continue
            if 0.0 < t < 150.0 and best <= t:
                best = t
        return best

    def wait_until(self, predicate, timeout, step=0.05):
        """Polls predicate until it holds; the monotonic time at which it did, or fails."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return time.monotonic()
            if time.monotonic() > deadline:
                self.fail("condition not met within %.1f s" % timeout)
            time.sleep(step)

    # --- clients ---------------------------------------------------------------------------

    def curl(self, path, headers=()):
        argv = ["curl", "-sS", "-i", "--max-time", "5"]
        for h in headers:
            argv += ["-H", h]
        r = subprocess.run(argv + [BASE + path], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0, "curl %s: %s" % (path, r.stderr))
        return Reply(r.stdout)

    def status(self, version=1):
        """The status document; version 2 is asked for with the query piece v=2."""
        reply = self.curl("/status?v=2" if version == 2 else "/status")
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK")
        return reply.json()

    def raw(self, request=b"", read=True):
        """Sends the bytes on a connection of their own; the whole reply, up to a reset."""
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        try:
            s.sendall(request)
            if not read:
                return None
            chunks = []
            while True:
                try:
                    b = s.recv(65536)
                except ConnectionResetError:
                    break
                if not b:
                    break
                chunks.append(b)
            return Reply(b"".join(chunks))
        finally:
            s.close()

    def assert_ok_reply(self, reply, body=b'{"ok":true}'):
        self.assertEqual(reply.status_line, "HTTP/1.1 200 OK", reply)
        self.assertEqual(reply.headers.get("content-type"), "application/json")
        self.assertEqual(reply.headers.get("content-length"), str(len(reply.body)))
        self.assertEqual(reply.headers.get("connection"), "close")
        self.assertEqual(reply.body, body)

    def assert_still_serving(self):
        doc = self.status()
        self.assertEqual(doc.get("helper"), "tavrin-fan")
        self.assertTrue(self.daemon.running())


def realtime(seconds):
    """Marks a case that waits in real time, with its own CTest limit."""
    def mark(fn):
        fn.timeout = seconds
        return fn
    return mark


def tagged(*tags):
    """Marks a case with tags that the build can leave it out by (see tests/CMakeLists.txt)."""
    def mark(fn):
        fn.tags = tags
        return fn
    return mark


def each(table):
    """Marks a method as the body of a table of cases: one test per row, named after its key."""
    def mark(fn):
        fn._cases = table
        return fn
    return mark


def expand(cls):
    """Class decorator: turns each `each` body into test_<row name> methods."""
    for attr, fn in list(vars(cls).items()):
        table = getattr(fn, "_cases", None)
        if table is None:
            continue
        delattr(cls, attr)
        for case, params in table.items():
            def run(self, _fn=fn, _params=params):
                _fn(self, **_params)
            run.__name__ = "test_" + case
            run.__doc__ = fn.__doc__
            if hasattr(fn, "timeout"):
                run.timeout = fn.timeout
            setattr(cls, run.__name__, run)
    return cls


# --- runner ------------------------------------------------------------------------------------

def _cases(modules):
    sys.path.insert(0, HERE)
    loader = unittest.TestLoader()
    for name in modules:
        module = importlib.import_module(name)
        for test in _flatten(loader.loadTestsFromModule(module)):
            yield test


def _flatten(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from _flatten(t)
        else:
            yield t


def _fresh_namespace():
    # Asked over netlink: /sys/class/net still shows the namespace that mounted it.
    r = subprocess.run([IP, "-o", "link", "show"], capture_output=True, text=True, check=True)
    return [line.split(":")[1].strip() for line in r.stdout.splitlines()] == ["lo"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir")
    ap.add_argument("--module", action="append", dest="modules")
    ap.add_argument("command", choices=["list", "sources", "run"])
    ap.add_argument("tests", nargs="*")
    a = ap.parse_args()
    modules = a.modules or MODULES
    if a.command == "list":
        for t in _cases(modules):
            method = getattr(t, t._testMethodName)
            limit = getattr(method, "timeout", getattr(t, "timeout", DEFAULT_TIMEOUT))
            print(" ".join([t.id(), str(limit)] + list(getattr(method, "tags", ()))))
        return 0
    if a.command == "sources":
        sys.path.insert(0, HERE)
        print(os.path.abspath(__file__))
        for name in modules:
            print(os.path.abspath(importlib.import_module(name).__file__))
        return 0
    if not _fresh_namespace():
        if os.environ.get("TAVRIN_E2E_UNSHARED"):
            sys.exit("harness: not in a fresh network namespace after unshare --net")
        os.environ["TAVRIN_E2E_UNSHARED"] = "1"
        os.execvp(UNSHARE, [UNSHARE, "--net", sys.executable] + sys.argv)
    subprocess.run([IP, "link", "set", "lo", "up"], check=True)
    if a.bin_dir:
        os.environ["TAVRIN_BIN_DIR"] = os.path.abspath(a.bin_dir)
    sys.path.insert(0, HERE)
    suite = unittest.TestLoader().loadTestsFromNames(a.tests)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
