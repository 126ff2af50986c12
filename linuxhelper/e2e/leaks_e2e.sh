#!/usr/bin/env bash
# End-to-end test of how the Linux VantelmoorNetworkHost keeps DNS and
# traffic inside the tunnel: DNS through the tunnel on each resolver setup
# (its own resolv.conf, resolvconf, systemd-resolved installed but stopped,
# resolv.conf rewritten by another program while up), the kill switch, and
# the stale-handshake watch of status. systemd-resolved itself is asked over
# the system bus, which needs a booted system: the desktop lab checks it.
#
# The network of netns_lib.sh: the client (192.168.213.1, here also
# fd00:213::1) runs the helper; the peer (192.168.213.2) runs WireGuard with
# the tunnel address 10.213.0.2 and an unbound answering there. The peer's
# veth also carries 192.168.213.3 and fd00:213::3, addresses outside the
# tunnel. The client's /etc/resolv.conf and /etc/hosts are its own.
#
# Usage: leaks_e2e.sh --helper PATH
# Exit: 0 passed, 1 failed, 77 skipped (no root, no network namespaces, no
# /dev/net/tun, no nftables).
set -uo pipefail

# shellcheck source-path=SCRIPTDIR source=netns_lib.sh
. "$(dirname "$0")/netns_lib.sh"
netns_args "--helper PATH" "$@"
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
netns_require
command -v nft >/dev/null || skip "nft is missing (scripts/install-deps.sh installs nftables)"
netns_tools unbound getent unshare ss
netns_names vml vl leaks-e2e
OUTSIDE=192.168.213.3
OUTSIDE6=fd00:213::3
mkdir -m 0700 "$work/bin"
cleanup_extra() {
  for pid in $(pids_of "unbound -d -c $work/unbound.conf"); do kill -9 "$pid" 2>/dev/null; done
}

reaches() { in_client ping -c 2 -i 0.2 -W 1 "$1" >/dev/null 2>&1; }
reaches6() { in_client ping -6 -c 2 -i 0.2 -W 1 "$1" >/dev/null 2>&1; }
no_iface() { ! iface_present; }
kill_switch_present() { in_client nft list table inet vantelmoor >/dev/null 2>&1; }

# --- the network -------------------------------------------------------------
netns_create
# The client's own resolver files, before anything runs in its namespace.
printf '# the namespace'"'"'s own\r\nnameserver %s\noptions timeout:1 attempts:1\n\t# no final line feed' \
  "$OUTSIDE" > "$etc/resolv.conf"
cp "$etc/resolv.conf" "$work/resolv.orig"
printf '127.0.0.1 localhost\n%s peer.vantelmoor.test\n' "$PEER_LINK" > "$etc/hosts"

netns_link
# Addresses outside the tunnel on the peer's side, and the client's IPv6.
ip -n "$NS_C" addr add fd00:213::1/64 dev "vc$id" nodad
ip -n "$NS_P" addr add $OUTSIDE/24 dev "vp$id"
ip -n "$NS_P" addr add 192.168.213.4/24 dev "vp$id"
ip -n "$NS_P" addr add $OUTSIDE6/64 dev "vp$id" nodad
netns_peer

# A resolver on the peer's tunnel address that knows one test name.
netns_unbound_conf "$work/unbound.conf" "$PEER_TUN" 10.213.0.0/24 \
  "probe.vantelmoor.test. IN A 10.213.0.77"
ip netns exec "$NS_P" unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
disown
unbound_listens() { ip netns exec "$NS_P" ss -Hlun "src $PEER_TUN:53" | grep -q .; }
await unbound_listens || fail "unbound did not start: $(cat "$work/unbound.log")"

