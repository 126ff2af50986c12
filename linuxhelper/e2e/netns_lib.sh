# shellcheck shell=bash
# What the Linux helper's network-namespace tests share; sourced by
# the e2e scripts of this folder, never run on its own.
#
# The network: two namespaces joined by a veth pair, the client
# (192.168.213.1) running the helper and the peer (192.168.213.2) running
# wireguard-go with a fresh key pair and the tunnel address 10.213.0.2. The
# client's /etc files are its own (/etc/netns/NAME, which `ip netns exec`
# mounts over /etc), so nothing outside the two namespaces is touched, and
# everything is removed on every way out.
#
# A test script sources this file, calls netns_args, netns_require, netns_tools
# and netns_names, may define the hooks below, and then builds the network with
# netns_create (before anything runs in the client namespace it writes its
# /etc files into $etc), netns_link and netns_peer.
#   cleanup_extra  runs first in the clean-up (for the script's own processes)
#   fail_details   prints what helps after a failure, on standard error

# netns_args USAGE ARG...: --helper PATH and --daemon PATH into HELPER and
# DAEMON. USAGE, the flags after the script's name (e.g. "--helper PATH
# [--daemon PATH]"), is printed for anything else, --daemon included when
# USAGE does not name it. The helper must be an executable, and so must the
# daemon when it is given or USAGE does not put it in brackets.
netns_args() {
  local usage=$1
  shift
  HELPER=""
  DAEMON=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --helper) HELPER=${2-}; shift 2 || shift ;;
      --daemon)
        [[ $usage == *--daemon* ]] || { echo "usage: $0 $usage" >&2; exit 2; }
        DAEMON=${2-}; shift 2 || shift ;;
      *) echo "usage: $0 $usage" >&2; exit 2 ;;
    esac
  done
  [ -x "$HELPER" ] || { echo "FAIL: helper $HELPER is not an executable" >&2; exit 1; }
  if [[ $usage == *"[--daemon"* ]]; then
    [ -z "$DAEMON" ] || [ -x "$DAEMON" ] || {
      echo "FAIL: daemon $DAEMON is not an executable" >&2; exit 1; }
  elif [[ $usage == *--daemon* ]]; then
    [ -x "$DAEMON" ] || { echo "FAIL: daemon $DAEMON is not an executable" >&2; exit 1; }
  fi
}

skip() { echo "SKIP: $*"; exit 77; }
passed=0
fail() {
  echo "FAIL: $*" >&2
  if declare -F fail_details >/dev/null; then fail_details; fi
  echo "$passed passed, 1 failed"
  exit 1
}
ok() { passed=$((passed + 1)); echo "ok - $*"; }

