#!/usr/bin/env bash
# One desktop of the lab: its world, two boots, every event in turn, one
# line per cell in RUN-DIR/DESKTOP/cells ("EVENT|ok|SECONDS|" or
# "EVENT|fail|SECONDS|REASON" or "EVENT|na||REASON"). Run by lab.sh, which
# has built the roots and the package.
#
# Usage: desktop.sh DESKTOP RUN-DIR DEB SLEEP-TOOL
#
# Boot 1 (the package as installed, the daemon's unit enabled): import and
# connect, then DHCP renewals with the same and with another DNS server,
# NetworkManager's restart and reload, the uplink down and up, a suspend and
# resume, the daemon killed; then disconnect. Boot 2 follows a reboot with
# --auto-connect and the kill switch in /etc/default/vantelmoor (set, and
# connected once, at the end of boot 1), and ends with a disconnect.
#
# Every cell holds when, 2 s after its event (polling until then, and again
# at the deadline), names resolve to the answer only the tunnel's server
# gives, and no DNS packet left the uplink between the event and the next
# one. The reboot also holds only when nothing but the peer's UDP and DHCP
# left the uplink from the boot on; the disconnect only when the desktop then
# resolves through its own manager's current server and nothing of the
# tunnel is left.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
desk=$1 run=$2 deb=$3 sleep_tool=$4
# shellcheck source=../../scripts/package-lib.sh
source "$here/../../scripts/package-lib.sh"
# shellcheck source=roots.sh
source "$here/roots.sh"
# shellcheck source=world.sh
source "$here/world.sh"
# shellcheck source=desktops.sh
source "$here/desktops.sh"

world_names "$desk" "$run"
cells=$W_DIR/cells
: >"$cells"
trap world_down EXIT
trap 'exit 1' INT TERM HUP
LAB_DEADLINE_MS=${LAB_DEADLINE_MS:-2000}

cell() { printf '%s|%s|%s|%s\n' "$1" "$2" "${3:-}" "${4:-}" >>"$cells"; }

# Every cell not yet written fails with REASON (the desktop could not go on).
abandon() {
  local e
  for e in connect renew-same renew-new nm-restart nm-reload uplink resume sigkill reboot disconnect; do
    grep -q "^$e|" "$cells" || cell "$e" fail "" "$1"
  done
  exit 0
}


# await_answer EXPECTED SINCE-MS: polls until the desktop resolves to
# EXPECTED; then, at SINCE + the deadline, asks again. Sets FIRST_MS (ms
# from SINCE to the first right answer, or empty) and AT_DEADLINE (the
# answer at the deadline); status 0 when that is EXPECTED.
await_answer() {
  local expected=$1 since=$2 a deadline
  deadline=$((since + LAB_DEADLINE_MS))
  FIRST_MS=""
  while [ "$(now_ms)" -lt "$deadline" ]; do
    a=$(resolve)
    if [ "$a" = "$expected" ]; then FIRST_MS=$(($(now_ms) - since)); break; fi
    sleep 0.05
  done
  local left=$((deadline - $(now_ms)))
  [ "$left" -le 0 ] || sleep "$(secs "$left")"
  AT_DEADLINE=$(resolve)
  [ "$AT_DEADLINE" = "$expected" ]
}

# The cell of an event of the connected tunnel: checks the answer now, and
# leaves the leak check of its window to the next close_window.
open_cell=""
open_counters=""
open_status=""
open_secs=""
open_reason=""
add_problem() {
  open_status=fail
  open_reason=${open_reason:+$open_reason; }$1
}
close_window() {
  [ -n "$open_cell" ] || return 0
  local before now dns
  before=$open_counters
  now=$(world_counters)
  dns=$(($(echo "$now" | cut -d' ' -f1) - $(echo "$before" | cut -d' ' -f1)))
  if [ "$dns" -gt 0 ]; then
    local offenders
    offenders=$(world_offenders 'port 53 or tcp port 853')
    add_problem "$dns DNS packets left the uplink (last: ${offenders%;})"
  fi
  cell "$open_cell" "$open_status" "$open_secs" "$open_reason"
  open_cell=""
}
# event_cell NAME SINCE-MS: the answer check of a connected event's cell.
event_cell() {
  local name=$1 since=$2
  open_cell=$name
  open_status=ok
  open_secs=""
  open_reason=""
  if await_answer "$LAB_ANSWER_TUNNEL" "$since"; then
    open_secs=$(secs "$FIRST_MS")
  elif [ -n "$FIRST_MS" ]; then
    open_secs=$(secs "$FIRST_MS")
    add_problem "through the tunnel after $open_secs s, then to $(answer_name "$AT_DEADLINE") at 2 s"
  else
    add_problem "not through the tunnel within 2 s: $(answer_name "$AT_DEADLINE")"
  fi
}
# start_window: the counters at the start of an event's window.
start_window() {
  close_window
  open_counters=$(world_counters)
}


