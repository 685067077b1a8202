#!/usr/bin/env bash
# Installs what is missing, checks the format, runs clang-tidy, compiles the macOS build's
# sources for aarch64-macos and links its programs (scripts/macos-check.sh), then builds and
# runs every test in the configurations of CMakePresets.json: normal (g++), ASan + UBSan with
# the fuzzers (clang++), TSan (clang++) and release (g++, optimised, with the benchmark
# programs), and last runs the benchmark once in its short mode. TAVRIN_JOBS caps the parallel
# jobs (default: all CPUs); the test steps run twice as many tests. Run under a positive nice
# value (`nice -n 10 scripts/test.sh`), it puts itself in a session of its own whose scheduling
# group has that value (scripts/nice-session.sh), so that it yields to the programs of other
# terminals, a daemon started there among them.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${TAVRIN_NICE_SESSION:-}" ]; then
  TAVRIN_NICE_SESSION=1 exec scripts/nice-session.sh "$PWD/scripts/test.sh" "$@"
fi
scripts/install-deps.sh test

jobs=${TAVRIN_JOBS:-$(nproc)}  # parallel jobs of every build step
# Most end-to-end cases spend their time waiting on real time (a lapse, a sleep and wake, the
# doctor's trial of each fan): twice as many tests as jobs keep the CPUs busy meanwhile.
test_jobs=$((jobs * 2))
echo "== format check"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "== clang-tidy over src/ vsmc/ cli/ tests/"
# Over the compile database of the tsan configuration (clang's flags) without the test
# programs' precompiled header, which is not built here: configuring is enough. tests/ has
# its own .clang-tidy: the root's checks less three that fight a test's idioms.
cmake --preset tsan -B build/tidy -DTAVRIN_TEST_PCH=OFF >/dev/null
run-clang-tidy -quiet -p build/tidy -j "$jobs" "^$PWD/(src|vsmc|cli|tests)/" >build/clang-tidy.log 2>&1 || {
  grep -v '^clang-tidy' build/clang-tidy.log
  echo "clang-tidy: findings above"
  exit 1
}
echo "== macOS check: compile and link for aarch64-macos"
TAVRIN_JOBS=$jobs scripts/macos-check.sh

configure_and_test() {
  local preset=$1
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$test_jobs"
}

configure_and_test normal
echo "== normal build, end-to-end under valgrind memcheck"
scripts/memcheck-e2e.sh build/normal
configure_and_test asan
configure_and_test tsan
configure_and_test release
# Its figures are not judged here (one round of 1 s means nothing): it has to complete and print
# both tables, so that a benchmark that no longer builds or runs is noticed.
echo "== benchmark, short mode"
BENCH_QUICK=1 BENCH_JOBS=$jobs bench/run.sh >build/bench-short.md 2>&1 || {
  cat build/bench-short.md
  echo "benchmark: the short mode failed"
  exit 1
}
cat build/bench-short.md
for header in '| conns | daemon req/s ' '| Group | Measure '; do
  grep -q "^$header" build/bench-short.md || {
    echo "benchmark: the table under '$header' is missing"
    exit 1
  }
done
echo "== every configuration passed"
