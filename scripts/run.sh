#!/usr/bin/env bash
# Builds the daemon and its client and runs the daemon against the virtual Mac: tavrin-vsmc
# (preset two-fan, physics on) in the background, TavrinFanHelper in the foreground. Ctrl-C
# stops the daemon, which hands the fans back, and then the simulator; nothing is left
# running. Installs only what building and running need (the tests' tools: scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target TavrinFanHelper tavrin-vsmc tavrin-fan
bin=$build/bin

vsmc_pid=""
daemon_pid=""
stop() {
  # The daemon first: it needs the simulator to hand the fans back.
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ -n "$vsmc_pid" ] && kill -0 "$vsmc_pid" 2>/dev/null; then
    kill -TERM "$vsmc_pid" 2>/dev/null || true
    wait "$vsmc_pid" 2>/dev/null || true
  fi
}
trap stop EXIT
trap 'exit 130' HUP TERM
# Ctrl-C reaches the daemon through the terminal; the script only waits for it to finish.
trap ':' INT

if "$bin/tavrin-vsmc" ctl stats >/dev/null 2>&1; then
  echo "a tavrin-vsmc already runs in this network namespace; stop it first" >&2
  exit 1
fi
# Its own session, so that Ctrl-C in the terminal reaches only the daemon.
setsid "$bin/tavrin-vsmc" --preset two-fan &
vsmc_pid=$!
for _ in $(seq 100); do
  "$bin/tavrin-vsmc" ctl stats >/dev/null 2>&1 && break
  kill -0 "$vsmc_pid" 2>/dev/null || { echo "tavrin-vsmc did not start" >&2; exit 1; }
  sleep 0.05
done

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "not root and no sudo: the daemon runs without root and its fan writes fail" >&2
  fi
fi

# Every line within 80 columns.
cat <<'EOF'
tavrin-vsmc (a simulated two-fan Mac) is running; TavrinFanHelper starts now.
Try, in another terminal:
  build/run/bin/tavrin-fan watch                 # live view; Ctrl-C ends it
  build/run/bin/tavrin-fan set 0=2500            # fan 0 to 2500 RPM for 6 s
  build/run/bin/tavrin-fan set --hold all=3000   # every fan, until Ctrl-C
  build/run/bin/tavrin-fan auto                  # every fan back to automatic
  curl -s http://127.0.0.1:53844/status          # the status document
  build/run/bin/tavrin-vsmc ctl get F0Tg         # what the simulated SMC holds
  man -l build/run/man/tavrin-fan.1              # the client's manual page
Ctrl-C here stops the daemon (the fans are handed back), then the simulator.
EOF

"${as_root[@]}" "$bin/TavrinFanHelper" &
daemon_pid=$!
# `wait` returns early when a trapped signal arrives: wait on until the daemon has ended.
while kill -0 "$daemon_pid" 2>/dev/null; do
  wait "$daemon_pid" || true
done
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
exit "$status"
