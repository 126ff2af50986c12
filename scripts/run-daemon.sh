#!/usr/bin/env bash
# Installs what the daemon needs, builds it (in build-run/, apart from the
# test builds), and runs it in the foreground on
# 127.0.0.1:49172 with a fresh token, a state directory under the user's
# state path, and the bundled substitute host helper. Ctrl-C stops it.
#
# Environment: PORT (default 49172), STATE_DIR (default
# ${XDG_STATE_HOME:-$HOME/.local/state}/vantelmoor), VANTELMOOR_HOST_PATH (a
# real helper instead of the substitute).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DVANTELMOOR_TESTS=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target vantelmoor-daemon substitute_network_host

port=${PORT:-49172}
state_dir=${STATE_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/vantelmoor}
token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
export VANTELMOOR_HOST_PATH=${VANTELMOOR_HOST_PATH:-$PWD/build-run/substitute-helper/VantelmoorNetworkHost}
base="http://127.0.0.1:$port"
auth="Authorization: Bearer $token"

cat <<MSG
Token (the front end's bearer token): $token
State directory: $state_dir
Host helper: $VANTELMOOR_HOST_PATH

Try it from another terminal:
  curl -s -H '$auth' $base/healthz
  curl -s -H '$auth' $base/v1/wireguard/status
  curl -s -H '$auth' -X POST $base/v1/wireguard/config/import \\
       --data '{"name":"office.conf","content":"[Interface]\\nPrivateKey = <key>\\nAddress = 10.0.0.2/32\\n\\n[Peer]\\nPublicKey = <key>\\nEndpoint = 203.0.113.5:51820\\nAllowedIPs = 0.0.0.0/0\\n"}'
  curl -s -H '$auth' -X POST $base/v1/wireguard/connect
  curl -s -H '$auth' -X POST $base/v1/wireguard/disconnect

MSG
exec build-run/daemon/vantelmoor-daemon --port "$port" --token "$token" --state-dir "$state_dir"
