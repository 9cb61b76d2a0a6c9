#!/usr/bin/env bash
# Installs dependencies, builds a Release daemon (preset "release") in the clone and starts it
# in the foreground in the caller's directory, so a relative metadata path (and any relative
# targetRoot a client sends later) resolves where the caller stands.
# The metadata file defaults to <clone>/build-release/daemon.json (pass another path as $1).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
(
  cd "$repo"
  bash scripts/install-deps.sh
  cmake --preset release
  cmake --build build-release -j "$jobs" --target quor-control-runtime
)
metadata=${1:-$repo/build-release/daemon.json}
echo "metadata file: $(realpath -m -- "$metadata")" >&2
exec "$repo/build-release/quor-control-runtime" daemon --metadata-file "$metadata"
