#!/usr/bin/env bash
# Builds the Debian package from this checkout, installs it into a clean
# Debian 12 root made with debootstrap, and checks the result: installed
# files and modes, the vantelmoor group, the token file (and that a second
# installation keeps it), the manual pages, `systemd-analyze verify` of the
# installed units, that the installed daemon starts with the installed
# token file (given as --token-file and as a systemd credential) and answers
# /healthz, and on its Unix control socket (mode 0660, group vantelmoor), and
# that its failures reach the journal as errors: the root's own
# systemd-journald runs (without systemd as PID 1) and the daemon's standard
# error is a journal stream, as under its unit, so `journalctl -p err` must
# show a failed start.
#
# Usage (as root): scripts/package-check.sh [WORKDIR]
#   WORKDIR (default /var/tmp/vantelmoor-package) holds the build copy, the
#   .deb and the Debian root; it is emptied first. DEBIAN_MIRROR overrides
#   the mirror (default http://deb.debian.org/debian).
# Exit status 0 when every check passes; each check prints "ok" or "FAIL".
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/vantelmoor-package}
[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot)" >&2; exit 1; }
# shellcheck source=package-lib.sh
source "$here/scripts/package-lib.sh"

pkg_need "${pkg_build_tools[@]}" lintian debootstrap systemd man-db curl scdoc libsystemd-dev

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}

root=$work/root
mounted=()
daemon_pid=
journald_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -n "$journald_pid" ] && kill "$journald_pid" 2>/dev/null || true
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
}
trap cleanup EXIT

# A previous run cut short may have left its bind mounts: never remove
# files through them.
for m in sys/fs/cgroup proc sys dev; do umount -l "$root/$m" 2>/dev/null || true; done
if grep -q " $work/" /proc/mounts; then
  echo "mounts left under $work; unmount them first" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"

echo "== build the package"
pkg_build_deb "$here" "$work" || exit 1
deb=$PKG_DEB
version=$PKG_VERSION
check "package built: $(basename "$deb")" test -f "$deb"
echo "-- contents"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}'

echo "== lintian"
lintian --info "$deb" || true
check "lintian: no errors" sh -c "! lintian '$deb' | grep -q '^E:'"

echo "== debootstrap a clean Debian 12 root"
pkg_debootstrap "$root" || exit 1
cp /etc/resolv.conf "$root/etc/resolv.conf"
for m in proc sys dev; do
  mount --bind "/$m" "$root/$m"
  mounted=("$root/$m" "${mounted[@]}")
done
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

echo "== install the package"
cp "$deb" "$root/tmp/"
# No recommends: wireguard-tools would pull in a kernel image.
in_root sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  /tmp/$(basename "$deb")" 2>&1 | tail -12
in_root sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd man-db" \
  >/dev/null 2>&1

echo "== installed files"
mode_of() { chroot "$root" stat -c '%a %U:%G' "$1"; }  # names from the root's own files
expect_mode() {  # PATH "MODE OWNER:GROUP"
  local got
  got=$(mode_of "$1" 2>/dev/null || echo missing)
  check "$1 is $2 (found $got)" test "$got" = "$2"
}
expect_mode /usr/sbin/vantelmoor-daemon "755 root:root"
expect_mode /usr/bin/VantelmoorDNSProxy "755 root:root"
expect_mode /usr/libexec/vantelmoor/VantelmoorNetworkHost "755 root:root"
expect_mode /lib/systemd/system/vantelmoor-daemon.service "644 root:root"
expect_mode /lib/systemd/system/vantelmoor-dnsproxy.service "644 root:root"
expect_mode /lib/systemd/system/vantelmoor-dnsproxy.socket "644 root:root"
expect_mode /usr/share/man/man8/vantelmoor-daemon.8.gz "644 root:root"
expect_mode /usr/share/man/man1/VantelmoorDNSProxy.1.gz "644 root:root"
expect_mode /usr/share/doc/vantelmoor/examples/resolved-vantelmoor.conf "644 root:root"
expect_mode /usr/share/bash-completion/completions/vantelmoorctl "644 root:root"
expect_mode /usr/share/doc/vantelmoor/examples/dnsproxy.json "644 root:root"
expect_mode /etc/vantelmoor "755 root:root"
expect_mode /etc/vantelmoor/dnsproxy.json "644 root:root"
for program in /usr/sbin/vantelmoor-daemon /usr/bin/VantelmoorDNSProxy /usr/bin/vantelmoorctl; do
  check "$program --version prints $version" \
    sh -c "chroot '$root' $program --version | grep -qx '$(basename "$program") ${version%%-*}'"
