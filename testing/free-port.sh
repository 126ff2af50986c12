# Sourced by the end-to-end scripts: free_port prints a loopback port that no
# socket of any state uses, for TCP and UDP alike. It picks below the kernel's
# ephemeral range, so an outgoing connection of a test running beside it
# cannot take the port between the pick and the bind.
free_port() {
  local low p
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  while :; do
    p=$(( 10000 + (RANDOM << 15 | RANDOM) % (low - 10000) ))
    ss -Htuan "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}
