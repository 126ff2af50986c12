# shellcheck shell=bash
# One desktop's world, sourced by lab.sh and bench/lab_dns_bench.sh: the
# desktop's network namespace and the "internet" namespace beside it, the
# LAN's DHCP and DNS servers, the WireGuard peer with its resolver, the
# capture of the uplink, and the booted container.
#
# Every world has the same addresses, in namespaces of its own, so worlds run
# side by side; what lives outside the namespaces (interface and namespace
# names, wireguard-go's socket in /var/run/wireguard, the run directory) is
# named after the desktop and the run (W_ID).
#
#   desktop  eth0 (DHCP from 10.33.0.100-150)  ──veth──  lan0 10.33.0.1 and
#            10.33.0.2 in the internet namespace: dnsmasq as DHCP server and
#            the first LAN DNS server on .1, a second LAN DNS server on .2,
#            the WireGuard peer on UDP 51820 with 10.34.0.1 inside the tunnel
#            and a third DNS server there.
# The probe name answers differently on each server, so an answer tells
# which server gave it.

LAB_PROBE_NAME=probe.lab.test
LAB_ANSWER_LAN1=192.0.2.1
LAB_ANSWER_LAN2=192.0.2.2
LAB_ANSWER_TUNNEL=192.0.2.53
LAB_PEER_PORT=51820

# world_names DESKTOP RUN-DIR: the names of this desktop's world (W_*).
world_names() {
  W_DESK=$1
  W_ID=$1$$
  W_DIR=$2/$1
  W_NS_D=vlab-$W_ID-d
  W_NS_I=vlab-$W_ID-i
  W_PEER_IF=vlp$W_ID
  W_MERGED=$W_DIR/root
  W_PID=""
  mkdir -p "$W_DIR"
}

in_inet() { ip netns exec "$W_NS_I" "$@"; }

# world_net: the two namespaces, the veth pair, the capture and the servers.
world_net() {
  ip netns add "$W_NS_I" || return 1
  ip -n "$W_NS_I" link set lo up
  ip netns exec "$W_NS_I" sh -c 'for f in /proc/sys/net/ipv6/conf/*/disable_ipv6; do echo 1 > "$f"; done'
  world_desk_net && world_capture && world_peer && world_dns
}

# world_desk_net: the desktop's namespace and its uplink, new: what a
# machine's network is after a power cycle (no address, route, rule or
# nftables table of the boot before).
world_desk_net() {
  local _
  if ip netns del "$W_NS_D" 2>/dev/null; then
    # The veth pair goes with the namespace, its other end a moment later.
    for _ in $(seq 100); do
      ip -n "$W_NS_I" link show dev lan0 >/dev/null 2>&1 || break
      sleep 0.05
    done
  fi
  ip netns add "$W_NS_D" || return 1
  ip -n "$W_NS_D" link add eth0 type veth peer name lan0 netns "$W_NS_I" || return 1
  ip -n "$W_NS_I" addr add 10.33.0.1/24 dev lan0
  ip -n "$W_NS_I" addr add 10.33.0.2/24 dev lan0
  ip -n "$W_NS_I" link set lan0 up
  ip -n "$W_NS_D" link set lo up
  ip -n "$W_NS_D" link set eth0 up
  # The lab's network is IPv4 only: the desktop sends no IPv6 that the
  # capture would have to tell apart.
  ip netns exec "$W_NS_D" sh -c 'for f in /proc/sys/net/ipv6/conf/*/disable_ipv6; do echo 1 > "$f"; done'
}

# world_power_cycle: the desktop's network as after a power cycle, the
# capture going on (the counters keep counting; tcpdump starts a new file
# on the new uplink).
world_power_cycle() {
  [ -s "$W_DIR/tcpdump.pid" ] && kill "$(cat "$W_DIR/tcpdump.pid")" 2>/dev/null
  world_desk_net && world_tcpdump
}

