#!/usr/bin/env bash
# The desktop lab: this checkout's Debian package on booted Debian 12
# desktops (README.md beside this file). Builds or reuses the cached roots,
# builds the package once, runs every desktop's events (desktop.sh) side by
# side, and prints the matrix: desktop × event, ✓ with the seconds until
# names resolved through the tunnel again, ✗ with the reason.
#
# Usage (as root): lab.sh --sleep-tool PATH [--desktops "a b …"] [--jobs N]
#                         [--keep DIR]
#   --sleep-tool  the lab-prepare-for-sleep program (built by CMake)
#   --desktops    which rows (default: all, a to f)
#   --jobs        desktops at once (default: one more than the processors, at most 6)
#   --keep        the run's directory (logs, captures, journals) goes there
#                 instead of a temporary one that is removed (also
#                 VANTELMOOR_LAB_KEEP=DIR, e.g. under ctest)
# Exit status: 0 when every cell holds but those listed in expected-failures
# (beside this file), 1 when another does not or a listed one holds, 77 (skipped,
# with the reason) when the machine cannot run the lab: not root, no
# systemd-nspawn boot, no overlayfs, no /dev/net/tun, or no network for
# debootstrap while nothing is cached. VANTELMOOR_LAB_CACHE moves the
# cache (default /var/cache/vantelmoor-lab).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/package-lib.sh
source "$source_dir/scripts/package-lib.sh"
# shellcheck source=roots.sh
source "$here/roots.sh"
# shellcheck source=desktops.sh
source "$here/desktops.sh"

sleep_tool="" desktops="${LAB_DESKTOPS[*]}" keep=${VANTELMOOR_LAB_KEEP:-}
jobs=$(($(nproc) + 1))
[ "$jobs" -le 6 ] || jobs=6
while [ $# -gt 0 ]; do
  case "$1" in
    --sleep-tool) sleep_tool=${2-}; shift 2 || shift ;;
    --desktops) desktops=${2-}; shift 2 || shift ;;
    --jobs) jobs=${2-}; shift 2 || shift ;;
    --keep) keep=${2-}; shift 2 || shift ;;
    *) echo "usage: $0 --sleep-tool PATH [--desktops \"a b ...\"] [--jobs N] [--keep DIR]" >&2; exit 2 ;;
  esac
done
[ -x "$sleep_tool" ] || { echo "FAIL: --sleep-tool $sleep_tool is not an executable" >&2; exit 2; }

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the lab needs root (namespaces, overlay mounts, systemd-nspawn)"
for tool in systemd-nspawn nsenter debootstrap dnsmasq tcpdump wireguard-go wg nft ip \
            dpkg-buildpackage dh fakeroot flock; do
  command -v "$tool" >/dev/null ||
    { echo "FAIL: $tool is missing (scripts/install-deps.sh --test installs it)" >&2; exit 1; }
done
[ -c /dev/net/tun ] || skip "no /dev/net/tun, which wireguard-go needs"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
  skip "no overlayfs, which the lab's layers need"

if [ -n "$keep" ]; then
  run=$keep
  mkdir -p "$run"
else
  run=$(mktemp -d /var/tmp/vantelmoor-lab.XXXXXX)
fi
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "$keep" ] || rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The package (once per run; through ccache) and the roots (cached) at the
# same time: one waits on the compiler, the other on the mirror.
start=$(date +%s)
(
  PKG_JOBS=$(nproc)
  export PKG_JOBS
  pkg_build_deb "$source_dir" "$run/package" >"$run/package.out" 2>&1
  echo "$PKG_DEB" >"$run/deb"
) &
deb_job=$!
pids+=("$deb_job")

need_network=0
[ -n "$(ls -d "$LAB_CACHE"/base-* 2>/dev/null)" ] || need_network=1
if [ $need_network -eq 1 ] &&
  ! curl -s -o /dev/null -m 15 "$(pkg_mirror)/dists/bookworm/Release"; then
  skip "no Debian root is cached in $LAB_CACHE and the mirror $(pkg_mirror) cannot be reached for debootstrap"
fi
lab_base || { echo "FAIL: debootstrap of the Debian 12 root failed" >&2; exit 1; }
for kind in $(for d in $desktops; do desk_kind "$d"; done | sort -u); do
  lab_kind "$kind" || { echo "FAIL: the $kind root could not be made" >&2; exit 1; }
done

