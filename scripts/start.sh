#!/usr/bin/env bash
# Installs dependencies, builds a Release daemon (preset "release") in the clone and starts it
# in the foreground in the caller's directory, so a relative metadata path (and any relative
# targetRoot a client sends later) resolves where the caller stands.
# The metadata file defaults to <clone>/build-release/daemon.json (pass another path as $1).
# Once the daemon has written it, its baseUrl is printed on standard error.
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
path=$(realpath -m -- "$metadata")
echo "scripts/start.sh: starting the daemon; it writes its metadata file to $path" >&2

# The daemon replaces this shell (exec keeps the pid), so its metadata file is the one whose
# "pid" is $$: a file left by an earlier run names another pid and is not taken for this one.
# The watcher is started from a subshell that ends at once, so that it is no child of the
# daemon (which would never reap it); it gives up when the daemon is gone or after 30 s.
watch_metadata() {
  local pid=$$ text deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    kill -0 "$pid" 2>/dev/null || return 0
    text=$(cat -- "$path" 2>/dev/null) || text=
    if [[ $text =~ \"pid\":\ *$pid, && $text =~ \"baseUrl\":\ *\"([^\"]+)\" ]]; then
      echo "scripts/start.sh: the daemon (pid $pid) is up at ${BASH_REMATCH[1]}" >&2
      return 0
    fi
    sleep 0.05
  done
  echo "scripts/start.sh: the daemon (pid $pid) has written no metadata file at $path in 30 s" >&2
}
(watch_metadata </dev/null >/dev/null &)
exec "$repo/build-release/quor-control-runtime" daemon --metadata-file "$metadata"
