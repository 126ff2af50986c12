#!/usr/bin/env bash
# End-to-end test of the Linux VantelmoorNetworkHost (and, with --daemon, of
# vantelmoor-daemon driving it) against a real WireGuard peer.
#
# Builds its own little network (netns_lib.sh): two network namespaces, the
# peer running WireGuard; the helper (and the daemon) run inside the
# client's namespace.
#
# Usage: netns_e2e.sh --helper PATH [--daemon PATH]
#   without --daemon: the helper's own checks, run directly;
#   with --daemon: the daemon's control API driving the helper.
# Exit: 0 passed, 1 failed, 77 skipped (no root, no network namespaces, no
# /dev/net/tun).
set -uo pipefail

# shellcheck source-path=SCRIPTDIR source=netns_lib.sh
. "$(dirname "$0")/netns_lib.sh"
netns_args "--helper PATH [--daemon PATH]" "$@"
netns_require
netns_tools curl setpriv strace
netns_names vmt vm netns-e2e
state=$work/state         # the daemon's state directory
daemon_pid=""
cleanup_extra() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null; wait "$daemon_pid" 2>/dev/null; fi
}
fail_details() {
  [ -n "$DAEMON" ] && [ -f "$work/daemon.log" ] && { echo "--- daemon log" >&2; tail -30 "$work/daemon.log" >&2; }
}

rfc3339='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'

wireguard_go_running() { [ -n "$(pids_of "wireguard-go $IF_C")" ]; }
ping_peer() { in_client ping -c 3 -i 0.2 -W 2 "$PEER_TUN" >/dev/null 2>&1; }

# Waits (bounded) until no process runs COMMAND LINE; the wait is for the
# kernel to finish a SIGKILL that has already been sent.
none_runs() { [ -z "$(pids_of "$1")" ]; }
await_gone() { await none_runs "$1"; }

# --- the network -------------------------------------------------------------
netns_create
# Before anything runs in the client namespace: its own resolv.conf, which
# the helper may rewrite.
printf 'nameserver 192.168.213.9\n' > "$etc/resolv.conf" || fail "cannot create $etc/resolv.conf"
cp "$etc/resolv.conf" "$work/resolv.orig"
netns_link
netns_peer

# client_conf ENDPOINT [EXTRA-INTERFACE-LINE] [PRIVATE-KEY]
client_conf() {
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.213.0.1/24\n%s\n[Peer]\nPublicKey = %s\nEndpoint = %s\nAllowedIPs = 10.213.0.0/24\n' \
    "${3:-$(cat "$work/client.key")}" "${2:-}" "$(cat "$work/peer.pub")" "$1"
}
# Configuration files are named after the tunnel, as the daemon stores them.
mkdir -m 0700 "$work/good" "$work/badkey" "$work/hooks" "$work/dns" "$work/bin"
client_conf "$PEER_LINK:51820" > "$work/good/$IF_C.conf"
client_conf "$PEER_LINK:51820" "DNS = 10.213.0.53" > "$work/dns/$IF_C.conf"
cp "$work/dns/$IF_C.conf" "$work/dns.stored"
dns_note="DNS: 10.213.0.53 written to /etc/resolv.conf"
# Whether the helper would find a resolvconf (it appends the system directories to PATH).
system_resolvconf=$(PATH=$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                    command -v resolvconf || true)
# A stand-in resolvconf that records what the helper hands it, for runs with
# $work/bin first on PATH.
cat > "$work/bin/resolvconf" <<EOF
#!/bin/sh
echo "resolvconf \$*" >> "$work/resolvconf.log"
[ "\$1" != -a ] || cat >> "$work/resolvconf.log"
EOF
chmod 0755 "$work/bin/resolvconf"
client_conf "$PEER_LINK:51820" "" "bm90LWEta2V5" > "$work/badkey/$IF_C.conf"
# A PostUp hook that holds the connect half-way: the interface is up with its
# address, and the helper waits until the test writes to release.fifo.
mkfifo "$work/reached.fifo" "$work/release.fifo"
hook="PostUp = echo reached > $work/reached.fifo; exec cat $work/release.fifo"
client_conf "$PEER_LINK:51820" "$hook" > "$work/hooks/$IF_C.conf"
release_hook() { timeout 10 sh -c "echo > '$work/release.fifo'" 2>/dev/null || true; }

