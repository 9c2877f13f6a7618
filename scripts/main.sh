#!/usr/bin/env bash
# Builds the agent and its policy module (release) and runs the agent until
# Ctrl-C. Without arguments it uses the built-in demo configuration: it
# watches ./fomon-demo/watched/, prints one JSON line per report and stores
# the reports in ./fomon-demo/reports.db. Arguments go to `fomon run`
# (for example --config examples/full.json); the examples watch and write
# inside ./fomon-demo/ as well, so each runs as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh linux-release fomon >&2  # the agent and the module it loads
mkdir -p fomon-demo/watched
exec build/linux-release/bin/fomon run "$@"
