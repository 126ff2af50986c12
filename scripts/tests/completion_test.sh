#!/usr/bin/env bash
# Bash completion of vantelmoorctl (dist/bash-completion/vantelmoorctl) with
# bash-completion's own library: commands, flags by command, file names
# after import and --token-file; and every command that `vantelmoorctl
# --help` lists is completed.
#
#   completion_test.sh VANTELMOORCTL
set -uo pipefail
ctl=$(realpath "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
library=/usr/share/bash-completion/bash_completion
[ -f "$library" ] || { echo "SKIP: bash-completion not installed"; exit 77; }
# shellcheck source=/dev/null
source "$library"
# shellcheck source=/dev/null
source "$here/dist/bash-completion/vantelmoorctl"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/configs"
touch "$work/configs/office.conf" "$work/configs/home.conf"
cd "$work" || exit 1

complete_words() {  # WORD...: the completions of the last word, sorted, one line
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _vantelmoorctl vantelmoorctl "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
expect() {  # "WORDS" "WANT"
  local -a words
  read -r -a words <<<"$1"
  [[ $1 == *" " ]] && words+=("")
  local got
  got=$(complete_words vantelmoorctl "${words[@]}")
  if [ "$got" = "$2" ]; then
    echo "ok    vantelmoorctl $1<TAB> -> $got"
  else
    echo "FAIL  vantelmoorctl $1<TAB> -> \"$got\", want \"$2\""
    failures=$((failures + 1))
  fi
}

expect " " "connect disconnect doctor import list portal remove status use watch"
expect "d" "disconnect doctor"
expect "--" "--help --port --socket --timeout --token-file --version"
expect "--port 1 con" "connect"
expect "status --" "--help --json --port --socket --timeout --token-file"
expect "watch --j" "--json"
expect "import --" "--help --name --port --socket --timeout --token-file"
expect "connect --" "--help --port --socket --timeout --token-file --wait"
expect "doctor --" "--dns --help --port --socket --timeout --token-file"
expect "import configs/" "configs/home.conf configs/office.conf"
expect "--token-file configs/o" "configs/office.conf"
expect "portal " "open status"
expect "portal open --m" "--minutes"
expect "status " ""
expect "--port " ""

# Every command of the help text is completed.
listed=$("$ctl" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && /^  [a-z]/ {print $1}' | sort |
  tr '\n' ' ' | sed 's/ $//')
completed=$(complete_words vantelmoorctl "")
if [ -n "$listed" ] && [ "$listed" = "$completed" ]; then
  echo "ok    the help's commands are completed: $listed"
else
  echo "FAIL  the help lists \"$listed\", completion offers \"$completed\""
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
