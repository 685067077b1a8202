#!/usr/bin/env bash
# Installs what is missing, checks the format, then builds and runs every test in three
# configurations: normal (g++), ASan + UBSan with the fuzzers (clang++), TSan (clang++), after
# compiling the macOS build's sources for aarch64-macos (scripts/macos-check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${TAVRIN_JOBS:-$(nproc)}  # parallel jobs of every build and test step
echo "== format check"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "== macOS compile check"
TAVRIN_JOBS=$jobs scripts/macos-check.sh

configure_and_test() {
  local name=$1 ctest_args=$2
  shift 2
  echo "== $name build"
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  echo "== $name tests"
  # shellcheck disable=SC2086
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs" $ctest_args
}

configure_and_test normal "" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++
echo "== normal build, end-to-end under valgrind memcheck"
scripts/memcheck-e2e.sh build/normal
configure_and_test asan "" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVRIN_SANITIZE=address -DTAVRIN_FUZZ=ON
configure_and_test tsan "-LE e2e|soak|fuzz" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_SANITIZE=thread
echo "== every configuration passed"
