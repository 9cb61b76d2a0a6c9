#!/usr/bin/env bash
# Starts a built daemon, asks it for /health and checks which allocator it runs on.
# Usage: scripts/release-smoke.sh <daemon executable> [expected allocator library, e.g. libjemalloc]
set -euo pipefail
daemon=$1
allocator=${2:-}
work=$(mktemp -d)
pid=
cleanup() {
  local status=$?
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
"$daemon" daemon --metadata-file "$work/daemon.json" 2>"$work/stderr" &
pid=$!
for _ in $(seq 200); do
  grep -q '"metadataPath"' "$work/daemon.json" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/^  "port": \([0-9]*\),$/\1/p' "$work/daemon.json")
if [ -z "$port" ]; then
  echo "release smoke: no metadata file after 10 s" >&2
  cat "$work/stderr" >&2
  exit 1
fi
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
answer=$(cat <&3)
exec 3<&-
case $answer in
  "HTTP/1.1 200 OK"*"{\"ok\":true,\"pid\":$pid}") ;;
  *) echo "release smoke: unexpected /health answer: $answer" >&2; exit 1 ;;
esac
if [ -n "$allocator" ] && ! grep -q "$allocator" "/proc/$pid/maps"; then
  echo "release smoke: $daemon does not run on $allocator" >&2
  exit 1
fi
echo "release smoke: $daemon answers /health${allocator:+ on $allocator}"
