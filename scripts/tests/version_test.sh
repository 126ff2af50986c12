#!/usr/bin/env bash
# Every program answers --version with its name and the project's version
# (project(VERSION) in CMakeLists.txt), on standard output, exit status 0.
#
#   version_test.sh VERSION PROGRAM...
set -uo pipefail
version=$1
shift
failures=0
for program in "$@"; do
  name=$(basename "$program")
  out=$("$program" --version 2>/dev/null)
  status=$?
  if [ "$status" -eq 0 ] && [ "$out" = "$name $version" ]; then
    echo "ok    $name --version: $out"
  else
    echo "FAIL  $name --version: exit $status, \"$out\" (want \"$name $version\")"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
