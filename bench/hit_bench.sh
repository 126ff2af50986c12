#!/usr/bin/env bash
# The cache's hit path: VantelmoorDNSProxy's hits beside dnsdist's packet
# cache and bench/udp_reflect (the ceiling: a blocking server that does no
# work), in alternating runs, and the system calls each server makes per
# query (strace -c -f, attached during one-at-a-time hits).
#
# Usage: [BASE=OLD_BINARY] bench/hit_bench.sh [RUNS] [SECONDS]   (defaults 5 runs of 5 s)
# BASE: another build of VantelmoorDNSProxy (an earlier tree) measured in
# the same runs, hits and misses (new names, 4 × 100), beside this one.
# Writes bench/results/hits.md; reports the load average beside the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}; secs=${2:-5}
dpkg-query -W -f='${Status}' dnsdist 2>/dev/null | grep -q "ok installed" || {
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends dnsdist
}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j 6 --target VantelmoorDNSProxy udp_ping udp_reflect >/dev/null

out=bench/results; mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; testing/unbound-doh.sh stop "$work/ub"; rm -rf "$work"; }
trap cleanup EXIT

DOH=28443; DNS=28053; PROXY=29253; RINGPORT=29653; BASEPORT=29353; DNSDIST=29453; REFLECT=29553
BASE=${BASE:-}
testing/unbound-doh.sh start "$work/ub" $DOH $DNS
export SSL_CERT_FILE="$work/ub/ca.pem"
build/dnsproxy/VantelmoorDNSProxy --doh-url "https://127.0.0.1:$DOH/dns-query" \
  --listen 127.0.0.1:$PROXY --cache-size 1000 2>"$work/proxy.log" &
proxy_pid=$!; pids+=($proxy_pid)
# The same build with its listeners on io_uring.
VANTELMOOR_DNSPROXY_UDP_IO=io_uring build/dnsproxy/VantelmoorDNSProxy \
  --doh-url "https://127.0.0.1:$DOH/dns-query" --listen 127.0.0.1:$RINGPORT --cache-size 1000 \
  2>"$work/ring.log" &
ring_pid=$!; pids+=($ring_pid)
if [ -n "$BASE" ]; then
  "$BASE" --doh-url "https://127.0.0.1:$DOH/dns-query" --listen 127.0.0.1:$BASEPORT \
    --cache-size 1000 2>"$work/base.log" &
  base_pid=$!; pids+=($base_pid)
fi
{
  for _ in $(seq "$(nproc)"); do echo "addLocal('127.0.0.1:$DNSDIST', {reusePort=true})"; done
  echo "newServer({address='127.0.0.1:$DNS'})"
  echo "pc = newPacketCache(1000, {maxTTL=86400, minTTL=0})"
  echo "getPool(''):setCache(pc)"
  echo "setSecurityPollSuffix('')"
} > "$work/dnsdist.conf"
dnsdist --supervised --disable-syslog -C "$work/dnsdist.conf" >"$work/dnsdist.log" 2>&1 &
dnsdist_pid=$!; pids+=($dnsdist_pid)
build/bench/udp_reflect $REFLECT & reflect_pid=$!; pids+=($reflect_pid)
for port in $PROXY $RINGPORT $DNSDIST ${BASE:+$BASEPORT}; do
  for _ in $(seq 100); do dig +tries=1 +time=1 -p $port @127.0.0.1 www.example.test +short | grep -q 192.0.2.1 && break; sleep 0.1; done
done
printf 'www.example.test A\n' > "$work/hit.txt"

