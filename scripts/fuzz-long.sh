#!/usr/bin/env bash
# Long fuzzing: runs every fuzz target in BUILD_DIR for RUNS executions
# (default ten million), one target at a time in a single process at the
# lowest priority, seeded from its corpus folder (<area>/fuzz/corpus/<target>).
#
#   scripts/fuzz-long.sh [BUILD_DIR] [RUNS] [TARGET...]
#
# The targets' new inputs go to BUILD_DIR/fuzz-long/<target>/corpus (never
# into the repository), their logs to BUILD_DIR/fuzz-long/<target>.log, and
# one line per target (final "#N DONE" line, exec/s, wall time) to
# BUILD_DIR/fuzz-long-summary.txt. The first crash, leak, time-out or
# out-of-memory stops the run; its input stays in BUILD_DIR/fuzz-long/<target>/.
#
# Inputs are capped at FUZZ_MAX_LEN bytes (default 4096): a few seeds are
# large (a 64 KiB configuration line) and would otherwise let every mutation
# grow that big and slow the run tenfold; scripts/fuzz.sh replays them whole.
# FUZZ_MAX_TIME (seconds, default none) also ends each target's run when the
# machine is too slow to reach RUNS in the time there is; the summary then
# shows how far it got.
#
# FUZZ_FORK=N (default 0: in-process) runs the target in libFuzzer's fork mode
# with N worker processes that share one corpus and count towards one total
# of RUNS. Each job is a fresh process, which keeps a target whose per-run
# cost grows in a long-lived process (ASan's quarantine, a large corpus) at
# its initial speed, and N > 1 uses several cores. A crash still ends the run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzzlong}
runs=${2:-10000000}
shift $(($# < 2 ? $# : 2))
wanted=("$@")
max_len=${FUZZ_MAX_LEN:-4096}
max_time=${FUZZ_MAX_TIME:-0}
# Seconds one input may take before it counts as a hang. At the lowest
# priority on a busy machine the process can be starved for a while, so the
# default is generous (FUZZ_TIMEOUT overrides it).
timeout=${FUZZ_TIMEOUT:-120}
fork=${FUZZ_FORK:-0}

summary="$dir/fuzz-long-summary.txt"
mkdir -p "$dir/fuzz-long"
found=0
for t in $(find "$dir" -maxdepth 3 -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$t")
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " =~ " $name " ]]; then continue; fi
  found=1
  seeds=()
  for area in daemon dnsproxy linuxhelper; do
    if [ -d "$area/fuzz/corpus/$name" ]; then seeds+=("$area/fuzz/corpus/$name"); fi
  done
  out="$dir/fuzz-long/$name"
  mkdir -p "$out/corpus"
  log="$dir/fuzz-long/$name.log"
  echo "-- $name: $runs runs$([ "$fork" -gt 0 ] && echo " in $fork forked workers") (log $log)"
  start=$(date +%s)
  status=0
  # No -jobs/-workers: libFuzzer then fuzzes in this one process (or, with
  # -fork, in worker processes it starts itself), counting one total.
  nice -n 19 "$t" -fork="$fork" -runs="$runs" -max_len="$max_len" -max_total_time="$max_time" -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  wall=$(($(date +%s) - start))
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  if [ -z "$done_line" ] && [ "$fork" -gt 0 ]; then  # fork mode: last progress line
    done_line=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)
  fi
  rate=$(sed -nE 's/.*exec\/s:? ([0-9]+).*/\1/p' <<<"$done_line")
  [ -n "$rate" ] || rate=$(sed -nE 's/^stat::average_exec_per_sec:[[:space:]]*([0-9]+)/\1/p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    artifact=$(sed -nE 's/.*Test unit written to (.*)$/\1/p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    line="$name FAILED (exit $status) after ${wall}s; last: ${last:-none}; input: ${artifact:-none}"
    echo "$line" | tee -a "$summary"
    grep -E 'ERROR|SUMMARY|invariant|deadly|Abrt|==[0-9]+==' "$log" | head -20 || true
    exit 1
  fi
  line="$name ${done_line:-no DONE line}; exec/s ${rate:-?}; wall ${wall}s"
  echo "$line" | tee -a "$summary"
done
[ $found -eq 1 ] || { echo "no fuzz targets built in $dir"; exit 1; }
