#!/usr/bin/env bash
# Checks the C++ sources: clang-format-14 with .clang-format, and the naming
# rules of .clang-tidy (readability-identifier-naming only, so it stays quick)
# with clang-tidy-14 on BUILD_DIR's compile_commands.json, one file per core.
# Usage: scripts/lint.sh [BUILD_DIR]   (default: build). Exits non-zero on any
# finding.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
mapfile -t sources < <(git ls-files '*.cpp' '*.h')

echo "-- clang-format (${#sources[@]} files)"
clang-format-14 --dry-run -Werror "${sources[@]}"

echo "-- clang-tidy naming"
[ -f "$dir/compile_commands.json" ] || { echo "no $dir/compile_commands.json" >&2; exit 1; }
# Translation units in the compile database (fuzz targets only in a fuzz build).
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' |
  while read -r f; do grep -q "\"file\": \"$PWD/$f\"" "$dir/compile_commands.json" && echo "$f"; done)
findings=$(printf '%s\n' "${units[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy-14 -p "$dir" --quiet \
    --header-filter="^$PWD/(common|ctl|daemon|dnsproxy|hosthelper|linuxhelper|bench)/" 2>&1 |
  grep -E 'warning:|error:' || true)
if [ -n "$findings" ]; then
  echo "$findings"
  exit 1
fi
echo "lint passed"
