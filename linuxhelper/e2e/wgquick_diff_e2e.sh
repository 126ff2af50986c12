#!/usr/bin/env bash
# The helper's bring-up against wg-quick's, in two network namespaces of
# their own (netns_lib.sh): for each configuration of the table below the
# tunnel is brought up once with `wg-quick up` and once with the helper's
# connect, and the namespace's addresses, routes of every table, policy
# rules, nftables rule set, `wg showconf` and what resolvconf was handed are
# compared after normalising what differs by nature (interface indexes,
# address lifetimes, nftables handles, the random IPv6 link-local address, a
# random listen port). Each time the tunnel then carries a ping to the
# wireguard-go peer; the helper's status puts back policy rules removed
# under its tunnel (as systemd-networkd removes them); after `wg-quick down` and the helper's disconnect
# the namespace is as it was before (for the full tunnels also after the
# helper's disconnect of what wg-quick brought up).
#
# Usage: wgquick_diff_e2e.sh --helper PATH
# Needs root and /dev/net/tun (skips with 77 otherwise), wireguard-tools,
# wireguard-go, nft and jq.
set -uo pipefail

HELPER=""
while [ $# -gt 0 ]; do
  case "$1" in
    --helper) HELPER=$(readlink -f "$2"); shift 2 ;;
    *) echo "usage: $0 --helper PATH" >&2; exit 2 ;;
  esac
done
[ -x "$HELPER" ] || { echo "usage: $0 --helper PATH" >&2; exit 2; }

# shellcheck source=netns_lib.sh
. "$(dirname "$0")/netns_lib.sh"
netns_require
netns_tools nft jq
netns_names vmdiff vd diff
netns_create
netns_link
netns_peer
# IPv6 on the link and in the tunnel, for the IPv6 rows.
ip -n "$NS_C" addr add fd00:213::1/64 dev "vc$id" nodad
ip -n "$NS_P" addr add fd00:213::2/64 dev "vp$id" nodad
ip -n "$NS_P" addr add fd13::2/64 dev "$IF_P" nodad
ip netns exec "$NS_P" wg set "$IF_P" peer "$(cat "$work/client.pub")" \
  allowed-ips 10.213.0.1/32,fd13::1/128 || fail "peer allowed-ips"

# A resolvconf stand-in that records what it is handed, first on PATH for
# both wg-quick and the helper.
mkdir -m 0700 "$work/bin" "$work/conf"
cat > "$work/bin/resolvconf" <<EOF
#!/bin/sh
echo "resolvconf \$*" >> "$work/resolvconf.log"
[ "\$1" != -a ] || cat >> "$work/resolvconf.log"
EOF
chmod 0755 "$work/bin/resolvconf"
path="$work/bin:$PATH"

other_pub=$(wg genkey | wg pubkey)
third_pub=$(wg genkey | wg pubkey)
key=$(cat "$work/client.key")
peer_pub=$(cat "$work/peer.pub")

# name | [Interface] lines | [Peer] lines (the wireguard-go peer) | more
# sections | addresses to ping through the tunnel
rows=(
  "ipv4 full tunnel|Address = 10.213.0.1/24|Endpoint = $PEER_LINK:51820\nAllowedIPs = 0.0.0.0/0||10.213.0.2"
  "ipv4 and ipv6 full tunnel|Address = 10.213.0.1/24, fd13::1/64|Endpoint = $PEER_LINK:51820\nAllowedIPs = 0.0.0.0/0, ::/0||10.213.0.2 fd13::2"
  "split allowed-ips|Address = 10.213.0.1/24|Endpoint = $PEER_LINK:51820\nAllowedIPs = 10.213.0.2/32, 10.99.0.0/16, 10.213.0.0/24, 10.98.7.1/16||10.213.0.2"
  "several peers|Address = 10.213.0.1/24|Endpoint = $PEER_LINK:51820\nAllowedIPs = 10.213.0.0/24|[Peer]\nPublicKey = $other_pub\nEndpoint = 192.168.213.9:51820\nAllowedIPs = 10.50.0.0/16, fd50::/48\nPersistentKeepalive = 25\n[Peer]\nPublicKey = $third_pub\nAllowedIPs = 10.51.0.0/16|10.213.0.2"
  "table off|Address = 10.213.0.1/24\nTable = off|Endpoint = $PEER_LINK:51820\nAllowedIPs = 0.0.0.0/0, 10.60.0.0/16||10.213.0.2"
  "table 1234|Address = 10.213.0.1/24\nTable = 1234|Endpoint = $PEER_LINK:51820\nAllowedIPs = 0.0.0.0/0, 10.61.0.0/16, ::/0||10.213.0.2"
  "fwmark|Address = 10.213.0.1/24\nFwMark = 0x1234|Endpoint = $PEER_LINK:51820\nAllowedIPs = 0.0.0.0/0||10.213.0.2"
  "mtu|Address = 10.213.0.1/24\nMTU = 1300\nListenPort = 51999|Endpoint = $PEER_LINK:51820\nAllowedIPs = 10.213.0.0/24||10.213.0.2"
  "ipv6-only endpoint|Address = 10.213.0.1/24, fd13::1/64|Endpoint = [fd00:213::2]:51820\nAllowedIPs = 10.213.0.0/24, fd13::/64||10.213.0.2 fd13::2"
  "dns with search domains|Address = 10.213.0.1/24\nDNS = 10.213.0.53, corp.example, fd13::53 lan|Endpoint = $PEER_LINK:51820\nAllowedIPs = 10.213.0.0/24||10.213.0.2"
)

