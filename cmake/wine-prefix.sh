#!/usr/bin/env bash
# Starts or stops a Wine prefix with a persistent server, so each test
# program launches in a fraction of a second instead of several seconds.
#   wine-prefix.sh start PREFIX   create the prefix if needed, start the server
#   wine-prefix.sh stop PREFIX    stop the server
# Wine's background services inherit stdio, so every call runs with it on
# /dev/null: a held pipe would otherwise keep the caller waiting forever.
set -euo pipefail
action=${1:?start or stop}
prefix=$(realpath -m "${2:?prefix folder}")
export WINEPREFIX=$prefix WINEDEBUG=-all
quiet() { "$@" </dev/null >/dev/null 2>&1; }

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
    ;;
  stop)
    quiet wineserver -k || true
    ;;
  *)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac
