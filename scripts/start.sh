#!/usr/bin/env bash
# Installs dependencies, builds a Release daemon (preset "release") and starts it in the
# foreground.
# The metadata file defaults to build-release/daemon.json (pass another path as $1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release
cmake --build build-release -j "$jobs" --target quor-control-runtime
metadata=${1:-$PWD/build-release/daemon.json}
echo "metadata file: $metadata" >&2
exec build-release/quor-control-runtime daemon --metadata-file "$metadata"
