#!/usr/bin/env bash
# End-to-end test of an always-on tunnel: vantelmoor-daemon with
# --auto-connect and the helper's kill switch, in network namespaces of its
# own (netns_lib.sh) against a real WireGuard peer. The daemon connects and
# is killed with SIGKILL; a simulated reboot takes away the interface, the
# kill-switch table and the runtime directory's files; the daemon started
# again installs the table before it brings the interface up (checked while
# a PreUp hook holds wg-quick) and then pings through the tunnel without any
# request; a disconnect request removes the table.
#
# Usage: auto_connect_e2e.sh --helper PATH --daemon PATH
# Exit: 0 passed, 1 failed, 77 skipped (no root, no network namespaces, no
# /dev/net/tun, no nftables).
set -uo pipefail

# shellcheck source-path=SCRIPTDIR source=netns_lib.sh
. "$(dirname "$0")/netns_lib.sh"
netns_args "--helper PATH --daemon PATH" "$@"
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
netns_require
command -v nft >/dev/null || skip "nft is missing (scripts/install-deps.sh installs nftables)"
netns_tools curl
netns_names vma va auto-e2e
state=$work/state
daemon_pid=""
cleanup_extra() {
  if [ -n "$daemon_pid" ]; then kill -9 "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null; fi
  release_hook
}
fail_details() {
  [ -f "$work/daemon.log" ] && { echo "--- daemon log" >&2; tail -30 "$work/daemon.log" >&2; }
}

ping_peer() { in_client ping -c 3 -i 0.2 -W 2 "$PEER_TUN" >/dev/null 2>&1; }
kill_switch_present() { in_client nft list table inet vantelmoor >/dev/null 2>&1; }

# --- the network -------------------------------------------------------------
netns_create
printf 'nameserver 192.168.213.9\n' > "$etc/resolv.conf" || fail "cannot create $etc/resolv.conf"
netns_link
netns_peer

# A PreUp hook holds wg-quick before it makes the interface, until the test
# writes to release.fifo.
mkfifo "$work/reached.fifo" "$work/release.fifo"
release_hook() { timeout 10 sh -c "echo > '$work/release.fifo'" 2>/dev/null || true; }
printf '[Interface]\nPrivateKey = %s\nAddress = 10.213.0.1/24\nPreUp = %s\n[Peer]\nPublicKey = %s\nEndpoint = %s:51820\nAllowedIPs = 10.213.0.0/24\n' \
  "$(cat "$work/client.key")" "echo reached > $work/reached.fifo; cat $work/release.fifo" \
  "$(cat "$work/peer.pub")" "$PEER_LINK" > "$work/wg.conf"

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
port=49172
start_daemon() {
  ip netns exec "$NS_C" env VANTELMOOR_HOST_PATH="$HELPER" VANTELMOOR_HOST_RUNTIME_DIR="$rt" \
    VANTELMOOR_ALLOW_CONFIG_HOOKS=1 VANTELMOOR_KILL_SWITCH=1 "$DAEMON" --port $port \
    --token "$token" --state-dir "$state" --interface-name "$IF_C" --auto-connect \
    2>>"$work/daemon.log" &
  daemon_pid=$!
  for _ in $(seq 100); do
    api GET /healthz >/dev/null 2>&1 && return 0
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited at start-up"
    sleep 0.1
  done
  fail "the daemon does not answer"
}
api() {  # METHOD PATH [BODY]
  in_client curl -sS --max-time 120 -X "$1" -H "Authorization: Bearer $token" \
    ${3:+--data-binary "$3"} "http://127.0.0.1:$port$2"
}
hook_reached() { timeout 30 cat "$work/reached.fifo" >/dev/null; }
connected() { [ "$(field state "$(api GET /v1/wireguard/status)")" = connected ]; }

# --- connect, then SIGKILL --------------------------------------------------------
start_daemon
content=$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' "$work/wg.conf" | awk '{printf "%s\\n", $0}')
out=$(api POST /v1/wireguard/config/import "{\"name\":\"wg.conf\",\"content\":\"$content\"}")
expect_field configLoaded "$out" true "import"
api POST /v1/wireguard/connect > "$work/connect.json" &
hook_reached || fail "the first connect never reached its PreUp hook"
release_hook
wait $! || fail "connect request"
expect_field state "$(cat "$work/connect.json")" connected "first connect"
ping_peer || fail "no ping reply through the first connect's tunnel"
[ "$(cat "$state/intent")" = connect ] || fail "intent after connect: $(cat "$state/intent")"
kill -9 "$daemon_pid"
wait "$daemon_pid" 2>/dev/null
daemon_pid=""
ok "connected with the kill switch, intent stored, daemon killed with SIGKILL"

# --- a simulated reboot -------------------------------------------------------------
ip -n "$NS_C" link delete "$IF_C" 2>/dev/null
for pid in $(pids_of "wireguard-go $IF_C"); do kill -9 "$pid"; done
await_gone() { [ -z "$(pids_of "$1")" ]; }
await await_gone "wireguard-go $IF_C" || fail "wireguard-go survived the reboot"
in_client nft delete table inet vantelmoor || fail "no kill switch to take away"
find "$rt" -mindepth 1 -delete
iface_present && fail "the interface survived the reboot"
kill_switch_present && fail "the kill switch survived the reboot"
in_client ping -c 1 -W 1 "$PEER_LINK" >/dev/null 2>&1 || fail "the link is closed after the reboot"
ok "reboot: no interface, no table, empty runtime directory"

# --- the daemon starts again and connects by itself ----------------------------------
start_daemon
hook_reached || fail "the daemon did not connect by itself"
# wg-quick is held before it makes the interface: the table is in place
# already, and nothing but the peer's endpoint gets out.
kill_switch_present || fail "no kill switch before the interface came up"
iface_present && fail "the interface came before the hook (the test proves nothing)"
release_hook
await connected || fail "not connected after the hook: $(api GET /v1/wireguard/status)"
ping_peer || fail "no ping reply through the tunnel the daemon brought up by itself"
grep -q "auto-connect: connected" "$work/daemon.log" || fail "no auto-connect line in the log"
ok "after the reboot: kill switch before the connect, then connected and pinging without a request"

out=$(api POST /v1/wireguard/disconnect)
expect_field state "$out" disconnected "disconnect"
kill_switch_present && fail "the kill switch stayed after the disconnect request"
[ "$(cat "$state/intent")" = disconnect ] || fail "intent after disconnect: $(cat "$state/intent")"
ok "a disconnect request removes the kill switch and stores the intent"

kill "$daemon_pid"
wait "$daemon_pid"; rc=$?
daemon_pid=""
[ $rc -eq 0 ] || fail "daemon exit status $rc after SIGTERM"
echo "$passed passed, 0 failed"
