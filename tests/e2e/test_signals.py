"""SIGTERM, SIGINT and the other signals that would end the daemon: every fan handed back, the
terminating line, exit status 0."""

import json
import os
import shutil
import signal
import socket
import struct
import tempfile
import threading
import time

from harness import DAEMON_WRAPPER, PORT, RUNNING, TERMINATING, E2ETest, each, expand, fetch


def _name(signo):
    """Sigprof, Sigrtmin, SigrtminPlus3, Sigrtmax: a case name's first word."""
    if signo == signal.SIGRTMIN:
        return "Sigrtmin"
    if signo == signal.SIGRTMAX:
        return "Sigrtmax"
    if signal.SIGRTMIN < signo < signal.SIGRTMAX:
        return "SigrtminPlus%d" % (signo - signal.SIGRTMIN)
    return signal.Signals(signo).name.capitalize()


# Every other signal that would end the daemon by default and can be caught, but the
# synchronous ones (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) and SIGPIPE,
# which is ignored.
LIKE_SIGTERM = ([signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                 signal.SIGPROF, signal.SIGVTALRM, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGIO,
                 signal.SIGPWR, signal.SIGSTKFLT] +
                list(range(signal.SIGRTMIN, signal.SIGRTMAX + 1)))


@expand
class Termination(E2ETest):
    @each({
        "SigtermWhileAClientHoldsControl_HandsEveryFanBackAndExits0":
            dict(signo=signal.SIGTERM, controlling=True),
        "SigintWhileAClientHoldsControl_HandsEveryFanBackAndExits0":
            dict(signo=signal.SIGINT, controlling=True),
        "SigtermWithoutControl_StillHandsEveryFanBackAndExits0":
            dict(signo=signal.SIGTERM, controlling=False),
        "SigintWithoutControl_StillHandsEveryFanBackAndExits0":
            dict(signo=signal.SIGINT, controlling=False),
    })
    def terminates(self, signo, controlling):
        self.start_vsmc()
        d = self.start_daemon()
        if controlling:
            self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
            self.assertIs(self.status()["controlling"], True)
        else:
            # Forced behind the daemon's back: only the revert on the signal can undo it.
            self.force_behind_daemon()
        d.signal(signo)
        self.assertEqual(d.wait(10), 0)
        self.assertEqual(d.messages(), [RUNNING % (2, "true"), TERMINATING])
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])

    @each({"%s_HandsEveryFanBackAndExits0" % _name(signo): dict(signo=signo)
           for signo in LIKE_SIGTERM})
    def ends_like_sigterm(self, signo):
        if signo == signal.SIGRTMAX and DAEMON_WRAPPER:
            # valgrind keeps the highest real-time signal for itself: the daemon's stays blocked.
            self.skipTest("SIGRTMAX is the wrapper's own")
        self.start_vsmc()
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        d.signal(signo)
        self.assertEqual(d.wait(10), 0)
        self.assertEqual(d.messages(), [RUNNING % (2, "true"), TERMINATING])
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])

    def test_Sigpipe_IsIgnored(self):
        self.start_vsmc()
        d = self.start_daemon()
        self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
        d.signal(signal.SIGPIPE)
        time.sleep(0.3)
        self.assert_still_serving()
        self.assertEqual(self.fans(), [(1, 2500), (1, 3000)])
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])

    def test_SigtermBeforeTheSignalSourcesExist_WaitsForThemThenHandsEveryFanBack(self):
        self.start_vsmc()
        self.force_behind_daemon()
        # Blocked in the child from before exec, and sent at once: it is pending long before
        # the daemon's sources exist.
        d = self.start_daemon(wait_running=False, blocked=[signal.SIGTERM])
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)
        self.assertEqual(d.messages(), [RUNNING % (2, "true"), TERMINATING])
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])

    def test_SignalAsNobody_LogsTheTerminatingLineAndExits0(self):
        self.start_vsmc()
        d = self.start_daemon(as_nobody=True)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)
        self.assertEqual(d.messages()[-1], TERMINATING)

    def test_SigtermAmidAStreamOfSets_Exits0WithNoFanForced(self):
        self.start_vsmc()
        d = self.start_daemon()
        stop = threading.Event()
        answered = []

        def client():
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", PORT), timeout=2) as s:
                        s.sendall(b"GET /set?all=3000 HTTP/1.1\r\n\r\n")
                        answered.append(s.recv(4096))
                except OSError:
                    pass

        clients = [threading.Thread(target=client) for _ in range(4)]
        for t in clients:
            t.start()
        try:
            self.wait_until(lambda: len(answered) > 50, timeout=10)
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait(10), 0)
        finally:
            stop.set()
            for t in clients:
                t.join()
        self.assertEqual(d.messages()[-1], TERMINATING)
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])


