#!/usr/bin/env bash
# The Linux helper's connect and disconnect beside `wg-quick up` and `down`,
# in one run, in the same network namespace with the same configuration (an
# IPv4 full tunnel to a wireguard-go peer: link, keys, address, MTU, policy
# routing and nftables rules): medians of RUNS runs each, taken in turns;
# the processes each starts per connect and the programs per disconnect
# (`strace -f -e trace=execve`); and
# the daemon's POST /v1/wireguard/connect end to end with the helper. Needs
# root and /dev/net/tun (the namespaces of linuxhelper/e2e/netns_lib.sh).
#
# Usage: bench/helper_bench.sh [RUNS]   (default 20) Writes bench/results/helper.md.
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
root=$PWD
scripts/install-deps.sh --test >/dev/null
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target linux_network_host vantelmoor-daemon >/dev/null
HELPER=$root/build/linux-helper/VantelmoorNetworkHost
DAEMON=$root/build/daemon/vantelmoor-daemon

# shellcheck source=../linuxhelper/e2e/netns_lib.sh
. linuxhelper/e2e/netns_lib.sh
netns_require
netns_tools strace curl
netns_names vmbench vb bench
daemon_pid=""
cleanup_extra() { [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null; }
netns_create
netns_link
netns_peer

mkdir -m 0700 "$work/conf" "$work/state"
conf=$work/conf/$IF_C.conf
printf '[Interface]\nPrivateKey = %s\nAddress = 10.213.0.1/24\n[Peer]\nPublicKey = %s\nEndpoint = %s:51820\nAllowedIPs = 0.0.0.0/0\n' \
  "$(cat "$work/client.key")" "$(cat "$work/peer.pub")" "$PEER_LINK" > "$conf"
chmod 0600 "$conf"

now_us() { echo $(( $(date +%s%N) / 1000 )); }
timed() {  # COMMAND...: microseconds it took; fails the run when it fails
  local t0 t1
  t0=$(now_us)
  "$@" >/dev/null 2>"$work/err" || fail "$*: $(cat "$work/err")"
  t1=$(now_us)
  echo $(( t1 - t0 ))
}
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
quick() { in_client wg-quick "$@"; }
helper() { in_client env VANTELMOOR_HOST_RUNTIME_DIR="$rt" "$HELPER" "$@"; }

: > "$work/qu"; : > "$work/qd"; : > "$work/hu"; : > "$work/hd"
for _ in $(seq "$runs"); do
  timed quick up "$conf" >> "$work/qu"
  timed quick down "$conf" >> "$work/qd"
  timed helper connect --tunnel-name "$IF_C" --config-path "$conf" >> "$work/hu"
  timed helper disconnect --tunnel-name "$IF_C" >> "$work/hd"
done
qu=$(median < "$work/qu"); qd=$(median < "$work/qd")
hu=$(median < "$work/hu"); hd=$(median < "$work/hd")

# Processes started by one connect: the pids other than the first that call
# execve (the first is `ip netns exec`, which execs env, which execs the
# command), and the execve calls after those three.
processes() {  # LOG
  awk '/execve\(/ && !/= -1 ENOENT/ {pid[$1] = 1; calls++}
       END {print length(pid) - 1, calls - 3}' "$1"
}
# strace -f would follow a daemonised wireguard-go for ever, and a TERM'd
# strace waits on it: strace is killed (its tracees are detached by the
# kernel) once the traced command itself has exited.
traced() {  # LOG COMMAND...
  local log=$1 spid first
  shift
  : > "$log"
  strace -f -q -e trace=execve -o "$log" "$@" >/dev/null 2>&1 &
  spid=$!
  for _ in $(seq 600); do
    first=$(awk 'NR == 1 {print $1; exit}' "$log")
    [ -n "$first" ] && grep -Eq "^$first +[+]{3} exited" "$log" && break
    sleep 0.05
  done
  kill -KILL "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
}
traced "$work/quick.strace" ip netns exec "$NS_C" env wg-quick up "$conf"
quick down "$conf" 2>/dev/null
traced "$work/helper.strace" ip netns exec "$NS_C" env VANTELMOOR_HOST_RUNTIME_DIR="$rt" \
  "$HELPER" connect --tunnel-name "$IF_C" --config-path "$conf"
# The disconnect starts no child that outlives it, so strace ends with it.
strace -f -q -e trace=execve -o "$work/helper-down.strace" ip netns exec "$NS_C" env \
  VANTELMOOR_HOST_RUNTIME_DIR="$rt" "$HELPER" disconnect --tunnel-name "$IF_C" >/dev/null 2>&1
in_client wg-quick up "$conf" >/dev/null 2>&1
strace -f -q -e trace=execve -o "$work/quick-down.strace" ip netns exec "$NS_C" env \
  wg-quick down "$conf" >/dev/null 2>&1
read -r quick_procs quick_execs < <(processes "$work/quick.strace")
read -r _ helper_down_execs < <(processes "$work/helper-down.strace")
read -r _ quick_down_execs < <(processes "$work/quick-down.strace")
read -r helper_procs helper_execs < <(processes "$work/helper.strace")
helper_programs=$(grep -v ENOENT "$work/helper.strace" | grep -o 'execve("[^"]*"' | sed 's/execve("//; s/"$//' |
  tail -n +4 | xargs -n1 basename | sort | uniq -c | awk '{printf "%s%s×%s", s, $2, $1; s=", "}')

# The daemon end to end: POST /v1/wireguard/connect until it answers
# connected, then POST /v1/wireguard/disconnect.
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
port=49173
ip netns exec "$NS_C" env VANTELMOOR_HOST_PATH="$HELPER" VANTELMOOR_HOST_RUNTIME_DIR="$rt" \
  "$DAEMON" --port $port --token "$token" --state-dir "$work/state" --interface-name "$IF_C" \
  2>"$work/daemon.log" &
daemon_pid=$!
api() {  # METHOD PATH [BODY]
  in_client curl -sS --fail --max-time 60 -X "$1" -H "Authorization: Bearer $token" \
    ${3:+--data-binary "$3"} "http://127.0.0.1:$port$2"
}
for _ in $(seq 100); do api GET /healthz >/dev/null 2>&1 && break; sleep 0.1; done
content=$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' "$conf" | awk '{printf "%s\\n", $0}')
api POST /v1/wireguard/config/import "{\"name\":\"wg.conf\",\"content\":\"$content\"}" >/dev/null ||
  fail "import"
: > "$work/du"; : > "$work/dd"
for _ in $(seq "$runs"); do
  timed api POST /v1/wireguard/connect >> "$work/du"
  timed api POST /v1/wireguard/disconnect >> "$work/dd"
done
du=$(median < "$work/du"); dd=$(median < "$work/dd")

ms() { awk -v v="$1" 'BEGIN {printf "%.1f", v / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
mkdir -p bench/results
{
  echo "| Measure ($runs runs, medians) | helper | wg-quick | helper / wg-quick | target |"
  echo "|---|---|---|---|---|"
  echo "| connect / \`up\` (ms) | $(ms "$hu") | $(ms "$qu") | $(ratio "$hu" "$qu") | ≤ 0.3 |"
  echo "| disconnect / \`down\` (ms) | $(ms "$hd") | $(ms "$qd") | $(ratio "$hd" "$qd") | ≤ 0.3 |"
  echo "| processes started per connect | $helper_procs ($helper_programs) | $quick_procs | | ≤ 3 on wireguard-go |"
  echo "| execve calls per connect | $helper_execs | $quick_execs | | |"
  echo "| execve calls per disconnect | $helper_down_execs | $quick_down_execs | | |"
  echo "| daemon POST connect / \`up\` (ms) | $(ms "$du") | $(ms "$qu") | $(ratio "$du" "$qu") | |"
  echo "| daemon POST disconnect / \`down\` (ms) | $(ms "$dd") | $(ms "$qd") | $(ratio "$dd" "$qd") | |"
} | tee bench/results/helper.md
