#!/usr/bin/env bash
# Builds the Windows libraries (cached after the first time), cross-builds tessary.exe and its
# tests, and runs them under Wine. The Wine prefix lives in build/windows/wine-prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/windows-deps.sh
cmake --preset windows
nice cmake --build build/windows -j"$(nproc)"
status=0
ctest --test-dir build/windows --output-on-failure -j2 --timeout 300 "$@" || status=$?
tests/windows/wine_run.sh --stop
exit $status