# Every packet that comes in from the desktop's uplink, counted by class;
# tcpdump keeps them for the reasons of a failed cell.
world_capture() {
  in_inet nft -f - <<EOF || return 1
table inet lab {
  counter dns {}
  counter peer {}
  counter dhcp {}
  counter other {}
  chain uplink {
    type filter hook prerouting priority -300; policy accept;
    # This namespace's own broadcasts out of lan0 (dnsmasq's DHCP replies)
    # come back into it through lan0 as well: they are not the desktop's.
    iifname "lan0" ip saddr { 10.33.0.1, 10.33.0.2 } accept
    iifname "lan0" udp dport $LAB_PEER_PORT ip daddr 10.33.0.1 counter name peer accept
    iifname "lan0" udp dport 67 counter name dhcp accept
    iifname "lan0" meta l4proto { tcp, udp } th dport 53 counter name dns accept
    iifname "lan0" tcp dport 853 counter name dns accept
    iifname "lan0" counter name other accept
  }
}
EOF
  world_tcpdump
}
# tcpdump on the uplink, into the next file uplink-N.pcap.
world_tcpdump() {
  local n
  n=$(find "$W_DIR" -maxdepth 1 -name 'uplink-*.pcap' | wc -l)
  in_inet tcpdump -i lan0 -Q in -n -U -s 200 -w "$W_DIR/uplink-$n.pcap" >"$W_DIR/tcpdump.log" 2>&1 &
  echo $! >"$W_DIR/tcpdump.pid"
  # tcpdump is listening once it has said so.
  local _
  for _ in $(seq 100); do grep -q listening "$W_DIR/tcpdump.log" && return 0; sleep 0.05; done
  return 1
}

# world_counter NAME: packets counted in the class NAME.
world_counter() {
  in_inet nft list counter inet lab "$1" | awk '/packets/ { print $2 }'
}
# world_counters: "dns peer dhcp other" at this moment.
world_counters() {
  echo "$(world_counter dns) $(world_counter peer) $(world_counter dhcp) $(world_counter other)"
}
# world_offenders FILTER [current]: the last packets of the capture (of the
# current boot only with "current") that match FILTER.
world_offenders() {
  local f files=("$W_DIR"/uplink-*.pcap)
  [ "${2:-}" != current ] || files=("$W_DIR/uplink-$((${#files[@]} - 1)).pcap")
  for f in "${files[@]}"; do tcpdump -r "$f" -n -t "$1" 2>/dev/null; done | tail -3 | tr '\n' ';'
}

# The WireGuard peer: wireguard-go in the internet namespace, the desktop's
# key pair made here (W_KEY, W_PUB) for the configuration it imports.
world_peer() {
  local key pub
  key=$(wg genkey) && pub=$(echo "$key" | wg pubkey) || return 1
  W_KEY=$(wg genkey)
  W_PUB=$(echo "$W_KEY" | wg pubkey)
  W_PEER_PUB=$pub
  in_inet wireguard-go "$W_PEER_IF" >"$W_DIR/wireguard-go.log" 2>&1 || return 1
  echo "$key" >"$W_DIR/peer.key"
  in_inet wg set "$W_PEER_IF" private-key "$W_DIR/peer.key" listen-port "$LAB_PEER_PORT" \
    peer "$W_PUB" allowed-ips 10.34.0.2/32 || return 1
  ip -n "$W_NS_I" addr add 10.34.0.1/24 dev "$W_PEER_IF"
  ip -n "$W_NS_I" link set "$W_PEER_IF" up
  cat >"$W_DIR/office.conf" <<EOF
[Interface]
PrivateKey = $W_KEY
Address = 10.34.0.2/32
DNS = 10.34.0.1

[Peer]
PublicKey = $W_PEER_PUB
Endpoint = 10.33.0.1:$LAB_PEER_PORT
AllowedIPs = 0.0.0.0/0
EOF
}

# world_dnsmasq NAME ARG...: a dnsmasq of this world, in the foreground of a
# background job, logging to NAME.log.
world_dnsmasq() {
  local name=$1
  shift
  # As root: the run's directory is root's alone, and dnsmasq reads its
  # option file again on SIGHUP and writes its leases there.
  in_inet dnsmasq --keep-in-foreground --user=root --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-dynamic --log-facility="$W_DIR/$name.log" --pid-file="$W_DIR/$name.pid" "$@" \
    >>"$W_DIR/$name.out" 2>&1 &
}

