#!/usr/bin/env bash
# Daemon benchmark, in one run: median latency of GET /v1/wireguard/status
# (which runs the helper's `status`) next to the helper's own run time,
# GET /healthz throughput with keep-alive, idle private memory, and the time
# from start to the listening socket.
#
# Usage: bench/daemon_bench.sh [RUNS]   Writes bench/results/daemon.md.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
scripts/install-deps.sh --test
for p in wrk hyperfine; do
  dpkg-query -W -f='${Status}' $p 2>/dev/null | grep -q "ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target vantelmoor-daemon substitute_network_host

out=bench/results; mkdir -p "$out"
work=$(mktemp -d)
daemon_pid=""
cleanup() { [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

helper=$PWD/build/substitute-helper/VantelmoorNetworkHost
export VANTELMOOR_HOST_PATH=$helper VANTELMOOR_SUBSTITUTE_STATE_DIR=$work/helper-state
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
port=19172
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

start_daemon() {  # prints microseconds from exec to the first accepted connection
  local t0 t1
  t0=$(date +%s%N)
  build/daemon/vantelmoor-daemon --port $port --token "$token" --state-dir "$work/state" 2>>"$work/daemon.log" &
  daemon_pid=$!
  until (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; do :; done
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}
stop_daemon() { kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; daemon_pid=""; }

startup_us=$(for i in $(seq "$runs"); do start_daemon; stop_daemon; done | median)
start_daemon >/dev/null
sleep 1
idle_kb=$(awk '/RssAnon/ {print $2}' /proc/$daemon_pid/status)

# wrk reports latency percentiles; one connection, one request at a time.
wrk_p50_us() {  # PATH
  wrk -t1 -c1 -d5s --latency -H "Authorization: Bearer $token" "http://127.0.0.1:$port$1" \
    | awk '$1=="50%" {v=$2; u=v; sub(/[a-z]+$/,"",v); sub(/^[0-9.]+/,"",u); if (u=="ms") v*=1000; if (u=="s") v*=1000000; print v}'
}
status_us=$(for i in $(seq "$runs"); do wrk_p50_us /v1/wireguard/status; done | median)
helper_us=$(hyperfine -N --runs 500 --warmup 20 --export-json "$work/h.json" \
  "$helper status --tunnel-name vantelmoor" >/dev/null 2>&1 \
  && awk -F: '/"median"/ {gsub(/[ ,]/,"",$2); printf "%.1f\n", $2*1000000; exit}' "$work/h.json")
healthz_rps=$(for i in $(seq "$runs"); do
  wrk -t2 -c50 -d5s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/healthz" \
    | awk '/Requests\/sec/ {print $2}'; done | median)
after_kb=$(awk '/RssAnon/ {print $2}' /proc/$daemon_pid/status)
ratio=$(awk -v a="$status_us" -v b="$helper_us" 'BEGIN {printf "%.2f", a/b}')
{
  echo "# Daemon benchmark — $(date -u +%Y-%m-%d) — $(nproc) cores, $(uname -r)"
  echo
  echo "| Measure | Value | Limit / peer | Ratio | Target |"
  echo "|---|---|---|---|---|"
  echo "| GET /v1/wireguard/status, median (µs) | $status_us | helper's own run, median: $helper_us µs | $ratio | ≤ 1.15 |"
  echo "| GET /healthz, keep-alive, 50 connections (req/s) | $healthz_rps | | | |"
  echo "| RssAnon idle (kB) | $idle_kb | | | ≤ 2048 kB |"
  echo "| RssAnon after the runs (kB) | $after_kb | | | |"
  echo "| Start to listening socket, median (µs) | $startup_us | | | |"
  echo
  echo "Helper: the substitute \`VantelmoorNetworkHost status\` (hyperfine -N, 500 runs)."
  echo "Status latency: \`wrk -t1 -c1 -d5s --latency\` 50th percentile, median of $runs runs."
} > "$out/daemon.md"
cat "$out/daemon.md"
