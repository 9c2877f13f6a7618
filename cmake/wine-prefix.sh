#!/usr/bin/env bash
# Starts or stops a Wine prefix with a persistent server, so each test
# program launches in a fraction of a second instead of several seconds.
#   wine-prefix.sh start PREFIX   create the prefix if needed, start the server
#   wine-prefix.sh stop PREFIX    stop the server
# Wine's background services inherit stdio, so every call runs with it on
# /dev/null: a held pipe would otherwise keep the caller waiting forever.
#
# The prefix's temporary folder, where the tests make their folders, is a
# fresh one on a tmpfs (/dev/shm, or FOMON_WINE_TMPFS), which never gives an
# inode number out twice. Wine's server keeps its records of the folders two
# or more levels below a watched folder when that watch ends, for as long as
# any program of the prefix watches a folder; a new folder that is given one
# of their inode numbers again (ext4 soon does) is then never watched, and
# nothing that happens in it is told.
set -euo pipefail
action=${1:?start or stop}
prefix=$(realpath -m "${2:?prefix folder}")
export WINEPREFIX=$prefix WINEDEBUG=-all
quiet() { "$@" </dev/null >/dev/null 2>&1; }

# Points the prefix's TEMP and TMP at a fresh folder on the tmpfs, or back at
# the prefix's own when there is none.
temp_on_tmpfs() {
  local tmpfs=${FOMON_WINE_TMPFS:-/dev/shm} folder windows
  if [ "$(stat -f -c %T "$tmpfs" 2>/dev/null)" = tmpfs ] && [ -w "$tmpfs" ]; then
    folder=$tmpfs/fomon-wine-temp-$(id -u)-$(printf %s "$prefix" | cksum | cut -d' ' -f1)
    rm -rf "$folder"
    mkdir -m 700 "$folder"
    windows="Z:${folder//\//\\}"
  else
    echo "wine: $tmpfs is no tmpfs: temporary files stay in the prefix, where Wine may leave" \
      "a test's folder unwatched" >&2
    windows="C:\\users\\$(id -un)\\Temp"
  fi
  for name in TEMP TMP; do
    quiet wine reg add 'HKCU\Environment' /v "$name" /d "$windows" /f
  done
}

case $action in
  start)
    mkdir -p "$prefix"
    if [ ! -f "$prefix/system.reg" ]; then
      echo "wine: creating prefix $prefix"
      quiet wineboot -i
      quiet wineserver -w
    fi
    # A server left by a program run by hand ends with its last program,
    # failing whatever starts just then: replace it by one that stays.
    quiet wineserver -k || true
    quiet wineserver -w || true
    quiet wineserver -p
    quiet wine wineboot
    temp_on_tmpfs
    ;;
  stop)
    quiet wineserver -k || true
    ;;
  *)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac
