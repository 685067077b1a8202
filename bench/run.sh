#!/usr/bin/env bash
# Builds the daemon, the simulator, the minimal epoll server and the micro benchmarks in release
# mode, then measures the daemon side by side with nginx and the minimal server in a network
# namespace of their own and prints the tables.
# BENCH_QUICK=1 shortens every duration (see bench/measure.py for the single overrides);
# BENCH_CPUS=0,1 runs everything (wrk included) on those CPUs only, as on a small machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh wrk nginx-light
build=${BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
  -DTAVRIN_BENCH=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-$(nproc)}" --target TavrinFanHelper tavrin-vsmc minimal_server \
  make_reply_bench vsmc_roundtrip_bench >/dev/null
pin=()
[ -z "${BENCH_CPUS:-}" ] || pin=(taskset -c "$BENCH_CPUS")
exec "${pin[@]}" unshare --net /usr/bin/python3 bench/measure.py --bin-dir "$build/bin"
