#!/usr/bin/env bash
# Installs dependencies, builds everything with AddressSanitizer and UBSan (preset "test"),
# runs every test, replays the fuzz corpora, then builds the Release daemon (preset
# "release", on jemalloc) and checks that it starts and answers. The last line says what
# passed, or which step failed and where its output is.
set -euo pipefail
cd "$(dirname "$0")/.."

# What runs now and where its output goes, for the verdict of a failure.
step="the start" output="is above"
verdict() {
  local status=$?
  ((status == 0)) && return
  echo "scripts/test.sh: FAILED in $step, exit status $status; its output $output" >&2
}
trap verdict EXIT

step="the dependency install (scripts/install-deps.sh)" output="is above"
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
step="the ASan+UBSan build (build-test)" output="is above"
cmake --preset test
cmake --build build-test -j "$jobs"
step="the tests (ctest in build-test)"
output="is above, the whole of it in build-test/Testing/Temporary/LastTest.log"
# CTest prints a line when a test starts or ends and nothing in between, and the longest tests
# (a minute) may run alone at the end: after 20 s without a line, say which are running.
watch_ctest() {
  local line
  local -A started=()
  for (( ; ; )); do
    if IFS= read -r -t 20 line; then
      printf '%s\n' "$line"
      if [[ $line =~ ^\ *Start\ +[0-9]+:\ (.+)$ ]]; then
        started[${BASH_REMATCH[1]}]=$SECONDS
      elif [[ $line =~ \ Test\ +\#[0-9]+:\ ([^ ]+) ]]; then
        unset "started[${BASH_REMATCH[1]}]"
      fi
    elif (($? > 128)); then
      for t in "${!started[@]}"; do
        echo "scripts/test.sh: waiting for $t, running for $((SECONDS - started[$t])) s" >&2
      done
    else
      return 0
    fi
  done
}
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 600 | watch_ctest
tests=$(ctest --test-dir build-test -N | sed -n 's/^Total Tests: //p')

# The committed fuzz corpora, replayed once under clang's ASan and UBSan.
echo "scripts/test.sh: replaying the fuzz corpora (build-fuzz)" >&2
step="the fuzz build (build-fuzz)" output="is above"
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target fuzz -j "$jobs"
for t in record_reader query_reader http_session; do
  step="the replay of fuzz/corpus/$t" output="is in build-fuzz/replay-$t.log"
  build-fuzz/fuzz/"$t" -runs=0 "fuzz/corpus/$t" >"build-fuzz/replay-$t.log" 2>&1 || {
    status=$?
    tail -n 40 "build-fuzz/replay-$t.log" >&2
    exit "$status"
  }
  echo "  $t: $(grep -Eo 'Done [0-9]+ runs' "build-fuzz/replay-$t.log" || echo done), clean" >&2
done

# The daemon as it ships (Release, linked with jemalloc): it builds, starts, answers /health
# and runs on jemalloc with its settings. A warning fails the build; its output goes to a log,
# shown on failure.
echo "scripts/test.sh: building the Release daemon (build-ci-release, log in" \
  "build-ci-release/build.log), then its smoke check" >&2
step="the Release build (build-ci-release)" output="is in build-ci-release/build.log"
mkdir -p build-ci-release
if ! { cmake --preset release -B build-ci-release -DQUOR_TESTS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
  cmake --build build-ci-release --target quor-control-runtime -j "$jobs"; } \
  >build-ci-release/build.log 2>&1; then
  tail -n 40 build-ci-release/build.log >&2
  exit 1
fi
step="the smoke check of the Release daemon (scripts/release_smoke.sh)" output="is above"
bash scripts/release_smoke.sh build-ci-release/quor-control-runtime

echo "scripts/test.sh: passed: $tests tests, the fuzz corpora of record_reader, query_reader" \
  "and http_session, the Release build and its smoke check" >&2
