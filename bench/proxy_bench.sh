#!/usr/bin/env bash
# DNS proxy benchmark: VantelmoorDNSProxy side by side with dnss (a DoH
# forwarder, cache off) and with the upstream's own capacity (h2load straight
# at unbound's DoH endpoint), all in the same run against the same unbound.
#
# Usage: bench/proxy_bench.sh [RUNS] [SECONDS]   (defaults 3 runs of 8 s)
# Writes bench/results/proxy.md, proxy-sweep.dat and proxy-sweep.png.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}; secs=${2:-8}
scripts/install-deps.sh --test
for p in dnss nghttp2-client gnuplot-nox; do
  dpkg-query -W -f='${Status}' $p 2>/dev/null | grep -q "ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target VantelmoorDNSProxy resolver_bench udp_ping

out=bench/results; mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; testing/unbound-doh.sh stop "$work/ub"; rm -rf "$work"; }
trap cleanup EXIT

DOH=18443; DNS=18053; PROXY=19053; DNSS=19153
testing/unbound-doh.sh start "$work/ub" $DOH $DNS
export SSL_CERT_FILE="$work/ub/ca.pem"
url="https://127.0.0.1:$DOH/dns-query"

build/dnsproxy/VantelmoorDNSProxy --doh-url "$url" --listen 127.0.0.1:$PROXY 2>"$work/proxy.log" &
proxy_pid=$!; pids+=($proxy_pid)
dnss -enable_dns_to_https -enable_cache=false -dns_listen_addr 127.0.0.1:$DNSS \
  -https_upstream "$url" -https_client_cafile "$work/ub/ca.pem" -fallback_upstream 127.0.0.1:$DNS \
  -logfile "$work/dnss.log" &
dnss_pid=$!; pids+=($dnss_pid)
for port in $PROXY $DNSS; do
  for _ in $(seq 100); do dig +tries=1 +time=1 -p $port @127.0.0.1 www.example.test +short | grep -q 192.0.2.1 && break; sleep 0.1; done
done

# One query as a DoH body for h2load, and a query file for dnsperf.
printf '\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03www\x07example\x04test\x00\x00\x01\x00\x01' > "$work/q.bin"
printf 'www.example.test A\n' > "$work/queries.txt"

median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
rss_anon() { awk '/RssAnon/ {print $2}' /proc/$1/status; }

h2_rps() {  # CONNS STREAMS -> requests/s
  h2load -D "$secs" -c "$1" -m "$2" -t 1 -d "$work/q.bin" -H 'content-type: application/dns-message' \
    -H 'accept: application/dns-message' "$url" 2>/dev/null | awk '/^finished in/ {gsub(",","",$4); print $4}'
}
h2_mean_ms() {  # one connection, one stream: mean request time in ms
  h2load -n 3000 -c 1 -m 1 -d "$work/q.bin" -H 'content-type: application/dns-message' \
    -H 'accept: application/dns-message' "$url" 2>/dev/null | awk '/^time for request:/ {v=$6; u=$6; sub(/[a-z]+$/,"",v); sub(/^[0-9.]+/,"",u); if (u=="us") v/=1000; if (u=="s") v*=1000; print v}'
}
h2_cpu_us() {  # h2load's own CPU time per request (µs) at 4 connections × 25 streams
  ( h2load -D "$secs" -c 4 -m 25 -t 1 -d "$work/q.bin" -H 'content-type: application/dns-message' \
      -H 'accept: application/dns-message' "$url" 2>/dev/null | awk '/^requests:/ {print $8}'; times ) \
    | awk 'NR==1 {req=$1} NR==3 { split($1,u,"m"); split($2,s,"m"); sub("s","",u[2]); sub("s","",s[2]);
             cpu=(u[1]*60+u[2])+(s[1]*60+s[2]); if (req>0) printf "%.1f\n", cpu*1e6/req; else print "n/a" }'
}
perf_qps() {  # PORT MODE CLIENTS OUTSTANDING_PER_CLIENT -> qps (dnsperf -q is the total)
  dnsperf -s 127.0.0.1 -p "$1" -m "$2" -d "$work/queries.txt" -c "$3" -q "$(( $3 * $4 ))" -l "$secs" -t 2 2>/dev/null \
    | awk '/Queries per second/ {print $4}'
}
ping_ms() {  # PORT -> mean latency (ms), one query at a time, back to back
  build/bench/udp_ping "$1" 20000
}
perf_lat_ms() {  # PORT -> mean latency (ms), one query at a time (dnsperf paces them)
  dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries.txt" -c 1 -q 1 -l "$secs" -t 2 2>/dev/null \
    | awk '/Average Latency/ {print $4*1000}'
}
repeat() { local i; for i in $(seq "$runs"); do "$@"; done | median; }
# The resolver alone (our HTTP/2 engine, no relay, no UDP), as
# Google Benchmark medians of RUNS repetitions: "Q exchanges/s MEAN_MS" for
# each Q outstanding that matches $1 (a regex alternation).
resolver_alone() {
  VANTELMOOR_BENCH_DOH_URL="$url" build/bench/resolver_bench --benchmark_filter="/($1)/" \
    --benchmark_min_time="$secs" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null \
    | awk -F, '/^"BM_/ && !/_(mean|stddev|cv)"/ { split($1, n, "/"); printf "%s %s %.3f\n", n[2], $7, $3/1e6 }'
}

