"""Side-by-side measurements of the daemon: HTTP load against it, nginx and the minimal epoll
server (the kernel's loopback limit) in alternating rounds, idle cost with the simulator frozen
and running, memory, and the micro benchmarks. Prints Markdown tables.

Run by bench/run.sh inside a fresh network namespace; durations come from the environment:
BENCH_QUICK=1 is the short mode (one round of 1 s per row, small counts, no micro benchmarks:
it shows that every row still runs, not how fast), BENCH_WRK_SECONDS (one round of one
contender), BENCH_ROUNDS, BENCH_IDLE_SECONDS, BENCH_PACED_SECONDS (each paced /status row),
BENCH_CLIENT_SECONDS (the client row), BENCH_REQUESTS and BENCH_IDLE_CONNECTIONS override one
piece each.
"""

import argparse
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402  (the end-to-end helpers: processes, log lines, replies)

QUICK = os.environ.get("BENCH_QUICK") == "1"
WRK_SECONDS = int(os.environ.get("BENCH_WRK_SECONDS", 1 if QUICK else 3))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", 1 if QUICK else 5))
IDLE_SECONDS = int(os.environ.get("BENCH_IDLE_SECONDS", 1 if QUICK else 60))
REQUESTS = int(os.environ.get("BENCH_REQUESTS", 2000 if QUICK else 100000))
IDLE_CONNECTIONS = int(os.environ.get("BENCH_IDLE_CONNECTIONS", 200 if QUICK else 5000))
PACED_SECONDS = int(os.environ.get("BENCH_PACED_SECONDS", 1 if QUICK else 60))
CLIENT_SECONDS = int(os.environ.get("BENCH_CLIENT_SECONDS", 2 if QUICK else 60))
PACED_RATES = [1, 10]  # /status per second: a menu-bar client's poll, and ten of them
IDLE_BATCH = 500  # idle connections held at once, well below the descriptor limit
CONNECTIONS = [1, 16, 64]
NGINX_PORT = 53845
MINIMAL_PORT = 53846

NGINX_CONF = """\
worker_processes 1;
daemon off;
master_process on;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log crit;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    # The daemon's status document, served as a static file: the paced rows' counterpart.
    location = /status {
      default_type application/json;
      alias %(dir)s/status.json;
    }
    location / {
      default_type application/json;
      return 200 '{"ok":true}';
    }
  }
}
"""

# Each wrk thread says on its output when it has had `share` replies and stops; the paths take
# turns as listed. (wrk's own clock would run on to its duration, so the caller ends it then.)
COUNTED_LUA = """\
local paths = {%(paths)s}
local n, got = 0, 0
request = function()
  n = n + 1
  return wrk.format(nil, paths[(n %% #paths) + 1])
end
response = function()
  got = got + 1
  if got == %(share)d then
    io.write("tavrin-thread-done\\n")
    io.stdout:flush()
    pcall(function() wrk.thread:stop() end)
  end
end
"""


