#!/usr/bin/env bash
# Measures several builds of the daemon in one run, on the same CPUs, one after the other in
# the order given (one round of all of them per pass), each in a network namespace of its own,
# with the load average around each. The builds are made beforehand (each one's release preset,
# e.g. in a clone of the branch to compare with); bench/measure.py's duration overrides apply to
# all alike.
#   BENCH_CPUS=0-4 BENCH_PASSES=1 bench/compare.sh BEFORE_BIN_DIR AFTER_BIN_DIR ...
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=${BENCH_CPUS:-} passes=${BENCH_PASSES:-1}
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
for pass in $(seq "$passes"); do
  for dir in "$@"; do
    bin=$(realpath "$dir")
    echo "## Pass $pass: $bin, $("${pin[@]}" nproc) CPUs (${cpus:-all})"
    echo
    echo "Load average (1, 5, 15 min) at the start: $(cut -d' ' -f1-3 /proc/loadavg)."
    echo
    "${pin[@]}" unshare --net /usr/bin/python3 bench/measure.py --bin-dir "$bin"
    echo
    echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
    echo
  done
done
