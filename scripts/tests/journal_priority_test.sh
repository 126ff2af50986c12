#!/usr/bin/env bash
# Log priorities for the journal, with the real programs: standard error is a
# file and $JOURNAL_STREAM names that file's device and inode, as systemd
# names its journal stream. Every line must then begin with its priority
# ("<3>" error, "<4>" warning, "<6>" information); without $JOURNAL_STREAM,
# or when it names another file, the lines stay exactly as on a terminal.
#
#   journal_priority_test.sh DAEMON PROXY SUBSTITUTE_HELPER
set -uo pipefail
daemon=$1 proxy=$2 helper=$3
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL  $1"; sed 's/^/      | /' "$2"; failures=$((failures + 1)); }
stream_of() { stat -c '%d:%i' "$1"; }
. "$(dirname "$0")/../../testing/free-port.sh"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

# expect_lines NAME LOG REGEX...: every line of LOG matches one of the
# REGEXes (whole line) and every REGEX matches a line of LOG.
expect_lines() {
  local name=$1 log=$2
  shift 2
  if [ ! -s "$log" ]; then fail "$name: no line" "$log"; return; fi
  local line re matched
  while IFS= read -r line; do
    matched=0
    for re in "$@"; do grep -Eq -- "^$re\$" <<<"$line" && matched=1 && break; done
    if [ $matched -eq 0 ]; then fail "$name: unexpected line: $line" "$log"; return; fi
  done <"$log"
  for re in "$@"; do
    if ! grep -Eq -- "^$re\$" "$log"; then fail "$name: no line matches $re" "$log"; return; fi
  done
  echo "ok    $name"
}

# wait_for LOG TEXT PID: until LOG holds TEXT (the program is ready), or the
# program has ended, or 20 s have passed.
wait_for() {
  for _ in $(seq 400); do
    grep -qF -- "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# A daemon that fails at once: the fatal line.
log=$work/fatal.log
: >"$log"
JOURNAL_STREAM=$(stream_of "$log") "$daemon" --token t 2>>"$log"
expect_lines "daemon fatal line in the journal" "$log" "<3>$stamp missing --state-dir"
: >"$log"
env -u JOURNAL_STREAM "$daemon" --token t 2>>"$log"
expect_lines "daemon fatal line on a terminal" "$log" "$stamp missing --state-dir"
: >"$log"
JOURNAL_STREAM=$(stream_of "$work") "$daemon" --token t 2>>"$log"
expect_lines "daemon fatal line when JOURNAL_STREAM names another file" "$log" \
  "$stamp missing --state-dir"

# The daemon's start: a warning of its own, the helper's two lines (relayed
# as warnings; the helper runs more than once), then either the listen error
# or the listening line.
daemon_env=(VANTELMOOR_HOST_PATH="$helper" VANTELMOOR_STATUS_REFRESH_MS=soon
            VANTELMOOR_SUBSTITUTE_STATE_DIR="$work/helper"
            VANTELMOOR_SUBSTITUTE_STATUS_STDERR=$'first note\nsecond note\n')
log=$work/listen-error.log
: >"$log"
env "${daemon_env[@]}" JOURNAL_STREAM="$(stream_of "$log")" \
  "$daemon" --token t --state-dir "$work/state" --port 70000 2>>"$log"
expect_lines "daemon start and listen error in the journal" "$log" \
  "<4>$stamp events: ignoring VANTELMOOR_STATUS_REFRESH_MS=soon" \
  "<4>$stamp \[runCommand\] VantelmoorNetworkHost stderr: first note" \
  "<4>second note" \
  "<3>$stamp .*70000.*"

log=$work/serving.log
: >"$log"
env "${daemon_env[@]}" JOURNAL_STREAM="$(stream_of "$log")" \
  "$daemon" --token t --state-dir "$work/state" --port "$(free_port)" 2>>"$log" &
pids+=($!)
wait_for "$log" "listening on" $! || fail "daemon did not start" "$log"
kill -TERM "${pids[-1]}"
wait "${pids[-1]}"
expect_lines "daemon serving in the journal" "$log" \
  "<4>$stamp events: ignoring VANTELMOOR_STATUS_REFRESH_MS=soon" \
  "<4>$stamp \[runCommand\] VantelmoorNetworkHost stderr: first note" \
  "<4>second note" \
  "<6>$stamp vantelmoor-daemon listening on 127\.0\.0\.1:[0-9]+"
: >"$log"
env -u JOURNAL_STREAM "${daemon_env[@]}" \
  "$daemon" --token t --state-dir "$work/state" --port 70000 2>>"$log"
expect_lines "daemon start and listen error on a terminal" "$log" \
  "$stamp events: ignoring VANTELMOOR_STATUS_REFRESH_MS=soon" \
  "$stamp \[runCommand\] VantelmoorNetworkHost stderr: first note" \
  "second note" \
  "$stamp .*70000.*"

# The proxy: a refused start, and a start that succeeds.
log=$work/proxy-refused.log
: >"$log"
JOURNAL_STREAM=$(stream_of "$log") "$proxy" --doh-url http://plain.example 2>>"$log"
expect_lines "proxy refused start in the journal" "$log" "<3>.*startProxy: no DoH config.*"
log=$work/proxy.log
for mode in journal terminal; do
  : >"$log"
  if [ $mode = journal ]; then js=$(stream_of "$log"); prefix="<6>"; else js=; prefix=; fi
  env ${js:+JOURNAL_STREAM=$js} "$proxy" --doh-url https://127.0.0.1:1/dns-query \
    --listen "127.0.0.1:$(free_port)" --shards 1 2>>"$log" &
  pids+=($!)
  wait_for "$log" "startProxy ok" $! || fail "proxy did not start ($mode)" "$log"
  kill -TERM "${pids[-1]}"
  wait "${pids[-1]}"
  if grep -Eq "^${prefix}info net\.vantelmoor\.dnsproxy \[provider\] startProxy ok" "$log" &&
     { [ $mode = journal ] || ! grep -q '^<' "$log"; }; then
    echo "ok    proxy start line ($mode)"
  else
    fail "proxy start line ($mode)" "$log"
  fi
done

[ "$failures" -eq 0 ]