# client_conf ENDPOINT [EXTRA-INTERFACE-LINES]
client_conf() {
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.213.0.1/24\n%b\n[Peer]\nPublicKey = %s\nEndpoint = %s\nAllowedIPs = 10.213.0.0/24\n' \
    "$(cat "$work/client.key")" "${2:-}" "$(cat "$work/peer.pub")" "$1"
}
mkdir -m 0700 "$work/good" "$work/dns" "$work/hooks" "$work/named"
client_conf "$PEER_LINK:51820" > "$work/good/$IF_C.conf"
client_conf "$PEER_LINK:51820" "DNS = $PEER_TUN, vantelmoor.test" > "$work/dns/$IF_C.conf"
client_conf "peer.vantelmoor.test:51820" > "$work/named/$IF_C.conf"
mkfifo "$work/reached.fifo" "$work/release.fifo"
client_conf "$PEER_LINK:51820" \
  "DNS = $PEER_TUN\nPostUp = echo reached > $work/reached.fifo; exec cat $work/release.fifo" \
  > "$work/hooks/$IF_C.conf"
release_hook() { timeout 10 sh -c "echo > '$work/release.fifo'" 2>/dev/null || true; }

resolv_is_original() { cmp -s "$etc/resolv.conf" "$work/resolv.orig"; }
resolves_through_tunnel() {
  [ "$(in_client getent hosts probe.vantelmoor.test | awk '{print $1}')" = 10.213.0.77 ]
}

# --- DNS without resolvconf or systemd-resolved: the helper's resolv.conf ----
resolves_through_tunnel && fail "the test name resolves before connect (the test proves nothing)"
out=$(helper connect --tunnel-name "$IF_C" --config-path "$work/dns/$IF_C.conf" 2>"$work/err") ||
  fail "connect with DNS: $(cat "$work/err")"
grep -qF "DNS: $PEER_TUN written to /etc/resolv.conf" "$work/err" ||
  fail "connect does not say how DNS was applied: $(cat "$work/err")"
# A split tunnel (AllowedIPs 10.213.0.0/24) with a search domain: resolv.conf
# cannot route by name, so every name still goes to the tunnel's server, and
# the line says so.
grep -qF "resolv.conf cannot route names by domain, so every name goes to these servers, not only vantelmoor.test" "$work/err" ||
  fail "connect does not say that split DNS needs systemd-resolved: $(cat "$work/err")"
grep -qx "nameserver $PEER_TUN" "$etc/resolv.conf" || fail "resolv.conf: $(cat "$etc/resolv.conf")"
grep -qx "search vantelmoor.test" "$etc/resolv.conf" || fail "no search domain in resolv.conf"
resolves_through_tunnel || fail "getent hosts does not answer through the tunnel"
[ "$(in_client getent hosts probe | awk '{print $1}')" = 10.213.0.77 ] ||
  fail "the search domain is not applied"
up_status=$(helper status --tunnel-name "$IF_C")
expect_field dns "$up_status" resolv.conf "status while up"
expect_field dnsRouting "$up_status" full "status of a split tunnel on resolv.conf"
helper disconnect --tunnel-name "$IF_C" || fail "disconnect"
resolv_is_original || fail "resolv.conf not restored byte for byte: $(od -c "$etc/resolv.conf" | head)"
ls "$rt" | grep -q resolv && fail "copy of resolv.conf left in the runtime directory"
ok "no resolvconf: DNS through the tunnel via the helper's resolv.conf, restored byte for byte"

