#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback, up and able to carry IPv4
# multicast (the LAN probe's group), so tests can use the real probe port without touching the
# machine's network. Needs unprivileged user namespaces (unshare -rn).
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
exec unshare -rn bash -c '
  set -e
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  exec "$@"
' netns-run "$@"
