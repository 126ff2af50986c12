#!/usr/bin/env bash
# One HTTP/1.0 exchange of a captive portal, for socat's SYSTEM or EXEC
# (standard input and output are the connection), shared by the namespace
# tests and the desktop lab:
#   socat TCP-LISTEN:80,fork,reuseaddr EXEC:"testing/portal/portal_http.sh STATE-FILE"
# Until someone has logged in (STATE-FILE exists), every request but the
# login page gets "302 Found" to http://HOST/login; GET /login is the form;
# POST /login creates STATE-FILE and answers 200. After the login every GET
# of /generate_204 answers "204 No Content", as a connectivity check wants,
# and anything else 200. Each request line is appended to STATE-FILE.log.
set -u
state=${1:?usage: portal_http.sh STATE-FILE}
IFS= read -r line || exit 0
line=${line%$'\r'}
read -r method path _ <<<"$line"
host=portal
length=0
while IFS= read -r header; do
  header=${header%$'\r'}
  [ -z "$header" ] && break
  case ${header,,} in
    host:*) host=${header#*: } ;;
    content-length:*) length=${header#*: } ;;
  esac
done
[[ $length =~ ^[0-9]+$ ]] && [ "$length" -gt 0 ] && [ "$length" -le 4096 ] &&
  head -c "$length" >/dev/null
printf '%s\n' "$method $path" >> "$state.log"

answer() {  # STATUS [EXTRA-HEADER] [BODY]
  printf 'HTTP/1.0 %s\r\nContent-Length: %s\r\nConnection: close\r\n%s\r\n%s' \
    "$1" "${#3}" "${2:+$2$'\r\n'}" "${3-}"
}
if [ "$method" = POST ] && [ "$path" = /login ]; then
  : > "$state"
  answer "200 OK" "Content-Type: text/plain" "logged in"$'\n'
elif [ ! -e "$state" ]; then
  if [ "$path" = /login ]; then
    answer "200 OK" "Content-Type: text/html" \
      '<form method="post" action="/login"><button>Log in</button></form>'$'\n'
  else
    answer "302 Found" "Location: http://$host/login" ""
  fi
elif [ "$path" = /generate_204 ]; then
  answer "204 No Content" "" ""
else
  answer "200 OK" "Content-Type: text/plain" "online"$'\n'
fi
