#!/usr/bin/env bash
# End-to-end test of how the Linux VantelmoorNetworkHost and the daemon
# follow network changes: a status read with the DNS server silent still
# answers within 1.5 s (beyond what a status with DNS answering takes); and with the daemon running, when the peer's
# endpoint name moves to a new address while the default route is down,
# traffic flows through the tunnel again within 2 s of the route coming back.
#
# The network of netns_lib.sh, with the client reaching everything beyond
# the gateway 192.168.213.2 (the peer) only through its default route. The
# peer's veth also carries 192.168.213.3 (an unbound with the endpoint's
# name), 192.168.213.5 (the endpoint's first address) and 192.168.213.4 (the
# address the name moves to).
#
# Usage: resume_e2e.sh --helper PATH --daemon PATH
# Exit: 0 passed, 1 failed, 77 skipped (no root, no network namespaces, no
# /dev/net/tun).
set -uo pipefail

# shellcheck source-path=SCRIPTDIR source=netns_lib.sh
. "$(dirname "$0")/netns_lib.sh"
netns_args "--helper PATH --daemon PATH" "$@"
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
netns_require
netns_tools unbound unbound-control curl ss
netns_names vmr vr resume-e2e
DNS_ADDR=192.168.213.3
OLD_ADDR=192.168.213.5
NEW_ADDR=192.168.213.4
state=$work/state
daemon_pid=""
cleanup_extra() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null; fi
  for pid in $(pids_of "unbound -d -c $work/unbound.conf"); do kill -9 "$pid" 2>/dev/null; done
}
fail_details() {
  [ -f "$work/daemon.log" ] && { echo "--- daemon log" >&2; tail -30 "$work/daemon.log" >&2; }
}
now_ms() { date +%s%3N; }

# --- the network -------------------------------------------------------------
netns_create
# The resolver's defaults (5 s per try, two tries) are what the helper's own
# budget has to beat.
printf 'nameserver %s\n' "$DNS_ADDR" > "$etc/resolv.conf"
netns_link
for a in $DNS_ADDR $NEW_ADDR $OLD_ADDR; do ip -n "$NS_P" addr add "$a/24" dev "vp$id"; done
# Only the gateway is on the link; the rest is behind the default route.
ip -n "$NS_C" route del 192.168.213.0/24 dev "vc$id"
ip -n "$NS_C" route add "$PEER_LINK" dev "vc$id"
ip -n "$NS_C" route add default via "$PEER_LINK" dev "vc$id"
netns_peer

netns_unbound_conf "$work/unbound.conf" "$DNS_ADDR" 192.168.213.0/24 \
  "peer.vantelmoor.test. 0 IN A $OLD_ADDR" "$work/unbound.ctl"
ip netns exec "$NS_P" unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
disown
unbound_pid() { pids_of "unbound -d -c $work/unbound.conf"; }
unbound_listens() { ip netns exec "$NS_P" ss -Hlun "src $DNS_ADDR:53" | grep -q .; }
await unbound_listens || fail "unbound did not start: $(cat "$work/unbound.log")"
unbound_ctl() { ip netns exec "$NS_P" unbound-control -c "$work/unbound.conf" "$@" >/dev/null; }

mkdir -m 0700 "$work/named"
printf '[Interface]\nPrivateKey = %s\nAddress = 10.213.0.1/24\n[Peer]\nPublicKey = %s\nEndpoint = peer.vantelmoor.test:51820\nAllowedIPs = 10.213.0.0/24\n' \
  "$(cat "$work/client.key")" "$(cat "$work/peer.pub")" > "$work/named/$IF_C.conf"
reaches_peer() { in_client ping -c 1 -W 1 "$PEER_TUN" >/dev/null 2>&1; }
endpoint_now() { in_client wg show "$IF_C" endpoints | awk '{print $2}'; }

# --- status with the DNS server silent ---------------------------------------
helper connect --tunnel-name "$IF_C" --config-path "$work/named/$IF_C.conf" >/dev/null 2>"$work/err" ||
  fail "connect to a named endpoint: $(cat "$work/err")"
