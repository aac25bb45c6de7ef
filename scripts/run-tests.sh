#!/usr/bin/env bash
# `make test`: the whole check CI runs, ending with one summary.
#
#   1. format   every tracked C++ file is as clang-format leaves it
#   2. release  the release build of everything (optimised: the coding tests
#               run at speed, and the build users get is the one checked),
#               every test program run whole
#   3. seeds    the tests the schedule seed decided in phase 2, again under
#               other seeds (TVB_SEEDS, default 20 seeds from 2); and the
#               filter, capture-pin, decoder-layer and whole-card programs
#               whole on the simulated machine's two-processor mode
#               (TVB_KERNEL_CPUS=2) under TVB_TWO_CPU_SEEDS seeds (default 4)
#               from the same first
#   4. asan     Clang ASan/UBSan build (the `fuzz` preset: one sanitizer
#               build serves this phase and the next) of the unit and
#               whole-card test programs and the libFuzzer targets; those test
#               programs run whole. The build starts when the release build
#               ends and runs at the lowest priority beside phases 2 and 3,
#               on the CPU time their tests leave idle
#   5. fuzz     the libFuzzer targets, each run for a bounded time
#               (TVB_FUZZ_SECONDS, set when the fuzz build is configured)
#   6. tsan     ThreadSanitizer build (the `tsan` preset, Clang) of the test
#               programs with threads of their own (whole-card, the proxy on
#               a live card, the DirectShow filters, the kernel stand-in's
#               hand-off), each run whole. The build starts when the ASan/UBSan
#               build ends, at the lowest priority beside the phases still
#               running
#
# Every phase runs even when an earlier one failed, so one run shows all that
# is wrong; the exit status is non-zero if any phase failed.
set -uo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."

natural() { [[ "$1" =~ ^[0-9]+$ ]]; }
jobs=${JOBS:-$(nproc)}
seed_first=${TVB_SEED_FIRST:-2}
seed_count=${TVB_SEEDS:-20}
two_cpu_seeds=${TVB_TWO_CPU_SEEDS:-4}
tsan_card=${TVB_TSAN_CARD:-1}
for setting in "JOBS=$jobs" "TVB_SEED_FIRST=$seed_first" "TVB_SEEDS=$seed_count" "TVB_TWO_CPU_SEEDS=$two_cpu_seeds" \
  "TVB_TSAN_CARD=$tsan_card"; do
  if ! natural "${setting#*=}"; then
    echo "make test: ${setting%%=*} must be a whole number (0 or more), not '${setting#*=}'" >&2
    exit 2
  fi
done
[ "$jobs" -ge 1 ] || jobs=1

logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
failed_phases=()
summary=()
phase_started=0

start_phase() {  # title
  echo "== $1"
  phase_started=$(date +%s)
}
# "<name>: ... (m:ss)" for the phase just ended, or since the time given.
elapsed() {
  local s=$(($(date +%s) - ${1:-$phase_started}))
  printf '%d:%02d' $((s / 60)) $((s % 60))
}

