#!/usr/bin/env bash
# End-to-end test of the portal hole in the kill switch, in network
# namespaces of their own (netns_lib.sh): with the kill switch on and a peer
# that never answers, `portal-open` lets TCP 80 and 443 to any address and
# DNS to the uplink's server through, and nothing else leaves outside the
# tunnel (a capture on the peer's side of the link, and listeners that must
# stay silent); the hole closes by its own nft timeout (a few seconds here)
# and on `portal-close`; without the kill switch there is no hole to open.
# With --daemon, vantelmoor-daemon's portal route over its control socket:
# minutes out of range refused, the hole opened and logged with the
# requester's credentials, shown in the status record only when asked for,
# and closed at the first handshake once the peer answers.
#
# The network: the client (192.168.213.1) runs the helper, its default route
# through 192.168.213.2, the other side of the link, which has the WireGuard
# endpoint (the configuration names port 51821, where nothing listens),
# "the internet" 198.51.100.3 (on 80 a captive portal from testing/portal/,
# on 8080 another web server, a DNS listener on 53, all on socat) and the
# uplink's DNS server 198.51.100.4 (the client's resolv.conf: the portal's
# resolver, which answers every name with 198.51.100.3). The tunnel takes the default route, as a kill switch's
# usually does: the hole must route around it, not only filter.
#
# Usage: portal_e2e.sh --helper PATH [--daemon PATH]
# Exit: 0 passed, 1 failed, 77 skipped (no root, no network namespaces, no
# /dev/net/tun, no nftables).
set -uo pipefail

# shellcheck source-path=SCRIPTDIR source=netns_lib.sh
. "$(dirname "$0")/netns_lib.sh"
netns_args "--helper PATH [--daemon PATH]" "$@"
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
netns_require
command -v nft >/dev/null || skip "nft is missing (scripts/install-deps.sh installs nftables)"
netns_tools curl socat tcpdump unbound getent
netns_names vmp vp portal-e2e
OUTSIDE=198.51.100.3
UPLINK_DNS=198.51.100.4
capture_pid=""
daemon_pid=""
cleanup_extra() {
  [ -n "$capture_pid" ] && kill -9 "$capture_pid" 2>/dev/null
  if [ -n "$daemon_pid" ]; then kill -9 "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null; fi
  local pid
  for pid in $(pgrep -f -- "socat .*$work/" || true) $(pids_of "unbound -d -c $work/unbound.conf"); do
    kill -9 "$pid" 2>/dev/null
  done
  in_client nft delete table inet vantelmoor 2>/dev/null
}
fail_details() {
  [ -f "$work/daemon.log" ] && { echo "--- daemon log" >&2; tail -30 "$work/daemon.log" >&2; }
  echo "--- nft" >&2; in_client nft list table inet vantelmoor >&2 2>&1
  [ -f "$work/capture.txt" ] && { echo "--- capture" >&2; tail -20 "$work/capture.txt" >&2; }
}

# --- the network -------------------------------------------------------------
netns_create
printf 'nameserver %s\n' "$UPLINK_DNS" > "$etc/resolv.conf"
netns_link
ip -n "$NS_P" addr add $OUTSIDE/32 dev "vp$id"
ip -n "$NS_P" addr add $UPLINK_DNS/32 dev "vp$id"
ip -n "$NS_C" route add default via "$PEER_LINK" || fail "the client's default route"
netns_peer

# Listeners on the far side; each writes what reaches it into a file of its own.
in_peer_bg() { ip netns exec "$NS_P" "$@" >/dev/null 2>&1 & disown; }
# The portal (testing/portal/): its resolver answers every name with the
# portal's address, its web server sends everything to its login page until
# a POST there.
portal_dir=$(cd "$(dirname "$0")/../../testing/portal" && pwd)
in_peer_bg socat "TCP-LISTEN:80,bind=$OUTSIDE,reuseaddr,fork" \
  "EXEC:$portal_dir/portal_http.sh $work/portal.state"
in_peer_bg socat "TCP-LISTEN:8080,bind=$OUTSIDE,reuseaddr,fork" \
  "SYSTEM:'cat > /dev/null & printf \"HTTP/1.0 204 No Content\\r\\n\\r\\n\"; echo hit >> $work/tcp8080'"
"$portal_dir/portal_dns.sh" "$work/unbound.conf" "$UPLINK_DNS" 192.168.213.0/24 "$OUTSIDE" "$work"
ip netns exec "$NS_P" unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
disown
in_peer_bg socat -u "UDP-RECVFROM:53,bind=$OUTSIDE,fork" "OPEN:$work/dns-outside,creat,append"
listening() { ip netns exec "$NS_P" ss -Hln "( src $1 and sport = :$2 )" | grep -q .; }
await listening "$OUTSIDE" 80 && await listening "$OUTSIDE" 8080 && await listening "$OUTSIDE" 53 ||
  fail "socat did not start"
await listening "$UPLINK_DNS" 53 || fail "unbound did not start: $(cat "$work/unbound.log")"

printf '[Interface]\nPrivateKey = %s\nAddress = 10.213.0.1/24\n[Peer]\nPublicKey = %s\nEndpoint = %s:51821\nAllowedIPs = 0.0.0.0/0\n' \
  "$(cat "$work/client.key")" "$(cat "$work/peer.pub")" "$PEER_LINK" > "$work/$IF_C.conf"
ks_helper() { in_client env VANTELMOOR_HOST_RUNTIME_DIR="$rt" VANTELMOOR_KILL_SWITCH=1 "$HELPER" "$@"; }

web() { in_client curl -s -o /dev/null --max-time 2 "http://$OUTSIDE:$1/generate_204"; }
udp53() { in_client timeout 2 bash -c "echo probe > /dev/udp/$1/53" 2>/dev/null; }
hole_elements() { in_client nft list set inet vantelmoor portal_web 2>/dev/null | grep -c 'elements ='; }
hole_closed() { [ "$(hole_elements)" = 0 ]; }

# --- without the kill switch there is nothing to open --------------------------
helper connect --tunnel-name "$IF_C" --config-path "$work/$IF_C.conf" >/dev/null 2>"$work/err" ||
  fail "connect without the kill switch: $(cat "$work/err")"
helper portal-open --tunnel-name "$IF_C" --seconds 5 >/dev/null 2>"$work/err" &&
  fail "portal-open succeeded without a kill switch"
grep -q "kill switch is off" "$work/err" || fail "portal-open without kill switch: $(cat "$work/err")"
helper portal-close --tunnel-name "$IF_C" 2>"$work/err" || fail "portal-close: $(cat "$work/err")"
helper disconnect --tunnel-name "$IF_C" || fail "disconnect"
ok "without the kill switch: portal-open refuses with a sentence, portal-close has nothing to do"

# --- the kill switch closed, the peer silent -----------------------------------
ks_helper connect --tunnel-name "$IF_C" --config-path "$work/$IF_C.conf" >/dev/null 2>"$work/err" ||
  fail "connect with the kill switch: $(cat "$work/err")"
web 80 && fail "TCP 80 passes the kill switch before any hole"
ok "the kill switch blocks TCP 80 outside the tunnel"

# --- the hole: what passes and what does not -----------------------------------
ip netns exec "$NS_P" tcpdump -l -n -Q in -i "vp$id" ip \
  >"$work/capture.txt" 2>"$work/tcpdump.err" &
capture_pid=$!
await grep -q "listening on" "$work/tcpdump.err" || fail "tcpdump did not start"
out=$(ks_helper portal-open --tunnel-name "$IF_C" --seconds 4 2>"$work/err") ||
  fail "portal-open: $(cat "$work/err")"
expect_field seconds "$out" 4 "portal-open's answer"
hole_closed && fail "portal-open left the hole's set empty"
grep -qF "\"dnsServers\":[\"$UPLINK_DNS\"]" <<<"$out" || fail "portal-open's DNS servers: $out"
grep -qF "DNS to $UPLINK_DNS" "$work/err" || fail "portal-open's note: $(cat "$work/err")"
# The login, as a browser does it: the name through the uplink's DNS, the
# check URL sent to the login page, the POST, then the check answered.
web 80 || fail "TCP 80 to an internet address does not pass the open hole"
[ "$(in_client getent ahostsv4 connectivity-check.example | awk 'NR==1{print $1}')" = "$OUTSIDE" ] ||
  fail "DNS to the uplink's server does not pass the hole"
check() { in_client curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 2 "$@"; }
[ "$(check http://connectivity-check.example/generate_204)" = \
  "302 http://connectivity-check.example/login" ] || fail "the portal's redirect: $(check \
  http://connectivity-check.example/generate_204)"
[ "$(check -X POST http://connectivity-check.example/login)" = "200 " ] || fail "the login"
[ "$(check http://connectivity-check.example/generate_204)" = "204 " ] || fail "204 after login"
web 8080 && fail "TCP 8080 passes the portal hole"
in_client ping -c 1 -W 1 "$OUTSIDE" >/dev/null 2>&1 && fail "ping passes the portal hole"
# The capture: only the hole's traffic and the tunnel's attempts at its
# endpoint left the client.
udp53 "$OUTSIDE"
flushed() { grep -q "$UPLINK_DNS.53" "$work/capture.txt"; }
await flushed || fail "the capture did not see the DNS query"
kill "$capture_pid"; wait "$capture_pid" 2>/dev/null; capture_pid=""
others=$(grep -v -E "IP 192\.168\.213\.1\.[0-9]+ > ($OUTSIDE\.80|$UPLINK_DNS\.53|$PEER_LINK\.51821):" \
  "$work/capture.txt")
[ -z "$others" ] || fail "traffic outside the tunnel besides the hole's: $others"
[ -s "$work/tcp8080" ] && fail "TCP 8080 reached its listener"
[ -s "$work/dns-outside" ] && fail "DNS to an address that is not the uplink's server passed"
ok "the open hole lets the portal's login through (DNS, 302, POST, 204), routed around the tunnel, and nothing else (capture)"

# --- closed by its own timeout, with no one calling ------------------------------
deadline=$((SECONDS + 15))
until hole_closed; do
  [ $SECONDS -lt $deadline ] || fail "the hole's elements outlived their 4 s timeout"
  sleep 0.2
done
web 80 && fail "TCP 80 still passes after the hole's deadline"
ok "the hole closes at its deadline by the elements' own timeout"

# --- closed on request, long before its deadline --------------------------------
ks_helper portal-open --tunnel-name "$IF_C" --seconds 900 >/dev/null 2>"$work/err" ||
  fail "portal-open for 900 s: $(cat "$work/err")"
web 80 || fail "TCP 80 does not pass the reopened hole"
ks_helper portal-close --tunnel-name "$IF_C" 2>"$work/err" || fail "portal-close: $(cat "$work/err")"
hole_closed || fail "portal-close left elements: $(in_client nft list set inet vantelmoor portal_web)"
web 80 && fail "TCP 80 still passes after portal-close"
in_client nft list table inet vantelmoor >/dev/null 2>&1 || fail "portal-close took the kill switch"
ok "portal-close closes the hole at once and keeps the kill switch"

ks_helper disconnect --tunnel-name "$IF_C" || fail "disconnect"
[ -n "$DAEMON" ] || { echo "$passed passed, 0 failed"; exit 0; }

# --- the daemon: portal open over the control socket, closed at the handshake ----
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
sock=$work/control.sock
ip netns exec "$NS_C" env VANTELMOOR_HOST_PATH="$HELPER" VANTELMOOR_HOST_RUNTIME_DIR="$rt" \
  VANTELMOOR_KILL_SWITCH=1 "$DAEMON" --port 49172 --token "$token" --state-dir "$work/state" \
  --interface-name "$IF_C" --control-socket "$sock" 2>>"$work/daemon.log" &
daemon_pid=$!
api() {  # METHOD PATH [BODY]
  in_client curl -sS --max-time 60 --unix-socket "$sock" -X "$1" \
    -H "Authorization: Bearer $token" ${3:+--data-binary "$3"} "http://localhost$2"
}
answers() { api GET /healthz >/dev/null 2>&1; }
await answers || fail "the daemon does not answer on its control socket"
content=$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' "$work/$IF_C.conf" | awk '{printf "%s\\n", $0}')
api POST /v1/wireguard/config/import "{\"name\":\"portal.conf\",\"content\":\"$content\"}" >/dev/null
expect_field state "$(api POST /v1/wireguard/connect)" connected "connect through the daemon"
out=$(api POST /v1/wireguard/portal/open '{"minutes":16}')
grep -qF "A portal hole opens for 1 to 15 whole minutes" <<<"$out" || fail "16 minutes: $out"
hole_closed || fail "a refused request opened the hole"
out=$(api POST /v1/wireguard/portal/open '{"minutes":1}')
expect_field open "$out" true "portal open"
grep -qF '"requestedBy":"uid 0 gid 0 pid ' <<<"$out" || fail "portal open's requester: $out"
grep -qE "portal hole: opened for 1 min by uid 0 gid 0 pid [0-9]+ on the control socket" \
  "$work/daemon.log" || fail "the open is not logged with its requester"
web 80 || fail "TCP 80 does not pass the hole the daemon opened"
api GET /v1/wireguard/status | grep -qF '"portal":' && fail "the plain status record names the portal"
expect_field open "$(api GET '/v1/wireguard/status?portal=1')" true "status?portal=1"
ok "the daemon refuses 16 minutes, opens the hole for 1, logs the requester, shows it when asked"

# The peer begins to answer on the configured port; traffic into the tunnel
# makes the client try its handshake again.
ip netns exec "$NS_P" wg set "$IF_P" listen-port 51821 || fail "the peer's new port"
deadline=$((SECONDS + 40))
until grep -qF "portal hole: closed (handshake)" "$work/daemon.log"; do
  [ $SECONDS -lt $deadline ] || fail "the hole was not closed at the first handshake"
  in_client ping -c 1 -W 1 "$PEER_TUN" >/dev/null 2>&1
done
hole_closed || fail "the daemon logged the close, yet the hole has elements"
out=$(api GET /v1/wireguard/portal)
grep -qF '"closedBecause":"handshake"' <<<"$out" || fail "portal after the handshake: $out"
ok "the first handshake through the tunnel closes the hole long before its deadline"
api POST /v1/wireguard/disconnect >/dev/null
kill "$daemon_pid"; wait "$daemon_pid"; rc=$?; daemon_pid=""
[ $rc -eq 0 ] || fail "daemon exit status $rc after SIGTERM"
echo "$passed passed, 0 failed"
