#!/usr/bin/env bash
# A far upstream: the proxy beside dnsdist and dnss, each forwarding to the
# same unbound DoH server 20 ms away, under a browsing-like query stream:
# names drawn from 10,000 with a Zipf law (s = 1), each its own UDP query,
# paced at RATE per second. No cache anywhere, unless CACHE=N: then the
# proxy runs with --cache-size N, dnsdist with a packet cache of N entries
# and dnss with its cache on (what users feel when names repeat).
#
# The distance is a TCP relay of our own in front of unbound that holds every
# chunk 10 ms in each direction, order kept (netem on a veth pair would do the
# same, but the kernels this runs on need not have sch_netem).
#
# Usage: bench/far_bench.sh [SECONDS] [RATES...]   (defaults 20 s; 20 100 400)
#        PROXY_BIN=path runs that proxy binary instead of building one.
#        CACHE=N turns every cache on (N entries where the size is set).
# Writes bench/results/far.md (far-cache.md with CACHE).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}; shift || true
rates=("${@:-20 100 400}"); rates=(${rates[*]})
for p in dnsdist dnss unbound; do
  command -v $p >/dev/null || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
proxy=${PROXY_BIN:-}
if [ -z "$proxy" ]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j 2 --target VantelmoorDNSProxy
  proxy=build/dnsproxy/VantelmoorDNSProxy
fi

out=bench/results; mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  testing/unbound-doh.sh stop "$work/ub" >/dev/null 2>&1 || true
  [ -z "${KEEP_WORK:-}" ] && rm -rf "$work" || echo "kept $work" >&2
}
trap cleanup EXIT
. testing/free-port.sh
cache=${CACHE:-0}
DOH=$(free_port); DNS=$(free_port); FAR=$(free_port)
PROXY=$(free_port); DNSDIST=$(free_port); DNSS=$(free_port)
testing/unbound-doh.sh start "$work/ub" "$DOH" "$DNS" >/dev/null

# The relay: each chunk read is written DELAY later, in order.
python3 - "$FAR" "$DOH" 10 <<'PY' & pids+=($!)
import asyncio, sys
listen, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000
async def pipe(reader, writer):
    loop = asyncio.get_running_loop(); queue = asyncio.Queue()
    async def later():
        while (item := await queue.get()) is not None:
            due, data = item
            if (wait := due - loop.time()) > 0: await asyncio.sleep(wait)
            writer.write(data); await writer.drain()
        writer.close()
    sender = asyncio.create_task(later())
    while data := await reader.read(65536): queue.put_nowait((loop.time() + delay, data))
    queue.put_nowait(None); await sender
async def serve(client_reader, client_writer):
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    for w in (client_writer, server_writer):
        w.get_extra_info("socket").setsockopt(6, 1, 1)  # TCP_NODELAY
    await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer),
                         return_exceptions=True)
async def main():
    async with await asyncio.start_server(serve, "127.0.0.1", listen): await asyncio.Future()
asyncio.run(main())
PY

url="https://127.0.0.1:$FAR/dns-query"
proxy_cache=(); [ "$cache" -eq 0 ] || proxy_cache=(--cache-size "$cache")
SSL_CERT_FILE="$work/ub/ca.pem" $proxy --doh-url "$url" --listen 127.0.0.1:$PROXY "${proxy_cache[@]}" \
  2>"$work/proxy.log" & pids+=($!)
# dnsdist 1.7 with its outgoing DoH; TCP_NODELAY through the shim.
cc -shared -fPIC -O2 -o "$work/nodelay.so" bench/nodelay_shim.c -ldl
cat > "$work/dnsdist.conf" <<CONF
setLocal("127.0.0.1:$DNSDIST")
setOutgoingDoHWorkerThreads(1)
newServer({address="127.0.0.1:$FAR", tls="openssl", dohPath="/dns-query", subjectName="localhost",
           caStore="$work/ub/ca.pem", validateCertificates=false})
CONF
if [ "$cache" -ne 0 ]; then
  echo "getPool(''):setCache(newPacketCache($cache, {maxTTL=86400, minTTL=0, temporaryFailureTTL=5}))" \
    >> "$work/dnsdist.conf"
fi
LD_PRELOAD="$work/nodelay.so" dnsdist --supervised --disable-syslog -C "$work/dnsdist.conf" \
  >"$work/dnsdist.log" 2>&1 & pids+=($!)