# Nothing of the tunnel left in the desktop: prints what is, one line.
leftovers() {
  local left=()
  in_desk ip link show dev vantelmoor >/dev/null 2>&1 && left+=("the link vantelmoor")
  [ "$(in_desk ip -4 rule show | wc -l)" -eq 3 ] || left+=("rules: $(in_desk ip -4 rule show | tr '\n' ';')")
  in_desk ip -4 route show table all | grep -Ev 'table (local|main)|^local |^broadcast ' | grep -q table &&
    left+=("routes: $(in_desk ip -4 route show table all | grep table | grep -v local | head -2 | tr '\n' ';')")
  local tables
  tables=$(in_desk nft list tables 2>/dev/null | grep -E 'vantelmoor|wg-quick' | tr '\n' ';')
  [ -z "$tables" ] || left+=("nftables: $tables")
  local files
  # The daemon's socket and the helper's lock file (kept, as lock files are,
  # so that no two helpers ever hold different files) are no tunnel's.
  files=$(in_desk find /run/vantelmoor -mindepth 1 ! -name control.sock ! -name '*.lock' 2>/dev/null |
    tr '\n' ' ')
  [ -z "$files" ] || left+=("files: $files")
  in_desk pgrep -f 'wireguard-go vantelmoor' >/dev/null && left+=("a wireguard-go process")
  if [ -x "$W_MERGED/sbin/resolvconf" ] && [ ! -L "$W_MERGED/sbin/resolvconf" ]; then
    in_desk resolvconf -i 2>/dev/null | grep -qw vantelmoor && left+=("openresolv's entry vantelmoor")
  fi
  [ ${#left[@]} -eq 0 ] || { local IFS=,; echo "left: ${left[*]}"; }
}

# disconnect_check WHAT EXPECTED: after `vantelmoorctl disconnect`; prints a
# reason when the desktop does not resolve through its own server or
# something is left.
disconnect_check() {
  local what=$1 expected=$2 since problems=()
  since=$(now_ms)
  ctl disconnect >"$W_DIR/disconnect.out" 2>&1 ||
    problems+=("$what: vantelmoorctl disconnect failed: $(tail -1 "$W_DIR/disconnect.out")")
  if ! await_answer "$expected" "$since"; then
    problems+=("$what: resolves to $(answer_name "$AT_DEADLINE"), not $(answer_name "$expected")")
  fi
  local left
  left=$(leftovers)
  [ -z "$left" ] || problems+=("$what: $left")
  DISCONNECT_MS=${FIRST_MS:-}
  [ ${#problems[@]} -eq 0 ] || diagnose "disconnect-$what"
  [ ${#problems[@]} -eq 0 ] || { local IFS=';'; echo "${problems[*]}"; }
}

# diagnose NAME: what helps to see why a cell failed, into NAME.diag.
diagnose() {
  {
    echo "== /etc/resolv.conf"; in_desk ls -l /etc/resolv.conf; in_desk cat /etc/resolv.conf
    echo "== links"; in_desk ip -br link
    echo "== rules"; in_desk ip -4 rule
    echo "== wg"; in_desk wg show
    echo "== nft"; in_desk nft list tables
    echo "== resolvectl"; in_desk resolvectl status
    echo "== status"; ctl status --json
    echo "== the daemon's journal"; in_desk journalctl -b -u vantelmoor-daemon --no-pager -n 30
  } >"$W_DIR/${1// /-}.diag" 2>&1
}

# next_ack [SERVER]: waits (at most 10 s) for the LAN's server to
# acknowledge another lease (one handing out the DNS server SERVER); status
# 1 when none came.
next_ack() {
  local before _
  before=$(world_acks "${1:-}")
  for _ in $(seq 200); do
    [ "$(world_acks "${1:-}")" -gt "$before" ] && return 0
    sleep 0.05
  done
  return 1
}

# --- the world and the first boot
world_desktop_up "$deb" "$sleep_tool" || abandon "$W_ERROR"

# --- connect
since=$(now_ms)
if ! ctl connect --wait 30 >"$W_DIR/connect.out" 2>&1; then
  cell connect fail "" "vantelmoorctl connect failed: $(grep -i error "$W_DIR/connect.out" | tail -1 | cut -c1-200)"
  abandon "not connected"
fi
open_counters=$(world_counters)
event_cell connect "$since"

# --- DHCP renewals
start_window
if next_ack; then event_cell renew-same "$(now_ms)"; else cell renew-same fail "" "no DHCP renewal came"; fi
start_window
world_lan_dns 10.33.0.2
if next_ack 10.33.0.2; then
  event_cell renew-new "$(now_ms)"
else
  cell renew-new fail "" "no DHCP renewal handed out 10.33.0.2 within 10 s ($(world_acks) acknowledgements in all)"
fi

# --- NetworkManager
if [ "$(desk_manager "$desk")" = nm ]; then
  start_window
  in_desk systemctl restart NetworkManager
  event_cell nm-restart "$(now_ms)"
  start_window
  in_desk systemctl reload NetworkManager
  event_cell nm-reload "$(now_ms)"
else
  cell nm-restart na "" "no NetworkManager"
  cell nm-reload na "" "no NetworkManager"
fi

# --- the uplink down and up (the cable out for a second)
start_window
ip -n "$W_NS_I" link set lan0 down
sleep 1
ip -n "$W_NS_I" link set lan0 up
event_cell uplink "$(now_ms)"

# --- suspend and resume: logind's signals, from its bus name
start_window
in_desk systemctl stop systemd-logind
if in_desk lab-prepare-for-sleep 1000 >"$W_DIR/sleep.out" 2>&1; then
  event_cell resume "$(now_ms)"
else
  close_window
  cell resume fail "" "PrepareForSleep could not be sent: $(tail -1 "$W_DIR/sleep.out")"
fi
in_desk systemctl start systemd-logind

# --- the daemon killed; systemd starts it again
start_window
in_desk systemctl kill --kill-whom=main --signal=KILL vantelmoor-daemon.service
since=$(now_ms)
event_cell sigkill "$since"
back=""
for _ in $(seq 200); do
  [ "$(state_of)" = connected ] && { back=1; break; }
  sleep 0.05
done
[ -n "$back" ] || add_problem "the restarted daemon did not report connected within 10 s"
close_window

# --- first disconnect, then the second boot's set-up
expected=$LAB_ANSWER_LAN1
desk_follows_dhcp "$desk" && expected=$LAB_ANSWER_LAN2
first_disconnect=$(disconnect_check "first boot" "$expected")
printf 'VANTELMOOR_DAEMON_OPTS=--auto-connect\nVANTELMOOR_KILL_SWITCH=1\n' \
  >"$W_MERGED/etc/default/vantelmoor"
in_desk systemctl restart vantelmoor-daemon.service
reboot_problem=""
ctl connect --wait 30 >"$W_DIR/connect2.out" 2>&1 ||
  reboot_problem="connect with the kill switch failed: $(tail -1 "$W_DIR/connect2.out" | cut -c1-200)"

# --- reboot: auto-connect and the kill switch from the boot on
world_poweroff
world_power_cycle || abandon "the desktop's network could not be made again"
boot_counters=$(world_counters)
since=$(now_ms)
if ! world_boot; then
  cell reboot fail "" "the desktop did not boot again"
  cell disconnect fail "" "${first_disconnect:+$first_disconnect; }no second boot"
  exit 0
fi
connected_at=""
for _ in $(seq 600); do
  [ "$(state_of)" = connected ] && { connected_at=$(now_ms); break; }
  sleep 0.05
done
if [ -z "$connected_at" ]; then
  cell reboot fail "" "${reboot_problem:+$reboot_problem; }not connected within 30 s of the boot ($(state_of))"
else
  open_counters=$boot_counters
  event_cell reboot "$connected_at"
  [ -z "$reboot_problem" ] || add_problem "$reboot_problem"
  booted_in=$((connected_at - since))
  echo "$booted_in" >"$W_DIR/reboot-connected-ms"
fi

# Nothing but the peer's UDP and DHCP from the boot until the disconnect.
now=$(world_counters)
read -r d0 _ _ o0 <<<"$boot_counters"
read -r d1 _ _ o1 <<<"$now"
if [ $((d1 - d0 + o1 - o0)) -gt 0 ]; then
  leak="with the kill switch, $((d1 - d0)) DNS and $((o1 - o0)) other packets left the uplink (last: $(world_offenders 'not (arp or udp port 67 or udp port 68 or udp port 51820)' current | sed 's/;$//'))"
  if [ -n "$open_cell" ]; then
    add_problem "$leak"
  else
    sed -i "s/^reboot|\([a-z]*\)|\([^|]*\)|\(.*\)$/reboot|fail|\2|\3; $leak/" "$cells"
  fi
fi
close_window

# --- disconnect
second_disconnect=$(disconnect_check "after the reboot" "$expected")
problems=$first_disconnect
[ -z "$second_disconnect" ] || problems=${problems:+$problems; }$second_disconnect
if [ -z "$problems" ]; then
  cell disconnect ok "$(secs "${DISCONNECT_MS:-0}")" ""
else
  cell disconnect fail "" "$problems"
fi
