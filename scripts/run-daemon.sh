#!/usr/bin/env bash
# Installs what the daemon needs, builds it and vantelmoorctl (in build-run/,
# apart from the test builds), and runs the daemon in the foreground on
# 127.0.0.1:49172 with a fresh token, a state directory under the user's
# state path, and the bundled substitute host helper. Ctrl-C stops it.
#
# The token goes to a file of mode 0600 in a runtime directory of this run
# (under $XDG_RUNTIME_DIR, else /tmp; removed when the daemon ends) and the
# daemon reads it with --token-file: it is on no command line. The same
# directory holds a curl header file with the token and an example
# configuration to import. The lines printed at the start drive the daemon
# from another terminal, first with vantelmoorctl, then with curl.
#
# Environment: PORT (default 49172), STATE_DIR (default
# ${XDG_STATE_HOME:-$HOME/.local/state}/vantelmoor), VANTELMOOR_HOST_PATH (a
# real helper instead of the substitute). When ccache is installed the build
# goes through it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-run -G Ninja -DVANTELMOOR_TESTS=OFF -DVANTELMOOR_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build-run -j "$(nproc)" --target vantelmoor-daemon vantelmoorctl substitute_network_host

port=${PORT:-49172}
state_dir=${STATE_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/vantelmoor}
export VANTELMOOR_HOST_PATH=${VANTELMOOR_HOST_PATH:-$PWD/build-run/substitute-helper/VantelmoorNetworkHost}
base="http://127.0.0.1:$port"
ctl_dir=$PWD/build-run/ctl

# mktemp makes the directory 0700; the files in it are 0600 from the start.
run_dir=$(mktemp -d "${XDG_RUNTIME_DIR:-/tmp}/vantelmoor-run.XXXXXX")
umask 077
token_file=$run_dir/token
header_file=$run_dir/curl-auth
od -An -N32 -tx1 /dev/urandom | tr -d ' \n' >"$token_file"
printf 'Authorization: Bearer %s\n' "$(cat "$token_file")" >"$header_file"

# An example configuration: keys in WireGuard's format (32 random bytes in
# base64), a documentation-range endpoint. The substitute helper connects
# to it; a real helper brings the interface up but reaches no peer.
key() { head -c 32 /dev/urandom | base64; }
conf=$run_dir/office.conf
cat >"$conf" <<CONF
[Interface]
PrivateKey = $(key)
Address = 10.0.0.2/32

[Peer]
PublicKey = $(key)
Endpoint = 203.0.113.5:51820
AllowedIPs = 0.0.0.0/0
CONF
# The same as the import route's JSON body (the text has no character that
# JSON must escape but the line feeds).
printf '{"name":"office.conf","content":"%s"}\n' "$(sed 's/$/\\n/' "$conf" | tr -d '\n')" \
  >"$run_dir/office.json"

cat <<MSG
Token file (mode 0600): $token_file
State directory: $state_dir
Host helper: $VANTELMOOR_HOST_PATH

Try it from another terminal; paste these lines there:
  export VANTELMOOR_TOKEN_FILE=$token_file VANTELMOOR_PORT=$port PATH="$ctl_dir:\$PATH"
  vantelmoorctl status
  vantelmoorctl import $conf
  vantelmoorctl connect --wait 30
  vantelmoorctl disconnect
  vantelmoorctl watch    # the record, then every change; Ctrl-C ends it

The same with curl (the header file holds the token):
  curl -s -H @$header_file $base/healthz
  curl -s -H @$header_file $base/v1/wireguard/status
  curl -s -H @$header_file --data @$run_dir/office.json $base/v1/wireguard/config/import
  curl -s -H @$header_file -X POST $base/v1/wireguard/connect
  curl -s -H @$header_file -X POST $base/v1/wireguard/disconnect
  curl -sN -H @$header_file $base/v1/wireguard/events    # Ctrl-C ends it

MSG

# In the background a non-interactive shell's child ignores SIGINT: Ctrl-C
# reaches this script, which hands it on as SIGTERM and then removes the
# runtime directory.
daemon=
stopping=0
trap 'stopping=1; [ -z "$daemon" ] || kill -TERM "$daemon" 2>/dev/null || true' INT TERM
build-run/daemon/vantelmoor-daemon --port "$port" --token-file "$token_file" \
  --state-dir "$state_dir" &
daemon=$!
status=0
wait "$daemon" || status=$?
if [ "$stopping" -eq 1 ]; then  # the wait ended for the signal: the daemon's own status
  status=0
  wait "$daemon" 2>/dev/null || status=$?
  [ "$status" -ne 127 ] || status=0
fi
rm -rf "$run_dir"
exit "$status"