done
check "the substitute helper is not installed" \
  sh -c "! dpkg-deb -c '$deb' | grep -q substitute"
check "nothing enabled" sh -c "! ls '$root'/etc/systemd/system/*.wants/vantelmoor-* 2>/dev/null"
for page in /usr/share/man/man8/vantelmoor-daemon.8.gz /usr/share/man/man1/VantelmoorDNSProxy.1.gz; do
  check "man -l $page renders without warnings" \
    sh -c "out=\$(MANWIDTH=80 man -l --warnings '$root$page' 2>&1 >/dev/null); [ -z \"\$out\" ]"
done

echo "== group and token"
check "group vantelmoor exists (system group)" \
  sh -c "gid=\$(chroot '$root' getent group vantelmoor | cut -d: -f3); [ -n \"\$gid\" ] && [ \"\$gid\" -lt 1000 ]"
expect_mode /etc/vantelmoor/token "640 root:vantelmoor"
token=$(cat "$root/etc/vantelmoor/token")
check "token is 64 hex digits" sh -c "echo '$token' | grep -Eqx '[0-9a-f]{64}'"
in_root dpkg -i "/tmp/$(basename "$deb")" >/dev/null 2>&1
check "reinstalling keeps the token" test "$(cat "$root/etc/vantelmoor/token")" = "$token"
expect_mode /etc/vantelmoor/token "640 root:vantelmoor"

echo "== systemd-analyze verify (installed units, inside the root)"
in_root systemd-analyze verify --man=no /lib/systemd/system/vantelmoor-daemon.service \
  /lib/systemd/system/vantelmoor-kill-switch.service /lib/systemd/system/vantelmoor-dnsproxy.service /lib/systemd/system/vantelmoor-dnsproxy.socket \
  >"$work/verify.log" 2>&1 || true
cat "$work/verify.log"
check "systemd-analyze verify is silent" test ! -s "$work/verify.log"
echo "-- systemd-analyze security (offline)"
for u in vantelmoor-daemon.service vantelmoor-kill-switch.service vantelmoor-dnsproxy.service; do
  systemd-analyze security --offline=yes --root="$root" --no-pager "$u" 2>/dev/null | tail -1 || true
done

echo "== the installed daemon"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
run_daemon() {  # run_daemon DESCRIPTION NAME=VALUE ARGS...: starts it, asks /healthz, stops it
  local what=$1 env=$2
  shift 2
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$env" \
    /usr/sbin/vantelmoor-daemon --state-dir /var/lib/vantelmoor --port "$port" "$@" \
    >"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  local answer=""
  for _ in $(seq 100); do
    answer=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/healthz" || true)
    [ -n "$answer" ] && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  check "$what: /healthz answers {\"ok\":true}" test "$answer" = '{"ok":true}'
  local status_record
  status_record=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/wireguard/status" || true)
  echo "    status: $status_record"
  check "$what: the installed helper is found (runtimeAvailable)" \
    sh -c "echo '$status_record' | grep -q '\"runtimeAvailable\":true'"
  check "$what: a wrong token gets 401" test "$(curl -s -o /dev/null -w '%{http_code}' \
    -H 'Authorization: Bearer wrong' "http://127.0.0.1:$port/healthz")" = 401
  kill -TERM "$daemon_pid" 2>/dev/null || true
  local status=0
  wait "$daemon_pid" || status=$?
  daemon_pid=
  check "$what: SIGTERM ends it with status 0" test "$status" = 0
  sed 's/^/    log: /' "$work/daemon.log"
}
run_daemon "--token-file /etc/vantelmoor/token" HOME=/root --token-file /etc/vantelmoor/token
mkdir -p "$root/run/credentials/vantelmoor-daemon.service"
install -m 0400 "$root/etc/vantelmoor/token" "$root/run/credentials/vantelmoor-daemon.service/token"
run_daemon "CREDENTIALS_DIRECTORY" CREDENTIALS_DIRECTORY=/run/credentials/vantelmoor-daemon.service

