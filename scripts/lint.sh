#!/usr/bin/env bash
# Checks the C++ sources: clang-format-14 with .clang-format, and the naming
# rules of .clang-tidy (readability-identifier-naming only, so it stays quick)
# with clang-tidy-14 on BUILD_DIR's compile_commands.json, one file per core.
# Usage: scripts/lint.sh [BUILD_DIR]   (default: build). Exits non-zero on any
# finding, and when it finds no file or no translation unit to check: a lint
# that checked nothing has not passed.
#
# The sources are git's tracked files; without git, or outside a git
# checkout (an unpacked archive), every *.cpp and *.h under the source
# folders, build trees excluded.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
source_dirs=(common ctl daemon dnsproxy hosthelper linuxhelper bench testing)

if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.h')
else
  echo "-- git not available here: listing the source folders instead"
  present=()
  for d in "${source_dirs[@]}"; do [ -d "$d" ] && present+=("$d"); done
  sources=()
  if [ ${#present[@]} -gt 0 ]; then
    mapfile -t sources < <(find "${present[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
  fi
fi
if [ ${#sources[@]} -eq 0 ]; then
  echo "lint FAILED: no C++ source found to check" >&2
  exit 1
fi

echo "-- clang-format (${#sources[@]} files)"
clang-format-14 --dry-run -Werror "${sources[@]}"

echo "-- clang-tidy naming"
[ -f "$dir/compile_commands.json" ] || { echo "no $dir/compile_commands.json" >&2; exit 1; }
# Translation units in the compile database (fuzz targets only in a fuzz build).
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$' |
  while read -r f; do grep -q "\"file\": \"$PWD/$f\"" "$dir/compile_commands.json" && echo "$f"; done)
if [ ${#units[@]} -eq 0 ]; then
  echo "lint FAILED: none of the sources is in $dir/compile_commands.json" >&2
  exit 1
fi
echo "-- clang-tidy (${#units[@]} translation units)"
findings=$(printf '%s\n' "${units[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy-14 -p "$dir" --quiet \
    --header-filter="^$PWD/(common|ctl|daemon|dnsproxy|hosthelper|linuxhelper|bench)/" 2>&1 |
  grep -E 'warning:|error:' || true)
if [ -n "$findings" ]; then
  echo "$findings"
  exit 1
fi
echo "lint passed (${#sources[@]} files formatted, ${#units[@]} translation units checked)"