# --- the helper on its own (without --daemon) --------------------------------
run_helper_checks() {
  out=$(helper status --tunnel-name "$IF_C") || fail "status of a tunnel that is not up"
  expect_field state "$out" disconnected "status before connect"
  expect_field endpoint "$out" null "status before connect"
  ok "status of a tunnel that is not up: disconnected"

  err=$(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
        "$HELPER" disconnect --tunnel-name "$IF_C" 2>&1 >/dev/null) &&
    fail "disconnect without privileges succeeded"
  [[ $err == *"needs root or the CAP_NET_ADMIN capability"* ]] || fail "no-privilege sentence: $err"
  ok "without CAP_NET_ADMIN: refused with a sentence"

  out=$(helper connect --tunnel-name "$IF_C" --config-path "$work/good/$IF_C.conf" 2>"$work/err") ||
    fail "connect: $(cat "$work/err")"
  expect_field state "$out" connected "connect"
  expect_field endpoint "$out" "$PEER_LINK:51820" "connect"
  expect_field configName "$out" "$IF_C" "connect"
  iface_present || fail "interface $IF_C missing after connect"
  ok "connect brings the interface up and reports connected"

  ping_peer || fail "no ping reply from the peer through the tunnel"
  out=$(helper status --tunnel-name "$IF_C") || fail "status after ping"
  [[ $(field latestHandshakeAt "$out") =~ $rfc3339 ]] || fail "handshake time after ping: $out"
  ok "ping through the tunnel; status shows the handshake as $(field latestHandshakeAt "$out")"

  # Traced for the programs it starts: none, for a tunnel without hooks or
  # DNS (the kernel's answers and libnftables do it all). A helper built with
  # AddressSanitizer cannot check for leaks under ptrace.
  in_client env VANTELMOOR_HOST_RUNTIME_DIR="$rt" ASAN_OPTIONS=detect_leaks=0 \
    strace -f -qq -e trace=execve \
    -o "$work/disconnect.strace" "$HELPER" disconnect --tunnel-name "$IF_C" || fail "disconnect"
  iface_present && fail "interface still there after disconnect"
  [ -e "/var/run/wireguard/$IF_C.sock" ] && fail "wireguard-go's UAPI socket left after disconnect"
  started=$(grep 'execve(' "$work/disconnect.strace" | tail -n +2 | grep -o 'execve("[^"]*"')
  [ -z "$started" ] || fail "disconnect started programs: $started"
  await_gone "wireguard-go $IF_C" || fail "wireguard-go still running after disconnect"
  [ -e "$rt/$IF_C.conf" ] && fail "configuration copy left behind"
  expect_field state "$(helper status --tunnel-name "$IF_C")" disconnected "status after disconnect"
  helper disconnect --tunnel-name "$IF_C" || fail "a second disconnect is an error"
  ok "disconnect removes interface, wireguard-go, its socket and copy, starting no program; a second one is no error"

  if [ -n "$system_resolvconf" ]; then
    echo "# this machine has $system_resolvconf: the check without resolvconf is left out"
  else
    out=$(helper connect --tunnel-name "$IF_C" --config-path "$work/dns/$IF_C.conf" 2>"$work/err") ||
      fail "connect with a DNS line and no resolvconf: $(cat "$work/err")"
    expect_field state "$out" connected "connect with a DNS line and no resolvconf"
    grep -qF "$dns_note" "$work/err" || fail "no note about DNS: $(cat "$work/err")"
    grep -qx "nameserver 10.213.0.53" "$etc/resolv.conf" ||
      fail "the DNS server is not in resolv.conf: $(cat "$etc/resolv.conf")"
    cmp -s "$work/dns/$IF_C.conf" "$rt/$IF_C.conf" ||
      fail "the copy of what is up is not the configuration as given"
    cmp -s "$work/dns/$IF_C.conf" "$work/dns.stored" || fail "the stored configuration was changed"
    ping_peer || fail "no ping reply through the tunnel brought up with its DNS"
    helper disconnect --tunnel-name "$IF_C" || fail "disconnect of the tunnel with its DNS"
    iface_present && fail "interface still there after disconnect"
    cmp -s "$etc/resolv.conf" "$work/resolv.orig" || fail "resolv.conf not restored"
    ok "DNS line without resolvconf: the helper's resolv.conf while up, a note on standard error"
  fi

  with_resolvconf() {
    in_client env PATH="$work/bin:$PATH" VANTELMOOR_HOST_RUNTIME_DIR="$rt" "$HELPER" "$@"
  }
  out=$(with_resolvconf connect --tunnel-name "$IF_C" --config-path "$work/dns/$IF_C.conf" \
        2>"$work/err") || fail "connect with a DNS line and resolvconf: $(cat "$work/err")"
  expect_field state "$out" connected "connect with a DNS line and resolvconf"
  grep -qF "$dns_note" "$work/err" && fail "DNS note although resolvconf is there"
  cmp -s "$work/dns/$IF_C.conf" "$rt/$IF_C.conf" || fail "the copy of what is up lost its DNS line"
  with_resolvconf disconnect --tunnel-name "$IF_C" || fail "disconnect of the tunnel with DNS"
  iface_present && fail "interface still there after disconnect"
  { grep -Eqx "resolvconf -a ([a-z]+\.)?$IF_C -m 0 -x" "$work/resolvconf.log" &&
    grep -qx "nameserver 10.213.0.53" "$work/resolvconf.log" &&
    grep -Eqx "resolvconf -d ([a-z]+\.)?$IF_C -f" "$work/resolvconf.log"; } ||
    fail "the helper did not hand the DNS server to resolvconf and take it back: $(cat "$work/resolvconf.log")"
  ok "DNS line with resolvconf: the helper hands the server to resolvconf as wg-quick does and takes it back"

  err=$(helper connect --tunnel-name "$IF_C" --config-path "$work/hooks/$IF_C.conf" 2>&1 >/dev/null) &&
    fail "a configuration with hooks was accepted"
  [[ $err == *"VANTELMOOR_ALLOW_CONFIG_HOOKS=1"* ]] || fail "hook refusal sentence: $err"
  iface_present && fail "interface left after refusing hooks"
  ok "configuration hooks refused by default"

  err=$(helper connect --tunnel-name "$IF_C" --config-path "$work/badkey/$IF_C.conf" 2>&1 >/dev/null) &&
    fail "a bad key was accepted"
  [ "$err" = "WireGuard rejected the configuration: Key is not the correct length or format (line 2)." ] ||
    fail "bad key sentence: $err"
  iface_present && fail "interface left half configured after a rejected configuration"
  wireguard_go_running && fail "wireguard-go left after a rejected configuration"
  ok "a bad key: one sentence, nothing left behind"

  # start_held_connect: runs connect with the hook config in the background and
  # returns once the helper is held in its PostUp hook; sets held_pid.
  start_held_connect() {
    # Not through a shell function: ip netns exec and env each exec the next
    # program, so $! is the helper's own pid.
    ip netns exec "$NS_C" env VANTELMOOR_HOST_RUNTIME_DIR="$rt" VANTELMOOR_ALLOW_CONFIG_HOOKS=1 \
      "$HELPER" connect --tunnel-name "$IF_C" --config-path "$work/hooks/$IF_C.conf" \
      >/dev/null 2>&1 &
    held_pid=$!
    timeout 30 cat "$work/reached.fifo" >/dev/null || fail "connect never reached its PostUp hook"
  }

  for next in disconnect connect; do
    start_held_connect
    expect_field state "$(helper status --tunnel-name "$IF_C")" connecting "status during connect"
    kill -9 "$held_pid"
    wait "$held_pid" 2>/dev/null
    await_gone "cat $work/release.fifo" ||
      fail "the PostUp hook outlived the helper killed under it"
    iface_present || fail "the killed connect left no interface (the test proves nothing)"
    expect_field state "$(helper status --tunnel-name "$IF_C")" connected "status after the kill"
    if [ "$next" = disconnect ]; then
      helper disconnect --tunnel-name "$IF_C" || fail "disconnect after a killed connect"
      iface_present && fail "interface left after disconnect following a killed connect"
    else
      out=$(helper connect --tunnel-name "$IF_C" --config-path "$work/good/$IF_C.conf" 2>&1) ||
        fail "connect after a killed connect: $out"
      ping_peer || fail "no ping reply after reconnecting over a killed connect's leftovers"
      helper disconnect --tunnel-name "$IF_C" || fail "disconnect"
    fi
    await_gone "wireguard-go $IF_C" || fail "wireguard-go left after $next"
    release_hook
    ok "SIGKILL during connect: the hook dies with the helper, the next $next cleans up"
  done

  ip -n "$NS_C" link add "$IF_C" type veth peer name "vx$id" || fail "veth named like the tunnel"
  err=$(helper connect --tunnel-name "$IF_C" --config-path "$work/good/$IF_C.conf" 2>&1 >/dev/null) &&
    fail "connect took over a veth interface"
  [[ $err == *"is not a WireGuard interface"* ]] || fail "foreign interface sentence: $err"
  helper disconnect --tunnel-name "$IF_C" 2>/dev/null && fail "disconnect removed a veth interface"
  iface_present || fail "the helper deleted an interface that is not WireGuard's"
  ip -n "$NS_C" link del "$IF_C"
  ok "an interface of the same name that is not WireGuard's is left alone"

}