# The namespace's state as JSON, normalised.
snapshot() {
  local out=$1
  {
    in_client ip -j addr | jq -S '[.[] | del(.ifindex) | .addr_info |= [.[]
        | select((.family == "inet6" and .scope == "link") | not)
        | del(.valid_life_time, .preferred_life_time)]]'
    in_client ip -j route show table all | jq -S '[.[]
        | select((.dst // "" | startswith("fe80::")) and .dst != "fe80::/64" | not)]'
    in_client ip -j -4 rule | jq -S .
    in_client ip -j -6 rule | jq -S .
    in_client nft -j list ruleset | jq -S 'walk(if type == "object" then del(.handle) else . end)
        | walk(if type == "string" and startswith("fe80:") then "fe80::LL" else . end)'
  } > "$out"
}
# wg showconf without the random listen port, the peers in sorted order
# (wireguard-go lists them in the order of a Go map).
showconf() {
  in_client wg showconf "$IF_C" > "$1.raw" || fail "wg showconf $IF_C"
  grep -v '^ListenPort' "$1.raw" | awk 'BEGIN {RS = ""} {gsub(/\n/, "\001"); print}' |
    sort | tr '\001' '\n' > "$1"
}
ping_all() {
  local a
  for a in $1; do
    in_client ping -c 1 -W 3 "$a" >/dev/null || return 1
  done
}
quick() { in_client env PATH="$path" wg-quick "$@"; }
helper_run() {
  in_client env PATH="$path" VANTELMOOR_HOST_RUNTIME_DIR="$rt" "$HELPER" "$@"
}
# Removes every policy rule but the kernel's own three, as systemd-networkd
# does (ManageForeignRoutingPolicyRules=yes) when it configures a link.
drop_foreign_rules() {
  local family pref
  for family in -4 -6; do
    for pref in $(in_client ip "$family" rule show |
                  awk -F: '$1 != 0 && $1 != 32766 && $1 != 32767 {print $1}'); do
      in_client ip "$family" rule del pref "$pref" || fail "ip $family rule del pref $pref"
    done
  done
}
fail_details() {
  [ -f "$work/diff" ] && head -c 3000 "$work/diff" >&2
  [ -f "$work/err" ] && cat "$work/err" >&2
}

for row in "${rows[@]}"; do
  IFS='|' read -r name iface peer more pings <<<"$row"
  conf="$work/conf/$IF_C.conf"
  printf '[Interface]\nPrivateKey = %s\n%b\n[Peer]\nPublicKey = %s\n%b\n%b\n' \
    "$key" "$iface" "$peer_pub" "$peer" "$more" > "$conf"
  chmod 0600 "$conf"
  snapshot "$work/before"

  rm -f "$work/resolvconf.log"
  quick up "$conf" 2>"$work/err" || fail "$name: wg-quick up"
  snapshot "$work/quick"
  showconf "$work/quick.wg"
  ping_all "$pings" || fail "$name: no ping through wg-quick's tunnel"
  quick down "$conf" 2>"$work/err" || fail "$name: wg-quick down"
  touch "$work/resolvconf.log"
  mv "$work/resolvconf.log" "$work/quick.resolvconf"
  snapshot "$work/after"
  diff -u "$work/before" "$work/after" > "$work/diff" || fail "$name: wg-quick down left changes"

  helper_run connect --tunnel-name "$IF_C" --config-path "$conf" >/dev/null 2>"$work/err" ||
    fail "$name: helper connect"
  snapshot "$work/helper"
  showconf "$work/helper.wg"
  diff -u "$work/quick" "$work/helper" > "$work/diff" ||
    fail "$name: the helper's addresses, routes, rules or nftables differ from wg-quick's"
  diff -u "$work/quick.wg" "$work/helper.wg" > "$work/diff" ||
    fail "$name: wg showconf differs from wg-quick's"
  ping_all "$pings" || fail "$name: no ping through the helper's tunnel"
  # Rules removed under the tunnel: the next status puts back the ones of
  # its policy routing, in wg-quick's order, and adds none to a tunnel
  # without it.
  drop_foreign_rules
  helper_run status --tunnel-name "$IF_C" >/dev/null 2>"$work/err" || fail "$name: helper status"
  snapshot "$work/restored"
  diff -u "$work/helper" "$work/restored" > "$work/diff" ||
    fail "$name: status did not put the policy rules back as connect made them"
  ping_all "$pings" || fail "$name: no ping through the helper's tunnel after the rules' return"
  helper_run disconnect --tunnel-name "$IF_C" 2>"$work/err" || fail "$name: helper disconnect"
  touch "$work/resolvconf.log"
  mv "$work/resolvconf.log" "$work/helper.resolvconf"
  diff -u "$work/quick.resolvconf" "$work/helper.resolvconf" > "$work/diff" ||
    fail "$name: resolvconf was handed something else than by wg-quick"
  snapshot "$work/after"
  diff -u "$work/before" "$work/after" > "$work/diff" || fail "$name: disconnect left changes"
  if [[ $name == *"full tunnel"* ]]; then
    # A tunnel that wg-quick brought up (no copy of the helper's): the
    # helper's disconnect finds its policy rules and tables all the same.
    quick up "$conf" 2>"$work/err" || fail "$name: wg-quick up before the helper's disconnect"
    helper_run disconnect --tunnel-name "$IF_C" 2>"$work/err" ||
      fail "$name: helper disconnect of wg-quick's tunnel"
    snapshot "$work/after"
    diff -u "$work/before" "$work/after" > "$work/diff" ||
      fail "$name: the helper's disconnect left changes of wg-quick's up"
  fi
  rm -f "$work/diff"
  ok "$name: the same as wg-quick up, ping through, removed rules put back, nothing left after disconnect"
done
echo "$passed passed, 0 failed"
