#!/bin/sh
# Runs a Windows program under Wine as an unprivileged user, in a prefix of that user's own
# inside `folder`. As root, Wine opens files as Linux lets root open them (a read-only file
# for writing, too), which Windows never allows; cases about permissions run through here.
#   wine_unprivileged.sh folder program.exe [args...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
folder=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  exec env TESSARY_WINE_PREFIX="$folder/wine-prefix" "$here/wine_run.sh" "$@"
fi
mkdir -p "$folder"
chown 65534:65534 "$folder"
exec setpriv --reuid=65534 --regid=65534 --clear-groups \
  env HOME="$folder" TESSARY_WINE_PREFIX="$folder/wine-prefix" "$here/wine_run.sh" "$@"