if [ -z "$DAEMON" ]; then
  run_helper_checks
  echo "$passed passed, 0 failed"
  exit 0
fi

# --- the daemon with the helper ---------------------------------------------
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
port=49172
ip netns exec "$NS_C" env VANTELMOOR_HOST_PATH="$HELPER" VANTELMOOR_HOST_RUNTIME_DIR="$rt" \
  VANTELMOOR_ALLOW_CONFIG_HOOKS=1 "$DAEMON" --port $port --token "$token" \
  --state-dir "$state" --interface-name "$IF_C" 2>"$work/daemon.log" &
daemon_pid=$!  # the daemon's own pid (each program execs the next)

api() {  # METHOD PATH [BODY]
  in_client curl -sS --max-time 120 -X "$1" -H "Authorization: Bearer $token" \
    ${3:+--data-binary "$3"} "http://127.0.0.1:$port$2"
}
import() {  # FILE: sends it as the body's content, JSON-escaped
  local content
  content=$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' "$1" | awk '{printf "%s\\n", $0}')
  api POST /v1/wireguard/config/import "{\"name\":\"wg.conf\",\"content\":\"$content\"}"
}

for _ in $(seq 100); do
  api GET /healthz >/dev/null 2>&1 && break
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited at start-up"
  sleep 0.1