ping_ms() { build/bench/udp_ping "$1" 20000; }
perf_qps() {
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/hit.txt" -c 4 -q 100 -l "$secs" -t 2 2>/dev/null \
    | awk '/Queries per second/ {print $4}'
}
# System calls per query: strace attached to every thread while 5,000
# queries go one at a time (strace slows the server; only the count counts; udp_ping sends 500 more to warm up).
calls_per_query() {
  local pid=$1 port=$2 n=5000
  strace -c -f -p "$pid" -o "$work/strace.$port" & local s=$!
  sleep 1
  build/bench/udp_ping "$port" $n >/dev/null
  kill -INT $s; wait $s 2>/dev/null || true
  awk -v n=$((n + 500)) '/total/ {printf "%.2f", $4 / n}' "$work/strace.$port"
  echo -n " ("; awk 'NR>2 && $NF != "total" && $4+0 > 0 {printf "%s %.2f, ", $NF, $4/'$((n + 500))'}' "$work/strace.$port" | sed 's/, $//'; echo ")"
}
miss_qps() {  # new names, each asked once
  local f="$work/m.$1.$RANDOM.txt" tag=$RANDOM$RANDOM
  seq 1 200000 | sed "s/.*/m$tag-&.bench.test A/" > "$f"
  dnsperf -s 127.0.0.1 -p "$1" -d "$f" -c 4 -q 100 -n 1 -l "$secs" -t 2 2>/dev/null \
    | awk '/Queries per second/ {print $4}'
}
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a/b }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
lp=(); ld=(); lr=(); qp=(); qr=(); qd=(); lb=(); qb=(); mp=(); mb=(); le=(); qe=(); me=()
for i in $(seq "$runs"); do  # alternating: each run measures every server back to back
  lp+=("$(ping_ms $PROXY)"); ld+=("$(ping_ms $DNSDIST)"); lr+=("$(ping_ms $REFLECT)")
  qp+=("$(perf_qps $PROXY)"); qr+=("$(perf_qps $REFLECT)"); qd+=("$(perf_qps $DNSDIST)")
  le+=("$(ping_ms $RINGPORT)"); qe+=("$(perf_qps $RINGPORT)")
  mp+=("$(miss_qps $PROXY)"); me+=("$(miss_qps $RINGPORT)")
  if [ -n "$BASE" ]; then
    lb+=("$(ping_ms $BASEPORT)"); qb+=("$(perf_qps $BASEPORT)")
    mb+=("$(miss_qps $BASEPORT)")
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
sc_proxy=$(calls_per_query $proxy_pid $PROXY)
sc_dnsdist=$(calls_per_query $dnsdist_pid $DNSDIST)
sc_reflect=$(calls_per_query $reflect_pid $REFLECT)
sc_ring=$(calls_per_query $ring_pid $RINGPORT)
[ -n "$BASE" ] && sc_base=$(calls_per_query $base_pid $BASEPORT)
mlp=$(printf '%s\n' "${lp[@]}" | median); mld=$(printf '%s\n' "${ld[@]}" | median)
mlr=$(printf '%s\n' "${lr[@]}" | median); mqp=$(printf '%s\n' "${qp[@]}" | median)
mqr=$(printf '%s\n' "${qr[@]}" | median); mqd=$(printf '%s\n' "${qd[@]}" | median)
{
  echo "# Hit path — $(date -u +%Y-%m-%d) — $(nproc) cores, $(uname -r); load $load_before → $load_after"
  echo
  echo "Medians of $runs alternating runs (each run: proxy, dnsdist, udp_reflect back to back)."
  echo
  echo "| Measure | VantelmoorDNSProxy | dnsdist packet cache | udp_reflect | proxy / dnsdist | proxy / reflect |"
  echo "|---|---|---|---|---|---|"
  echo "| Hit latency one at a time (udp_ping, ms) | $mlp | $mld | $mlr | $(ratio $mlp $mld) | $(ratio $mlp $mlr) |"
  echo "| Hits, dnsperf -c 4 -q 100 (q/s) | $mqp | $mqd | $mqr | $(ratio $mqp $mqd) | $(ratio $mqp $mqr) |"
  echo "| System calls per hit (strace -c -f) | $sc_proxy | $sc_dnsdist | $sc_reflect | | |"
  mle=$(printf '%s\n' "${le[@]}" | median); mqe=$(printf '%s\n' "${qe[@]}" | median)
  mmp=$(printf '%s\n' "${mp[@]}" | median); mme=$(printf '%s\n' "${me[@]}" | median)
  echo
  echo "| The same build | epoll (default) | io_uring (VANTELMOOR_DNSPROXY_UDP_IO=io_uring) | io_uring / epoll |"
  echo "|---|---|---|---|"
  echo "| Hit latency one at a time (ms) | $mlp | $mle | $(ratio $mle $mlp) |"
  echo "| Hits, dnsperf -c 4 -q 100 (q/s) | $mqp | $mqe | $(ratio $mqe $mqp) |"
  echo "| Misses, new names, dnsperf -c 4 -q 100 (q/s) | $mmp | $mme | $(ratio $mme $mmp) |"
  echo "| System calls per hit | $sc_proxy | $sc_ring | |"
  if [ -n "$BASE" ]; then
    mlb=$(printf '%s\n' "${lb[@]}" | median); mqb=$(printf '%s\n' "${qb[@]}" | median)
    mmb=$(printf '%s\n' "${mb[@]}" | median)
    echo
    echo "| Against BASE ($BASE) | this tree | BASE | this / BASE |"
    echo "|---|---|---|---|"
    echo "| Hit latency one at a time (ms) | $mlp | $mlb | $(ratio $mlp $mlb) |"
    echo "| Hits, dnsperf -c 4 -q 100 (q/s) | $mqp | $mqb | $(ratio $mqp $mqb) |"
    echo "| Misses, new names, dnsperf -c 4 -q 100 (q/s) | $mmp | $mmb | $(ratio $mmp $mmb) |"
    echo "| System calls per hit | $sc_proxy | $sc_base | |"
    echo
    echo "Runs: BASE latency ${lb[*]}; q/s ${qb[*]}; misses ${mb[*]}."
  fi
  echo
  echo "Runs (io_uring): latency ${le[*]}; q/s ${qe[*]}; misses ${me[*]}; misses on epoll ${mp[*]}."
  echo "Runs: latency proxy ${lp[*]}; dnsdist ${ld[*]}; reflect ${lr[*]}. q/s proxy ${qp[*]}; dnsdist ${qd[*]}; reflect ${qr[*]}."
} > "$out/hits.md"
cat "$out/hits.md"
