#!/usr/bin/env bash
# Answer cache benchmark: VantelmoorDNSProxy with its cache beside dnsdist
# with a packet cache of the same size, same run, same unbound behind both;
# and the proxy's misses with the cache on beside the proxy without it. The
# ceiling, in the same run: bench/udp_reflect, which answers every datagram
# with itself and does nothing else.
#
# Usage: bench/cache_bench.sh [RUNS] [SECONDS]   (defaults 3 runs of 8 s)
# Writes bench/results/cache.md.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}; secs=${2:-8}
scripts/install-deps.sh --test
dpkg-query -W -f='${Status}' dnsdist 2>/dev/null | grep -q "ok installed" || {
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends dnsdist
}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target VantelmoorDNSProxy udp_ping udp_reflect

out=bench/results; mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; testing/unbound-doh.sh stop "$work/ub"; rm -rf "$work"; }
trap cleanup EXIT

DOH=18443; DNS=18053; CACHED=19253; METRICS=19254; PLAIN=19353; DNSDIST=19453; REFLECT=19553
ENTRIES=100000
testing/unbound-doh.sh start "$work/ub" $DOH $DNS
export SSL_CERT_FILE="$work/ub/ca.pem"
url="https://127.0.0.1:$DOH/dns-query"

build/dnsproxy/VantelmoorDNSProxy --doh-url "$url" --listen 127.0.0.1:$CACHED \
  --cache-size $ENTRIES --metrics-listen 127.0.0.1:$METRICS 2>"$work/cached.log" &
cached_pid=$!; pids+=($cached_pid)
build/dnsproxy/VantelmoorDNSProxy --doh-url "$url" --listen 127.0.0.1:$PLAIN 2>"$work/plain.log" &
plain_pid=$!; pids+=($plain_pid)
# dnsdist: one listener thread per core (reusePort), the same number of
# entries, unbound's plain DNS port as its backend (hits never reach it).
{
  for _ in $(seq "$(nproc)"); do echo "addLocal('127.0.0.1:$DNSDIST', {reusePort=true})"; done
  echo "newServer({address='127.0.0.1:$DNS'})"
  echo "pc = newPacketCache($ENTRIES, {maxTTL=86400, minTTL=0, temporaryFailureTTL=5, staleTTL=3600})"
  echo "getPool(''):setCache(pc)"
  echo "setSecurityPollSuffix('')"
} > "$work/dnsdist.conf"
dnsdist --supervised --disable-syslog -C "$work/dnsdist.conf" >"$work/dnsdist.log" 2>&1 &
dnsdist_pid=$!; pids+=($dnsdist_pid)
build/bench/udp_reflect $REFLECT & pids+=($!)
for port in $CACHED $PLAIN $DNSDIST; do
  for _ in $(seq 100); do dig +tries=1 +time=1 -p $port @127.0.0.1 www.example.test +short | grep -q 192.0.2.1 && break; sleep 0.1; done
done

printf 'www.example.test A\n' > "$work/hit.txt"
# The fill: ENTRIES distinct names, each asked once.
for i in $(seq 1 $ENTRIES); do echo "n$i.bench.test A"; done > "$work/fill.txt"

rss_anon() { awk '/RssAnon/ {print $2}' /proc/$1/status; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
perf_qps() {  # PORT FILE -> qps, 4 clients × 100 outstanding
  dnsperf -s 127.0.0.1 -p "$1" -d "$2" -c 4 -q 400 -l "$secs" -t 2 2>/dev/null \
    | awk '/Queries per second/ {print $4}'
}
ping_ms() { build/bench/udp_ping "$1" 20000; }
repeat() { local i; for i in $(seq "$runs"); do "$@"; done | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b+0 == 0) print "n/a"; else printf "%.2f", a/b }'; }

echo "measuring (runs=$runs, ${secs}s each)..."
rss_before=$(rss_anon $cached_pid)
hits_limit=$(repeat perf_qps $REFLECT "$work/hit.txt")
hits_proxy=$(repeat perf_qps $CACHED "$work/hit.txt")
hits_dnsdist=$(repeat perf_qps $DNSDIST "$work/hit.txt")
lat_proxy=$(repeat ping_ms $CACHED); lat_dnsdist=$(repeat ping_ms $DNSDIST)
lat_limit=$(repeat ping_ms $REFLECT)
# Misses: each run asks names nobody asked before, each once (dnsperf
# would start the file over when it runs out, and the repeats would hit).
miss_run() {
  local f="$work/m.$1.$RANDOM.txt" tag=$RANDOM$RANDOM
  seq 1 200000 | sed "s/.*/m$tag-&.bench.test A/" > "$f"
  dnsperf -s 127.0.0.1 -p "$1" -d "$f" -c 4 -q 400 -n 1 -l "$secs" -t 2 2>/dev/null \
    | awk '/Queries per second/ {print $4}'
}
miss_cached=$(repeat miss_run $CACHED); miss_plain=$(repeat miss_run $PLAIN)
dnsperf -s 127.0.0.1 -p $CACHED -d "$work/fill.txt" -c 4 -q 400 -n 1 -t 5 >/dev/null 2>&1
sleep 1
rss_full=$(rss_anon $cached_pid)
# Each shard keeps its share; the kernel spreads dnsperf's sockets unevenly.
kept=$(curl -s http://127.0.0.1:$METRICS/metrics | awk '/^vantelmoor_dnsproxy_cache_entries / {print $2}')
dnsperf -s 127.0.0.1 -p $DNSDIST -d "$work/fill.txt" -c 4 -q 400 -n 1 -t 5 >/dev/null 2>&1
sleep 1
rss_dnsdist=$(rss_anon $dnsdist_pid)

{
  echo "# Answer cache benchmark — $(date -u +%Y-%m-%d) — $(nproc) cores, $(uname -r)"
  echo
  echo "Medians of $runs runs of ${secs}s; unbound on loopback behind both; dnsdist $(dnsdist --version 2>/dev/null | awk 'NR==1 {print $2}') with newPacketCache($ENTRIES), one listener per core."
  echo
  echo "| Measure | VantelmoorDNSProxy --cache-size $ENTRIES | dnsdist packet cache | ratio | target | ceiling (udp_reflect) | proxy / ceiling | dnsdist / ceiling |"
  echo "|---|---|---|---|---|---|---|---|"
  echo "| Hits, UDP 4 clients × 100 outstanding (q/s) | $hits_proxy | $hits_dnsdist | $(ratio $hits_proxy $hits_dnsdist) | ≥ 1.5 | $hits_limit | $(ratio $hits_proxy $hits_limit) | $(ratio $hits_dnsdist $hits_limit) |"
  echo "| Hit latency one at a time (udp_ping, ms) | $lat_proxy | $lat_dnsdist | $(ratio $lat_proxy $lat_dnsdist) | ≤ 1.0 | $lat_limit | $(ratio $lat_proxy $lat_limit) | $(ratio $lat_dnsdist $lat_limit) |"
  echo "| RssAnon after $ENTRIES distinct names (kB) | $rss_full (idle before: $rss_before; $kept entries kept) | $rss_dnsdist | $(ratio $rss_full $rss_dnsdist) | | | | |"
  echo
  echo "| Misses, UDP 4 × 100, 200,000 new names each asked once (q/s) | cache on: $miss_cached | cache off: $miss_plain | $(ratio $miss_cached $miss_plain) | ≥ 0.95 |"
} > "$out/cache.md"
cat "$out/cache.md"