# Counts of gtest XML reports: "run passed skipped failed", then one line per
# skipped test with its reason, then one per failed test.
xml_counts() {
  awk '
    /<testcase / {
      n++
      match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
      match($0, /classname="[^"]*"/); suite = substr($0, RSTART + 11, RLENGTH - 12)
      current = suite "." name; failed = 0; skipped = 0
      if ($0 ~ /result="skipped"/ || $0 ~ /status="notrun"/) skipped = 1
      if ($0 ~ /\/>[ \t]*$/) { if (skipped) s++; else p++; next }   # no children
      open = 1; next
    }
    open && /<skipped/ {
      skipped = 1
      reason = "(no reason given)"
      if (match($0, /message="[^"]*"/)) reason = substr($0, RSTART + 9, RLENGTH - 10)
      gsub(/&#x0A;/, " ", reason)
      reasons[current] = reason
    }
    open && /<failure/ { failed = 1 }
    open && /<\/testcase>/ {
      open = 0
      if (failed) { f++; failures[current] = 1 }
      else if (skipped) s++
      else p++
    }
    END {
      printf "%d %d %d %d\n", n, p, s, f
      for (t in reasons) if (!(t in failures)) printf "    skipped %s: %s\n", t, reasons[t]
      for (t in failures) printf "    failed %s\n", t
    }' "$@" /dev/null
}

# Runs test programs whole (those in split_programs as two shards at once),
# in parallel, each with a time limit and an XML report; then sums the
# reports. A program that fails without a report (a crash, a sanitizer's
# abort, the time limit) counts as one failed test.
#   run_programs <phase> <build folder> <label pattern> [<program names>]
# (the names, space-separated, narrow the programs to those).
run_programs() {
  local name=$1 build=$2 pattern=$3 names=${4:-} out="$logs/$1"
  local list="$build/test-programs.txt"
  mkdir -p "$out"
  if [ ! -s "$list" ]; then
    summary+=("$name: no test programs listed in $list ($(elapsed))")
    failed_phases+=("$name")
    return
  fi
  # Integration and whole-card programs first: they are the long ones, and
  # started last they would run alone at the end.
  awk -v pattern="$pattern" '
    { n = split($1, labels, ","); keep = 0; long = 0
      for (i = 1; i <= n; i++) { if (labels[i] ~ pattern) keep = 1; if (labels[i] != "unit") long = 1 }
      if (keep) print long, $2, $3 }' "$list" | sort -s -k1,1r | cut -d' ' -f2- |
    while read -r seconds prog; do
      [ -x "$prog" ] || continue
      [ -z "$names" ] || [[ " $names " == *" $(basename "$prog") "* ]] || continue
      # The recording programs outlast everything else under the sanitizers
      # (one core idle for minutes at the end): they run as two halves.
      case " $split_programs " in
        *" $(basename "$prog") "*) echo "$seconds $prog 0 2"; echo "$seconds $prog 1 2" ;;
        *) echo "$seconds $prog 0 1" ;;
      esac
    done > "$out/programs.txt"
  export out
  xargs -P "$jobs" -L 1 sh -c '
    base=$(basename "$1")
    [ "$3" -eq 1 ] || base="$base.$2"
    GTEST_SHARD_INDEX=$2 GTEST_TOTAL_SHARDS=$3 \
      timeout --kill-after=20 "$0" "$1" --gtest_output="xml:$out/$base.xml" > "$out/$base.log" 2>&1
    rc=$?
    [ "$rc" -eq 0 ] || echo "$rc $1 $base" >> "$out/failed-programs.txt"' < "$out/programs.txt"
  local counts
  counts=$(xml_counts "$out"/*.xml)
  read -r n p s f <<< "$(head -1 <<< "$counts")"
  local lost=0 details=()
  if [ -s "$out/failed-programs.txt" ]; then
    local rc prog base
    while read -r rc prog base; do
      details+=("    $base exited with $rc$([ "$rc" -eq 124 ] && echo ' (time limit)'): $out/$base.log")
      # A sanitizer's own report says what broke (ThreadSanitizer reports
      # and lets the program finish, then exits with 66).
      while IFS= read -r l; do details+=("      $l"); done < <(
        grep -E 'runtime error|ERROR: (Address|Leak|Undefined|Thread)Sanitizer|SUMMARY: ' "$out/$base.log" | head -6)
      if [ ! -s "$out/$base.xml" ]; then
        lost=$((lost + 1))
        tail -30 "$out/$base.log"
      fi
    done < "$out/failed-programs.txt"
  fi
  n=$((n + lost))
  f=$((f + lost))
  summary+=("$name: $(cut -d' ' -f2 "$out/programs.txt" | sort -u | wc -l) programs, $n tests, $p passed, $s skipped, $f failed ($(elapsed))")
  while IFS= read -r line; do [ -n "$line" ] && summary+=("$line"); done < <(tail -n +2 <<< "$counts" | sort)
  if [ "$f" -ne 0 ] || [ ${#details[@]} -ne 0 ]; then
    failed_phases+=("$name")
    summary+=("${details[@]}")
    summary+=("    rerun one: $build/<path of the program> --gtest_filter=<test>")
  fi
}

# 1. format
start_phase "format check"
unformatted=$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror 2>&1 | grep -oE '^[^:]+\.(cpp|h):' | sort -u | tr -d ':')
if [ -n "$unformatted" ]; then
  summary+=("format: $(wc -l <<< "$unformatted") files differ from clang-format (run make format) ($(elapsed)):")
  while IFS= read -r f; do summary+=("    $f"); done <<< "$unformatted"
  failed_phases+=("format")
else
  summary+=("format: clean ($(elapsed))")
fi

# The sanitizer build, started in the background at the lowest priority when
# the release build ends: the release tests and the seed reruns leave about a
# fifth of the CPU idle (real-time recordings, programs waiting out a grace
# time, the last long programs running alone), and at nice 19 the build gets
# little more than that.
sanitizer_pid=
sanitizer_started=0
sanitizer_log="$logs/sanitizer-build.log"
# Its own process group, so a run that ends early ends the build with it.
trap '[ -n "$sanitizer_pid" ] && kill -- -"$sanitizer_pid" 2> /dev/null
      [ -n "$tsan_pid" ] && kill -- -"$tsan_pid" 2> /dev/null; true' EXIT
trap 'exit 130' INT TERM
start_sanitizer_build() {
  sanitizer_started=$(date +%s)
  set -m
  nice -n 19 sh -c "cmake --preset fuzz > /dev/null && cmake --build --preset fuzz -j $jobs --target unit_tests fuzzers" \
    > "$sanitizer_log" 2>&1 &
  sanitizer_pid=$!
  set +m
}

# The ThreadSanitizer build of the programs with threads of their own: the
# kernel stand-in (host threads handing the CPU on), the DirectShow filters
# with their streaming threads, and the whole-card programs (host programs'
# threads, the real-time clock thread, the proxy's streaming threads). It
# waits for the ASan/UBSan build, then takes the idle CPU time as that one
# does, beside the sanitizer tests and the fuzz runs.
# The whole-card programs need the whole driver and card model built a third
# time (about 200 CPU-seconds, and 200 to run them); TVB_TSAN_CARD=0 leaves
# them out.
tsan_programs="platform_kernel_test video_filter_test video_filter_graph_test audio_filter_test
  audio_filter_graph_test mux_filter_test"
if [ "$tsan_card" -eq 1 ]; then
  tsan_programs+=" driver_core_ksproxy_live_card_test cardhost_test card_removal_test card_time_hold_test
    card_record_removal_test record_card_test"
fi
tsan_programs=$(echo $tsan_programs)
split_programs="record_card_test video_filter_graph_test"
tsan_pid=
tsan_started=0
tsan_log="$logs/tsan-build.log"
start_tsan_build() {
  tsan_started=$(date +%s)
  set -m
  nice -n 19 sh -c "{ [ -z '$sanitizer_pid' ] || tail --pid='$sanitizer_pid' -f /dev/null; } &&
    cmake --preset tsan > /dev/null && cmake --build --preset tsan -j $jobs --target $tsan_programs" \
    > "$tsan_log" 2>&1 &
  tsan_pid=$!
  set +m
}

# 2. release
start_phase "release build and every test"
schedule_log="$PWD/$logs/schedule.txt"
: > "$schedule_log"
release_built=0
cmake --preset release > /dev/null && cmake --build --preset release -j "$jobs"
release_rc=$?
start_sanitizer_build
start_tsan_build
if [ "$release_rc" -eq 0 ]; then
  release_built=1
  summary+=("release build: whole tree ($(elapsed))")
  start_phase "release tests"
  export TVB_SCHEDULE_LOG="$schedule_log"
  run_programs release build/release '.'
  unset TVB_SCHEDULE_LOG
else
  summary+=("release: build failed ($(elapsed))")
  failed_phases+=("release")
fi

# 3. seeds
start_phase "schedule seeds $seed_first..$((seed_first + seed_count - 1)) over the tests the seed decides, $two_cpu_seeds on two processors"
if [ "$seed_count" -eq 0 ] && [ "$two_cpu_seeds" -eq 0 ]; then
  summary+=("seeds: none asked for (TVB_SEEDS=0)")
elif [ "$release_built" -eq 1 ]; then
  seed_log="$PWD/$logs/seeds.log"
  : > "$seed_log"
  export seed_log
  # One line per (processors, seed, program): the program with a filter of
  # its tests that the seed decided in phase 2. Each run prints nothing on
  # success.
  sort -u "$schedule_log" | awk '{ f[$1] = (f[$1] == "" ? $2 : f[$1] ":" $2) } END { for (p in f) print p, f[p] }' |
    while read -r prog filter; do
      [ -x "$prog" ] || continue
      for ((s = seed_first; s < seed_first + seed_count; s++)); do echo "1 $s $prog $filter"; done
    done > "$logs/seed-runs.txt"
  # On two processors the scheduler also switches where processors meet (spin
  # locks, IRQL drops, interlocked operations, stream pointers), so phase 2's log does not say which
  # tests a seed decides there: these programs run whole. Started first, as
  # they are the long ones.
  awk '$1 !~ /(^|,)slow(,|$)/ && ($3 ~ /\/driver\/(filters|entry|decoder)\// || $1 ~ /(^|,)card(,|$)/) { print $3 }' \
    build/release/test-programs.txt |
    while read -r prog; do
      [ -x "$prog" ] || continue
      for ((s = seed_first; s < seed_first + two_cpu_seeds; s++)); do echo "2 $s $prog *"; done
    done > "$logs/seed-runs-two-cpus.txt"
  cat "$logs/seed-runs-two-cpus.txt" "$logs/seed-runs.txt" > "$logs/seed-runs-all.txt"
  mv "$logs/seed-runs-all.txt" "$logs/seed-runs.txt"
  # Twice as many runs at once as there are cores: many of these programs
  # spend part of their time waiting on the wall clock (a picture's period,
  # a removal's grace time), and the rerun tests are the schedule-sensitive
  # ones, so a loaded machine is a fair place for them.
  xargs -P $((jobs * 2)) -L 1 sh -c '
    cpus=$([ "$0" -eq 2 ] && echo " on two processors")
    out=$(TVB_KERNEL_CPUS=$0 TVB_KERNEL_SEED=$1 timeout --kill-after=20 1200 "$2" --gtest_brief=1 --gtest_filter="$3" 2>&1) ||
      { printf "FAILED seed %s%s: %s\n%s\n" "$1" "$cpus" "$2" "$out" >> "$seed_log"; }' < "$logs/seed-runs.txt"
  runs=$(grep -c . "$logs/seed-runs.txt")
  runs_two=$(grep -c . "$logs/seed-runs-two-cpus.txt")
  tests=$([ "$seed_count" -eq 0 ] || sort -u "$schedule_log" | grep -c .)
  bad=$(grep -c '^FAILED seed' "$seed_log")
  summary+=("seeds: ${tests:-0} tests in $((runs - runs_two)) program runs, $runs_two whole programs on two processors, $bad runs failed ($(elapsed))")
  if [ "$bad" -ne 0 ]; then
    failed_phases+=("seeds")
    head -80 "$seed_log"
    while IFS= read -r l; do summary+=("    $l"); done < <(grep '^FAILED seed' "$seed_log")
    summary+=("    replay one: TVB_KERNEL_SEED=<seed> <program>, with TVB_KERNEL_CPUS=2 for a run on two processors (the failing test also prints its filter)")
    summary+=("    details: $seed_log")
  fi
else
  summary+=("seeds: not run (no release build)")
fi

# 4. asan. The fuzz preset is the ASan/UBSan build with libFuzzer's coverage
# hooks besides: the unit tests run from it as they would from the asan
# preset's, and the fuzz targets need no second build of the tree.
start_phase "ASan/UBSan build (fuzz preset) of the unit and whole-card tests and the fuzz targets"
echo "(building since the release build ended; its output: $sanitizer_log)"
sanitizer_built=0
wait "$sanitizer_pid"
sanitizer_rc=$?
sanitizer_pid=
if [ "$sanitizer_rc" -eq 0 ]; then
  sanitizer_built=1
  summary+=("asan build: unit and whole-card test programs, fuzz targets ($(elapsed) after the seeds,
    $(elapsed "$sanitizer_started") since it started beside the release tests)")
  start_phase "ASan/UBSan tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_programs asan build/fuzz '^(unit|card)$'
  unset ASAN_OPTIONS UBSAN_OPTIONS
else
  tail -60 "$sanitizer_log"
  summary+=("asan: build failed ($(elapsed)); its output: $sanitizer_log")
  failed_phases+=("asan")
fi

# 5. fuzz
start_phase "fuzz runs: each libFuzzer target for a bounded time"
if [ "$sanitizer_built" -eq 0 ]; then
  summary+=("fuzz: not run (no sanitizer build)")
  failed_phases+=("fuzz")
elif ls build/fuzz/fuzz-bin/* > /dev/null 2>&1; then
  junit="$logs/fuzz.xml"
  # A target runs for its seconds whatever the load: twice as many at once
  # as there are cores halves the wall time and costs little coverage.
  # fuzz-runs/ holds the fuzz runs alone: ctest from the top would first list
  # the tests of every sanitizer-built test program.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/fuzz/fuzz-runs -j $((jobs * 2)) --output-junit "$PWD/$junit" > "$logs/fuzz.log" 2>&1
  rc=$?
  n=$(grep -c '<testcase ' "$junit" 2>/dev/null)
  f=$(grep -c 'status="fail"' "$junit" 2>/dev/null)
  s=$(grep -c 'status="notrun"' "$junit" 2>/dev/null)
  n=${n:-0} f=${f:-0} s=${s:-0}
  summary+=("fuzz: $n targets, $((n - f - s)) clean, $s held, $f with findings ($(elapsed))")
  if [ "$rc" -ne 0 ] || [ "$f" -ne 0 ] || [ "$n" -eq 0 ]; then
    failed_phases+=("fuzz")
    grep -A40 "The following tests FAILED" "$logs/fuzz.log" | head -40
    while IFS= read -r l; do summary+=("    $l"); done < <(
      grep -E 'runtime error|ERROR: (Address|Leak|Undefined)|SUMMARY: |Base64: |Test unit written' "$logs/fuzz.log" | head -12)
    summary+=("    details: $logs/fuzz.log; rerun one with ctest --preset fuzz -R <name> --output-on-failure")
  fi
else
  summary+=("fuzz: no fuzz targets")
  failed_phases+=("fuzz")
fi

# 6. tsan
start_phase "ThreadSanitizer build (tsan preset) and run of the programs with threads of their own"
echo "(building since the ASan/UBSan build ended; its output: $tsan_log)"
wait "$tsan_pid"
tsan_rc=$?
tsan_pid=
if [ "$tsan_rc" -eq 0 ]; then
  summary+=("tsan build: $(wc -w <<< "$tsan_programs") test programs ($(elapsed) after the fuzz runs,
    $(elapsed "$tsan_started") since the release build ended)")
  start_phase "ThreadSanitizer tests"
  # halt_on_error=0: every race of a program is reported, and it exits 66.
  export TSAN_OPTIONS=halt_on_error=0:exitcode=66:second_deadlock_stack=1
  run_programs tsan build/tsan '.' "$tsan_programs"
  unset TSAN_OPTIONS
else
  tail -60 "$tsan_log"
  summary+=("tsan: build failed ($(elapsed)); its output: $tsan_log")
  failed_phases+=("tsan")
fi

echo
echo "==================== summary ===================="
printf '%s\n' "${summary[@]}"
if [ ${#failed_phases[@]} -ne 0 ]; then
  echo "FAILED: ${failed_phases[*]}"
  exit 1
fi
echo "all passed"