# Can this machine boot a container? The base, on an overlay, without a
# network of its own.
probe=$run/probe
mkdir -p "$probe"
lab_overlay "$LAB_BASE" "$probe/upper" "$probe/root" || skip "cannot mount an overlay here"
timeout 60 systemd-nspawn --quiet --register=no --keep-unit --directory="$probe/root" \
  --private-network --resolv-conf=off --timezone=off --link-journal=no --console=pipe --boot \
  systemd.unit=poweroff.target </dev/null >"$probe/boot.log" 2>&1
boot_status=$?
umount "$probe/root"
[ $boot_status -eq 0 ] ||
  skip "systemd-nspawn cannot boot a container here (status $boot_status: $(tail -1 "$probe/boot.log"))"
echo "lab: roots ready after $(($(date +%s) - start)) s"

wait "$deb_job" || { cat "$run/package.out"; echo "FAIL: the package did not build" >&2; exit 1; }
deb=$(cat "$run/deb")
echo "lab: $(basename "$deb") built after $(($(date +%s) - start)) s"

# The desktops, JOBS at a time.
for d in $desktops; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  "$here/desktop.sh" "$d" "$run" "$deb" "$sleep_tool" >"$run/desktop-$d.log" 2>&1 &
  pids+=("$!")
done
wait
echo "lab: every desktop done after $(($(date +%s) - start)) s"

# expected DESKTOP EVENT: the line of expected-failures naming the cell
# ("~ …" when its outcome varies with the machine), or status 1.
expected() {
  awk -v d="$1" -v e="$2" '
    /^#/ || NF < 2 { next }
    { flaky = ($1 == "~"); if (flaky) { $1 = ""; $0 = substr($0, 2) } }
    $1 == d && ($2 == e || $2 == "*") { $1 = ""; $2 = ""; sub(/^ +/, ""); print (flaky ? "~ " : "") $0; found = 1; exit }
    END { exit !found }' "$here/expected-failures"
}

# The matrix.
events=(connect renew-same renew-new nm-restart nm-reload uplink resume sigkill reboot disconnect)
titles=("connect" "renew, same DNS" "renew, new DNS" "NM restart" "NM reload" "uplink down/up"
        "resume" "daemon SIGKILL" "reboot, auto+kill" "disconnect")
failed=0 expected_failures=0 not_applying=0 n=0 notes=()
header="| desktop |"
rule="|---|"
for t in "${titles[@]}"; do header+=" $t |"; rule+="---|"; done
echo
echo "$header"
echo "$rule"
for d in $desktops; do
  line="| $d $(desk_title "$d") |"
  for e in "${events[@]}"; do
    entry=$(grep "^$e|" "$run/$d/cells" 2>/dev/null | head -1)
    IFS='|' read -r _ status secs reason <<<"$entry"
    why=$(expected "$d" "$e") || why=""
    [ -n "$status" ] || { status=fail; reason="no result (see $run/desktop-$d.log)"; }
    case "$status" in
      ok)
        if [ -n "$why" ] && [ "${why#\~ }" = "$why" ]; then
          n=$((n + 1)); failed=$((failed + 1))
          line+=" ✓ ${secs} s [$n] |"
          notes+=("[$n] $d, $e holds now: take it off testing/lab/expected-failures")
        else
          line+=" ✓ ${secs} s |"
        fi
        ;;
      na) line+=" — |"; not_applying=$((not_applying + 1)) ;;
      *)
        n=$((n + 1))
        if [ -n "$why" ]; then
          expected_failures=$((expected_failures + 1))
          line+=" ✗ [$n] |"
          notes+=("[$n] $d, $e (expected: ${why#\~ }): $reason")
        else
          failed=$((failed + 1))
          line+=" ✗ [$n] |"
          notes+=("[$n] $d, $e: $reason")
        fi
        ;;
    esac
  done
  echo "$line"
done
echo
for note in "${notes[@]}"; do echo "$note"; done
cells=$(($(echo "$desktops" | wc -w) * ${#events[@]}))
echo
echo "lab: $((cells - failed - expected_failures - not_applying)) of $cells cells hold, $not_applying do not apply, $expected_failures fail as expected (testing/lab/expected-failures), $failed fail otherwise; $(($(date +%s) - start)) s"
[ -z "$keep" ] || echo "lab: logs, captures and the desktops' journals are in $run"
[ "$failed" -eq 0 ]
