#!/usr/bin/env bash
# `make test`: the whole check CI runs, ending with one summary.
#
#   1. format     every tracked C++ file is as clang-format leaves it
#   2. dev        Debug build of everything, every test (unit, integration, slow)
#   3. seeds      the programs that run on the simulated machine, again under
#                 other schedule seeds (TVB_SEEDS, default 20 seeds from 2)
#   4. asan       ASan/UBSan build of the unit-test programs only, unit tests
#   5. fuzz       Clang build of the libFuzzer targets, each run for a bounded
#                 time (TVB_FUZZ_SECONDS, set when the fuzz build is configured)
#
# Every phase runs even when an earlier one failed, so one run shows all that
# is wrong; the exit status is non-zero if any phase failed.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
seed_first=${TVB_SEED_FIRST:-2}
seed_count=${TVB_SEEDS:-20}
logs=build/test-logs
mkdir -p "$logs"
failed_phases=()
summary=()

# Counts of a ctest JUnit file: "run passed skipped failed", then one line per
# skipped test with its reason (the line after gtest's "Skipped" marker).
junit_counts() {
  awk '
    /<testcase / {
      n++
      match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
      match($0, /status="[^"]*"/); status = substr($0, RSTART + 8, RLENGTH - 9)
      if (status == "fail") f++
      else if (status == "notrun") { s++; skipping = name; reason = "" }
      else p++
      next
    }
    skipping != "" && want_reason { reason = $0; want_reason = 0 }
    skipping != "" && /: Skipped$/ { want_reason = 1 }
    /<\/testcase>/ {
      if (skipping != "") reasons[skipping] = (reason == "" ? "(no reason given)" : reason)
      skipping = ""; want_reason = 0
    }
    END {
      printf "%d %d %d %d\n", n, p, s, f
      for (t in reasons) printf "    skipped %s: %s\n", t, reasons[t]
    }' "$1"
}

run_ctest_phase() {  # name preset
  local name=$1 preset=$2 junit="$logs/$1.xml" log="$logs/$1.log"
  rm -f "$junit"
  ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/$junit" > "$log" 2>&1
  local rc=$?
  if [ ! -s "$junit" ]; then
    summary+=("$name: ctest produced no results (see $log)")
    failed_phases+=("$name")
    tail -20 "$log"
    return
  fi
  local counts
  counts=$(junit_counts "$junit")
  read -r n p s f <<< "$(head -1 <<< "$counts")"
  summary+=("$name: $n tests, $p passed, $s skipped, $f failed")
  while IFS= read -r line; do [ -n "$line" ] && summary+=("$line"); done < <(tail -n +2 <<< "$counts")
  if [ "$rc" -ne 0 ] || [ "$f" -ne 0 ]; then
    failed_phases+=("$name")
    grep -A200 "The following tests FAILED" "$log" | head -60
    # A sanitizer's or fuzzer's own report says what broke and how to replay it
    # (the input in Base64) when the log itself is out of reach.
    while IFS= read -r l; do summary+=("    $l"); done < <(
      grep -E 'runtime error|ERROR: (Address|Leak|Undefined)|SUMMARY: |Base64: |Test unit written' "$log" | head -12)
    summary+=("    details: $log; rerun one with ctest --preset $preset -R <name> --output-on-failure")
  fi
}

# 1. format
echo "== format check"
unformatted=$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror 2>&1 | grep -oE '^[^:]+\.(cpp|h):' | sort -u | tr -d ':')
if [ -n "$unformatted" ]; then
  summary+=("format: $(wc -l <<< "$unformatted") files differ from clang-format (run make format):")
  while IFS= read -r f; do summary+=("    $f"); done <<< "$unformatted"
  failed_phases+=("format")
else
  summary+=("format: clean")
fi

# 2. dev
echo "== dev build and tests"
dev_built=0
if cmake --preset dev > /dev/null && cmake --build --preset dev -j "$jobs"; then
  dev_built=1
  run_ctest_phase dev dev
else
  summary+=("dev: build failed")
  failed_phases+=("dev")
fi

# 3. seeds
echo "== schedule seeds $seed_first..$((seed_first + seed_count - 1)) over the simulated-machine programs"
programs=build/dev/kernel-test-programs.txt
if [ "$dev_built" -eq 1 ] && [ -s "$programs" ]; then
  seed_log="$logs/seeds.log"
  : > "$seed_log"
  export seed_log
  # One line per (program, seed); each run prints nothing on success.
  while read -r prog; do
    [ -x "$prog" ] || continue
    for ((s = seed_first; s < seed_first + seed_count; s++)); do echo "$s $prog"; done
  done < "$programs" |
    xargs -P "$jobs" -L 1 sh -c '
      out=$(TVB_KERNEL_SEED=$0 "$1" --gtest_brief=1 2>&1) ||
        { printf "FAILED seed %s: %s\n%s\n" "$0" "$1" "$out" >> "$seed_log"; }'
  runs=$(( $(grep -c . "$programs") * seed_count ))
  bad=$(grep -c '^FAILED seed' "$seed_log")
  summary+=("seeds: $runs program runs, $bad failed")
  if [ "$bad" -ne 0 ]; then
    failed_phases+=("seeds")
    head -80 "$seed_log"
    while IFS= read -r l; do summary+=("    $l"); done < <(grep '^FAILED seed' "$seed_log")
    summary+=("    replay one: TVB_KERNEL_SEED=<seed> <program> (the failing test also prints its filter)")
    summary+=("    details: $seed_log")
  fi
else
  summary+=("seeds: not run (no dev build)")
fi

# 4. asan
echo "== ASan/UBSan build of the unit tests, and the unit tests"
if cmake --preset asan > /dev/null && cmake --build --preset asan -j "$jobs" --target unit_tests; then
  run_ctest_phase asan asan
else
  summary+=("asan: build failed")
  failed_phases+=("asan")
fi

# 5. fuzz
echo "== libFuzzer targets (Clang, ASan/UBSan), each for a bounded time"
if cmake --preset fuzz > /dev/null && cmake --build --preset fuzz -j "$jobs" --target fuzzers; then
  if ls build/fuzz/fuzz-bin/* > /dev/null 2>&1; then
    run_ctest_phase fuzz fuzz
  else
    summary+=("fuzz: no fuzz targets")
  fi
else
  summary+=("fuzz: build failed")
  failed_phases+=("fuzz")
fi

echo
echo "==================== summary ===================="
printf '%s\n' "${summary[@]}"
if [ ${#failed_phases[@]} -ne 0 ]; then
  echo "FAILED: ${failed_phases[*]}"
  exit 1
fi
echo "all passed"