# Root and /dev/net/tun, or skip.
netns_require() {
  [ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces and WireGuard interfaces"
  [ -c /dev/net/tun ] || skip "this machine has no /dev/net/tun, which wireguard-go needs"
}

# netns_tools TOOL...: the tools every check uses and these, or fail.
netns_tools() {
  local tool
  for tool in ip wg wg-quick wireguard-go ping mkfifo timeout pgrep "$@"; do
    command -v "$tool" >/dev/null || {
      echo "FAIL: $tool is missing (scripts/install-deps.sh --test installs it)" >&2; exit 1; }
  done
}

# netns_names NS-PREFIX IF-PREFIX WORK-NAME: the run's names (unique per run),
# its work directory with the helper's runtime directory in it, and the
# clean-up on exit.
netns_names() {
  id=$$
  NS_C=$1-c-$id              # client namespace: the helper (and the daemon)
  NS_P=$1-p-$id              # peer namespace: the WireGuard server
  IF_C=${2}c$id              # the tunnel under test (at most 15 characters)
  IF_P=${2}p$id              # the peer's interface
  PEER_LINK=192.168.213.2    # the peer's veth address
  PEER_TUN=10.213.0.2        # the peer's tunnel address
  work=$(mktemp -d "/tmp/vantelmoor-$3.XXXXXX")
  rt=$work/run               # the helper's runtime directory
  etc=/etc/netns/$NS_C       # the client namespace's own /etc files
  mkdir -m 0700 "$rt"
  trap netns_cleanup EXIT
  trap 'exit 1' INT TERM HUP
}

# Processes of ours found by their exact, run-unique command line.
pids_of() { pgrep -f -x -- "$1" || true; }

netns_cleanup() {
  set +e
  if declare -F cleanup_extra >/dev/null; then cleanup_extra; fi
  local pid
  for pid in $(pids_of "cat $work/release.fifo") $(pids_of "wireguard-go $IF_C") \
             $(pids_of "wireguard-go $IF_P"); do
    kill -9 "$pid" 2>/dev/null
  done
  ip netns del "$NS_C" 2>/dev/null
  ip netns del "$NS_P" 2>/dev/null
  rm -f "/var/run/wireguard/$IF_C.sock" "/var/run/wireguard/$IF_P.sock"
  rm -rf "$etc" "$work"
}

# The value of a member of a compact JSON object (strings without quotes).
field() {
  local v
  v=$(printf '%s' "$2" | grep -o "\"$1\":\(null\|true\|false\|-\?[0-9]\+\|\"[^\"]*\"\)" | head -1)
  v=${v#*:}; v=${v#\"}; v=${v%\"}
  printf '%s' "$v"
}
expect_field() {  # NAME JSON EXPECTED WHAT
  [ "$(field "$1" "$2")" = "$3" ] || fail "$4: $1 is '$(field "$1" "$2")', expected '$3' in: $2"
}

in_client() { ip netns exec "$NS_C" "$@"; }
helper() { in_client env VANTELMOOR_HOST_RUNTIME_DIR="$rt" "$HELPER" "$@"; }
iface_present() { ip -n "$NS_C" link show dev "$IF_C" >/dev/null 2>&1; }
# Bounded wait for a condition that a step already set in motion.
await() {
  for _ in $(seq 100); do "$@" && return 0; sleep 0.05; done
  return 1
}

# The two namespaces and the client's /etc directory.
netns_create() {
  ip netns add "$NS_C" 2>/dev/null || skip "cannot create network namespaces here"
  ip netns add "$NS_P" || fail "cannot create the peer namespace"
  mkdir -p "$etc" || fail "cannot create $etc"
}

# The veth pair with the client's and the peer's addresses, and loopback.
netns_link() {
  ip -n "$NS_C" link add "vc$id" type veth peer name "vp$id" netns "$NS_P" || fail "veth pair"
  ip -n "$NS_C" addr add 192.168.213.1/24 dev "vc$id"
  ip -n "$NS_P" addr add "$PEER_LINK/24" dev "vp$id"
  local ns
  for ns in "$NS_C" "$NS_P"; do ip -n "$ns" link set lo up; done
  ip -n "$NS_C" link set "vc$id" up
  ip -n "$NS_P" link set "vp$id" up
}

# Key pairs for both sides ($work/{client,peer}.{key,pub}) and the peer's
# WireGuard on wireguard-go, listening on 51820 for the client's 10.213.0.1.
netns_peer() {
  (umask 077
   wg genkey > "$work/client.key" && wg pubkey < "$work/client.key" > "$work/client.pub"
   wg genkey > "$work/peer.key" && wg pubkey < "$work/peer.key" > "$work/peer.pub") ||
    fail "wg genkey"
  ip netns exec "$NS_P" env -u LOG_LEVEL -u WG_PROCESS_FOREGROUND wireguard-go "$IF_P" \
    >/dev/null 2>&1 || fail "wireguard-go for the peer"
  ip netns exec "$NS_P" wg set "$IF_P" listen-port 51820 private-key "$work/peer.key" \
    peer "$(cat "$work/client.pub")" allowed-ips 10.213.0.1/32 || fail "wg set on the peer"
  ip -n "$NS_P" addr add "$PEER_TUN/24" dev "$IF_P"
  ip -n "$NS_P" link set "$IF_P" up || fail "peer interface up"
}

# netns_unbound_conf FILE INTERFACE ACCESS RECORD [CONTROL-SOCKET]: a config
# for an unbound in the foreground answering on INTERFACE port 53 to the
# ACCESS network, RECORD (a local-data line) in the static zone
# vantelmoor.test, with remote control on CONTROL-SOCKET when one is given.
netns_unbound_conf() {
  {
    printf 'server:\n  interface: %s\n  port: 53\n  access-control: %s allow\n' "$2" "$3"
    printf '  do-daemonize: no\n  username: ""\n  chroot: ""\n  directory: "%s"\n' "$work"
    printf '  pidfile: ""\n  use-syslog: no\n  logfile: ""\n'
    printf '  local-zone: "vantelmoor.test." static\n  local-data: "%s"\n' "$4"
    if [ -n "${5-}" ]; then
      printf 'remote-control:\n  control-enable: yes\n  control-interface: %s\n' "$5"
      printf '  control-use-cert: no\n'
    else
      printf 'remote-control:\n  control-enable: no\n'
    fi
  } > "$1"
}
