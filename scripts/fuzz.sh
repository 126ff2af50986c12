#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS each, seeded from its
# corpus folder (<area>/fuzz/corpus/<target>), and keeps no new corpus files.
# Fails when a target fails, when a target ends without libFuzzer's DONE line
# (it ran no input), and when BUILD_DIR holds no fuzz target at all.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}; secs=${2:-20}
found=0
ran=0
for t in $(find "$dir" -maxdepth 3 -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$t")
  found=1
  seeds=()
  for area in daemon dnsproxy linuxhelper; do
    if [ -d "$area/fuzz/corpus/$name" ]; then seeds+=("$area/fuzz/corpus/$name"); fi
  done
  work=$(mktemp -d)
  echo "-- $name (${secs}s)"
  "$t" -max_total_time="$secs" -print_final_stats=0 "$work" "${seeds[@]}" 2>"$work.log" \
    || { tail -50 "$work.log"; rm -rf "$work" "$work.log"; exit 1; }
  done_line=$(grep -E '^#[0-9]+.*DONE' "$work.log" | tail -1 || true)
  if [ -z "$done_line" ]; then
    tail -20 "$work.log"
    rm -rf "$work" "$work.log"
    echo "fuzz FAILED: $name ended without running its inputs (no DONE line)" >&2
    exit 1
  fi
  echo "$done_line"
  ran=$((ran + 1))
  rm -rf "$work" "$work.log"
done
[ $found -eq 1 ] || { echo "fuzz FAILED: no fuzz targets built in $dir" >&2; exit 1; }
echo "fuzz passed ($ran targets)"
