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
#
# Each stage prints one line when it starts and one when it ends, with the time it took; its
# whole output goes to build/logs/NN-stage.log. A failed stage prints the output of its failing
# tests (or its log's last lines) and the log's path, and ends the run; with CI=true (a CI
# service's run, which keeps no files) it prints the whole log as well. Every run ends with a
# table of the stages, their tests and seconds (scripts/test_report.py).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${TAVRIN_NICE_SESSION:-}" ]; then
  TAVRIN_NICE_SESSION=1 exec scripts/nice-session.sh "$PWD/scripts/test.sh" "$@"
fi

logs=build/logs
rm -rf "$logs"
mkdir -p "$logs"
stages=$logs/stages.tsv
: >"$stages"
run_start=$SECONDS

report() {
  python3 scripts/test_report.py "$@" 2>/dev/null || echo "(no report: python3 is missing)"
}

# stage NAME COMMAND...: runs COMMAND with its output in the stage's log; a failure ends the run.
stage() {
  local name=$1
  shift
  local log start code=0
  log=$logs/$(printf '%02d' $(($(wc -l <"$stages") + 1)))-${name//[^a-zA-Z0-9]/-}.log
  start=$SECONDS
  echo "$(date +%T)  $name ..."
  "$@" >"$log" 2>&1 </dev/null || code=$?
  local took=$((SECONDS - start))
  printf '%s\t%s\t%s\t%s\n' "$name" "$code" "$took" "$log" >>"$stages"
  if [ "$code" -eq 0 ]; then
    echo "$(date +%T)  $name: passed in $took s"
    return
  fi
  echo "$(date +%T)  $name: FAILED in $took s (exit status $code)"
  if [ "${CI:-}" = true ]; then
    echo "---- $log"
    cat "$log"
    echo "---- end of $log"
  fi
  report failures "$log"
  echo "$name: FAILED; its whole output: $log"
  echo
  report summary "$stages"
  exit 1
}

stage "dependencies" scripts/install-deps.sh test

jobs=${TAVRIN_JOBS:-$(nproc)}  # parallel jobs of every build step
# Most end-to-end cases spend their time waiting on real time (a lapse, a sleep and wake, the
# doctor's trial of each fan): twice as many tests as jobs keep the CPUs busy meanwhile.
test_jobs=$((jobs * 2))

format_check() {
  git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
}
stage "format check" format_check

# Over the compile database of the tsan configuration (clang's flags) without the test
# programs' precompiled header, which is not built here: configuring is enough. tests/ has
# its own .clang-tidy: the root's checks less three that fight a test's idioms.
clang_tidy() {
  cmake --preset tsan -B build/tidy -DTAVRIN_TEST_PCH=OFF || return
  run-clang-tidy -quiet -p build/tidy -j "$jobs" "^$PWD/(src|vsmc|cli|tests)/"
}
stage "clang-tidy over src/ vsmc/ cli/ tests/" clang_tidy

stage "macOS check (aarch64-macos)" env TAVRIN_JOBS="$jobs" scripts/macos-check.sh

build() {
  cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs"
}
configure_and_test() {
  stage "$1 build" build "$1"
  stage "$1 tests" ctest --preset "$1" -j "$test_jobs"
}

configure_and_test normal
stage "normal e2e under valgrind memcheck" scripts/memcheck-e2e.sh build/normal
configure_and_test asan
configure_and_test tsan
configure_and_test release

# Its figures are not judged here (one round of 1 s means nothing): it has to complete and print
# both tables, so that a benchmark that no longer builds or runs is noticed.
bench_short() {
  BENCH_QUICK=1 BENCH_JOBS=$jobs bench/run.sh >build/bench-short.md 2>&1
  local code=$? header
  cat build/bench-short.md
  [ "$code" -eq 0 ] || return "$code"
  for header in '| conns | daemon req/s ' '| Group | Measure '; do
    grep -q "^$header" build/bench-short.md || {
      echo "benchmark: the table under '$header' is missing"
      return 1
    }
  done
}
stage "benchmark, short mode (not judged)" bench_short

echo
report summary "$stages"
echo "every configuration passed in $((SECONDS - run_start)) s; logs: $logs/"
