#!/usr/bin/env bash
# Builds the daemon, the simulator, the minimal epoll server and the micro benchmarks with the
# release preset (build/release, shared with the test command), then measures the daemon side by
# side with nginx and the minimal server in a network namespace of their own and prints the
# tables, with the CPUs given and the load average before and after.
#   bench/run.sh              one run on BENCH_CPUS (a taskset list, wrk included), else all CPUs
#   bench/run.sh 0-4 0,1      one run per CPU list, one after the other: the documented figures
# BENCH_QUICK=1 is the short mode: one round of 1 s per row, no micro benchmarks (the test
# command runs it to see that the benchmark still completes; its figures mean nothing).
# See bench/measure.py for the single duration overrides.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${BENCH_JOBS:-$(nproc)}" --target TavrinFanHelper tavrin-vsmc \
  minimal_server make_reply_bench vsmc_roundtrip_bench >/dev/null
[ $# -gt 0 ] || set -- "${BENCH_CPUS:-}"
for cpus in "$@"; do
  pin=()
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
  echo "## $("${pin[@]}" nproc) CPUs (${cpus:-all})"
  echo
  echo "Load average (1, 5, 15 min) at the start: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
  "${pin[@]}" unshare --net /usr/bin/python3 bench/measure.py --bin-dir build/release/bin
  echo
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo
done
