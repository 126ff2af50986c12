#!/usr/bin/env bash
# The main job as a new user meets it: scripts/run-daemon.sh on a clean copy
# of the checkout (the tracked files only) in a throw-away directory. Waits
# until the daemon listens, then runs every line the script printed, in
# order, in one shell as if pasted into another terminal, and checks each
# answer. The lines that never end (watch, the event stream) run until their
# first record. Also checks that the token is on no command line, that its
# file has mode 0600, and that Ctrl-C's SIGTERM ends everything with status 0
# and removes the runtime directory.
#
#   run_daemon_test.sh SOURCE_DIR
set -uo pipefail
src=$1
command -v curl >/dev/null || { echo "SKIP: curl not installed"; exit 77; }
work=$(mktemp -d)
script_pid=
cleanup() {
  # The script runs in a process group of its own: its build and its daemon
  # end with it.
  if [ -n "$script_pid" ]; then
    kill -TERM -- "-$script_pid" 2>/dev/null
    wait "$script_pid" 2>/dev/null
    while pgrep -g "$script_pid" >/dev/null; do sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
ok() { echo "ok    $1"; }
fail() { echo "FAIL  $1"; failures=$((failures + 1)); }

# A clean checkout: the tracked files as they are in the working tree.
mkdir -p "$work/checkout" "$work/run" "$work/home"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$work/checkout"
else
  (cd "$src" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$work/checkout"
fi
. "$(dirname "$0")/../../testing/free-port.sh"
port=$(free_port)

# ccache (when installed) keys on paths relative to the checkout, so a second
# run reuses the objects of the first; HOME stays, and with it the cache.
(cd "$work/checkout" && exec setsid env -u VANTELMOOR_HOST_PATH -u VANTELMOOR_TOKEN_FILE -u VANTELMOOR_PORT \
  XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" PORT="$port" \
  CCACHE_BASEDIR="$work/checkout" CCACHE_NOHASHDIR=1 \
  VANTELMOOR_SUBSTITUTE_STATE_DIR="$work/substitute" \
  scripts/run-daemon.sh >"$work/out" 2>"$work/err") &
script_pid=$!

for _ in $(seq 8400); do  # the build comes first: on a cold cache, minutes
  grep -q "listening on" "$work/err" && break
  kill -0 "$script_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "listening on" "$work/err"; then
  echo "run-daemon.sh did not start the daemon:"; tail -n 30 "$work/out" "$work/err"
  exit 1
fi
ok "the daemon listens on 127.0.0.1:$port"

daemon_pid=$(pgrep -P "$script_pid" -x vantelmoor-daem || true)
token_file=$(sed -n 's/^Token file (mode 0600): //p' "$work/out")
token=$(cat "$token_file" 2>/dev/null)
[ "$(stat -c %a "$token_file" 2>/dev/null)" = 600 ] && ok "token file mode 0600" ||
  fail "token file $token_file mode $(stat -c %a "$token_file" 2>/dev/null)"
if [ -n "$token" ] && [ -n "$daemon_pid" ] &&
   ! grep -qF -- "$token" "/proc/$daemon_pid/cmdline" "/proc/$script_pid/cmdline" &&
   grep -q -- "--token-file" "/proc/$daemon_pid/cmdline"; then
  ok "the token is on no command line (the daemon has --token-file)"
else
  fail "token on a command line, or no daemon process ($daemon_pid)"
fi
grep -qF -- "$token" "$work/out" && fail "the token is printed" || ok "the token is not printed"

# The printed lines: every line that starts with two spaces after the first
# "paste these lines" line.
mapfile -t lines < <(sed -n '/paste these lines/,$p' "$work/out" | grep '^  ' | sed 's/^  //')
[ ${#lines[@]} -ge 12 ] && ok "${#lines[@]} lines printed" || fail "only ${#lines[@]} lines printed"
[[ "${lines[1]:-}" == vantelmoorctl* ]] && ok "vantelmoorctl comes first" ||
  fail "the first command is not vantelmoorctl: ${lines[1]:-}"

# A shell of its own, as a second terminal: a clean environment, then the
# lines one at a time.
shell_in=$work/shell.sh
: >"$shell_in"
expected=()
n=0
for line in "${lines[@]}"; do
  n=$((n + 1))
  out=$work/line$n.out
  case "$line" in
    export\ *) want= ;;  # no output
    "vantelmoorctl status") want='^state: +disconnected' ;;
    "vantelmoorctl import "*) want='^config: +office' ;;
    "vantelmoorctl connect "*) want='^state: +connected' ;;
    "vantelmoorctl disconnect") want='^state: +disconnected' ;;
    "vantelmoorctl watch"*) want='disconnected' ;;
    *"/healthz") want='^\{"ok":true\}$' ;;
    *"/v1/wireguard/status") want='"state":"disconnected","configLoaded":true' ;;
    *"/v1/wireguard/config/import") want='"configName":"office"' ;;
    *"/v1/wireguard/connect") want='"state":"connected"' ;;
    *"/v1/wireguard/disconnect") want='"state":"disconnected"' ;;
    *"/v1/wireguard/events"*) want='^data: \{"state":"disconnected"' ;;
    *) fail "a printed line this test does not know: $line"; continue ;;
  esac
  expected+=("$n|$want|$line")
  if [[ "$line" == *"Ctrl-C ends it"* ]]; then
    # Runs until its first record is out, then is stopped (SIGTERM: in the
    # background of a script SIGINT is ignored).
    printf '%s\n' "${line%%#*} >'$out' 2>&1 & p=\$!" \
      "for _ in \$(seq 200); do grep -q disconnected '$out' && break; sleep 0.05; done" \
      "kill -TERM \$p; wait \$p" >>"$shell_in"
  else
    printf '%s\n' "$line >'$out' 2>&1; echo \$? >'$out.status'" >>"$shell_in"
  fi
done
env -i HOME="$work/home" PATH=/usr/sbin:/usr/bin:/sbin:/bin bash "$shell_in"

for e in "${expected[@]}"; do
  IFS='|' read -r n want line <<<"$e"
  out=$work/line$n.out
  status=$(cat "$out.status" 2>/dev/null || echo 0)
  answered=0
  if [ -z "$want" ]; then
    [ -s "$out" ] || answered=1
  elif grep -Eq -- "$want" "$out"; then
    answered=1
  fi
  if [ "$status" = 0 ] && [ "$answered" = 1 ]; then
    ok "$line"
  else
    fail "$line (exit $status; want /$want/):"
    sed 's/^/      | /' "$out"
  fi
done

kill -TERM "$script_pid"
status=0
wait "$script_pid" || status=$?
script_pid=
[ "$status" = 0 ] && ok "SIGTERM ends run-daemon.sh with status 0" ||
  fail "run-daemon.sh ended with status $status"
[ ! -e "$(dirname "$token_file")" ] && ok "the runtime directory is removed" ||
  fail "the runtime directory is left"
[ "$failures" -eq 0 ]
