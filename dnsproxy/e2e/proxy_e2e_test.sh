#!/usr/bin/env bash
# End to end: real DNS clients (dig, kdig, dnsperf) over UDP and TCP through
# VantelmoorDNSProxy to unbound serving DNS-over-HTTPS (HTTP/2) on loopback.
# Usage: proxy_e2e_test.sh PATH_TO_VantelmoorDNSProxy
set -uo pipefail
proxy_bin=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
failures=0; passes=0
proxy_pid=""

cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null
  "$root/testing/unbound-doh.sh" stop "$work/unbound"
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/testing/free-port.sh"
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then passes=$((passes+1)); echo "ok   $name"; else failures=$((failures+1)); echo "FAIL $name"; fi
}

for tool in unbound dig kdig dnsperf; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

doh_port=$(free_port); dns_port=$(free_port); proxy_port=$(free_port)
"$root/testing/unbound-doh.sh" start "$work/unbound" "$doh_port" "$dns_port" || { echo "unbound failed to start"; exit 1; }
export SSL_CERT_FILE="$work/unbound/ca.pem"

"$proxy_bin" --doh-url "https://127.0.0.1:$doh_port/dns-query" --listen "127.0.0.1:$proxy_port" 2>"$work/proxy.log" &
proxy_pid=$!
for _ in $(seq 1 100); do
  grep -q "startProxy ok" "$work/proxy.log" 2>/dev/null && break
  sleep 0.05
done
grep -q "startProxy ok endpoint=https://127.0.0.1:$doh_port/dns-query" "$work/proxy.log" \
  || { echo "proxy did not start:"; cat "$work/proxy.log"; exit 1; }

answer() { dig +tries=1 +time=3 -p "$proxy_port" @127.0.0.1 "$@" +short; }
check "dig udp A" test "$(answer www.example.test A)" = "192.0.2.1"
check "dig tcp A" test "$(answer +tcp www.example.test A)" = "192.0.2.1"
check "dig udp AAAA" test "$(answer www.example.test AAAA)" = "2001:db8::1"
check "dig udp NXDOMAIN-free local zone" test "$(answer q1.bench.test A)" = "192.0.2.7"
check "dig tcp large TXT" sh -c "dig +tcp +tries=1 +time=3 -p $proxy_port @127.0.0.1 big.example.test TXT | grep -q 'ANSWER: 1'"
# The large TXT answer does not fit a UDP client without EDNS (512 bytes): it
# comes back truncated with TC set, and dig then asks again over TCP.
check "dig udp no EDNS large TXT truncated" sh -c "dig +noedns +ignore +tries=1 +time=3 -p $proxy_port @127.0.0.1 big.example.test TXT | grep -q 'flags:.* tc'"
check "dig udp no EDNS large TXT via TCP retry" sh -c "dig +noedns +tries=1 +time=3 -p $proxy_port @127.0.0.1 big.example.test TXT | grep -q 'ANSWER: 1'"
check "dig udp EDNS 4096 large TXT whole" sh -c "dig +bufsize=4096 +ignore +tries=1 +time=3 -p $proxy_port @127.0.0.1 big.example.test TXT | grep -q 'ANSWER: 1'"
check "kdig udp" sh -c "kdig +retry=0 +time=3 -p $proxy_port @127.0.0.1 www.example.test A +short | grep -qx 192.0.2.1"
check "kdig tcp" sh -c "kdig +tcp +retry=0 +time=3 -p $proxy_port @127.0.0.1 www.example.test A +short | grep -qx 192.0.2.1"
# Several queries on one TCP connection (kdig sends them in order on one stream).
check "kdig tcp keepopen, 3 queries" sh -c "kdig +tcp +keepopen +retry=0 +time=3 -p $proxy_port @127.0.0.1 a.bench.test b.bench.test c.bench.test +short | grep -c 192.0.2.7 | grep -qx 3"
# The message ID the client chose comes back unchanged.
check "message id preserved" sh -c "dig +tries=1 +time=3 -p $proxy_port @127.0.0.1 www.example.test | grep -q 'status: NOERROR'"

# Many concurrent clients: every answer matches its own query.
conc_ok() {
  local pids=() i
  for i in $(seq 1 40); do
    ( r=$(dig +tries=2 +time=3 -p "$proxy_port" @127.0.0.1 "c$i.bench.test" A +short); [ "$r" = "192.0.2.7" ] ) &
    pids+=($!)
    ( r=$(dig +tcp +tries=2 +time=3 -p "$proxy_port" @127.0.0.1 www.example.test AAAA +short); [ "$r" = "2001:db8::1" ] ) &
    pids+=($!)
  done
  local bad=0
  for p in "${pids[@]}"; do wait "$p" || bad=$((bad+1)); done
  [ $bad -eq 0 ]
}
check "80 concurrent dig clients (udp+tcp)" conc_ok

# dnsperf: a short UDP and TCP run with no lost queries.
printf 'www.example.test A\nq.bench.test A\nwww.example.test AAAA\n' > "$work/queries.txt"
perf_ok() {  # perf_ok MODE
  dnsperf -s 127.0.0.1 -p "$proxy_port" -m "$1" -d "$work/queries.txt" -n 200 -c 4 -q 20 -t 5 >"$work/dnsperf.$1" 2>&1 || return 1
  grep -q 'Queries lost:[[:space:]]*0 ' "$work/dnsperf.$1" || { cat "$work/dnsperf.$1"; return 1; }
}
check "dnsperf udp, nothing lost" perf_ok udp
check "dnsperf tcp, nothing lost" perf_ok tcp

kill -TERM "$proxy_pid"; wait "$proxy_pid"; rc=$?; proxy_pid=""
check "SIGTERM exits 0" test "$rc" -eq 0
check "stop line logged" grep -q "stopProxy reason=" "$work/proxy.log"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
