#!/usr/bin/env bash
# End to end: VantelmoorDNSProxy started with its listening sockets handed
# over the way systemd's socket activation does it (LISTEN_FDS, LISTEN_PID,
# descriptors from 3 on), answering dig over UDP and TCP on those sockets
# through unbound serving DNS-over-HTTPS on loopback.
# Usage: socket_activation_test.sh PATH_TO_VantelmoorDNSProxy PATH_TO_listen_fds_launcher
set -uo pipefail
proxy_bin=$1
launcher=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
failures=0
proxy_pid=""

stop_proxy() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null
  proxy_pid=""
}
cleanup() {
  stop_proxy
  "$root/testing/unbound-doh.sh" stop "$work/unbound"
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/testing/free-port.sh"
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else failures=$((failures+1)); echo "FAIL $name"; return 1; fi
}
# Waits for the proxy's start line (or its exit); hang guard only.
wait_started() {
  for _ in $(seq 1 600); do
    grep -q "startProxy ok" "$work/proxy.log" 2>/dev/null && return 0
    kill -0 "$proxy_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

for tool in unbound dig ss; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

doh_port=$(free_port); dns_port=$(free_port)
"$root/testing/unbound-doh.sh" start "$work/unbound" "$doh_port" "$dns_port" || { echo "unbound failed to start"; exit 1; }
export SSL_CERT_FILE="$work/unbound/ca.pem"
doh="https://127.0.0.1:$doh_port/dns-query"
answer() { dig +tries=1 +time=5 -p "$1" @127.0.0.1 "${@:2}" +short; }

# 1. Sockets passed in: the proxy serves on them and ignores --listen (which
#    names a port nobody listens on).
act_port=$(free_port); unused_port=$(free_port)
"$launcher" "$act_port" "$proxy_bin" --doh-url "$doh" --listen "127.0.0.1:$unused_port" \
  2>"$work/proxy.log" &
proxy_pid=$!
check "activated proxy starts" wait_started || cat "$work/proxy.log"
check "dig over udp on the passed socket" test "$(answer "$act_port" www.example.test A)" = "192.0.2.1"
check "dig over tcp on the passed socket" test "$(answer "$act_port" +tcp www.example.test A)" = "192.0.2.1"
check "several tcp queries" test "$(answer "$act_port" +tcp www.example.test AAAA)" = "2001:db8::1"
check "--listen is not bound" sh -c "! ss -Hltun 'sport = :$unused_port' | grep -q ."
check "log names the passed address" grep -q "listening on udp+tcp 127.0.0.1:$act_port" "$work/proxy.log"
# SIGHUP reload keeps serving on the passed sockets.
kill -HUP "$proxy_pid"
check "still answers after SIGHUP" test "$(answer "$act_port" www.example.test A)" = "192.0.2.1"
kill -TERM "$proxy_pid"; wait "$proxy_pid"; status=$?; proxy_pid=""
check "SIGTERM exits 0" test "$status" = 0

# 2. LISTEN_PID of another process: the variables are not for the proxy,
#    which binds --listen as usual.
act_port=$(free_port); listen_port=$(free_port)
"$launcher" --wrong-pid "$act_port" "$proxy_bin" --doh-url "$doh" --listen "127.0.0.1:$listen_port" \
  2>"$work/proxy.log" &
proxy_pid=$!
check "proxy with foreign LISTEN_PID starts" wait_started || cat "$work/proxy.log"
check "it answers on --listen" test "$(answer "$listen_port" www.example.test A)" = "192.0.2.1"
stop_proxy

# 3. A passed descriptor that is not a socket: refused, exit 1, with a reason.
act_port=$(free_port)
"$launcher" --extra-file /dev/null "$act_port" "$proxy_bin" --doh-url "$doh" 2>"$work/proxy.log"
status=$?
check "a non-socket descriptor exits 1" test "$status" = 1
check "and says which" grep -q "passed descriptor 5 is neither an IPv4/IPv6 datagram socket nor a listening stream socket" "$work/proxy.log"

echo "socket activation: $failures failed"
[ "$failures" -eq 0 ]
