#!/usr/bin/env bash
# nice-session.sh COMMAND [ARG...]: runs COMMAND so that a positive nice value ranks it below
# the programs of other terminals too.
#
# With the kernel's autogroup scheduling every session competes as one group, and the nice
# value ranks processes only within their own session: `nice -n 10 ctest` in one terminal can
# still starve the daemon started from another. Run under a positive nice value, this script
# puts COMMAND in a session of its own and gives that session's group the same nice value
# (/proc/self/autogroup). Ctrl-C (SIGINT) and SIGTERM are passed on to every process of that
# session, and COMMAND's exit status comes back (128 + N when signal N ended it). At nice 0
# or below, COMMAND simply runs in place.
set -euo pipefail
[ $# -gt 0 ] || {
  echo "usage: nice-session.sh COMMAND [ARG...]" >&2
  exit 2
}
niceness=$(nice)
if [ "$niceness" -le 0 ]; then
  exec "$@"
fi

if [ "${1:-}" = "--in-session" ]; then
  # The new session's leader: set its group's nice value, then become COMMAND.
  shift
  if ! echo "$niceness" 2>/dev/null >/proc/self/autogroup; then
    echo "nice-session.sh: no autogroup to set (the nice value ranks within the session)" >&2
  fi
  exec "$@"
fi

# A script's background job is never a process group leader, so setsid makes the new session
# in this very process: its id is the job's pid.
setsid "$0" --in-session "$@" &
session=$!

forward() {
  local signal=$1 pid sid
  while read -r pid sid; do
    [ "$sid" = "$session" ] && kill -"$signal" "$pid" 2>/dev/null
  done < <(ps -e -o pid=,sid=)
  return 0
}
trap 'forward INT' INT
trap 'forward TERM' TERM

# `wait` returns early when a trapped signal arrives: wait on until COMMAND has ended.
while kill -0 "$session" 2>/dev/null; do
  wait "$session" || true
done
status=0
wait "$session" || status=$?
exit "$status"
