#!/usr/bin/env bash
# memcheck-e2e.sh BUILD_DIR: the end-to-end suite once more, with the daemon under valgrind's
# memcheck (cases that wait in real time are skipped there); fails on any memcheck error or
# leak that a daemon run reports. Blocks that are only "possibly lost" are shown but not
# counted. The daemon ends by ordinary destruction, so a run normally ends with nothing in use.
set -euo pipefail
build=$1
logs=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-memcheck.XXXXXX")
[ -n "${TAVRIN_MEMCHECK_KEEP:-}" ] || trap 'rm -rf "$logs"' EXIT
chmod 1777 "$logs"  # the cases as an unprivileged user write here too
export TAVRIN_DAEMON_WRAPPER="valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect \
  --log-file=$logs/memcheck.%p.log"
ctest --test-dir "$build" --output-on-failure -j "${TAVRIN_JOBS:-$(nproc)}" -L e2e -R '^e2e\.'
runs=$(find "$logs" -name 'memcheck.*.log' | wc -l)
bad=$(grep -L 'ERROR SUMMARY: 0 errors' "$logs"/memcheck.*.log || true)
if [ -n "$bad" ]; then
  for f in $bad; do
    echo "== $f"
    cat "$f"
  done
  echo "memcheck: errors or leaks in $(echo "$bad" | wc -l) of $runs daemon runs"
  exit 1
fi
echo "memcheck: $runs daemon runs, no errors, no leaks"