done
out=$(api GET /v1/wireguard/status) || fail "the daemon does not answer"
expect_field state "$out" disconnected "daemon start"
expect_field runtimeAvailable "$out" true "daemon start"
ok "daemon up with the helper available"

out=$(import "$work/good/$IF_C.conf") || fail "import"
expect_field configLoaded "$out" true "import"
expect_field configName "$out" wg "import"
out=$(api POST /v1/wireguard/connect) || fail "connect request"
expect_field state "$out" connected "daemon connect"
expect_field lastError "$out" null "daemon connect"
expect_field endpoint "$out" "$PEER_LINK:51820" "daemon connect"
iface_present || fail "no interface after the daemon's connect"
ping_peer || fail "no ping reply through the daemon's tunnel"
out=$(api GET /v1/wireguard/status)
expect_field state "$out" connected "status after ping"
[[ $(field latestHandshakeAt "$out") =~ $rfc3339 ]] || fail "handshake after ping: $out"
ok "daemon: import, connect, ping, handshake $(field latestHandshakeAt "$out") in status"

out=$(api POST /v1/wireguard/disconnect) || fail "disconnect request"
expect_field state "$out" disconnected "daemon disconnect"
expect_field latestHandshakeAt "$out" null "daemon disconnect"
iface_present && fail "interface left after the daemon's disconnect"
await_gone "wireguard-go $IF_C" || fail "wireguard-go left after the daemon's disconnect"
ok "daemon: disconnect removes the interface"

