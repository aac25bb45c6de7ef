#!/usr/bin/env bash
# Runs every benchmark program of a build tree (the ones registered with
# tvb_benchmark land in <build>/bench-bin): a short run by default, a few
# minutes on two cores, one line per figure. The benchmark library's
# description of the machine (processors, caches, load, its warnings) is
# printed once, before the first program, not again for each. A program
# that fails is named and the others still run; the script then exits 1.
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
out=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$out" "$errors"' EXIT
first=1
failed=()
for p in "${progs[@]}"; do
  [ -x "$p" ] || continue
  name=$(basename "$p")
  status=0
  "$p" >"$out" 2>"$errors" || status=$?
  # The library's context goes to standard error: the machine once, before
  # the first figures, then only what a program says of its own.
  if [ $first = 1 ]; then
    grep -Ev '^Running ' "$errors" || true
    first=0
  fi
  echo "== $name"
  cat "$out"
  grep -Ev '^(Running |Run on |CPU Caches:|  L[0-9] |Load Average:|\*\*\*WARNING\*\*\* |[0-9-]{10}T[0-9:]{8})' \
    "$errors" || true
  # A program that fails (one whose speed target is missed exits 1) does
  # not keep the others from running.
  if [ $status != 0 ]; then
    echo "$name: exit status $status"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
