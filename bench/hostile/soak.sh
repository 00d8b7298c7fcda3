#!/usr/bin/env bash
# The soak: the real program under a mixed hostile attack for N minutes while a phone pairs,
# uploads, downloads and polls (see soak.py). Prints peak memory, peak descriptors, the phone's
# worst response times and whether every file arrived intact.
#   bench/hostile/soak.sh [minutes, default 30]
# Needs a release build (build/release/tessary) and Debian's python3-h2. Runs in a network
# namespace of its own (only loopback) with a temporary home.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -z "${TESSARY_SOAK_NS:-}" ]; then
  TESSARY_SOAK_NS=1 exec unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

program=$PWD/build/release/tessary
[ -x "$program" ] || { echo "build first: cmake --build --preset release --target tessary"; exit 1; }
exec /usr/bin/python3 bench/hostile/soak.py --program "$program" "${1:-30}"