dnss_cache=false; [ "$cache" -eq 0 ] || dnss_cache=true
dnss -enable_dns_to_https -enable_cache=$dnss_cache -dns_listen_addr 127.0.0.1:$DNSS \
  -https_upstream "$url" -https_client_cafile "$work/ub/ca.pem" -fallback_upstream 127.0.0.1:$DNS \
  -logfile "$work/dnss.log" & pids+=($!)
for peer in proxy:$PROXY dnsdist:$DNSDIST dnss:$DNSS; do
  for try in $(seq 100); do
    dig +tries=1 +time=1 -p ${peer#*:} @127.0.0.1 n1.bench.test +short 2>/dev/null | grep -q 192.0.2.7 && break
    [ "$try" -lt 100 ] || { echo "${peer%:*} does not answer:" >&2; cat "$work/${peer%:*}.log" >&2; exit 1; }
    sleep 0.2
  done
done

# The query stream: paced, Zipf names, every query its own; prints
# "p50 p95 p99 mean lost" in ms.
zipf() {  # PORT RATE
  python3 - "$1" "$2" "$secs" <<'PY'
import random, select, socket, struct, sys, time
port, rate, secs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
names = 10000
weights = [1.0 / k for k in range(1, names + 1)]
rng = random.Random(11)
draws = rng.choices(range(1, names + 1), weights=weights, k=int(rate * secs))
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.connect(("127.0.0.1", port)); sock.setblocking(False)
def query(qid, k):
    labels = b"".join(bytes([len(p)]) + p for p in (b"n%d" % k, b"bench", b"test"))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\0\0\1\0\1"
sent, took = {}, []
start = time.monotonic(); i = 0; end = start + secs + 3
while time.monotonic() < end and (i < len(draws) or sent):
    now = time.monotonic()
    while i < len(draws) and start + i / rate <= now:
        qid = i & 0xFFFF; sock.send(query(qid, draws[i])); sent[qid] = time.monotonic(); i += 1
    due = start + i / rate - time.monotonic() if i < len(draws) else 0.05
    if select.select([sock], [], [], max(0.0, due))[0]:
        while True:
            try: data = sock.recv(4096)
            except BlockingIOError: break
            t = sent.pop(struct.unpack(">H", data[:2])[0], None)
            if t is not None: took.append((time.monotonic() - t) * 1000)
took.sort()
pick = lambda q: took[min(len(took) - 1, int(q * len(took)))] if took else float("nan")
mean = sum(took) / len(took) if took else float("nan")
print("%.2f %.2f %.2f %.2f %d" % (pick(0.50), pick(0.95), pick(0.99), mean, len(draws) - len(took)))
PY
}

{
  echo "# Far upstream — $(date -u +%Y-%m-%d) — $(nproc) cores, $(uname -r)"
  echo
  if [ "$cache" -eq 0 ]; then
    echo "unbound DoH 20 ms away (a relay holding each chunk 10 ms each way), Zipf names (10,000, s = 1), ${secs} s per row, no cache."
    echo "dnsdist $(dnsdist --version 2>/dev/null | head -n1 | awk '{print $2}') with TCP_NODELAY (bench/nodelay_shim.c); dnss cache off."
  else
    echo "unbound DoH 20 ms away (a relay holding each chunk 10 ms each way), Zipf names (10,000, s = 1), ${secs} s per row, caches on:"
    echo "the proxy with --cache-size $cache, dnsdist $(dnsdist --version 2>/dev/null | head -n1 | awk '{print $2}') with newPacketCache($cache) and TCP_NODELAY (bench/nodelay_shim.c), dnss with its cache."
  fi
  echo
  echo "| q/s | proxy p50 / p95 / p99 / mean (ms), lost | dnsdist | dnss | proxy/dnsdist p50 | p95 | mean |"
  echo "|---|---|---|---|---|---|---|"
  for rate in "${rates[@]}"; do
    read -r p50 p95 p99 pm lost < <(zipf $PROXY "$rate")
    read -r d50 d95 d99 dm dlost < <(zipf $DNSDIST "$rate")
    read -r s50 s95 s99 sm slost < <(zipf $DNSS "$rate")
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
    echo "| $rate | $p50 / $p95 / $p99 / $pm, $lost | $d50 / $d95 / $d99 / $dm, $dlost | $s50 / $s95 / $s99 / $sm, $slost | $(ratio $p50 $d50) | $(ratio $p95 $d95) | $(ratio $pm $dm) |"
  done
} | tee "$out/far$([ "$cache" -eq 0 ] || echo -cache).md"
