#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Linux build's, then the Windows
# build's under Wine (its libraries are built the first time, then taken from their cache).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
status=0
ctest --preset release "$@" || status=$?
scripts/test-windows.sh || status=$?
exit $status
