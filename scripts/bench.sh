#!/usr/bin/env bash
# Builds the release configuration and runs the file monitor bench: the
# agent, the file monitor alone, inotifywait and the bare reader side by
# side, on /tmp and /dev/shm (FOMON_BENCH_DIR chooses one). Installs
# inotify-tools when inotifywait is missing. Arguments go to the bench
# (file_monitor_bench --help lists them; --quick for a short run).
# FOMON_BENCH_CORES restricts the run to those cores (taskset's list, such
# as 0-7); the bench places its generators and the tools among them. The
# drain measurement raises fs.inotify.max_queued_events for its burst, so
# it runs only as root (otherwise the bench says why it skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
scripts/build.sh linux-release fomon file_monitor_bench >&2
bench=(build/linux-release/bin/file_monitor_bench "$@")
if [ -n "${FOMON_BENCH_CORES:-}" ]; then
  exec taskset -c "$FOMON_BENCH_CORES" "${bench[@]}"
fi
exec "${bench[@]}"
