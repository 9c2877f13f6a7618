#!/usr/bin/env bash
# Builds the agent and its policy module (release) and runs the agent:
# for now it loads the module and prints its interface descriptor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh linux-release
exec build/linux-release/bin/fomon describe "$@"