class Bench:
    def __init__(self, bin_dir, work):
        self.bin = bin_dir
        self.work = work
        self.rows = []  # (group, measure, value, reference, verdict)
        self.http_rows = []  # the side-by-side HTTP table
        self.procs = []

    # --- processes ---------------------------------------------------------------------------

    def vsmc(self, *args):
        r = subprocess.run([os.path.join(self.bin, "tavrin-vsmc"), "ctl"] + [str(a) for a in args],
                           capture_output=True, timeout=10, check=True)
        out = r.stdout.decode().strip()
        return json.loads(out) if out else None

    def start(self, frozen=True, contenders=True):
        self.start_machine("two-fan", frozen)
        if not contenders:
            return
        os.chmod(self.work, 0o755)  # nginx's worker reads the document as nobody
        with open(os.path.join(self.work, "status.json"), "wb") as f:
            f.write(body(harness.fetch("/status")))
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"dir": self.work, "port": NGINX_PORT})
        n = harness.Process(["nginx", "-p", self.work, "-c", conf], "nginx")
        self.procs.append(n)
        self.nginx = n
        wait_for(lambda: connectable_tcp(NGINX_PORT), 10, "nginx")
        m = harness.Process([os.path.join(self.bin, "minimal_server"), str(MINIMAL_PORT)],
                            "minimal_server")
        self.procs.append(m)
        self.minimal = m
        wait_for(lambda: connectable_tcp(MINIMAL_PORT), 10, "minimal_server")

    def start_machine(self, preset, frozen=True):
        """A simulator of that preset (frozen unless asked) and the daemon on it."""
        v = harness.Process([os.path.join(self.bin, "tavrin-vsmc"), "--preset", preset] +
                            (["--frozen"] if frozen else []), "tavrin-vsmc")
        self.procs.append(v)
        wait_for(lambda: connectable_unix("\0tavrin.vsmc"), 10, "tavrin-vsmc")
        d = harness.Daemon([os.path.join(self.bin, "TavrinFanHelper")], "TavrinFanHelper")
        self.procs.append(d)
        if d.wait_message(lambda m: m.startswith("TavrinFanHelper: running on "), 10) is None:
            raise SystemExit("daemon did not start: %r" % d.messages())
        self.daemon = d

    def stop(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []

    # --- measures ----------------------------------------------------------------------------

    def add(self, group, measure, value, reference="", verdict=""):
        self.rows.append((group, measure, value, reference, verdict))

    def http(self):
        """wrk at each connection count: the daemon's /heartbeat, nginx, the minimal server and
        the daemon's status take turns, ROUNDS rounds, each round starting with the next one, so
        that all of them see the same noise. Medians over the rounds."""
        contenders = [
            ("heartbeat", harness.PORT, "/heartbeat", [self.daemon.pid]),
            ("nginx", NGINX_PORT, "/", [self.nginx.pid]),
            ("minimal", MINIMAL_PORT, "/", [self.minimal.pid]),
            ("status", harness.PORT, "/status", [self.daemon.pid]),
        ]
        for c in CONNECTIONS:
            runs = {name: [] for name, *_ in contenders}
            for r in range(ROUNDS):
                turn = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
                for name, port, path, pids in turn:
                    runs[name].append(measured_wrk(port, path, c, pids))
            med = {name: medians(rs) for name, rs in runs.items()}
            hb, ng, mi, st = med["heartbeat"], med["nginx"], med["minimal"], med["status"]
            misses = []
            if hb["rps"] < ng["rps"]:
                misses.append("req/s < nginx")
            if hb["rps"] < 0.9 * mi["rps"]:
                misses.append("req/s < 0.9 minimal")
            if hb["p99"] > ng["p99"]:
                misses.append("p99 > nginx")
            if hb["cpu"] > 1.2 * ng["cpu"]:
                misses.append("CPU > 1.2 nginx")
            goal = "" if c < 16 else verdict(not misses, ", ".join(misses))
            self.http_rows.append((
                c,
                "%s (%s)" % (krps(hb["rps"]), spread(runs["heartbeat"])),
                "%s (%s)" % (krps(ng["rps"]), spread(runs["nginx"])),
                "%s (%s)" % (krps(mi["rps"]), spread(runs["minimal"])),
                "%.2f / %.2f" % (hb["rps"] / ng["rps"], hb["rps"] / mi["rps"]),
                " / ".join(fmt_us(x["p99"]) for x in (hb, ng, mi)),
                " / ".join("%.1f" % x["cpu"] for x in (hb, ng, mi)),
                " / ".join("%.2f" % x["switches"] for x in (hb, ng, mi)),
                goal))
            self.add("HTTP status", "c=%d req/s, CPU per request" % c,
                     "%.0f, %.0f us" % (st["rps"], st["cpu"]))
            self.add("HTTP status", "c=%d p50 / p99" % c, lat(st), "p50 < 1 ms" if c == 1 else "",
                     verdict(st["p50"] < 1000.0) if c == 1 else "")
            for name, rs in runs.items():
                errors = "; ".join(x["errors"] for x in rs if x["errors"])
                if errors:
                    self.add("HTTP errors", "%s c=%d" % (name, c), errors)

    def idle_automatic(self):
        pid, nginx = self.daemon.pid, with_children([self.nginx.pid])
        # A connection that waited in the listener's room leaves one wake-up of the worker at
        # its old deadline (the reactor keeps its timer armed after a cancel): the window opens
        # once the last client's is over, 5 s after it came.
        time.sleep(6)
        d0, t0, s0 = time.monotonic(), task_stats([pid]), self.vsmc("stats")
        w0, n0 = thread_switches([pid]), thread_switches(nginx)
        time.sleep(IDLE_SECONDS)
        d1, t1, s1 = time.monotonic(), task_stats([pid]), self.vsmc("stats")
        w1, n1 = thread_switches([pid]), thread_switches(nginx)
        cpu = t1["cpu"] - t0["cpu"]
        share = 100.0 * cpu / (d1 - d0)
        wakeups = (t1["switches"] - t0["switches"]) / (d1 - d0)
        self.add("Idle, Automatic", "CPU over %d s" % IDLE_SECONDS,
                 "%.3f %% (%.1f ms)" % (share, 1000 * cpu), "< 0.1 %", verdict(share < 0.1))
        self.add("Idle, Automatic", "wake-ups (context switches) per second", "%.2f" % wakeups,
                 "at most 1", verdict(wakeups <= 1.0 + 1.0 / IDLE_SECONDS))  # window edges
        # A stopped timer leaves no window edge to allow for: the goal is none at all.
        self.add("Idle, Automatic", "wake-ups per second per thread",
                 per_thread(w0, w1, d1 - d0), "0 in every thread (nginx idle: %s)" %
                 per_thread(n0, n1, d1 - d0), verdict(all(w1[k] == w0.get(k, 0) for k in w1)))
        calls = per_tick(s0, s1, d1 - d0)
        self.add("Idle, Automatic", "driver calls per tick", calls, "none",
                 verdict(all(s1[k] == s0[k] for k in ("info", "read", "write", "failed"))))

    def idle_manual(self, simulator):
        pid = self.daemon.pid
        reply = harness.fetch("/set?f0=2500&f1=3000")
        if not reply.endswith(b'{"ok":true}'):
            raise SystemExit("set refused: %r" % reply)
        stop = threading.Event()

        def beat():
            while not stop.wait(2.0):
                harness.fetch("/heartbeat")

        t = threading.Thread(target=beat)
        t.start()
        try:
            time.sleep(0.5)  # the set's own writes are not part of the ticks
            d0, t0, s0 = time.monotonic(), task_stats([pid]), self.vsmc("stats")
            time.sleep(IDLE_SECONDS)
            d1, t1, s1 = time.monotonic(), task_stats([pid]), self.vsmc("stats")
        finally:
            stop.set()
            t.join()
        held = json.loads(body(harness.fetch("/status")))
        cpu = t1["cpu"] - t0["cpu"]
        share = 100.0 * cpu / (d1 - d0)
        group = "Idle, Manual (heartbeat every 2 s, simulator %s)" % simulator
        self.add(group, "CPU over %d s" % IDLE_SECONDS,
                 "%.3f %% (%.1f ms)" % (share, 1000 * cpu),
                 "< 0.1 %% (controlling=%s)" % str(held["controlling"]).lower(),
                 verdict(share <= 0.1 and held["controlling"]))
        self.add(group, "driver calls per tick", per_tick(s0, s1, d1 - d0),
                 "11 sensor reads + 2 boosts")
        harness.fetch("/auto")

    def paced(self):
        """The status document at a client's pace, one request on its own connection at a time,
        against nginx serving the same bytes as a static file; the two take turns half a period
        apart over the same window. CPU per request is all that the server spent in the window
        (the daemon's own tick included) over the requests it answered."""
        daemon, nginx = [self.daemon.pid], with_children([self.nginx.pid])
        for rate in PACED_RATES:
            n = max(1, rate * PACED_SECONDS)
            t0 = task_stats(daemon), task_stats(nginx)
            lat = paced_fetches([(harness.PORT, "/status"), (NGINX_PORT, "/status")], 1.0 / rate,
                                n)
            t1 = task_stats(daemon), task_stats(nginx)
            group = "Paced /status, %d per second (%d requests, Automatic)" % (rate, n)
            mine, theirs = lat[0], lat[1]
            self.add(group, "p50 / p99", "%s / %s" % (fmt_us(pct(mine, 50)), fmt_us(pct(mine, 99))),
                     "nginx, static file: %s / %s" % (fmt_us(pct(theirs, 50)),
                                                      fmt_us(pct(theirs, 99))))
            cpu = [1e6 * (b["cpu"] - a["cpu"]) / n for a, b in zip(t0, t1)]
            self.add(group, "CPU per request", "%.0f us" % cpu[0], "nginx: %.0f us" % cpu[1])

    def client(self):
        """A menu-bar client: /set once, then /status every second and /heartbeat every 2 s for
        CLIENT_SECONDS; nginx gets the same requests a quarter second later in the same window.
        What it costs the daemon: CPU, wake-ups per thread, driver calls, resident size."""
        daemon, nginx = [self.daemon.pid], with_children([self.nginx.pid])
        d0, s0 = time.monotonic(), self.vsmc("stats")
        t0, w0 = (task_stats(daemon), task_stats(nginx)), (thread_switches(daemon),
                                                          thread_switches(nginx))
        start = time.monotonic()
        if body(harness.fetch("/set?f0=2500&f1=3000")) != b'{"ok":true}':
            raise SystemExit("set refused")
        harness.fetch("/set?f0=2500&f1=3000", port=NGINX_PORT)
        # (offset, port, path): the daemon on the half seconds, nginx a quarter second later.
        schedule = []
        for sec in range(CLIENT_SECONDS):
            for path in ["/status"] + (["/heartbeat"] if sec % 2 == 1 else []):
                schedule += [(sec + 0.5, harness.PORT, path), (sec + 0.75, NGINX_PORT, path)]
        schedule.sort(key=lambda e: e[0])
        for offset, port, path in schedule:
            time.sleep(max(0.0, start + offset - time.monotonic()))
            harness.fetch(path, port=port)
        time.sleep(max(0.0, start + CLIENT_SECONDS - time.monotonic()))
        d1, s1 = time.monotonic(), self.vsmc("stats")
        t1, w1 = (task_stats(daemon), task_stats(nginx)), (thread_switches(daemon),
                                                          thread_switches(nginx))
        held = json.loads(body(harness.fetch("/status")))["controlling"]
        harness.fetch("/auto")
        span = d1 - d0
        cpu = [b["cpu"] - a["cpu"] for a, b in zip(t0, t1)]
        group = "A real client: /set, then /status every 1 s, /heartbeat every 2 s, %d s" % (
            CLIENT_SECONDS)
        self.add(group, "CPU", "%.3f %% (%.1f ms)" % (100.0 * cpu[0] / span, 1000 * cpu[0]),
                 "nginx: %.3f %% (%.1f ms); controlling=%s" % (
                     100.0 * cpu[1] / span, 1000 * cpu[1], str(held).lower()))
        self.add(group, "wake-ups per second per thread", per_thread(w0[0], w1[0], span),
                 "nginx: %s" % per_thread(w0[1], w1[1], span))
        calls = sum(s1[k] - s0[k] for k in ("info", "read", "write", "failed"))
        self.add(group, "driver calls per second", "%.1f (%s)" % (
            calls / span, per_tick(s0, s1, span)), "37 per tick + 41 per status = 78")
        rss = [sum(proc_counts(p)["rss"] for p in pids) for pids in (daemon, nginx)]
        self.add(group, "VmRSS at the end", "%.2f MiB" % (rss[0] / 1024.0),
                 "nginx, master and worker: %.2f MiB" % (rss[1] / 1024.0))

    def protected(self):
        """The protected preset, whose system holds the fans (mode 3) and undoes manual mode
        writes until Ftst has yielded them: driver calls per tick while Automatic, until manual
        control has taken, and afterwards. Its own simulator and daemon."""
        self.start_machine("protected")
        try:
            group = "Protected preset (system undoes mode writes)"
            s0 = self.vsmc("stats")
            time.sleep(IDLE_SECONDS)
            s1 = self.vsmc("stats")
            self.add(group, "Automatic: driver calls per tick", per_tick(s0, s1, IDLE_SECONDS),
                     "none, as two-fan")
            stop = threading.Event()

            def beat():
                while not stop.wait(2.0):
                    harness.fetch("/heartbeat")

            def taken():
                modes = [self.vsmc("get", "F%dMd" % i)["value"] for i in range(2)]
                return not self.vsmc("service")["holding"] and modes == [1, 1]

            sent = time.monotonic()
            harness.fetch("/set?f0=2500&f1=3000")
            t = threading.Thread(target=beat)
            t.start()
            try:
                time.sleep(0.5)  # the set's own writes are not part of the ticks
                d0, s0 = time.monotonic(), self.vsmc("stats")
                wait_for(taken, 15, "manual control on the protected preset")
                d1, s1 = time.monotonic(), self.vsmc("stats")
                self.add(group, "until manual control took (%.1f s after the set): calls per tick"
                         % (d1 - sent), per_tick(s0, s1, d1 - d0),
                         "+ the mode read-back, Ftst 1 once")
                time.sleep(1.0)
                d0, s0 = time.monotonic(), self.vsmc("stats")
                time.sleep(IDLE_SECONDS)
                d1, s1 = time.monotonic(), self.vsmc("stats")
            finally:
                stop.set()
                t.join()
            self.add(group, "Manual once taken: driver calls per tick", per_tick(s0, s1, d1 - d0),
                     "11 sensor reads + 2 boosts, as two-fan")
            harness.fetch("/auto")
        finally:
            self.stop()

    def memory(self):
        pid = self.daemon.pid
        before = proc_counts(pid)  # nothing served yet
        paths = ", ".join('"%s"' % p for p in ["/heartbeat"] * 19 + ["/status"])
        counted = [before]
        for _ in range(3):
            wrk(harness.PORT, None, 16, lua=COUNTED_LUA % {"paths": paths, "share": REQUESTS // 2},
                threads=2)
            time.sleep(0.5)
            counted.append(proc_counts(pid))
        names = ["after start"] + ["after %d requests" % (REQUESTS * k) for k in (1, 2, 3)]
        for name, m in zip(names, counted):
            self.add("Memory", "VmRSS " + name, "%.2f MiB" % (m["rss"] / 1024.0),
                     "< 4 MiB (anon %.2f, file %.2f)" % (m["anon"] / 1024.0, m["file"] / 1024.0),
                     verdict(m["rss"] < 4096))
        growth = counted[3]["rss"] - counted[2]["rss"]
        self.add("Memory", "VmRSS growth from the second %d requests to the third" % REQUESTS,
                 "%+d KiB" % growth, "none", verdict(growth <= 0))
        idle = self.idle_connections(pid, before["fds"])
        # What the waiting room costs: each connection taken and watched while it sends
        # nothing (its close later costs a status document, as for any connection that ends
        # before it sends).
        self.add("Idle connections", "CPU per connection taken and waiting, %d in all" %
                 IDLE_CONNECTIONS, "%.1f us (%.1f ms)" % (
                     1e6 * idle["cpu"] / IDLE_CONNECTIONS, 1000 * idle["cpu"]),
                 "%d held at once" % min(IDLE_BATCH, IDLE_CONNECTIONS))
        self.add("Idle connections", "until the daemon held each batch, median",
                 fmt_us(1e6 * statistics.median(idle["taken"])))
        self.add("Memory", "VmRSS after %d idle connections came and went" % IDLE_CONNECTIONS,
                 "%.2f MiB" % (idle["rss"] / 1024.0),
                 "< 4 MiB (anon %.2f, file %.2f; %d held at once)" % (
                     idle["anon"] / 1024.0, idle["file"] / 1024.0,
                     min(IDLE_BATCH, IDLE_CONNECTIONS)),
                 verdict(idle["rss"] < 4096))
        self.add("Memory", "open fds before / after", "%d / %d" % (before["fds"], idle["fds"]),
                 "equal", verdict(before["fds"] == idle["fds"]))
        self.add("Memory", "threads before / after",
                 "%d / %d" % (before["threads"], idle["threads"]), "equal",
                 verdict(before["threads"] == idle["threads"]))

    def idle_connections(self, pid, fds):
        """IDLE_CONNECTIONS connections that send nothing, IDLE_BATCH at a time: each batch is
        held until the daemon has taken every one of them, then closed."""
        left = IDLE_CONNECTIONS
        taken = []  # seconds from a batch's first connection until the daemon held it all
        cpu = 0.0  # the daemon's CPU seconds meanwhile
        while left > 0:
            start, cpu0 = time.monotonic(), task_stats([pid])["cpu"]
            batch = [socket.create_connection(("127.0.0.1", harness.PORT), timeout=10)
                     for _ in range(min(IDLE_BATCH, left))]
            left -= len(batch)
            deadline = time.monotonic() + 10
            while len(os.listdir("/proc/%d/fd" % pid)) < fds + len(batch) and \
                    time.monotonic() < deadline:
                time.sleep(0.001)
            taken.append(time.monotonic() - start)
            cpu += task_stats([pid])["cpu"] - cpu0
            for sock in batch:
                sock.close()
            deadline = time.monotonic() + 10
            while len(os.listdir("/proc/%d/fd" % pid)) > fds and time.monotonic() < deadline:
                time.sleep(0.05)
        time.sleep(0.5)
        return dict(proc_counts(pid), taken=taken, cpu=cpu)

    def micro(self):
        for exe in ("make_reply_bench", "vsmc_roundtrip_bench"):
            path = os.path.join(self.bin, exe)
            if not os.path.exists(path):
                self.add("Micro", exe, "not built")
                continue
            if QUICK:
                self.add("Micro", exe, "built, not run in the short mode")
                continue
            args = [path, "--benchmark_format=json"]
            r = subprocess.run(args, capture_output=True, text=True, timeout=600, check=True)
            for b in json.loads(r.stdout)["benchmarks"]:
                if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                    continue
                unit = b.get("time_unit", "ns")
                self.add("Micro", b["name"], "%.0f %s" % (b["real_time"], unit),
                         "cpu %.0f %s" % (b["cpu_time"], unit))

    def table(self):
        out = ["Short mode: one round of 1 s per row; these figures are not judged.", ""] \
            if QUICK else []
        out += ["/heartbeat side by side, medians of rounds of %d s, %d rounds (min to max "
               "req/s):" % (WRK_SECONDS, ROUNDS), "",
            "| conns | daemon req/s | nginx | minimal server | daemon / nginx, / minimal "
            "| p99 daemon / nginx / minimal | CPU per request, us | context switches per request "
            "| goal |", "|---|---|---|---|---|---|---|---|---|"]
        for row in self.http_rows:
            out.append("| " + " | ".join(str(x) for x in row) + " |")
        out += ["", "| Group | Measure | Daemon | Reference | Target |", "|---|---|---|---|---|"]
        for row in self.rows:
            out.append("| " + " | ".join(str(x) for x in row) + " |")
        return "\n".join(out)


# --- helpers -----------------------------------------------------------------------------------

def body(reply):
    return reply.partition(b"\r\n\r\n")[2]


def paced_fetches(targets, period, n):
    """n rounds, one every period from now (each deadline from the previous one, so a slow reply
    does not shift the rest); in each the targets take turns, spread evenly over the period.
    Microseconds from connecting to the server's close, per target."""
    lat = [[] for _ in targets]
    start = time.monotonic()
    for k in range(n):
        for i, (port, path) in enumerate(targets):
            time.sleep(max(0.0, start + period * (k + i / len(targets)) - time.monotonic()))
            t = time.perf_counter()
            reply = harness.fetch(path, port=port)
            lat[i].append(1e6 * (time.perf_counter() - t))
            if not reply.startswith(b"HTTP/1.1 200 "):
                raise SystemExit("%s on %d: %r" % (path, port, reply[:80]))
    return lat


def pct(xs, p):
    """The nearest-rank percentile: of 60 samples, p99 is the largest."""
    s = sorted(xs)
    return s[max(0, -(-len(s) * p // 100) - 1)]


def verdict(ok, misses=""):
    """A goal's cell. The short mode's figures (one round of 1 s) say nothing of a goal."""
    if QUICK:
        return "not judged"
    return "met" if ok else "MISSED" + (": " + misses if misses else "")


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit("%s not ready after %d s" % (what, timeout))
        time.sleep(0.02)


def connectable_unix(name):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(name)
        return True
    except OSError:
        return False
    finally:
        s.close()


def connectable_tcp(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


UNITS = {"us": 1.0, "ms": 1000.0, "s": 1e6}


def micros(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def wrk(port, path, connections, lua=None, threads=None):
    threads = threads or min(connections, 2)
    argv = ["wrk", "-t", str(threads), "-c", str(connections), "--latency",
            "-H", "Connection: close"]
    url = "http://127.0.0.1:%d%s" % (port, path or "/")
    if lua:
        script = os.path.join(tempfile.gettempdir(), "tavrin-bench-%d.lua" % os.getpid())
        with open(script, "w") as f:
            f.write(lua)
        argv += ["-d", "3600s", "-s", script]
        p = subprocess.Popen(argv + [url], stdout=subprocess.PIPE, text=True)
        done = 0
        for line in p.stdout:
            done += line.strip() == "tavrin-thread-done"
            if done == threads:
                p.send_signal(signal.SIGINT)  # wrk stops and still prints its summary
                break
        out = p.stdout.read()
        if p.wait(timeout=30) != 0:
            raise SystemExit("wrk failed")
    else:
        argv += ["-d", "%ds" % WRK_SECONDS]
        out = subprocess.run(argv + [url], capture_output=True, text=True, check=True,
                             timeout=WRK_SECONDS + 60).stdout
    res = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), "errors": "",
           "requests": int(re.search(r"(\d+) requests in", out).group(1))}
    for pct in ("50", "99"):
        res["p" + pct] = micros(re.search(r"^\s+%s%%\s+(\S+)" % pct, out, re.M).group(1))
    errs = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    res["errors"] = "; ".join(x for x in [errs.group(1) if errs else "",
                                          "non-2xx %s" % non2xx.group(1) if non2xx else ""] if x)
    return res


def measured_wrk(port, path, connections, pids):
    """One wrk run, with the server's CPU time and context switches per request over it."""
    before = task_stats(with_children(pids))
    res = wrk(port, path, connections)
    after = task_stats(with_children(pids))
    n = max(res["requests"], 1)
    res["cpu"] = 1e6 * (after["cpu"] - before["cpu"]) / n
    res["switches"] = (after["switches"] - before["switches"]) / n
    return res


def medians(runs):
    return {k: statistics.median(r[k] for r in runs) for k in ("rps", "p50", "p99", "cpu",
                                                              "switches")}


def spread(runs):
    return "%s to %s" % (krps(min(r["rps"] for r in runs)), krps(max(r["rps"] for r in runs)))


def krps(x):
    return "%.1fk" % (x / 1000.0)


def lat(r):
    return "%s / %s" % (fmt_us(r["p50"]), fmt_us(r["p99"]))


def fmt_us(us):
    return "%.0f us" % us if us < 1000 else "%.2f ms" % (us / 1000)


def with_children(pids):
    """The processes and their children (nginx's worker under its master)."""
    out = []
    for pid in pids:
        out.append(pid)
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                    out += with_children([int(c) for c in f.read().split()])
            except OSError:
                pass
    return out


def task_stats(pids):
    """CPU seconds (the scheduler's nanosecond count) and context switches, summed over every
    thread of the processes."""
    cpu, switches = 0, 0
    for pid in pids:
        for task in os.listdir("/proc/%d/task" % pid):
            base = "/proc/%d/task/%s/" % (pid, task)
            try:
                with open(base + "schedstat") as f:
                    cpu += int(f.read().split()[0])
                with open(base + "status") as f:
                    switches += sum(int(v) for v in re.findall(r"ctxt_switches:\s+(\d+)",
                                                               f.read()))
            except OSError:
                pass  # a thread that has just ended
    return {"cpu": cpu / 1e9, "switches": switches}


def thread_switches(pids):
    """Context switches (voluntary and not) of every thread of the processes, by label: a
    process's first thread is "main" (nginx's are "master" and "worker", from the title it
    sets), a thread that names itself goes by its name, and the others by their place in the
    process ("thread 2": the second thread started)."""
    out = {}
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                title = f.read().split(b"\0")[0].decode(errors="replace")
            tasks = sorted(os.listdir("/proc/%d/task" % pid), key=int)
        except OSError:
            continue  # a process that has just ended
        main_name = None
        for place, task in enumerate(tasks, 1):
            base = "/proc/%d/task/%s/" % (pid, task)
            try:
                with open(base + "comm") as f:
                    name = f.read().strip()
                with open(base + "status") as f:
                    n = sum(int(v) for v in re.findall(r"ctxt_switches:\s+(\d+)", f.read()))
            except OSError:
                continue  # a thread that has just ended
            if int(task) == pid:
                main_name = name
                label = title.split(": ", 1)[1].split()[0] if ": " in title else "main"
            else:
                label = name if name != main_name else "thread %d" % place
            out[label] = n
    return out


def per_thread(before, after, seconds):
    return ", ".join("%s %.2f" % (k, (v - before.get(k, 0)) / seconds) for k, v in after.items())


def per_tick(s0, s1, seconds):
    ticks = round(seconds)
    parts = ["%s %.1f" % (k, (s1[k] - s0[k]) / ticks) for k in ("info", "read", "write", "failed")]
    return ", ".join(parts)


def proc_counts(pid):
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    return {"rss": int(re.search(r"VmRSS:\s+(\d+)", status).group(1)),
            "anon": int(re.search(r"RssAnon:\s+(\d+)", status).group(1)),
            "file": int(re.search(r"RssFile:\s+(\d+)", status).group(1)),
            "threads": int(re.search(r"Threads:\s+(\d+)", status).group(1)),
            "fds": len(os.listdir("/proc/%d/fd" % pid))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    a = ap.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-") as work:
        b = Bench(os.path.abspath(a.bin_dir), work)
        try:
            b.start(frozen=True)
            b.memory()
            b.idle_automatic()
            b.idle_manual("frozen")
            b.paced()
            b.client()
            b.http()
            b.stop()
            b.start(frozen=False, contenders=False)
            b.idle_manual("running")
        finally:
            b.stop()
        b.protected()
        b.micro()
        print(b.table())
    return 0


if __name__ == "__main__":
    sys.exit(main())
