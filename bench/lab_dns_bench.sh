#!/usr/bin/env bash
# The desktop lab's connect figure: on each desktop (testing/lab/), the
# installed package, `vantelmoorctl connect` from its start until the
# desktop resolves the probe name through the tunnel's server, ROUNDS times
# (a disconnect, and the desktop resolving through its LAN server again,
# between rounds); prints the median, the fastest and the slowest per
# desktop. One boot per desktop, desktops one after another (a quiet
# machine for each). The figures from an event to DNS through the tunnel
# again are the seconds in the lab's matrix (testing/lab/lab.sh).
#
# Usage (as root): bench/lab_dns_bench.sh SLEEP-TOOL [ROUNDS] [DESKTOPS]
#   SLEEP-TOOL  build/testing/lab/lab-prepare-for-sleep
#   ROUNDS      default 10;  DESKTOPS  default "a b c d e f"
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sleep_tool=${1:?usage: $0 SLEEP-TOOL [ROUNDS] [DESKTOPS]}
rounds=${2:-10}
desktops=${3:-a b c d e f}
source "$here/scripts/package-lib.sh"
source "$here/testing/lab/roots.sh"
source "$here/testing/lab/world.sh"
source "$here/testing/lab/desktops.sh"
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }

run=$(mktemp -d /var/tmp/vantelmoor-lab-bench.XXXXXX)
trap 'world_down >/dev/null 2>&1; rm -rf "$run"' EXIT
lab_base || exit 1
pkg_build_deb "$here" "$run/package" >"$run/package.out" 2>&1 || { cat "$run/package.out"; exit 1; }

# await EXPECTED: ms until the desktop resolves to EXPECTED (at most 10 s), or empty.
await() {
  local since=$1 expected=$2 _
  for _ in $(seq 400); do
    [ "$(resolve)" = "$expected" ] && { echo $(($(now_ms) - since)); return; }
    sleep 0.02
  done
}

echo "desktop | connect → DNS through the tunnel, median (min–max) of $rounds | failed rounds"
echo "---|---|---"
for d in $desktops; do
  world_names "$d" "$run"
  if ! world_desktop_up "$PKG_DEB" "$sleep_tool"; then
    echo "$d $(desk_title "$d") | — | $W_ERROR"
    world_down >/dev/null 2>&1
    continue
  fi
  times=() failures=0 why=""
  for _ in $(seq "$rounds"); do
    since=$(now_ms)
    if ! ctl connect --wait 30 >"$W_DIR/connect.out" 2>&1; then
      failures=$((failures + 1))
      why=$(grep -i error "$W_DIR/connect.out" | tail -1 | cut -c1-120)
      continue
    fi
    t=$(await "$since" "$LAB_ANSWER_TUNNEL")
    if [ -n "$t" ]; then times+=("$t"); else failures=$((failures + 1)); why="never through the tunnel"; fi
    ctl disconnect >/dev/null 2>&1
    back=$LAB_ANSWER_LAN1
    await "$(now_ms)" "$back" >/dev/null
  done
  if [ ${#times[@]} -gt 0 ]; then
    sorted=$(printf '%s\n' "${times[@]}" | sort -n)
    count=${#times[@]}
    median=$(echo "$sorted" | sed -n "$(((count + 1) / 2))p")
    echo "$d $(desk_title "$d") | $(secs "$median") s ($(secs "$(echo "$sorted" | head -1)")–$(secs "$(echo "$sorted" | tail -1)") s) | $failures${why:+ ($why)}"
  else
    echo "$d $(desk_title "$d") | — | $failures${why:+ ($why)}"
  fi
  world_down >/dev/null 2>&1
done