echo "measuring (runs=$runs, ${secs}s each)..."
idle_proxy=$(rss_anon $proxy_pid); idle_dnss=$(rss_anon $dnss_pid)
limit_rps=$(repeat h2_rps 4 25)
limit_ms=$(repeat h2_mean_ms)
cpu_h2=$(repeat h2_cpu_us)
alone=$(resolver_alone '1|400')
alone_rps=$(awk '$1==400 {printf "%.0f", $2}' <<<"$alone")
alone_ms=$(awk '$1==1 {print $3}' <<<"$alone")
cpu_ticks() { awk '{print $14+$15}' /proc/$1/stat; }
cpu_us_per_query() {  # TICKS_BEFORE TICKS_AFTER QPS -> CPU microseconds per query over the runs
  awk -v a="$1" -v b="$2" -v q="$3" -v n="$runs" -v s="$secs" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (q+0 == 0) print "n/a"; else printf "%.1f", (b-a)/hz*1e6/(q*n*s) }'
}
t0=$(cpu_ticks $proxy_pid)
udp_proxy=$(repeat perf_qps $PROXY udp 4 100); load_proxy=$(rss_anon $proxy_pid)
cpu_proxy=$(cpu_us_per_query "$t0" "$(cpu_ticks $proxy_pid)" "$udp_proxy")
t0=$(cpu_ticks $dnss_pid)
udp_dnss=$(repeat perf_qps $DNSS udp 4 100); load_dnss=$(rss_anon $dnss_pid)
cpu_dnss=$(cpu_us_per_query "$t0" "$(cpu_ticks $dnss_pid)" "$udp_dnss")
lat_proxy=$(repeat ping_ms $PROXY); lat_dnss=$(repeat ping_ms $DNSS)
# The client's own UDP leg: straight at the upstream's plain DNS port. A
# forwarder's one-at-a-time latency cannot be below this plus the
# upstream's one-stream DoH time.
lat_udp=$(repeat ping_ms $DNS)
# dnsperf with one query outstanding leaves idle gaps between queries (shown
# for comparison with earlier runs).
paced_proxy=$(repeat perf_lat_ms $PROXY); paced_dnss=$(repeat perf_lat_ms $DNSS)
tcp_proxy=$(repeat perf_qps $PROXY tcp 4 20); tcp_dnss=$(repeat perf_qps $DNSS tcp 4 20)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b+0 == 0) print "n/a"; else printf "%.2f", a/b }'; }
{
  echo "# Proxy benchmark — $(date -u +%Y-%m-%d) — $(nproc) cores, $(uname -r)"
  echo
  echo "Medians of $runs runs of ${secs}s. Upstream: unbound DoH (HTTP/2, TLS) on loopback, local data."
  echo
  echo "| Measure | VantelmoorDNSProxy | dnss | limit (upstream via h2load) | proxy/dnss | proxy/limit | target |"
  echo "|---|---|---|---|---|---|---|"
  echo "| UDP 4 clients × 100 outstanding (q/s) | $udp_proxy | $udp_dnss | $limit_rps (4 conns × 25 streams) | $(ratio $udp_proxy $udp_dnss) | $(ratio $udp_proxy $limit_rps) | ≥ 2.5 × dnss, ≥ 0.6 × limit |"
  echo "| UDP one at a time, back to back (udp_ping), mean latency (ms) | $lat_proxy | $lat_dnss | $limit_ms (1 stream) | $(ratio $lat_proxy $lat_dnss) | $(ratio $lat_proxy $limit_ms) | ≤ 1.5 × limit |"
  echo "| Floor for one at a time: h2load 1 × 1 + udp_ping straight to the upstream's plain DNS (ms) | | | $(awk -v a="$limit_ms" -v b="$lat_udp" 'BEGIN {printf "%.3f", a+b}') ($limit_ms + $lat_udp) | | $(awk -v p="$lat_proxy" -v a="$limit_ms" -v b="$lat_udp" 'BEGIN { if (a+b == 0) print "n/a"; else printf "%.2f", p/(a+b)}') (proxy / floor) | |"
  echo "| UDP one at a time, dnsperf -c 1 -q 1 (paced), mean latency (ms) | $paced_proxy | $paced_dnss | | $(ratio $paced_proxy $paced_dnss) | | |"
  echo "| TCP 4 clients × 20 outstanding (q/s) | $tcp_proxy | $tcp_dnss | | $(ratio $tcp_proxy $tcp_dnss) | | ≥ 10 × dnss |"
  echo "| Resolver alone, 400 outstanding (exchanges/s) | $alone_rps | | $limit_rps | | $(ratio $alone_rps $limit_rps) | (ceiling of the HTTP/2 client) |"
  echo "| Resolver alone, one at a time (ms per exchange) | $alone_ms | | $limit_ms | | $(ratio $alone_ms $limit_ms) | (ceiling of the HTTP/2 client) |"
  echo "| CPU time per query under the UDP load (µs) | $cpu_proxy | $cpu_dnss | $cpu_h2 (h2load per request) | $(ratio $cpu_proxy $cpu_dnss) | $(ratio $cpu_proxy $cpu_h2) | ≤ 1.0 × h2load |"
  echo "| RssAnon idle (kB) | $idle_proxy | $idle_dnss | | $(ratio $idle_proxy $idle_dnss) | | ≤ 4096 kB |"
  echo "| RssAnon after UDP load (kB) | $load_proxy | $load_dnss | | $(ratio $load_proxy $load_dnss) | | ≤ 0.5 × dnss |"
  echo
  echo "Commands: \`dnsperf -s 127.0.0.1 -p PORT -m udp|tcp -d queries.txt -c C -q C×Q -l $secs\` (-q is the total outstanding);"
  echo "\`h2load -D $secs -c 4 -m 25 -t 1 -d q.bin -H 'content-type: application/dns-message' $url\`;"
  echo "Resolver alone: \`build/bench/resolver_bench --benchmark_min_time=$secs\` (DoHResolver driven directly, Q queries outstanding).";
  echo "dnss: \`dnss -enable_dns_to_https -enable_cache=false -https_upstream $url\`."
} > "$out/proxy.md"