# SIGKILL while the connect holds in its PostUp hook (resolv.conf replaced),
# then the next call of each kind puts the original back.
for next in disconnect status connect; do
  ip netns exec "$NS_C" env VANTELMOOR_HOST_RUNTIME_DIR="$rt" VANTELMOOR_ALLOW_CONFIG_HOOKS=1 \
    "$HELPER" connect --tunnel-name "$IF_C" --config-path "$work/hooks/$IF_C.conf" \
    >/dev/null 2>&1 &
  held=$!
  timeout 30 cat "$work/reached.fifo" >/dev/null || fail "connect never reached its PostUp hook"
  resolv_is_original && fail "resolv.conf not replaced during connect (the test proves nothing)"
  kill -9 "$held"; wait "$held" 2>/dev/null
  release_hook
  case $next in
    disconnect) helper disconnect --tunnel-name "$IF_C" || fail "disconnect after SIGKILL" ;;
    status)
      # the tunnel itself went too (its wireguard-go ended)
      for pid in $(pids_of "wireguard-go $IF_C"); do kill -9 "$pid"; done
      await no_iface || fail "interface outlived its wireguard-go"
      helper status --tunnel-name "$IF_C" >/dev/null 2>"$work/err" || fail "status after SIGKILL"
      grep -qF "Restored /etc/resolv.conf" "$work/err" || fail "status note: $(cat "$work/err")" ;;
    connect)
      helper connect --tunnel-name "$IF_C" --config-path "$work/good/$IF_C.conf" >/dev/null \
        2>"$work/err" || fail "connect after SIGKILL: $(cat "$work/err")" ;;
  esac
  resolv_is_original || fail "resolv.conf not restored by the $next after SIGKILL"
  [ "$next" = connect ] && { helper disconnect --tunnel-name "$IF_C" || fail "disconnect"; }
  ok "SIGKILL during connect: the next $next restores resolv.conf byte for byte"
done

# --- resolvconf: the helper hands the servers to it as wg-quick does ---------
cat > "$work/bin/resolvconf" <<EOF
#!/bin/sh
echo "resolvconf \$*" >> "$work/resolvconf.log"
[ "\$1" != -a ] || cat >> "$work/resolvconf.log"
EOF
chmod 0755 "$work/bin/resolvconf"
with_bin() { in_client env PATH="$work/bin:$PATH" VANTELMOOR_HOST_RUNTIME_DIR="$rt" "$HELPER" "$@"; }
with_bin connect --tunnel-name "$IF_C" --config-path "$work/dns/$IF_C.conf" >/dev/null 2>"$work/err" ||
  fail "connect with resolvconf: $(cat "$work/err")"
grep -qF "handed to resolvconf" "$work/err" || fail "resolvconf note: $(cat "$work/err")"
up_status=$(with_bin status --tunnel-name "$IF_C")
expect_field dns "$up_status" resolvconf "status with resolvconf"
expect_field dnsRouting "$up_status" full "status of a split tunnel with resolvconf"
grep -qF "handed to resolvconf. No AllowedIPs prefix is a default route, but resolv.conf cannot route names by domain" "$work/err" ||
  fail "connect with resolvconf does not say that split DNS needs systemd-resolved: $(cat "$work/err")"
resolv_is_original || fail "the helper wrote resolv.conf although resolvconf is there"
with_bin disconnect --tunnel-name "$IF_C" || fail "disconnect"
{ grep -qx "nameserver $PEER_TUN" "$work/resolvconf.log" &&
  grep -Eqx "resolvconf -d ([a-z]+\.)?$IF_C -f" "$work/resolvconf.log"; } ||
  fail "resolvconf did not get the server and the removal: $(cat "$work/resolvconf.log")"
rm "$work/bin/resolvconf"
ok "resolvconf: the servers go through it, resolv.conf untouched"

# --- another program rewrites resolv.conf while the tunnel is up -------------
# As NetworkManager with rc-manager=file does at a reload, a DHCP renewal or a
# roam: the LAN's server written back. The next status writes the tunnel's
# again, once; disconnect restores the manager's latest version.
helper connect --tunnel-name "$IF_C" --config-path "$work/dns/$IF_C.conf" >/dev/null \
  2>"$work/err" || fail "connect with DNS: $(cat "$work/err")"
