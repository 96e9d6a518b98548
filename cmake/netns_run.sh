#!/bin/sh
# Runs a command in a fresh network namespace with only loopback up.
# `netns_run.sh --probe` tells (by exit code) whether that is allowed here.
if [ "$1" = "--probe" ]; then
  exec unshare -n sh -c 'ip link set lo up' 2>/dev/null
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns_run "$@"
