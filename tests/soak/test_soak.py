"""Soaks: the daemon under driver faults and under many connections, for a bounded time.

Run through the end-to-end harness (one network namespace per case):
  harness.py --bin-dir BUILD/bin run test_soak.FaultSoak.test_...
TAVRIN_SOAK_SECONDS shortens or lengthens the loaded phase of each case (default 30).
"""

import asyncio
import json
import os
import resource
import select
import signal
import socket
import threading
import time

from harness import LAPSE, PORT, TERMINATING, E2ETest, fetch, realtime, tagged

SOAK_SECONDS = float(os.environ.get("TAVRIN_SOAK_SECONDS", "30"))
SET = "/set?f0=2500&f1=3000"
FORCED = [(1, 2500), (1, 3000)]
AUTOMATIC = [(0, 0), (0, 0)]


def framing_fault(raw, path):
    """What is wrong with a reply to path, or None when it is complete and as expected."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        return "no end of header"
    lines = head.decode("latin-1").split("\r\n")
    if lines[0] != "HTTP/1.1 200 OK":
        return "status line %r" % lines[0]
    headers = dict(line.partition(": ")[::2] for line in lines[1:])
    if headers.get("Content-Length") != str(len(body)):
        return "Content-Length %r for %d body bytes" % (headers.get("Content-Length"), len(body))
    try:
        doc = json.loads(body.decode("utf-8"))
    except ValueError as e:
        return "body is not JSON: %s" % e
    if path.startswith(("/set", "/heartbeat")):
        return None if doc == {"ok": True} else "body %r" % doc
    if doc.get("helper") != "tavrin-fan" or len(doc.get("fans", [])) != 2:
        return "status document %r" % doc
    return None


class Tally:
    """Replies and faults counted by several client threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.replies = 0
        self.faults = []

    def record(self, path, fault):
        with self.lock:
            self.replies += 1
            if fault and len(self.faults) < 10:
                self.faults.append("%s: %s" % (path, fault))


class FaultSoak(E2ETest):
    @realtime(SOAK_SECONDS + 60)
    def test_FailingDriverCalls_EveryReplyCompleteDaemonUpAndFansHandedBackAtTheEnd(self):
        self.start_vsmc()
        d = self.start_daemon()
        failed_before = self.stats()["failed"]
        self.ctl("fail-rate", "0.2", "7")
        tally = Tally()
        stop = threading.Event()
        paths = [SET, "/heartbeat", "/status", "/set?all=2000", "/heartbeat", "/"]

        def client(offset):
            n = offset
            while not stop.is_set():
                path = paths[n % len(paths)]
                n += 1
                try:
                    raw = fetch(path)
                except OSError as e:
                    tally.record(path, "no reply: %s" % e)
                    continue
                tally.record(path, framing_fault(raw, path))

        clients = [threading.Thread(target=client, args=(i,)) for i in range(6)]
        for t in clients:
            t.start()
        try:
            deadline = time.monotonic() + SOAK_SECONDS
            while time.monotonic() < deadline and d.running():
                time.sleep(0.5)
        finally:
            stop.set()
            for t in clients:
                t.join()
        self.assertTrue(d.running(), "the daemon ended: %r" % d.messages())
        self.assertEqual(tally.faults, [])
        self.assertGreater(tally.replies, 100)
        self.assertGreater(self.stats()["failed"], failed_before + 100, "too few injected faults")

        self.ctl("heal")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)
        self.assertEqual(d.messages()[-1], TERMINATING)
        self.assertEqual(self.fans(), AUTOMATIC)


class Load:
    """Idle connections that never send, and pollers of the status document on their own loop."""

    def __init__(self, idle=200, pollers=200):
        self.idle = [socket.create_connection(("127.0.0.1", PORT), timeout=10)
                     for _ in range(idle)]
        self.polls = 0
        self.faults = []
        self._stop = None
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(pollers,))
        self._thread.start()
        self._ready.wait(10)

    def _run(self, pollers):
        asyncio.run(self._main(pollers))

    async def _main(self, pollers):
        self._stop = asyncio.Event()
        self._loop = asyncio.get_running_loop()
        self._ready.set()
        await asyncio.gather(*(self._poll() for _ in range(pollers)))

    async def _poll(self):
        while not self._stop.is_set():
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", PORT), 10)
                w.write(b"GET /status HTTP/1.1\r\n\r\n")
                raw = await asyncio.wait_for(r.read(), 10)
                w.close()
            except (OSError, asyncio.TimeoutError) as e:
                fault = "no reply: %r" % e
            else:
                fault = framing_fault(raw, "/status")
            if fault and len(self.faults) < 10:
                self.faults.append(fault)
            self.polls += 1

    def stop(self):
        if self._thread.is_alive() and self._stop is not None:
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join()
        for s in self.idle:
            s.close()
        self.idle = []


class Holder:
    """The one client in control: its /set, then /heartbeat every 2 s."""

    def __init__(self, test):
        self.faults = []
        self.beats = 0
        self.answered_at = []  # when each complete heartbeat reply came
        self._stop = threading.Event()
        test.assertIsNone(framing_fault(fetch(SET), SET))
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        due = time.monotonic()
        while True:
            due += 2.0  # on a grid: a slow reply does not stretch the interval
            if self._stop.wait(max(0.0, due - time.monotonic())):
                return
            try:
                fault = framing_fault(fetch("/heartbeat"), "/heartbeat")
            except OSError as e:
                fault = "no reply: %s" % e
            if fault:
                self.faults.append(fault)
            else:
                self.answered_at.append(time.monotonic())
            self.beats += 1

    def stop(self):
        self._stop.set()
        self._thread.join()


