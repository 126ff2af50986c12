#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Usage: scripts/install-deps.sh [--test]   (--test adds the test peers)
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
pkgs=(build-essential g++ cmake ninja-build pkg-config
      libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libnghttp2-dev
      libsystemd-dev scdoc nftables libc-ares-dev libmnl-dev libnftables-dev liburing-dev curl)
if [ "${1:-}" = "--test" ]; then
  pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
         curl openssl unbound bind9-dnsutils knot-dnsutils dnsperf procps iproute2
         wireguard-tools wireguard-go iputils-ping jq strace man-db clang-tidy-14 clang-format-14
         git bash-completion prometheus dbus-daemon socat
         dpkg-dev debhelper fakeroot debootstrap systemd-container dnsmasq-base tcpdump)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
