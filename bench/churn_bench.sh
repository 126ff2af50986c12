#!/usr/bin/env bash
# Connection churn without the token against the daemon: an unprivileged
# user (nobody) connects to the TCP port at RATE connections/s, each thread
# keeping HOLD connections open with a header begun (0: each closed at
# once), while `vantelmoorctl status` runs 40 times over the control socket
# and 40 times over TCP. Prints how many of each succeeded and the churn's
# own figures, one line per HOLD.
#
# The status calls begin once the churn has run for 3 s (3 x RATE
# connections), past the second for which the daemon keeps a waiting
# connection safe. DAEMON=PATH measures another build's daemon binary.
#
# Usage: bench/churn_bench.sh [RATE [HOLD...]]   (default 15000, holds 0 128 200 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
rate=${1:-15000}
shift || true
holds=("$@")
[ ${#holds[@]} -gt 0 ] || holds=(0 128 200 1000)
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target vantelmoor-daemon vantelmoorctl substitute_network_host \
  conn_churn >/dev/null

work=$(mktemp -d)
chmod 0755 "$work"
daemon_pid=""
cleanup() { [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export VANTELMOOR_HOST_PATH=$PWD/build/substitute-helper/VantelmoorNetworkHost
export VANTELMOOR_SUBSTITUTE_STATE_DIR=$work/helper-state
(umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$work/token")
. testing/free-port.sh
port=$(free_port)
sock=$work/control.sock
daemon=${DAEMON:-build/daemon/vantelmoor-daemon}
"$daemon" --port "$port" --token-file "$work/token" --state-dir "$work/state" \
  --control-socket "$sock" 2>"$work/daemon.log" &
daemon_pid=$!
until [ -S "$sock" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  kill -0 "$daemon_pid" || { cat "$work/daemon.log"; exit 1; }
done
# The churn runs as nobody, as another local user would.
as_nobody=()
[ "$(id -u)" -eq 0 ] && as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
ctl() { build/ctl/vantelmoorctl --token-file "$work/token" "$@" status >/dev/null 2>>"$work/ctl.err"; }

for hold in "${holds[@]}"; do
  rm -f "$work/ready" && mkfifo "$work/ready" && chmod 0666 "$work/ready"
  exec 5> >("${as_nobody[@]}" "$PWD/build/bench/conn_churn" "$port" "$rate" 2 "$hold" $((3 * rate)) \
    >"$work/churn.out" 2>"$work/ready")
  churn_pid=$!
  read -r _ <"$work/ready"  # "under way": 3 s of churn
  socket_ok=0; tcp_ok=0
  for _ in $(seq 40); do
    ctl --socket "$sock" && socket_ok=$((socket_ok + 1))
    ctl --port "$port" && tcp_ok=$((tcp_ok + 1))
  done
  exec 5>&-
  wait "$churn_pid"
  echo "rate $rate/s, hold $hold per thread (2 threads): socket $socket_ok/40, tcp $tcp_ok/40; churn: $(cat "$work/churn.out")"
done
grep -h "connections without the token" "$work/daemon.log" | sed 's/^/daemon: /' | head -3 || true
sort "$work/ctl.err" 2>/dev/null | uniq -c | sed 's/^/ctl: /' | head -5 || true
