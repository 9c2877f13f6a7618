#!/usr/bin/env bash
# Installs what a configuration needs, configures it once and builds it.
#   build.sh PRESET [TARGET...]   presets: linux-debug linux-release linux-asan linux-tsan windows
# FOMON_WERROR=ON turns warnings into errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?preset}
shift
targets=()
[ $# -gt 0 ] && targets=(--target "$@")

case $preset in
  linux-debug | linux-release) scripts/deps.sh build package forward service ;;
  linux-asan | linux-tsan) scripts/deps.sh build asan package forward ;;
  windows) scripts/deps.sh build windows ;;
  *) echo "build.sh: unknown preset '$preset'" >&2; exit 2 ;;
esac

cmake --preset "$preset" -DFOMON_WERROR="${FOMON_WERROR:-OFF}" >/dev/null
cmake --build --preset "$preset" "${targets[@]}"
