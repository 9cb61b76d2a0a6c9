#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan, UBSan) and runs each
# for N seconds (default 600), all at once, one process each. The committed
# corpus fuzz/corpus/<target> only seeds the run; new inputs go to a work corpus
# under build-fuzz/fuzz-runs. With --merge the committed corpus is replaced by
# the minimised union of itself and the work corpus (libFuzzer -merge=1, edges
# only, so that it stays a few hundred small files).
# Usage: scripts/fuzz.sh [--merge] [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

merge=0
if [[ "${1:-}" == "--merge" ]]; then
  merge=1
  shift
fi
seconds=${1:-600}
(($# > 0)) && shift
targets=("$@")
((${#targets[@]})) || targets=(record_reader query_reader http_session)

# Longest input each target is given: well past any head, query or body shape
# worth mutating, small enough to keep executions fast.
declare -A max_len=([record_reader]=4096 [query_reader]=1024 [http_session]=8192)

cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"

runs=build-fuzz/fuzz-runs
declare -A pids
for t in "${targets[@]}"; do
  mkdir -p "$runs/$t/corpus" "$runs/$t/artifacts"
  seeds=("fuzz/corpus/$t")
  [[ $t == record_reader ]] && seeds+=(tests/data/JSONTestSuite/test_parsing)
  build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${max_len[$t]}" -dict="fuzz/$t.dict" -print_final_stats=1 \
    -artifact_prefix="$runs/$t/artifacts/" "$runs/$t/corpus" "${seeds[@]}" >"$runs/$t/log" 2>&1 &
  pids[$t]=$!
done

status=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    last=$(grep -E '^#[0-9]+' "$runs/$t/log" | tail -1 || true)
    echo "$t: clean: $last"
  else
    echo "$t: FAILED, see $runs/$t/log and $runs/$t/artifacts/"
    status=1
  fi
done

if ((merge && status == 0)); then
  for t in "${targets[@]}"; do
    merged="$runs/$t/merged"
    rm -rf "$merged"
    mkdir -p "$merged"
    seeds=("fuzz/corpus/$t")
    [[ $t == record_reader ]] && seeds+=(tests/data/JSONTestSuite/test_parsing)
    build-fuzz/fuzz/"$t" -merge=1 -use_counters=0 -max_len="${max_len[$t]}" \
      -artifact_prefix="$runs/$t/artifacts/" "$merged" "${seeds[@]}" \
      "$runs/$t/corpus" >"$runs/$t/merge.log" 2>&1
    rm -rf "fuzz/corpus/$t"
    mv "$merged" "fuzz/corpus/$t"
    echo "$t: corpus merged: $(find "fuzz/corpus/$t" -type f | wc -l) files"
  done
fi
exit "$status"
