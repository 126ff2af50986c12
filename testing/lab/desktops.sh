# shellcheck shell=bash
# The lab's desktops, sourced by lab.sh and bench/lab_dns_bench.sh: which
# root each is made from and how it is set up, as its administrator would.
# The uplink is eth0 (DHCP from the LAN); IPv6 is off.
#   a  NetworkManager + systemd-resolved (NetworkManager hands DNS to resolved)
#   b  NetworkManager alone, rc-manager=file: /etc/resolv.conf a regular file
#   c  NetworkManager alone, /etc/resolv.conf a link to /run/NetworkManager/resolv.conf
#   d  systemd-resolved installed but stopped (disabled); systemd-networkd for
#      DHCP; /etc/resolv.conf a regular file naming the LAN's first server
#   e  ifupdown + isc-dhcp-client + openresolv (dhclient-script hands DNS to resolvconf)
#   f  systemd-networkd + systemd-resolved

LAB_DESKTOPS=(a b c d e f)

desk_title() {
  case "$1" in
    a) echo "NetworkManager + systemd-resolved" ;;
    b) echo "NetworkManager, rc-manager=file" ;;
    c) echo "NetworkManager, resolv.conf -> /run/NetworkManager" ;;
    d) echo "systemd-resolved installed, stopped" ;;
    e) echo "ifupdown + dhclient + openresolv" ;;
    f) echo "systemd-networkd + systemd-resolved" ;;
  esac
}

desk_kind() {
  case "$1" in
    a) echo nm-resolved ;;
    b | c) echo nm ;;
    d | f) echo resolved ;;
    e) echo ifupdown ;;
  esac
}

# desk_manager DESKTOP: the program that owns the uplink ("nm", "networkd",
# "ifupdown").
desk_manager() {
  case "$1" in
    a | b | c) echo nm ;;
    d | f) echo networkd ;;
    e) echo ifupdown ;;
  esac
}

# desk_follows_dhcp DESKTOP: whether the desktop's resolver takes the DNS
# server of the lease (all but d, whose resolv.conf is the administrator's).
desk_follows_dhcp() { [ "$1" != d ]; }

# desk_setup DESKTOP ROOT: the desktop's configuration, written into ROOT
# before its first boot.
desk_setup() {
  local desk=$1 root=$2
  echo "lab-$desk" >"$root/etc/hostname"
  case "$(desk_manager "$desk")" in
    nm)
      mkdir -p "$root/etc/NetworkManager/conf.d" "$root/etc/NetworkManager/system-connections"
      {
        echo "[main]"
        echo "no-auto-default=*"
        case "$desk" in
          b) echo "rc-manager=file" ;;
          c) echo "rc-manager=symlink" ;;
        esac
        echo "[keyfile]"
        echo "unmanaged-devices=none"
        echo "[connectivity]"
        echo "enabled=false"
      } >"$root/etc/NetworkManager/conf.d/lab.conf"
      install -m 0600 /dev/stdin "$root/etc/NetworkManager/system-connections/uplink.nmconnection" <<EOF
[connection]
id=uplink
type=ethernet
interface-name=eth0
autoconnect=true

[ipv4]
method=auto

[ipv6]
method=disabled
EOF
      ;;
    networkd)
      mkdir -p "$root/etc/systemd/network"
      cat >"$root/etc/systemd/network/20-uplink.network" <<EOF
[Match]
Name=eth0

[Network]
DHCP=ipv4
LinkLocalAddressing=no
IPv6AcceptRA=no
EOF
      ln -sf /lib/systemd/system/systemd-networkd.service \
        "$root/etc/systemd/system/multi-user.target.wants/systemd-networkd.service"
      ;;
    ifupdown)
      cat >"$root/etc/network/interfaces" <<EOF
auto lo
iface lo inet loopback

auto eth0
iface eth0 inet dhcp
EOF
      ;;
  esac
  case "$desk" in
    b) rm -f "$root/etc/resolv.conf"; echo "# written by NetworkManager" >"$root/etc/resolv.conf" ;;
    c) ln -sfn /run/NetworkManager/resolv.conf "$root/etc/resolv.conf" ;;
    d)
      rm -f "$root/etc/systemd/system/sysinit.target.wants/systemd-resolved.service" \
        "$root/etc/systemd/system/dbus-org.freedesktop.resolve1.service"
      rm -f "$root/etc/resolv.conf"
      echo "nameserver 10.33.0.1" >"$root/etc/resolv.conf"
      ;;
    e) rm -f "$root/etc/resolv.conf"; : >"$root/etc/resolv.conf" ;;
  esac
}