echo "== the control socket, as the unit runs the daemon"
# What RuntimeDirectory= and Group= give the daemon: /run/vantelmoor
# (0750 root:vantelmoor) and vantelmoor as its group.
gid=$(chroot "$root" getent group vantelmoor | cut -d: -f3)
mkdir -p "$root/run/vantelmoor"
chown "0:$gid" "$root/run/vantelmoor"
chmod 0750 "$root/run/vantelmoor"
sock=/run/vantelmoor/control.sock
chroot --userspec="0:$gid" "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  CREDENTIALS_DIRECTORY=/run/credentials/vantelmoor-daemon.service \
  /usr/sbin/vantelmoor-daemon --state-dir /var/lib/vantelmoor --port "$port" --control-socket "$sock" \
  >"$work/daemon.log" 2>&1 &
daemon_pid=$!
answer=""
for _ in $(seq 100); do
  answer=$(curl -s --unix-socket "$root$sock" -H "Authorization: Bearer $token" http://localhost/healthz || true)
  [ -n "$answer" ] && break
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.1
done
check "control socket: /healthz answers {\"ok\":true}" test "$answer" = '{"ok":true}'
expect_mode "$sock" "660 root:vantelmoor"
check "control socket: no token gets 401" test "$(curl -s -o /dev/null -w '%{http_code}' \
  --unix-socket "$root$sock" http://localhost/v1/wireguard/status)" = 401
kill -TERM "$daemon_pid" 2>/dev/null || true
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
check "control socket: SIGTERM ends the daemon with status 0" test "$status" = 0
check "control socket: the socket file is removed at exit" test ! -e "$root$sock"
sed 's/^/    log: /' "$work/daemon.log"

echo "== the journal"
mkdir -p "$root/run/systemd/journal"
# journald wants the control-group tree, which the plain bind of /sys leaves out.
if mountpoint -q /sys/fs/cgroup && ! mountpoint -q "$root/sys/fs/cgroup"; then
  mount --bind /sys/fs/cgroup "$root/sys/fs/cgroup"
  mounted=("$root/sys/fs/cgroup" "${mounted[@]}")
fi
chroot "$root" /lib/systemd/systemd-journald >"$work/journald.log" 2>&1 &
journald_pid=$!
for _ in $(seq 100); do
  [ -S "$root/run/systemd/journal/stdout" ] && break
  sleep 0.1
done
check "systemd-journald runs in the root" test -S "$root/run/systemd/journal/stdout"
# systemd-cat connects standard error to the journal; JOURNAL_STREAM names
# that stream as systemd does for a unit's StandardError=journal. Port 70000
# cannot be listened on: a fatal line after the info line of the start.
in_root systemd-cat -t vantelmoor-daemon sh -c 'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) \
  exec /usr/sbin/vantelmoor-daemon --token-file /etc/vantelmoor/token \
  --state-dir /var/lib/vantelmoor --port 70000' || true
in_root journalctl --sync >/dev/null 2>&1 || true
in_root journalctl -p err -t vantelmoor-daemon --no-pager -o cat >"$work/journal-err.txt" 2>&1 || true
sed 's/^/    journalctl -p err: /' "$work/journal-err.txt"
check "journalctl -p err shows the daemon's failure" grep -q "70000" "$work/journal-err.txt"
check "the failure's line is the daemon's own (date, no priority prefix left)" \
  grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .*70000' "$work/journal-err.txt"
kill "$journald_pid" 2>/dev/null || true
wait "$journald_pid" 2>/dev/null || true
journald_pid=

echo
if [ "$failures" -eq 0 ]; then echo "package check: all passed"; else echo "package check: $failures failed"; fi
[ "$failures" -eq 0 ]
