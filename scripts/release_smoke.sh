#!/usr/bin/env bash
# Smoke check of a Release daemon: it starts, answers GET /health, writes nothing on standard
# error (jemalloc reports bad settings there) and allocates through jemalloc with the settings
# compiled into it (src/main/allocator.cpp: its background thread runs). Quiet when it passes.
#   scripts/release_smoke.sh DAEMON
set -euo pipefail
daemon=$1
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "release smoke check of $daemon: $1" >&2
  exit 1
}

"$daemon" daemon --metadata-file "$work/daemon.json" </dev/null >/dev/null 2>"$work/stderr" &
pid=$!
port=
for ((i = 0; i < 1000; i++)); do
  if [[ -s $work/daemon.json && $(<"$work/daemon.json") =~ \"port\":\ *([0-9]+), ]]; then
    port=${BASH_REMATCH[1]}
    break
  fi
  kill -0 "$pid" 2>/dev/null || fail "the daemon exited: $(<"$work/stderr")"
  sleep 0.01
done
[[ -n $port ]] || fail "no metadata file after 10 s"

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
answer=$(timeout 10 cat <&3) || true
exec 3<&-
[[ $answer == "HTTP/1.1 200"* && $answer == *"{\"ok\":true,\"pid\":$pid}" ]] ||
  fail "GET /health answered: ${answer:0:300}"

grep -q libjemalloc /proc/"$pid"/maps || fail "the daemon does not run on jemalloc"
running=
for ((i = 0; i < 100; i++)); do
  if cat /proc/"$pid"/task/*/comm 2>/dev/null | grep -qx jemalloc_bg_thd; then
    running=1
    break
  fi
  sleep 0.01
done
[[ -n $running ]] || fail "no jemalloc background thread: the settings in src/main/allocator.cpp \
were not applied"
[[ ! -s $work/stderr ]] || fail "the daemon wrote on standard error: $(head -c 300 "$work/stderr")"
