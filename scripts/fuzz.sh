#!/usr/bin/env bash
# Runs each fuzz target of the linux-asan build for a while, starting from its
# seed corpus and saved regressions (copied: the repository stays untouched).
# A crash leaves its input in build/fuzz/artifacts; save it under
# fuzz/regressions/TARGET/ so every test run replays it.
#   fuzz.sh [SECONDS] [JOBS]     defaults: 60 seconds, 1 job
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
targets=(watch_rules host_config)

scripts/build.sh linux-asan >/dev/null
mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  cp -r fuzz/corpus/"$target"/. "$corpus"/
  [ -d fuzz/regressions/"$target" ] && cp -r fuzz/regressions/"$target"/. "$corpus"/
  echo "fuzzing $target for $seconds s"
  parallel=()
  # Several jobs log to fuzz-N.log files in the current folder.
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  build/linux-asan/bin/"$target" -max_total_time="$seconds" -max_len=8192 "${parallel[@]}" \
    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/"$target"- "$corpus" 2>&1 |
    tail -n 12
done
