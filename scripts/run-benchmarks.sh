#!/usr/bin/env bash
# Runs every benchmark program of a build tree (the ones registered with
# tvb_benchmark land in <build>/bench-bin): a short run by default, a few
# minutes on two cores, one line per figure. The benchmark library's
# description of the machine (processors, caches, load, its warnings) is
# printed once, before the first program, not again for each.
#
#   TVB_BENCH_LONG=1  the long runs: the hour-long recording's memory
#                     (RECORD_MEMORY_SECONDS=3600), the recording benchmarks
#                     at their full lengths. Settings already in the
#                     environment win.
set -euo pipefail
dir=${1:-build/release}
shopt -s nullglob
progs=("$dir"/bench-bin/*)
if [ ${#progs[@]} -eq 0 ]; then
  echo "no benchmarks built in $dir"
  exit 0
fi
if [ "${TVB_BENCH_LONG:-0}" = 1 ]; then
  export RECORD_MEMORY_SECONDS=${RECORD_MEMORY_SECONDS:-3600}
  export RECORD_BENCH_SECONDS=${RECORD_BENCH_SECONDS:-60}
  export RECORD_CARD_SECONDS=${RECORD_CARD_SECONDS:-60}
else
  export RECORD_MEMORY_SECONDS=${RECORD_MEMORY_SECONDS:-300}
  export RECORD_BENCH_SECONDS=${RECORD_BENCH_SECONDS:-20}
  export RECORD_CARD_SECONDS=${RECORD_CARD_SECONDS:-20}
fi
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
first=1
for p in "${progs[@]}"; do
  [ -x "$p" ] || continue
  echo "== $(basename "$p")"
  status=0
  "$p" 2>"$errors" || status=$?
  # The library's context goes to standard error: the machine once, then
  # only what a program says of its own.
  if [ $first = 1 ]; then
    grep -Ev '^Running ' "$errors" >&2 || true
    first=0
  else
    grep -Ev '^(Running |Run on |CPU Caches:|  L[0-9] |Load Average:|\*\*\*WARNING\*\*\* |[0-9-]{10}T[0-9:]{8})' \
      "$errors" >&2 || true
  fi
  if [ $status != 0 ]; then
    echo "$(basename "$p") failed (exit status $status)" >&2
    exit $status
  fi
done
