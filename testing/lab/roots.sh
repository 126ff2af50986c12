# shellcheck shell=bash
# The lab's Debian 12 roots, sourced by lab.sh and bench/lab_dns_bench.sh.
#
# Three layers, stacked with overlayfs, so nothing is copied:
#   base      debootstrap (minbase, systemd, dbus, the probes' tools), cached
#             in LAB_CACHE across runs;
#   kind      the base with one desktop's network packages (apt-get inside),
#             an overlay upper directory over the base, cached the same way;
#   package   this checkout's .deb installed over a kind, once per run, in
#             the run's own directory.
# Each cached layer is named after a hash of what went into it (the mirror,
# the package lists, this file), built under a temporary name and renamed
# when whole, under a lock, so runs side by side build it once and a run cut
# short leaves nothing half made; older layers are removed.

LAB_CACHE=${VANTELMOOR_LAB_CACHE:-/var/cache/vantelmoor-lab}
# Raised whenever what this file puts into a cached layer changes.
lab_layout=1

# What every desktop has: systemd as PID 1, the bus, the tunnel's tools, the
# probes (dig, getent, nft, ping) and the package's libraries.
lab_base_packages=systemd,systemd-sysv,dbus,iproute2,wireguard-tools,wireguard-go,bind9-dnsutils,nftables,procps,adduser,iputils-ping,libc-ares2,libmnl0,libnftables1,libnghttp2-14,libssl3,libcurl4,libsystemd0,liburing2

# The network packages of each kind of root; the desktops (lab.sh) map onto
# these four.
lab_kind_packages() {
  case "$1" in
    nm) echo network-manager ;;
    nm-resolved) echo network-manager systemd-resolved ;;
    resolved) echo systemd-resolved ;;
    ifupdown) echo ifupdown isc-dhcp-client openresolv ;;
    *) return 1 ;;
  esac
}

lab_hash() { printf '%s\n' "$@" | sha256sum | cut -c1-12; }

# lab_overlay LOWER UPPER MERGED: mounts an overlay (LOWER may be "a:b",
# topmost first); its work directory sits beside UPPER.
lab_overlay() {
  mkdir -p "$2" "$2.work" "$3"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$2.work" "$3"
}

# lab_in_root ROOT COMMAND...: runs a command in ROOT with /proc and /dev
# bound and the host's name servers, as apt-get and dpkg want them.
lab_in_root() {
  local root=$1 status=0
  shift
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    "$@" || status=$?
  umount -l "$root/dev" "$root/proc"
  return $status
}

# lab_apt_install ROOT PACKAGE...: apt-get install without recommends,
# starting no service (policy-rc.d), with the host's name servers for the
# download; /etc/resolv.conf is left as the packages made it (a link stays
# the link it was).
lab_apt_install() {
  local root=$1
  shift
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"
  # A resolv.conf that links to systemd-resolved's stub (which does not run
  # in the chroot) is set aside for the download and put back after.
  local link=""
  if [ -L "$root/etc/resolv.conf" ]; then
    link=$(readlink "$root/etc/resolv.conf")
    rm -f "$root/etc/resolv.conf"
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  local status=0
  # A cached root's package lists may name versions the mirror has replaced
  # since: on a failed fetch they are read again, once.
  lab_in_root "$root" apt-get install -y -qq --no-install-recommends "$@" >"$root.apt.log" 2>&1 ||
    { lab_in_root "$root" apt-get update -qq >>"$root.apt.log" 2>&1 &&
      lab_in_root "$root" apt-get install -y -qq --no-install-recommends "$@" >>"$root.apt.log" 2>&1; } ||
    { tail -20 "$root.apt.log"; status=1; }
  if [ -n "$link" ]; then ln -sfn "$link" "$root/etc/resolv.conf"; fi
  rm -f "$root/usr/sbin/policy-rc.d"
  [ $status -eq 0 ] || return 1
  lab_in_root "$root" apt-get clean
}

# lab_base: sets LAB_BASE to the cached base root, debootstrapping it first
# when missing. Status 1 when that fails (the log's tail printed).
lab_base() {
  local key
  key=$(lab_hash "$(pkg_mirror)" "$lab_base_packages" "$lab_layout")
  LAB_BASE=$LAB_CACHE/base-$key
  mkdir -p "$LAB_CACHE"
  (
    flock 9
    [ -d "$LAB_BASE" ] && exit 0
    rm -rf "$LAB_CACHE"/base-* "$LAB_CACHE"/kind-* "$LAB_CACHE"/tmp-*
    local tmp=$LAB_CACHE/tmp-base-$key
    echo "lab: debootstrap Debian 12 from $(pkg_mirror) into $LAB_BASE"
    pkg_debootstrap "$tmp" "$lab_base_packages" || exit 1
    rm -f "$tmp/etc/resolv.conf" "$tmp/etc/hostname"
    lab_in_root "$tmp" apt-get clean
    mv "$tmp" "$LAB_BASE"
  ) 9>"$LAB_CACHE/lock"
}

# lab_kind KIND: sets LAB_KIND_LAYER to the cached layer of KIND's packages
# over LAB_BASE, building it when missing.
lab_kind() {
  local kind=$1 key packages
  packages=$(lab_kind_packages "$kind") || { echo "lab: no kind of root $kind" >&2; return 1; }
  key=$(lab_hash "$LAB_BASE" "$packages")
  LAB_KIND_LAYER=$LAB_CACHE/kind-$kind-$key
  (
    flock 9
    [ -d "$LAB_KIND_LAYER" ] && exit 0
    rm -rf "$LAB_CACHE/kind-$kind-"* "$LAB_CACHE/tmp-$kind-"*
    local tmp=$LAB_CACHE/tmp-$kind-$key merged
    merged=$tmp.merged
    echo "lab: root $kind: apt-get install $packages"
    lab_overlay "$LAB_BASE" "$tmp" "$merged"
    # shellcheck disable=SC2086  # a list of package names
    lab_apt_install "$merged" $packages
    local status=$?
    umount "$merged"
    rm -rf "$merged" "$tmp.work"
    [ $status -eq 0 ] || { rm -rf "$tmp"; exit 1; }
    mv "$tmp" "$LAB_KIND_LAYER"
  ) 9>"$LAB_CACHE/lock.$kind"
}

# lab_package_layer KIND DEB DIR: installs DEB over KIND's layer into DIR (an
# upper directory of the run's own) and enables the daemon's unit, as the
# package's README tells an administrator to. Needs lab_kind KIND first.
lab_package_layer() {
  local kind=$1 deb=$2 dir=$3 merged=$3.merged status=0
  lab_overlay "$LAB_KIND_LAYER:$LAB_BASE" "$dir" "$merged"
  cp "$deb" "$merged/tmp/vantelmoor.deb"
  {
    lab_apt_install "$merged" /tmp/vantelmoor.deb &&
      lab_in_root "$merged" systemctl enable vantelmoor-daemon.service
  } >"$dir.log" 2>&1 || status=$?
  rm -f "$merged/tmp/vantelmoor.deb"
  umount "$merged"
  rm -rf "$merged" "$dir.work"
  [ $status -eq 0 ] || { cat "$dir.log"; return 1; }
}