# The LAN's DHCP server (renewal after 3 s, so every desktop renews by
# itself within the lab's time) and its DNS server, the second LAN DNS
# server, and the tunnel's.
world_dns() {
  echo "option:dns-server,10.33.0.1" >"$W_DIR/dhcp-opts"
  world_dnsmasq lan1 --listen-address=10.33.0.1 --address="/$LAB_PROBE_NAME/$LAB_ANSWER_LAN1" \
    --dhcp-range=10.33.0.100,10.33.0.150,255.255.255.0,2m --dhcp-authoritative --no-ping \
    --dhcp-option=option:router,10.33.0.1 --dhcp-option=option:T1,3 --dhcp-option=option:T2,5 \
    --dhcp-optsfile="$W_DIR/dhcp-opts" --dhcp-leasefile="$W_DIR/leases" --log-dhcp --log-queries
  world_dnsmasq lan2 --listen-address=10.33.0.2 --address="/$LAB_PROBE_NAME/$LAB_ANSWER_LAN2" \
    --log-queries
  world_dnsmasq tunnel --listen-address=10.34.0.1 --address="/$LAB_PROBE_NAME/$LAB_ANSWER_TUNNEL" \
    --log-queries
  local _ n
  for n in lan1 lan2 tunnel; do
    for _ in $(seq 100); do [ -s "$W_DIR/$n.pid" ] && break; sleep 0.05; done
    [ -s "$W_DIR/$n.pid" ] || return 1
  done
}

# world_lan_dns ADDRESS: the DNS server the LAN's next lease hands out.
world_lan_dns() {
  echo "option:dns-server,$1" >"$W_DIR/dhcp-opts"
  kill -HUP "$(cat "$W_DIR/lan1.pid")"
}

# world_acks [SERVER]: DHCP acknowledgements the LAN's server has sent so
# far (those handing out the DNS server SERVER).
world_acks() {
  local pattern=DHCPACK n
  [ -z "${1:-}" ] || pattern="option: +6 dns-server +${1//./\\.}\$"
  # grep -c prints 0 itself when nothing matches (and fails).
  n=$(grep -cE "$pattern" "$W_DIR/lan1.log" 2>/dev/null)
  echo "${n:-0}"
}

# world_boot: boots W_MERGED (an overlay the caller mounted) in the desktop
# namespace; W_PID is the container's PID 1 once systemd inside reports the
# boot finished (running or degraded). The console goes to boot.log.
world_boot() {
  local nspawn
  SYSTEMD_NSPAWN_API_VFS_WRITABLE=${LAB_PROC_SYS_NET:-network} \
    systemd-nspawn --quiet --boot --register=no --keep-unit --directory="$W_MERGED" \
    --machine="lab-$W_DESK" --hostname="lab-$W_DESK" --network-namespace-path="/run/netns/$W_NS_D" \
    --resolv-conf=off --timezone=off --link-journal=no --console=pipe --bind=/dev/net/tun --capability=CAP_NET_ADMIN \
    </dev/null >>"$W_DIR/boot.log" 2>&1 &
  nspawn=$!
  echo "$nspawn" >"$W_DIR/nspawn.pid"
  local _
  W_PID=""
  # The container's PID 1 is systemd-nspawn's child running systemd (an
  # earlier child only sets the container up).
  local p
  for _ in $(seq 200); do
    for p in $(pgrep -P "$nspawn"); do
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && W_PID=$p
    done
    [ -n "$W_PID" ] && break
    kill -0 "$nspawn" 2>/dev/null || return 1
    sleep 0.05
  done
  [ -n "$W_PID" ] || return 1
  # systemctl answers once systemd has made its socket.
  for _ in $(seq 400); do
    [ -S "/proc/$W_PID/root/run/systemd/private" ] && break
    kill -0 "$nspawn" 2>/dev/null || return 1
    sleep 0.05
  done
  local state
  state=$(timeout 90 nsenter -t "$W_PID" -a systemctl is-system-running --wait 2>>"$W_DIR/boot.log")
  case "$state" in
    running | degraded) return 0 ;;
    *) echo "boot ended in state '$state'" >>"$W_DIR/boot.log"; return 1 ;;
  esac
}

# world_poweroff: shuts the container down and waits for systemd-nspawn.
world_poweroff() {
  local nspawn
  nspawn=$(cat "$W_DIR/nspawn.pid" 2>/dev/null) || return 0
  [ -n "$W_PID" ] && nsenter -t "$W_PID" -a systemctl poweroff --no-block >/dev/null 2>&1
  if ! timeout 60 tail --pid="$nspawn" -f /dev/null; then
    # Killing the container's PID 1 ends every process in it; systemd-nspawn
    # alone would leave them running.
    [ -n "$W_PID" ] && kill -9 "$W_PID" 2>/dev/null
    kill -9 "$nspawn" 2>/dev/null
    timeout 10 tail --pid="$nspawn" -f /dev/null
  fi
  rm -f "$W_DIR/nspawn.pid"
  W_PID=""
}

