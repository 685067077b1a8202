#!/usr/bin/env bash
# Builds the daemon, the simulator, the minimal epoll server and the micro benchmarks with the
# release preset (build/release, shared with the test command), then measures the daemon side by
# side with nginx and the minimal server in a network namespace of their own and prints the
# tables.
# BENCH_QUICK=1 is the short mode: one round of 1 s per row, no micro benchmarks (the test
# command runs it to see that the benchmark still completes; its figures mean nothing).
# BENCH_CPUS=0,1 runs everything (wrk included) on those CPUs only, as on a small machine.
# See bench/measure.py for the single duration overrides.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${BENCH_JOBS:-$(nproc)}" --target TavrinFanHelper tavrin-vsmc \
  minimal_server make_reply_bench vsmc_roundtrip_bench >/dev/null
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); CPUs: ${BENCH_CPUS:-all $(nproc)}"
"${pin[@]}" unshare --net /usr/bin/python3 bench/measure.py --bin-dir build/release/bin
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