def _writes(trace_path):
    """The driver writes in the simulator's trace, in the order it answered them: "F0Tg=2500"
    for a float key, "F0md=1" for a byte."""
    out = []
    with open(trace_path, encoding="utf-8") as f:
        for line in f:
            call = json.loads(line)
            if call["cmd"] != 6:
                continue
            raw = bytes.fromhex(call["bytes"])
            value = struct.unpack("<f", raw[:4])[0] if call["dataSize"] == 4 else raw[0]
            out.append("%s=%d" % (call["key"], value))
    return out


# What a set of f0=2500&f1=3000 writes after fan 0's target, and then the revert.
AFTER_FAN0_TARGET = ["F1md=1", "F1Tg=3000"]
REVERT = ["F0Tg=0", "F0md=0", "F1Tg=0", "F1md=0"]


@expand
class SignalWhileBusy(E2ETest):
    """A terminating signal while a tick or a command waits on a slow driver call: the revert
    follows that body, then the terminating line, then exit 0."""

    # Shorter than the daemon waits for an answer: the call is answered, late.
    HOLD_S = 0.7

    @each({
        "SigtermWhileATickWaitsOnTheDriver_RevertsAfterTheTickThenLogsAndExits0":
            dict(during="tick"),
        "SigtermWhileASetWaitsOnTheDriver_RevertsAfterTheSetThenLogsAndExits0":
            dict(during="set"),
    })
    def revert_follows_the_body(self, during):
        tmp = tempfile.mkdtemp(prefix="tavrin-e2e-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        trace = os.path.join(tmp, "trace.jsonl")
        self.start_vsmc(extra=["--trace", trace])
        d = self.start_daemon()
        setter = None
        if during == "tick":
            self.assert_ok_reply(self.curl("/set?f0=2500&f1=3000"))
            # The next tick's re-apply of fan 0's target.
            self.ctl("hold", "F0Tg", "write", self.HOLD_S)
        else:
            self.ctl("hold", "F0Tg", "write", self.HOLD_S)
            setter = threading.Thread(target=lambda: self._quiet_fetch("/set?f0=2500&f1=3000"))
            setter.start()
        self.wait_until(lambda: self.ctl("hold")["held"] == 1, timeout=3, step=0.01)
        held_at = time.monotonic()
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)
        ended = time.monotonic()
        if setter:
            setter.join(10)
        self.assertEqual(d.messages(), [RUNNING % (2, "true"), TERMINATING])
        self.assertEqual(self.fans(), [(0, 0), (0, 0)])
        writes = _writes(trace)
        # The held write is fan 0's last forcing; everything after it: the rest of the body,
        # then the revert, and nothing else.
        held = max(i for i, w in enumerate(writes) if w == "F0Tg=2500")
        self.assertEqual(writes[held + 1:], AFTER_FAN0_TARGET + REVERT, writes)
        self.assertLess(ended - held_at, 5.0)

    def _quiet_fetch(self, path):
        try:
            fetch(path, timeout=10)
        except OSError:
            pass  # the daemon may end before its reply is read
