#!/usr/bin/env bash
# The test suite on a busy machine: CPU loops and writers that flush 300 MB to disk with
# fsync, over and over, run beside CTest, as on a machine shared with builds and backups.
# Starts the load, runs CTest in build-test RUNS times in a row, stops the load it started
# (on any exit) and prints each run's outcome and time. Exit status 0 when every run passed.
#   bench/busy_check.sh [--runs N] [--cpu N] [--writers N] [-- CTEST-ARGS...]
#   defaults: 2 runs, 8 CPU loops, 4 writers; CTest with -j$(nproc) --timeout 600.
# Needs build-test (cmake --preset test && cmake --build build-test). The writers' files go
# to a temporary directory on the file system of build-test (the one the tests write to).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=2 cpu=8 writers=4
while (($#)); do
  case $1 in
    --runs) runs=$2 && shift 2 ;;
    --cpu) cpu=$2 && shift 2 ;;
    --writers) writers=$2 && shift 2 ;;
    --) shift && break ;;
    *) echo "bench/busy_check.sh: unknown option $1" >&2 && exit 2 ;;
  esac
done
[ -x build-test/quor_tests ] ||
  { echo "bench/busy_check.sh: no build-test/quor_tests; build the test preset first" >&2 && exit 2; }
ctest_args=("$@")
((${#ctest_args[@]})) || ctest_args=(-j "$(nproc 2>/dev/null || echo 2)" --timeout 600)

scratch=$(mktemp -d "$PWD/build-test/busy-check.XXXXXX")
load=()
stop_load() {
  local status=$?
  ((${#load[@]})) && kill "${load[@]}" 2>/dev/null
  ((${#load[@]})) && wait "${load[@]}" 2>/dev/null
  rm -rf "$scratch"
  exit "$status"
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < cpu; i++)); do
  (while :; do :; done) &
  load+=($!)
done
for ((i = 0; i < writers; i++)); do
  # Stopped, a writer stops its dd too, rather than leave it to finish its 300 MB.
  (
    trap 'kill "$dd" 2>/dev/null; exit 0' TERM
    while :; do
      dd if=/dev/zero of="$scratch/w$i" bs=1M count=300 conv=fsync status=none &
      dd=$!
      wait "$dd"
    done
  ) &
  load+=($!)
done
echo "bench/busy_check.sh: $cpu CPU loops and $writers writers (300 MB, fsync, in $scratch)" \
  "running; ctest ${ctest_args[*]}, $runs times" >&2

passed=0 outcomes=()
for ((r = 1; r <= runs; r++)); do
  begin=$SECONDS
  log=build-test/busy-check-$r.log
  if ctest --test-dir build-test --output-on-failure "${ctest_args[@]}" >"$log" 2>&1; then
    status=passed && ((++passed))
  else
    status="FAILED: $(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" || echo "see the log")"
  fi
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || true)
  outcomes+=("run $r: $status in $((SECONDS - begin)) s ($summary; log $log)")
  echo "bench/busy_check.sh: ${outcomes[-1]}" >&2
  sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' >&2 || true
done
echo "bench/busy_check.sh: $passed of $runs runs passed beside $cpu CPU loops and $writers writers"
((passed == runs))
