#!/usr/bin/env bash
# Installs dependencies, builds everything with AddressSanitizer and UBSan (preset "test"),
# runs every test, replays the fuzz corpora, then builds the Release daemon (preset
# "release", on jemalloc) and checks that it starts and answers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset test
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 600
# The committed fuzz corpora, replayed once under clang's ASan and UBSan.
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target fuzz -j "$jobs"
for t in record_reader query_reader http_session; do
  build-fuzz/fuzz/"$t" -runs=0 "fuzz/corpus/$t"
done
# The daemon as it ships (Release, linked with jemalloc): it builds, starts, answers /health
# and runs on jemalloc with its settings. A warning fails the build; its output goes to a log,
# shown on failure.
mkdir -p build-ci-release
if ! { cmake --preset release -B build-ci-release -DQUOR_TESTS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
  cmake --build build-ci-release --target quor-control-runtime -j "$jobs"; } \
  >build-ci-release/build.log 2>&1; then
  tail -n 40 build-ci-release/build.log >&2
  echo "scripts/test.sh: the Release build failed (whole log: build-ci-release/build.log)" >&2
  exit 1
fi
bash scripts/release_smoke.sh build-ci-release/quor-control-runtime