printf '# Generated by NetworkManager\nnameserver %s\n' "$OUTSIDE" > "$work/resolv.manager"
cat "$work/resolv.manager" > "$etc/resolv.conf"
resolves_through_tunnel && fail "the test name resolves with the LAN's server (the test proves nothing)"
helper status --tunnel-name "$IF_C" >/dev/null 2>"$work/err" || fail "status after the rewrite"
grep -qF "rewrote /etc/resolv.conf without the tunnel's servers" "$work/err" ||
  fail "status did not notice the rewrite: $(cat "$work/err")"
grep -qx "nameserver $PEER_TUN" "$etc/resolv.conf" || fail "not repaired: $(cat "$etc/resolv.conf")"
resolves_through_tunnel || fail "getent hosts does not answer through the tunnel after the repair"
helper status --tunnel-name "$IF_C" >/dev/null 2>"$work/err" || fail "second status"
[ -s "$work/err" ] && fail "a second status rewrote again: $(cat "$work/err")"
helper disconnect --tunnel-name "$IF_C" || fail "disconnect"
cmp -s "$etc/resolv.conf" "$work/resolv.manager" ||
  fail "disconnect did not restore the manager's version: $(cat "$etc/resolv.conf")"
cat "$work/resolv.orig" > "$etc/resolv.conf"
ok "resolv.conf rewritten under the tunnel: status writes it again once, disconnect restores the manager's"

# --- systemd-resolved installed but stopped ----------------------------------
# Debian's systemd-resolved ships /sbin/resolvconf as a link to resolvectl,
# which fails while resolved is stopped. Resolved is asked on the system bus
# (none here), so the helper writes resolv.conf itself and never runs the
# link.
cat > "$work/bin/resolvectl" <<EOF
#!/bin/sh
echo "\$0 \$*" >> "$work/resolvectl.log"
echo "Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service failed to load properly, please adjust/correct and reload service manager: File exists" >&2
exit 1
EOF
chmod 0755 "$work/bin/resolvectl"
ln -s resolvectl "$work/bin/resolvconf"
stopped() {
  in_client env PATH="$work/bin:$PATH" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
    VANTELMOOR_HOST_RUNTIME_DIR="$rt" "$HELPER" "$@"
}
stopped connect --tunnel-name "$IF_C" --config-path "$work/dns/$IF_C.conf" >/dev/null \
  2>"$work/err" || fail "connect with resolved stopped: $(cat "$work/err")"
grep -qF "DNS: $PEER_TUN written to /etc/resolv.conf" "$work/err" ||
  fail "resolved stopped: DNS not written to resolv.conf: $(cat "$work/err")"
resolves_through_tunnel || fail "resolved stopped: no DNS through the tunnel"
stopped disconnect --tunnel-name "$IF_C" || fail "disconnect with resolved stopped"
resolv_is_original || fail "resolved stopped: resolv.conf not restored"
[ -e "$work/resolvectl.log" ] && fail "resolved's resolvconf link was run: $(cat "$work/resolvectl.log")"
rm "$work/bin/resolvectl" "$work/bin/resolvconf"
ok "systemd-resolved stopped: its resolvconf link is never run, the helper's resolv.conf is used"

# --- the kill switch ------------------------------------------------------------
reaches $OUTSIDE && reaches6 $OUTSIDE6 || fail "outside addresses unreachable before the kill switch"
ks() { in_client env VANTELMOOR_HOST_RUNTIME_DIR="$rt" VANTELMOOR_KILL_SWITCH=1 "$HELPER" "$@"; }
ks connect --tunnel-name "$IF_C" --config-path "$work/good/$IF_C.conf" >/dev/null 2>"$work/err" ||
  fail "connect with the kill switch: $(cat "$work/err")"
grep -qF "Kill switch on" "$work/err" || fail "kill switch note: $(cat "$work/err")"
reaches $PEER_TUN || fail "no ping through the tunnel with the kill switch on"
reaches $OUTSIDE && fail "ping outside the tunnel passed the kill switch"
reaches6 $OUTSIDE6 && fail "IPv6 leaked past the kill switch (AllowedIPs are IPv4 only)"
ok "kill switch: the tunnel works, IPv4 and IPv6 outside it are dropped"

