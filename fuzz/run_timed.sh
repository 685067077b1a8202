#!/bin/sh
# run_timed.sh SEEDS FUZZER [OPTION...]: runs FUZZER over a scratch copy of the seed directory,
# so that the inputs it finds never land in the tree; the copy goes when it ends.
set -eu
seeds=$1
fuzzer=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$seeds/." "$work/"
"$fuzzer" "$@" "$work"
