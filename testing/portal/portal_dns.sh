#!/usr/bin/env bash
# Writes an unbound configuration for a captive portal's resolver, shared by
# the namespace tests and the desktop lab: every name answers with the
# portal's address (a redirect zone at the root), on INTERFACE port 53 for
# the ACCESS network, in the foreground, files under DIR.
#   testing/portal/portal_dns.sh FILE INTERFACE ACCESS PORTAL-ADDRESS DIR
#   unbound -d -c FILE
set -eu
[ $# -eq 5 ] || { echo "usage: $0 FILE INTERFACE ACCESS PORTAL-ADDRESS DIR" >&2; exit 2; }
{
  printf 'server:\n  interface: %s\n  port: 53\n  access-control: %s allow\n' "$2" "$3"
  printf '  do-daemonize: no\n  username: ""\n  chroot: ""\n  directory: "%s"\n' "$5"
  printf '  pidfile: ""\n  use-syslog: no\n  logfile: ""\n'
  printf '  local-zone: "." redirect\n  local-data: ". 60 IN A %s"\n' "$4"
  printf 'remote-control:\n  control-enable: no\n'
} > "$1"