# in_desk COMMAND...: runs a command in the container as root would from a
# login shell there.
in_desk() {
  nsenter -t "$W_PID" -a /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"
}

# world_down: stops everything of this world, whatever state it is in.
world_down() {
  set +e
  world_poweroff
  local f
  for f in lan1 lan2 tunnel tcpdump; do
    [ -s "$W_DIR/$f.pid" ] && kill "$(cat "$W_DIR/$f.pid")" 2>/dev/null
  done
  local pid
  for pid in $(pgrep -f -x -- "wireguard-go $W_PEER_IF"); do kill "$pid"; done
  rm -f "/var/run/wireguard/$W_PEER_IF.sock"
  ip netns del "$W_NS_D" 2>/dev/null
  ip netns del "$W_NS_I" 2>/dev/null
  mountpoint -q "$W_MERGED" && umount "$W_MERGED"
}

# --- probes, run from the host into the booted desktop

now_ms() { echo $(($(date +%s%N) / 1000000)); }
secs() { awk -v ms="$1" 'BEGIN { printf "%.2f", ms / 1000 }'; }

# resolve: the desktop's answer for the probe name, as its programs get it
# (glibc's resolver, /etc/resolv.conf), or "none".
resolve() {
  local a
  a=$(in_desk timeout 1 getent ahostsv4 "$LAB_PROBE_NAME" 2>/dev/null | awk 'NR == 1 { print $1 }')
  echo "${a:-none}"
}
answer_name() {
  case "$1" in
    "$LAB_ANSWER_TUNNEL") echo "the tunnel's server" ;;
    "$LAB_ANSWER_LAN1") echo "the LAN's first server" ;;
    "$LAB_ANSWER_LAN2") echo "the LAN's second server" ;;
    none) echo "no answer" ;;
    *) echo "$1" ;;
  esac
}

ctl() { in_desk vantelmoorctl "$@"; }
state_of() { ctl status --json 2>/dev/null | grep -o '"state":"[a-z]*"' | head -1 | cut -d'"' -f4; }

# world_desktop_up DEB SLEEP-TOOL: the world, the desktop W_DESK's root with
# the package installed and its set-up, booted, on the LAN (resolving
# through the LAN's first server) and the lab's configuration imported as
# "office". Status 1 with the reason in W_ERROR.
world_desktop_up() {
  local deb=$1 sleep_tool=$2 kind
  kind=$(desk_kind "$W_DESK")
  W_ERROR="the lab's network could not be set up"
  world_net || return 1
  W_ERROR="no root of kind $kind"
  lab_base >/dev/null && lab_kind "$kind" >/dev/null || return 1
  lab_package_layer "$kind" "$deb" "$W_DIR/package" >"$W_DIR/package.out" 2>&1 ||
    { W_ERROR="the package did not install: $(tail -1 "$W_DIR/package.out")"; return 1; }
  W_ERROR="the desktop's overlay could not be mounted"
  lab_overlay "$W_DIR/package:$LAB_KIND_LAYER:$LAB_BASE" "$W_DIR/upper" "$W_MERGED" || return 1
  desk_setup "$W_DESK" "$W_MERGED"
  install -m 0755 "$sleep_tool" "$W_MERGED/usr/local/sbin/lab-prepare-for-sleep"
  install -m 0600 "$W_DIR/office.conf" "$W_MERGED/root/office.conf"
  W_ERROR="the desktop did not boot (see $W_DIR/boot.log)"
  world_boot || return 1
  local answer=none _
  for _ in $(seq 300); do
    answer=$(resolve)
    [ "$answer" = "$LAB_ANSWER_LAN1" ] && break
    sleep 0.1
  done
  [ "$answer" = "$LAB_ANSWER_LAN1" ] || {
    W_ERROR="before any connect the desktop resolved to $(answer_name "$answer"), not through its LAN server"
    return 1
  }
  ctl import /root/office.conf --name office >"$W_DIR/import.out" 2>&1 ||
    { W_ERROR="vantelmoorctl import failed: $(tail -1 "$W_DIR/import.out")"; return 1; }
}