class LoadSoak(E2ETest):
    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.daemon.pid))

    @realtime(SOAK_SECONDS + 60)
    def test_ManyIdleAndPollingClients_HeartbeatingClientKeepsControlAndDescriptorsComeBack(self):
        self.start_vsmc()
        d = self.start_daemon()
        fds_before = self.open_fds()
        holder = Holder(self)
        load = Load()
        self.addCleanup(load.stop)
        self.addCleanup(holder.stop)
        deadline = time.monotonic() + SOAK_SECONDS
        peak = 0
        while time.monotonic() < deadline:
            self.assertEqual(self.fans(), FORCED, "the heartbeating client lost control")
            peak = max(peak, self.open_fds())
            time.sleep(0.5)
        load.stop()
        holder.stop()
        self.assertEqual(holder.faults, [])
        self.assertEqual(load.faults, [])
        self.assertGreaterEqual(holder.beats, int(SOAK_SECONDS / 2) - 3)
        self.assertGreater(load.polls, 200)
        self.assertGreater(peak, fds_before + 200, "the idle connections never reached the daemon")
        self.assertNotIn(LAPSE, d.messages())
        self.assertIs(self.status()["controlling"], True)
        self.wait_until(lambda: self.open_fds() == fds_before, timeout=5)

    @realtime(60)
    def test_SigtermUnderLoad_Exits0Within2SecondsWithEveryFanAutomatic(self):
        self.start_vsmc()
        d = self.start_daemon()
        holder = Holder(self)
        load = Load()
        self.addCleanup(load.stop)
        self.addCleanup(holder.stop)
        time.sleep(2)
        self.wait_until(lambda: load.polls > 200, timeout=30)
        self.assertEqual(self.fans(), FORCED)
        sent = time.monotonic()
        d.signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(timeout=2.0), 0)
        self.assertLess(time.monotonic() - sent, 2.0)
        d.wait_eof(2)
        load.stop()
        holder.stop()
        self.assertEqual(d.messages()[-1], TERMINATING)
        self.assertEqual(self.fans(), AUTOMATIC)


def raise_own_descriptor_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


def open_idle(n):
    return [socket.create_connection(("127.0.0.1", PORT), timeout=10) for _ in range(n)]


def closed_without_reply(s):
    """True once the daemon has closed s without sending a byte (a reset counts as closed)."""
    p = select.poll()
    p.register(s, select.POLLIN)
    if not p.poll(0):
        return False
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


class IdleSoak(E2ETest):
    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.daemon.pid))

    def resident_kib(self):
        with open("/proc/%d/status" % self.daemon.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        self.fail("no VmRSS")

    @tagged("unsanitized")  # the resident size and the descriptors a sanitizer changes
    @realtime(60)
    def test_IdleFloodUnderLaunchdsDefaultLimit_ClosedAfter5sWhileTheHeartbeatingClientKeepsControl(self):
        # launchd's default of 256 descriptors, and eight times as many idle connections.
        raise_own_descriptor_limit(4096)
        self.start_vsmc()
        d = self.start_daemon(max_files=256)
        holder = Holder(self)
        self.addCleanup(holder.stop)
        idle = open_idle(2000)
        self.addCleanup(lambda: [s.close() for s in idle])
        opened = time.monotonic()
        open_ = list(idle)
        while open_ and time.monotonic() - opened < 5 + 3:
            self.assertEqual(self.fans(), FORCED, "the heartbeating client lost control")
            open_ = [s for s in open_ if not closed_without_reply(s)]
            time.sleep(0.2)
        self.assertEqual(len(open_), 0, "idle connections still open 8 s after they were made")
        gone = time.monotonic()
        # One more beat with the flood gone: it is due within 2 s.
        self.wait_until(lambda: any(at > gone for at in holder.answered_at), timeout=4)
        holder.stop()
        self.assertEqual(holder.faults, [],
                         "daemon running: %s, log: %r" % (d.running(), d.raw_lines()[-5:]))
        self.assertGreaterEqual(holder.beats, 3)
        self.assertNotIn(LAPSE, d.messages())
        self.assertIs(self.status()["controlling"], True)
        self.assertEqual(self.fans(), FORCED)

    @tagged("unsanitized")  # the resident size and the descriptors a sanitizer changes
    @realtime(60)
    def test_FiveThousandIdleConnectionsComeAndGone_ResidentSizeBackWithin1MiB(self):
        raise_own_descriptor_limit(8192)
        self.start_vsmc()
        self.start_daemon(max_files=8192)
        for path in ["/status", "/heartbeat", "/set?f0=2500", "/auto"] * 25:  # warmed up
            fetch(path)
        fds_before = self.open_fds()
        before = self.resident_kib()
        idle = open_idle(5000)
        self.addCleanup(lambda: [s.close() for s in idle])
        self.wait_until(lambda: self.open_fds() >= fds_before + 5000, timeout=10)
        peak = self.resident_kib()
        # The daemon closes them after 5 s of silence; no status document is built for them.
        self.wait_until(lambda: self.open_fds() == fds_before, timeout=5 + 5)
        for s in idle:
            s.close()
        after = self.resident_kib()
        print("resident size: %d KiB before, %d KiB with 5000 idle connections, %d KiB after"
              % (before, peak, after))
        self.assertLessEqual(after - before, 1024)
        self.assert_still_serving()