# Concurrency sweep (4 clients, Q outstanding each) for the plot.
echo "# outstanding proxy_udp dnss_udp limit_h2 resolver_alone" > "$out/proxy-sweep.dat"
for q in 1 2 5 10 25 50 100; do
  alone_q=$(runs=1 resolver_alone $((4*q)) | awk '{printf "%.0f", $2}')
  echo "$((4*q)) $(perf_qps $PROXY udp 4 $q) $(perf_qps $DNSS udp 4 $q) $(h2_rps 4 $q) $alone_q" >> "$out/proxy-sweep.dat"
done
gnuplot <<PLOT
set terminal pngcairo size 900,560
set output "$out/proxy-sweep.png"
set title "DNS over UDP through a DoH forwarder vs. the upstream's own capacity"
set xlabel "queries outstanding (4 clients)"; set ylabel "queries per second"
set logscale x; set key left top; set grid
plot "$out/proxy-sweep.dat" using 1:2 with linespoints title "VantelmoorDNSProxy", \
     "" using 1:3 with linespoints title "dnss (cache off)", \
     "" using 1:4 with linespoints title "limit: unbound DoH via h2load", \
     "" using 1:5 with linespoints dashtype 2 title "DoH resolver alone (no relay)"
PLOT
# The plot shown in BENCHMARKS.md.
cp "$out/proxy-sweep.png" bench/proxy-sweep.png
cat "$out/proxy.md"