# WireGuard has no connection to refuse: with nobody at the endpoint the
# interface still comes up, and what shows is that no handshake ever happens.
client_conf "$PEER_LINK:51999" > "$work/unreachable.conf"
import "$work/unreachable.conf" >/dev/null || fail "import"
out=$(api POST /v1/wireguard/connect)
expect_field state "$out" connected "connect to an unreachable peer"
in_client ping -c 2 -i 0.2 -W 1 "$PEER_TUN" >/dev/null 2>&1 && fail "ping answered without a peer"
out=$(api GET /v1/wireguard/status)
expect_field state "$out" connected "status with an unreachable peer"
expect_field latestHandshakeAt "$out" null "status with an unreachable peer"
expect_field endpoint "$out" "$PEER_LINK:51999" "status with an unreachable peer"
expect_field state "$(api POST /v1/wireguard/disconnect)" disconnected "disconnect"
ok "daemon: unreachable peer: connected, no handshake, no ping reply"

if [ -z "$system_resolvconf" ]; then
  import "$work/dns/$IF_C.conf" >/dev/null || fail "import"
  out=$(api POST /v1/wireguard/connect)
  expect_field state "$out" connected "daemon connect with a DNS line and no resolvconf"
  expect_field lastError "$out" null "daemon connect with a DNS line and no resolvconf"
  ping_peer || fail "no ping reply through the daemon's tunnel with its DNS"
  # The helper's DNS members reach only a client that asks for them.
  out=$(api GET /v1/wireguard/status)
  expect_field state "$out" connected "daemon status with DNS applied"
  [[ $out != *'"dns"'* ]] || fail "the plain record carries more than its ten members: $out"
  out=$(api GET "/v1/wireguard/status?include=dns")
  [[ $out == *',"dns":{"method":"resolv.conf","routing":"full","domains":[]}}' ]] ||
    fail "the DNS report is missing from the record asked with ?include=dns: $out"
  grep -qF "$dns_note" "$work/daemon.log" ||
    fail "the daemon did not log the helper's note about DNS"
  expect_field state "$(api POST /v1/wireguard/disconnect)" disconnected "disconnect"
  cmp -s "$etc/resolv.conf" "$work/resolv.orig" || fail "resolv.conf not restored"
  ok "daemon: DNS line without resolvconf: connected, the note in the daemon's log, the DNS report on request"
fi

import "$work/badkey/$IF_C.conf" >/dev/null || fail "import"
out=$(api POST /v1/wireguard/connect)
expect_field state "$out" error "connect with a bad key"
[[ $(field lastError "$out") == *"failed: exit status 1: WireGuard rejected the configuration: Key is not the correct length or format (line 2)." ]] ||
  fail "lastError for a bad key: $out"
iface_present && fail "interface left after the daemon's failed connect"
expect_field state "$(api POST /v1/wireguard/disconnect)" disconnected "disconnect after error"
ok "daemon: rejected configuration shows as error with the helper's sentence"

import "$work/hooks/$IF_C.conf" >/dev/null || fail "import"
api POST /v1/wireguard/connect > "$work/connect.json" &
connect_pid=$!
timeout 30 cat "$work/reached.fifo" >/dev/null || fail "the daemon's connect never reached the hook"
expect_field state "$(api GET /v1/wireguard/status)" connecting "status during the daemon's connect"
out=$(api POST /v1/wireguard/disconnect) || fail "disconnect during connect"
expect_field state "$out" disconnected "disconnect during connect"
wait "$connect_pid" || fail "the superseded connect request failed at HTTP level"
iface_present && fail "interface left after a disconnect that cancelled a connect"
await_gone "wireguard-go $IF_C" || fail "wireguard-go left after the cancelling disconnect"
await_gone "cat $work/release.fifo" || fail "the PostUp hook outlived the killed helper"
grep -q "connect canceled" "$work/daemon.log" || fail "the daemon did not cancel its connect"
release_hook
ok "daemon: disconnect during connect kills the helper and cleans up"

kill "$daemon_pid"
wait "$daemon_pid"; rc=$?
daemon_pid=""
[ $rc -eq 0 ] || fail "daemon exit status $rc after SIGTERM"
ok "daemon stops on SIGTERM"

echo "$passed passed, 0 failed"