for pid in $(pids_of "wireguard-go $IF_C"); do kill -9 "$pid"; done
await no_iface || fail "the interface outlived its wireguard-go"
kill_switch_present || fail "the kill switch went with the tunnel"
reaches $OUTSIDE && fail "ping outside passed after the tunnel died"
# A retried connect gets through the kill switch to the peer's endpoint.
ks connect --tunnel-name "$IF_C" --config-path "$work/good/$IF_C.conf" >/dev/null 2>"$work/err" ||
  fail "retried connect under the kill switch: $(cat "$work/err")"
reaches $PEER_TUN || fail "the peer's endpoint is not reachable through the kill switch"
reaches $OUTSIDE && fail "ping outside passed during the retried connect"
ok "kill switch holds when wireguard-go dies; the peer's endpoint stays reachable"

ks disconnect --tunnel-name "$IF_C" || fail "disconnect with the kill switch"
kill_switch_present && fail "the kill switch stayed after disconnect"
reaches $OUTSIDE || fail "no IPv4 outside the tunnel after disconnect"
reaches6 $OUTSIDE6 || fail "no IPv6 outside the tunnel after disconnect"
ok "disconnect removes the kill switch: IPv4 and IPv6 flow again"

# --- the kill switch from boot ------------------------------------------------------
# boot-kill-switch closes the host only for a daemon that will connect by
# itself: the kill switch on, --auto-connect, the intent connect, a stored
# configuration. Its numeric endpoint is let through at once; the daemon's
# connect then replaces the table as any connect does.
state="$work/state"
mkdir -m 0700 "$state"
cp "$work/good/$IF_C.conf" "$state/$IF_C.conf"
boot() {
  in_client env VANTELMOOR_HOST_RUNTIME_DIR="$rt" VANTELMOOR_KILL_SWITCH="$1" \
    VANTELMOOR_DAEMON_OPTS="--auto-connect --interface-name $IF_C" \
    "$HELPER" boot-kill-switch --state-dir "$state" 2>"$work/err" ||
    fail "boot-kill-switch (kill switch $1): $(cat "$work/err")"
}
echo disconnect > "$state/intent"
boot 1
kill_switch_present && fail "boot-kill-switch closed the host with the intent disconnect"
echo connect > "$state/intent"
boot 0
kill_switch_present && fail "boot-kill-switch closed the host with the kill switch off"
grep -qF "not installed" "$work/err" || fail "boot-kill-switch's note: $(cat "$work/err")"
boot 1
kill_switch_present || fail "no kill switch after boot-kill-switch: $(cat "$work/err")"
grep -qF "letting through $PEER_LINK:51820" "$work/err" || fail "boot note: $(cat "$work/err")"
reaches $OUTSIDE && fail "ping outside passed the kill switch from boot"
reaches6 $OUTSIDE6 && fail "IPv6 passed the kill switch from boot"
ks connect --tunnel-name "$IF_C" --config-path "$work/good/$IF_C.conf" >/dev/null 2>"$work/err" ||
  fail "connect after the kill switch from boot: $(cat "$work/err")"
reaches $PEER_TUN || fail "the peer's endpoint is not reachable through the kill switch from boot"
reaches $OUTSIDE && fail "ping outside passed after the connect that followed the boot"
ks disconnect --tunnel-name "$IF_C" || fail "disconnect after the kill switch from boot"
kill_switch_present && fail "the kill switch from boot stayed after disconnect"
reaches $OUTSIDE || fail "no IPv4 outside the tunnel after disconnect"
# A host-name endpoint cannot be resolved before the network: the host is
# closed with no endpoint let through.
cp "$work/named/$IF_C.conf" "$state/$IF_C.conf"
boot 1
kill_switch_present || fail "no kill switch from boot for a named endpoint: $(cat "$work/err")"
grep -qF "no endpoint is let through" "$work/err" || fail "boot note: $(cat "$work/err")"
reaches $OUTSIDE && fail "ping outside passed the kill switch from boot (named endpoint)"
ks disconnect --tunnel-name "$IF_C" || fail "disconnect after the kill switch from boot"
kill_switch_present && fail "the kill switch from boot stayed after disconnect"
ok "kill switch from boot: only for a daemon that connects by itself; numeric endpoints through, names held back"

