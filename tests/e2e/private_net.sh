#!/bin/sh
# Runs a command in a network namespace of its own with only loopback, so the program under
# test can take its fixed ports while other tests do the same.
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
