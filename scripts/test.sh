#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: a normal build,
# the lint checks, an ASan+UBSan build, a TSan build of the concurrency
# tests, and short libFuzzer runs. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs=$(nproc)

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  # Tests on unless a stage says otherwise: a build dir configured earlier
  # without them (an old run-daemon.sh) must not turn a stage into no tests.
  cmake -S . -B "$dir" -G Ninja -DVANTELMOOR_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build (RelWithDebInfo)"
build build
echo "== tests"
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs" -LE lab
echo "== desktop lab (booted Debian 12 desktops; skipped, with the reason, where they cannot boot)"
# On its own: its cells have 2 s deadlines, which the other tests' load
# must not decide.
ctest --test-dir build --no-tests=error --output-on-failure -L lab
echo "== lint (clang-format-14, clang-tidy-14 naming rules; fails when it finds nothing to check)"
scripts/lint.sh build

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTELMOOR_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$jobs" -LE "e2e"

echo "== concurrency tests under ThreadSanitizer"
build build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTELMOOR_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --no-tests=error --output-on-failure -j "$jobs" -L concurrency

echo "== fuzz targets (short runs)"
# -O1, as usual for libFuzzer builds: at -O0 with ASan+UBSan the parsers run
# several times slower.
CC=clang-14 CXX=clang++-14 build build-fuzz -DCMAKE_BUILD_TYPE=Debug -DVANTELMOOR_FUZZ=ON \
  -DVANTELMOOR_TESTS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1"
# Fails when the build holds no target or a target runs no input.
scripts/fuzz.sh build-fuzz 20
echo "all test stages passed"
