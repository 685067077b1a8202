#!/usr/bin/env python3
"""The fan curves side by side on the simulated Mac: one load pattern (idle, a step to full
load, idle again), run under the firmware's own curve (automatic), `tavrin-fan curve quiet`
and `tavrin-fan curve cool`, and beside them the fixed speed that a curve replaces (`set
--hold all=1200`), each in a network namespace of its own and all four at once.
Prints a Markdown table: per run the mean and peak fan speed, the peak temperature, the time
above 95 °C, how often and how long the daemon's 100 °C thermal override ran, and the speed
changes per minute at steady full load (a change: any fan's target differs from the previous
sample's by 1 RPM or more).

  bench/curve.py --bin-dir build/release/bin [--idle 60] [--full 120] [--cool-down 90]

The simulator has no faster clock: the phases run in real time (4.5 minutes by default).
Needs root for `unshare --net`. `--run MODE` is the child's side: it expects a fresh network
namespace and prints one JSON object.
"""

import argparse
import http.client
import json
import os
import signal
import subprocess
import sys
import time

PORT = 53844
SAMPLE_S = 0.5
MODES = ["automatic", "quiet", "cool", "hold"]
# What a curve replaces: one fixed speed held, the slowest the fans allow.
HOLD = ["set", "--hold", "all=1200"]
STEADY_S = 60  # the end of the full-load phase counted as steady load


def status():
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    try:
        conn.request("GET", "/status")
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def ctl(bin_dir, *args):
    return subprocess.run([os.path.join(bin_dir, "tavrin-vsmc"), "ctl", *args],
                          capture_output=True, text=True, timeout=10)


def run_one(mode, bin_dir, phases):
    """One run in this (fresh) network namespace: the samples, reduced to the table's row."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    procs = []

    def start(argv, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        procs.append(p)
        return p
    try:
        start([os.path.join(bin_dir, "tavrin-vsmc"), "--preset", "two-fan", "--load", "0",
               "--seed", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while ctl(bin_dir, "stats").returncode != 0:
            time.sleep(0.05)
        start([os.path.join(bin_dir, "TavrinFanHelper")], stdout=subprocess.DEVNULL,
              stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                status()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        if mode == "hold":
            start([os.path.join(bin_dir, "tavrin-fan"), *HOLD], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
        elif mode != "automatic":
            start([os.path.join(bin_dir, "tavrin-fan"), "curve", "-q", mode])
        samples = []  # (seconds from start, phase, hottest, [actual], [target], controlling)
        began = time.monotonic()
        edge = 0.0
        for phase, (load, seconds) in enumerate(phases):
            ctl(bin_dir, "load", str(load))
            edge += seconds
            while (now := time.monotonic() - began) < edge:
                doc = status()
                samples.append((now, phase, doc["maxTempC"], [f["actual"] for f in doc["fans"]],
                                [f["target"] for f in doc["fans"]], doc["controlling"]))
                time.sleep(max(0.0, SAMPLE_S - (time.monotonic() - began - now)))
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
    return reduce(samples, phases)


def reduce(samples, phases):
    actual = [a for s in samples for a in s[3]]
    full_end = phases[0][1] + phases[1][1]
    steady = [s for s in samples if s[1] == 1 and s[0] >= full_end - STEADY_S]
    changes = sum(1 for a, b in zip(steady, steady[1:])
                  if any(abs(x - y) >= 1 for x, y in zip(a[4], b[4])))
    return {
        "meanRpm": [round(sum(s[3][i] for s in samples) / len(samples)) for i in range(2)],
        "peakRpm": [max(s[3][i] for s in samples) for i in range(2)],
        "meanAll": round(sum(actual) / len(actual)),
        "peakC": max(s[2] for s in samples),
        "above95S": SAMPLE_S * sum(1 for s in samples if s[2] > 95),
        "override": SAMPLE_S * sum(1 for s in samples if s[2] >= 100 and s[5]),
        # Each time the hottest sensor reached the daemon's 100 °C while it held control.
        "overrides": sum(1 for a, b in zip(samples, samples[1:])
                         if b[5] and b[2] >= 100 and not (a[5] and a[2] >= 100)),
        "steadyC": [min(s[2] for s in steady), max(s[2] for s in steady)],
        "changesPerMin": round(changes * 60 / (STEADY_S), 1),
        "samples": len(samples),
    }


def table(results):
    rows = ["| run | mean fan 0 / fan 1 (RPM) | peak fan 0 / fan 1 (RPM) | peak °C | steady °C "
            "| above 95 °C | thermal override: times, seconds | speed changes / min at steady load |",
            "|---|---|---|---|---|---|---|---|"]
    for mode in MODES:
        r = results[mode]
        name = {"automatic": "automatic (the firmware's curve)",
                "hold": "`%s`" % " ".join(HOLD)}.get(mode, "`curve %s`" % mode)
        rows.append("| %s | %d / %d | %d / %d | %.1f | %.1f–%.1f | %.1f s | %d, %.1f s | %.1f |"
                    % (name, *r["meanRpm"], *r["peakRpm"], r["peakC"], *r["steadyC"],
                       r["above95S"], r["overrides"], r["override"], r["changesPerMin"]))
    return "\n".join(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--full", type=float, default=120)
    ap.add_argument("--cool-down", type=float, default=90)
    ap.add_argument("--run", choices=MODES)
    a = ap.parse_args()
    phases = [(0, a.idle), (1, a.full), (0, a.cool_down)]
    if a.full < STEADY_S:
        sys.exit("--full must be at least %d s: its last %d s are the steady load" %
                 (STEADY_S, STEADY_S))
    bin_dir = os.path.abspath(a.bin_dir)
    if a.run:
        print(json.dumps(run_one(a.run, bin_dir, phases)))
        return 0
    children = {m: subprocess.Popen(["unshare", "--net", sys.executable, os.path.abspath(__file__),
                                     "--bin-dir", bin_dir, "--idle", str(a.idle), "--full",
                                     str(a.full), "--cool-down", str(a.cool_down), "--run", m],
                                    stdout=subprocess.PIPE, text=True) for m in MODES}
    results = {}
    for m, p in children.items():
        out, _ = p.communicate()
        if p.returncode != 0:
            sys.exit("the %s run failed" % m)
        results[m] = json.loads(out)
    print("phases: %.0f s idle (load 0), %.0f s full load (load 1), %.0f s idle; a sample every "
          "%.1f s; steady load: the last %d s of full load" % (a.idle, a.full, a.cool_down,
                                                              SAMPLE_S, STEADY_S))
    print()
    print(table(results))
    print()
    print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