# At boot the endpoint's name may not resolve yet: that connect fails, and
# the host stays closed rather than open until a disconnect.
sed 's/^Endpoint = .*/Endpoint = unknown.vantelmoor.test:51820/' "$work/good/$IF_C.conf" \
  > "$work/unresolved.conf"
ks connect --tunnel-name "$IF_C" --config-path "$work/unresolved.conf" >/dev/null 2>"$work/err" &&
  fail "a connect whose endpoint does not resolve succeeded"
kill_switch_present || fail "no kill switch after an endpoint that did not resolve: $(cat "$work/err")"
reaches $OUTSIDE && fail "ping outside passed while the endpoint did not resolve"
ks disconnect --tunnel-name "$IF_C" || fail "disconnect after the unresolved endpoint"
kill_switch_present && fail "the kill switch stayed after disconnect"
reaches $OUTSIDE || fail "no IPv4 outside the tunnel after disconnect"
ok "kill switch: an endpoint that does not resolve leaves the host closed until disconnect"

# --- stale handshake --------------------------------------------------------------
helper connect --tunnel-name "$IF_C" --config-path "$work/named/$IF_C.conf" >/dev/null 2>"$work/err" ||
  fail "connect to a named endpoint: $(cat "$work/err")"
reaches $PEER_TUN || fail "no ping through the tunnel to the named endpoint"
helper status --tunnel-name "$IF_C" >/dev/null 2>"$work/err" || fail "status"
[ -s "$work/err" ] && fail "warning right after a handshake: $(cat "$work/err")"
handshake=$(in_client wg show "$IF_C" latest-handshakes | awk '{print $2}')
[ "${handshake:-0}" -gt 0 ] || fail "no handshake to age"
# The peer stops answering and its name moves to another address.
ip netns exec "$NS_P" nft add table inet mute
ip netns exec "$NS_P" nft add chain inet mute in '{ type filter hook input priority 0; policy accept; }'
ip netns exec "$NS_P" nft add rule inet mute in udp dport 51820 drop
printf '127.0.0.1 localhost\n192.168.213.4 peer.vantelmoor.test\n' > "$etc/hosts"
# Let the handshake grow older than the lowered threshold of 2 seconds.
aged() { [ "$(date +%s)" -gt $((handshake + 2)) ]; }
for _ in $(seq 100); do aged && break; sleep 0.1; done
reaches $PEER_TUN && fail "the peer answered although its namespace drops the traffic"
in_client env VANTELMOOR_HOST_RUNTIME_DIR="$rt" VANTELMOOR_STALE_HANDSHAKE_SECONDS=2 "$HELPER" \
  status --tunnel-name "$IF_C" >/dev/null 2>"$work/err" || fail "status with a stale handshake"
grep -qF "seconds ago although traffic was sent" "$work/err" || fail "no warning: $(cat "$work/err")"
grep -qF "Resolved the peer's endpoint peer.vantelmoor.test again and set it to 192.168.213.4:51820" \
  "$work/err" || fail "endpoint not re-resolved: $(cat "$work/err")"
[ "$(in_client wg show "$IF_C" endpoints | awk '{print $2}')" = 192.168.213.4:51820 ] ||
  fail "wg has the old endpoint: $(in_client wg show "$IF_C" endpoints)"
helper disconnect --tunnel-name "$IF_C" || fail "disconnect"
ok "stale handshake: warning in one status call, the endpoint's name resolved again"

echo "$passed passed, 0 failed"
