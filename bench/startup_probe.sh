#!/usr/bin/env bash
# One start-up, as hyperfine times it: exec the daemon, wait for its metadata file, send
# GET /health and read the status line, then kill the daemon. Only bash builtins run
# after the exec (no curl, no sleep process), so the probe adds little beyond bash's start.
#   startup_probe.sh DAEMON WORKDIR   time one start-up
#   startup_probe.sh --baseline       the same steps without a daemon (probe overhead)
set -u
# A pipe nobody writes to: `read -t` on it is a sleep without a process. Polling with a
# short sleep instead of spinning leaves the CPU to the daemon on a busy machine.
exec {nap}<> <(:)
if [[ ${1-} == --baseline ]]; then
  read -r -t 0.0005 -u "$nap"
  exec 3<>/dev/null
  printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  exit 0
fi
daemon=$1 workdir=$2
meta=$workdir/startup-$$.json
rm -f "$meta"
"$daemon" daemon --metadata-file "$meta" >/dev/null 2>&1 &
pid=$!
fail() {
  echo "startup_probe: $1" >&2
  kill -KILL "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null
  exit 1
}
# Busy-wait, bounded by time: the file is written in place, so wait for a whole port line.
deadline=$((${EPOCHREALTIME/./} + 10000000))
port=
while :; do
  if [[ -s $meta ]]; then
    text=
    IFS= read -r -d '' text <"$meta"
    if [[ $text =~ \"port\":\ *([0-9]+)\ *, ]]; then
      port=${BASH_REMATCH[1]}
      break
    fi
  fi
  kill -0 "$pid" 2>/dev/null || fail "daemon exited before writing its metadata file"
  ((${EPOCHREALTIME/./} < deadline)) || fail "no metadata file after 10 s"
  read -r -t 0.0005 -u "$nap"
done
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to port $port"
printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
IFS= read -r -t 10 status <&3 || fail "no answer to GET /health"
exec 3<&-
kill -KILL "$pid" 2>/dev/null
{ wait "$pid"; } 2>/dev/null
rm -f "$meta"
[[ $status == "HTTP/1.1 200"* ]] || { echo "startup_probe: /health answered: $status" >&2; exit 1; }
exit 0
