#!/usr/bin/env bash
# DNS proxy reliability: queries sent one every 100 ms through the proxy to a
# local unbound DoH server, with a fault-injecting relay in between.
#   blackhole  the open upstream connections go silent (no FIN, no RST):
#              failed queries, and the time from the fault to the first answer
#              to a query sent after it
#   drop       the open upstream connections lose every packet in the kernel
#              (nftables, needs root): as blackhole, but the proxy's kernel
#              sees its bytes unacknowledged, as on a lost path
#   restart    the upstream refuses connections for 3 s, then listens again:
#              failed queries, and the time from listening to the first answer
#              to a query sent after it
#   fallback   the primary refuses connections from the start, unbound itself
#              is the fallback: the time from the first query (sent once the
#              proxy listens) to its answer, then 20 queries 100 ms apart
#
# Usage: bench/reliability.sh [RUNS]   (default 3; each run takes about 12 s,
#        a fallback run about 3 s); RELIABILITY_SCENARIOS="fallback" runs only
#        the named scenarios (default "blackhole restart fallback");
#        RELIABILITY_HTTP=1.1 puts an HTTP/1.1-only DoH server of the tests'
#        (http1_doh_server, answering every query with itself) in unbound's
#        place for blackhole, drop and restart (default 2: unbound, HTTP/2)
# Writes bench/results/reliability.md.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j 2 --target VantelmoorDNSProxy fault_relay http1_doh_server
http=${RELIABILITY_HTTP:-2}

out=bench/results; mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  exec 8>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  testing/unbound-doh.sh stop "$work/unbound" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
doh_port=$(free_port); dns_port=$(free_port)
testing/unbound-doh.sh start "$work/unbound" "$doh_port" "$dns_port" >/dev/null
ca=$work/unbound/ca.pem
relayed_port=$doh_port  # what the relay forwards to
if [ "$http" = 1.1 ]; then
  mkfifo "$work/h1.in"
  build/dnsproxy/http1_doh_server "$work/h1.pem" <"$work/h1.in" >"$work/h1.out" &
  pids+=($!)
  exec 8>"$work/h1.in"
  until [ -s "$work/h1.out" ]; do sleep 0.05; done
  relayed_port=$(head -n1 "$work/h1.out")
  ca=$work/h1.pem
fi

# One run: relay, proxy, the query stream and the fault; prints
# "failed recovery_seconds".
run_once() {
  local scenario=$1 relay_in=$work/relay.in relay_out=$work/relay.out proxy_port
  rm -f "$relay_in" "$relay_out"; mkfifo "$relay_in"
  build/dnsproxy/fault_relay "$relayed_port" <"$relay_in" >"$relay_out" &
  pids+=($!); local relay_pid=$!
  exec 7>"$relay_in"
  until [ -s "$relay_out" ]; do sleep 0.05; done
  local relay_port; relay_port=$(head -n1 "$relay_out")
  proxy_port=$(free_port)
  SSL_CERT_FILE=$ca build/dnsproxy/VantelmoorDNSProxy \
    --doh-url "https://127.0.0.1:$relay_port/dns-query" --listen "127.0.0.1:$proxy_port" \
    2>>"$work/proxy.log" &
  pids+=($!); local proxy_pid=$!
  until dig +tries=1 +time=1 -p "$proxy_port" @127.0.0.1 www.example.test A 2>/dev/null |
    grep -q 'status: NOERROR'; do sleep 0.05; done
  python3 - "$scenario" "$proxy_port" <<'PY'
import select, socket, struct, sys, time
scenario, port = sys.argv[1], int(sys.argv[2])
relay = open("/dev/fd/7", "w")
def command(text):
    relay.write(text + "\n"); relay.flush()
def query(qid):
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + b"\x03www\x07example\x04test\x00\x00\x01\x00\x01"
start = time.monotonic()
plan = {"blackhole": [(2.0, "blackhole")], "drop": [(2.0, "drop")],
        "restart": [(2.0, "stop"), (5.0, "start")]}[scenario]
marks = {}
pending = {}  # socket -> (id, sent)
outcomes = []  # (sent, answered_at or None, ok)
qid, next_send, end_send = 0, start, start + 9.0
while pending or time.monotonic() < end_send:
    now = time.monotonic()
    while plan and now - start >= plan[0][0]:
        command(plan[0][1]); marks[plan[0][1]] = time.monotonic(); plan.pop(0)
    if now >= next_send and now < end_send:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(query(qid), ("127.0.0.1", port)); pending[s] = (qid, now)
        qid += 1; next_send += 0.1
    for s, (i, sent) in list(pending.items()):
        if now - sent > 12.0:  # past the proxy's 10 s budget: lost
            outcomes.append((sent, None, False)); s.close(); del pending[s]
    ready, _, _ = select.select(list(pending), [], [], 0.01)
    for s in ready:
        data = s.recv(4096); i, sent = pending.pop(s); s.close()
        ok = len(data) >= 12 and struct.unpack(">H", data[:2])[0] == i and (data[3] & 0x0F) == 0
        outcomes.append((sent, time.monotonic(), ok))
failed = sum(1 for o in outcomes if not o[2])
origin = marks[scenario] if scenario in ("blackhole", "drop") else marks["start"]
first = min((a for s, a, ok in outcomes if ok and a is not None and s > origin), default=None)
print(failed, "%.2f" % (first - origin) if first else "none", len(outcomes))
PY
  exec 7>&-
  kill "$proxy_pid" "$relay_pid" 2>/dev/null || true
  wait "$proxy_pid" "$relay_pid" 2>/dev/null || true
}

