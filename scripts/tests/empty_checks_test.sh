#!/usr/bin/env bash
# The checks of the test command must fail when they check nothing: lint on a
# tree where it finds no source (no git there either), lint on a tree whose
# sources are not in the compile database, fuzz on a build without targets.
# And the listing lint falls back to outside git must find real files: a
# badly formatted one fails the check.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
command -v clang-format-14 >/dev/null || { echo "SKIP: clang-format-14 not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect_failure NAME EXPECTED_TEXT COMMAND...: the command must exit non-zero
# and say EXPECTED_TEXT.
expect_failure() {
  local name=$1 text=$2
  shift 2
  local out status=0
  out=$("$@" 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then
    echo "FAIL  $name: passed (exit 0); output:"; echo "$out"; failures=$((failures + 1))
  elif ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL  $name: exit $status without \"$text\"; output:"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok    $name (exit $status)"
  fi
}

# A tree of its own, outside any git work tree: lint.sh cd's to its parent.
tree() {  # tree DIR: a checkout with only the scripts
  mkdir -p "$1/scripts"
  cp "$here/scripts/lint.sh" "$here/scripts/fuzz.sh" "$1/scripts/"
}

tree "$work/empty"
mkdir -p "$work/empty/build"
echo '[]' >"$work/empty/build/compile_commands.json"
expect_failure "lint on a tree without sources" "no C++ source found" "$work/empty/scripts/lint.sh"

tree "$work/unformatted"
mkdir -p "$work/unformatted/common"
printf 'int   main( ){return 0;}\n' >"$work/unformatted/common/bad.cpp"
expect_failure "lint outside git finds and checks the sources" "bad.cpp" \
  "$work/unformatted/scripts/lint.sh"

tree "$work/nounits"
mkdir -p "$work/nounits/common" "$work/nounits/build"
printf 'int main() { return 0; }\n' >"$work/nounits/common/good.cpp"
echo '[]' >"$work/nounits/build/compile_commands.json"
expect_failure "lint with no source in the compile database" "none of the sources" \
  "$work/nounits/scripts/lint.sh"

mkdir -p "$work/empty/build-fuzz"
expect_failure "fuzz on a build without targets" "no fuzz targets" \
  "$work/empty/scripts/fuzz.sh" "$work/empty/build-fuzz" 1

[ "$failures" -eq 0 ]
