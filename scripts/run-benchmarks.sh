#!/usr/bin/env bash
# Runs every benchmark program of a build tree (the ones registered with
# tvb_benchmark land in <build>/bench-bin).
set -euo pipefail
dir=${1:-build/release}
shopt -s nullglob
progs=("$dir"/bench-bin/*)
if [ ${#progs[@]} -eq 0 ]; then
  echo "no benchmarks built in $dir"
  exit 0
fi
for p in "${progs[@]}"; do
  [ -x "$p" ] || continue
  echo "== $(basename "$p")"
  "$p"
done
