#!/usr/bin/env bash
# Installs dependencies, builds everything with AddressSanitizer and UBSan (preset "test"),
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset test
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 600
# The daemon as it ships (preset "release"): built without a warning, started once.
cmake --preset release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build-release -j "$jobs" --target quor-control-runtime
bash scripts/release-smoke.sh build-release/quor-control-runtime
# The committed fuzz corpora, replayed once under clang's ASan and UBSan.
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target fuzz -j "$jobs"
for t in record_reader query_reader http_session; do
  build-fuzz/fuzz/"$t" -runs=0 "fuzz/corpus/$t"
done
