#!/usr/bin/env bash
# Starts Debian's unbound as a local DNS-over-HTTPS server (HTTP/2, TLS with a
# freshly generated certificate) plus plain DNS on loopback, answering from
# local data only (no recursion, no network).
#
# Usage: testing/unbound-doh.sh start DIR DOH_PORT DNS_PORT
#        testing/unbound-doh.sh stop DIR
# After start: DIR/ca.pem is the certificate to trust (SSL_CERT_FILE),
# https://127.0.0.1:DOH_PORT/dns-query the DoH URL (the certificate also names
# doh.vantelmoor.test, a host only a test's own DNS server knows), DIR/unbound.pid
# the pid.
# Local data: www.example.test A 192.0.2.1, NAME<i>.bench.test A 192.0.2.x for
# benchmarks (a wildcard-like set made with local-zone redirect), a 1,200-byte
# TXT record at big.example.test.
set -euo pipefail
cmd=$1; dir=$2
case "$cmd" in
start)
  doh_port=$3; dns_port=$4
  mkdir -p "$dir"
  if [ ! -f "$dir/ca.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
      -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:doh.vantelmoor.test" \
      -keyout "$dir/key.pem" -out "$dir/ca.pem" 2>/dev/null
  fi
  big=$(head -c 240 /dev/zero | tr '\0' 'a')
  cat > "$dir/unbound.conf" <<CONF
server:
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: "$dir/unbound.pid"
  use-syslog: no
  logfile: "$dir/unbound.log"
  verbosity: 0
  do-daemonize: no
  interface: 127.0.0.1@$doh_port
  interface: 127.0.0.1@$dns_port
  https-port: $doh_port
  tls-service-key: "$dir/key.pem"
  tls-service-pem: "$dir/ca.pem"
  http-endpoint: "/dns-query"
  http-notls-downstream: no
  http-max-streams: 1000
  http-query-buffer-size: 32m
  http-response-buffer-size: 32m
  incoming-num-tcp: 1000
  num-threads: 1
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: yes
  module-config: "iterator"
  local-zone: "example.test." static
  local-data: "www.example.test. 300 IN A 192.0.2.1"
  local-data: "www.example.test. 300 IN AAAA 2001:db8::1"
  local-data: 'big.example.test. 300 IN TXT "$big" "$big" "$big" "$big" "$big"'
  local-zone: "bench.test." redirect
  local-data: "bench.test. 300 IN A 192.0.2.7"
  local-zone: "." refuse
CONF
  unbound -c "$dir/unbound.conf" &
  echo $! > "$dir/unbound.pid.run"
  for _ in $(seq 1 100); do
    if dig +tries=1 +time=1 -p "$dns_port" @127.0.0.1 www.example.test A +short 2>/dev/null | grep -q 192.0.2.1; then
      exit 0
    fi
    kill -0 "$(cat "$dir/unbound.pid.run")" 2>/dev/null || { cat "$dir/unbound.log" >&2 || true; exit 1; }
    sleep 0.1
  done
  echo "unbound did not answer" >&2; exit 1 ;;
stop)
  [ -f "$dir/unbound.pid.run" ] && kill "$(cat "$dir/unbound.pid.run")" 2>/dev/null || true
  rm -f "$dir/unbound.pid.run" ;;
esac