# One fallback run: a relay that is not listening as the primary, unbound as
# the fallback; prints "failed first_answer_seconds total".
run_fallback() {
  local relay_in=$work/relay.in relay_out=$work/relay.out log=$work/fallback.log proxy_port
  rm -f "$relay_in" "$relay_out" "$log"; mkfifo "$relay_in"
  build/dnsproxy/fault_relay "$doh_port" <"$relay_in" >"$relay_out" &
  pids+=($!); local relay_pid=$!
  exec 7>"$relay_in"
  until [ -s "$relay_out" ]; do sleep 0.05; done
  local relay_port; relay_port=$(head -n1 "$relay_out")
  echo stop >&7
  until grep -q '^ok' "$relay_out"; do sleep 0.05; done
  proxy_port=$(free_port)
  SSL_CERT_FILE=$work/unbound/ca.pem build/dnsproxy/VantelmoorDNSProxy \
    --doh-url "https://127.0.0.1:$relay_port/dns-query" \
    --fallback-doh-url "https://127.0.0.1:$doh_port/dns-query" \
    --listen "127.0.0.1:$proxy_port" 2>"$log" &
  pids+=($!); local proxy_pid=$!
  until grep -q 'listening on udp+tcp' "$log"; do sleep 0.02; done
  python3 - "$proxy_port" <<'PY'
import socket, struct, sys, time
port = int(sys.argv[1])
def ask(qid):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(12.0)
    s.sendto(struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) +
             b"\x03www\x07example\x04test\x00\x00\x01\x00\x01", ("127.0.0.1", port))
    try:
        data = s.recv(4096)
    except socket.timeout:
        return False
    finally:
        s.close()
    return len(data) >= 12 and struct.unpack(">H", data[:2])[0] == qid and (data[3] & 0x0F) == 0
start = time.monotonic()
ok = ask(0)
first = time.monotonic() - start
failed = 0 if ok else 1
for qid in range(1, 21):
    time.sleep(0.1)
    failed += 0 if ask(qid) else 1
print(failed, "%.3f" % first if ok else "none", 21)
PY
  exec 7>&-
  kill "$proxy_pid" "$relay_pid" 2>/dev/null || true
  wait "$proxy_pid" "$relay_pid" 2>/dev/null || true
}

{
  echo "# DNS proxy reliability ($(date -u +%Y-%m-%d), $runs runs, $(nproc) cores, upstream HTTP/$http)"
  echo
  echo "| scenario | run | queries | failed | first answer after (s) |"
  echo "|---|---|---|---|---|"
  for scenario in ${RELIABILITY_SCENARIOS:-blackhole restart fallback}; do
    for run in $(seq 1 "$runs"); do
      if [ "$scenario" = fallback ]; then
        read -r failed recovery total < <(run_fallback)
      else
        read -r failed recovery total < <(run_once "$scenario")
      fi
      echo "| $scenario | $run | $total | $failed | $recovery |"
    done
  done
  echo
  echo "blackhole, drop: seconds from the fault to the first answer to a query sent after it;"
  echo "restart: seconds from listening again to the first answer to a query sent after it;"
  echo "fallback: seconds from the first query (the primary refusing) to its answer."
} | tee "$out/reliability.md"
