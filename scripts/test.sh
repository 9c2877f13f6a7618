#!/usr/bin/env bash
# Builds and runs every test of the given configurations (default:
# linux-debug). The Windows configuration runs its tests under Wine, in a
# prefix inside its build tree.
#   test.sh [PRESET...]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- linux-debug

for preset in "$@"; do
  start=$SECONDS
  scripts/build.sh "$preset"
  echo "[$preset] built in $((SECONDS - start)) s"
  start=$SECONDS
  if [ "$preset" = windows ]; then
    prefix=build/windows/wineprefix
    cmake/wine-prefix.sh start "$prefix"
    trap 'cmake/wine-prefix.sh stop "$prefix"' EXIT
    echo "[$preset] Wine ready in $((SECONDS - start)) s"
    start=$SECONDS
  fi
  retry=()
  # Under Wine a test program now and then dies at once, before any test
  # runs (exit 1, no output; about 1 full run in 6, not tied to any test):
  # such a program gets one more run. Every other preset fails at once.
  [ "$preset" = windows ] && retry=(--repeat until-pass:2)
  ctest --preset "$preset" -j "$(nproc)" "${retry[@]}"
  echo "[$preset] tested in $((SECONDS - start)) s"
  if [ "$preset" = windows ]; then
    cmake/wine-prefix.sh stop "$prefix"
    trap - EXIT
  fi
done