[ "$(endpoint_now)" = "$OLD_ADDR:51820" ] || fail "endpoint after connect: $(endpoint_now)"
reaches_peer || fail "no ping through the tunnel"
timed_status() {  # sets out and took (ms)
  local start
  start=$(now_ms)
  out=$(helper status --tunnel-name "$IF_C" 2>"$work/err") || fail "status: $(cat "$work/err")"
  took=$(( $(now_ms) - start ))
}
timed_status
answered=$took
kill -STOP "$(unbound_pid)"  # bound, receiving, never answering
timed_status
kill -CONT "$(unbound_pid)"
expect_field state "$out" connected "status with DNS silent"
# A correctness bound, not a speed figure: the silence costs the 1 s look-up
# budget and no more than half a second besides (the resolver's own
# defaults would cost 10 s, the daemon's time-out is far above either). It
# is measured against a status with DNS answering, so a loaded machine's
# slower process starts do not count.
[ $(( took - answered )) -lt 1500 ] ||
  fail "status took $took ms with the DNS server silent, $answered ms with it answering"
[ "$(endpoint_now)" = "$OLD_ADDR:51820" ] || fail "a failed look-up changed the endpoint"
helper disconnect --tunnel-name "$IF_C" || fail "disconnect"
ok "status answers in $took ms with the DNS server silent ($answered ms answering); the endpoint stays"

# --- the daemon follows the default route ------------------------------------
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
port=49173
ip netns exec "$NS_C" env VANTELMOOR_HOST_PATH="$HELPER" VANTELMOOR_HOST_RUNTIME_DIR="$rt" \
  "$DAEMON" --port $port --token "$token" --state-dir "$state" --interface-name "$IF_C" \
  2>"$work/daemon.log" &
daemon_pid=$!
api() {  # METHOD PATH [BODY]
  in_client curl -sS --max-time 60 -X "$1" -H "Authorization: Bearer $token" \
    ${3:+--data-binary "$3"} "http://127.0.0.1:$port$2"
}
daemon_answers() { api GET /healthz >/dev/null 2>&1; }
await daemon_answers || fail "the daemon does not answer"
content=$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' "$work/named/$IF_C.conf" | awk '{printf "%s\\n", $0}')
api POST /v1/wireguard/config/import "{\"name\":\"wg.conf\",\"content\":\"$content\"}" >/dev/null ||
  fail "import"
out=$(api POST /v1/wireguard/connect) || fail "connect request"
expect_field state "$out" connected "daemon connect"
reaches_peer || fail "no ping through the daemon's tunnel"

# The route goes; the peer's name moves; the old address goes.
ip -n "$NS_C" route del default
unbound_ctl local_data_remove peer.vantelmoor.test. || fail "unbound-control"
unbound_ctl local_data "peer.vantelmoor.test. 0 IN A $NEW_ADDR" || fail "unbound-control"
ip -n "$NS_P" addr del "$OLD_ADDR/24" dev "vp$id"
reaches_peer && fail "the tunnel works without a default route (the test proves nothing)"
# The route comes back: within 2 s the tunnel carries traffic again.
ip -n "$NS_C" route add default via "$PEER_LINK" dev "vc$id"
back=$(now_ms)
until in_client ping -c 1 -W 0.2 "$PEER_TUN" >/dev/null 2>&1; do
  [ $(( $(now_ms) - back )) -lt 2000 ] || fail "no traffic through the tunnel 2 s after the route came back (endpoint $(endpoint_now))"
done
took=$(( $(now_ms) - back ))
[ "$(endpoint_now)" = "$NEW_ADDR:51820" ] || fail "endpoint: $(endpoint_now)"
out=$(api POST /v1/wireguard/disconnect) || fail "disconnect request"
expect_field state "$out" disconnected "daemon disconnect"
ok "default route back, name moved: traffic through the tunnel again after $took ms"

echo "$passed passed, 0 failed"
