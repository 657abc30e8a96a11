#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (clang, address and undefined-behaviour sanitizers),
# replays the inputs kept under fuzz/regressions/<target>/, then fuzzes each target for SECONDS.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]     (default 20 s each, all targets, which
# fuzz/CMakeLists.txt lists)
# The corpus grows in build-fuzz/fuzz/corpus/<target>/; a crashing input is written to
# build-fuzz/fuzz/findings/<target>/ and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENDCUE_TESTS=OFF -DENDCUE_FUZZ=ON \
  -DENDCUE_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz -j2 --target fuzz_all >/dev/null

# Leaks inside libsndfile's codec libraries on damaged files are theirs, not ours: see the file.
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

out=build-fuzz/fuzz
# The targets and their dictionaries, as fuzz/CMakeLists.txt lists them.
declare -A dictionary=()
known=()
while read -r name dict; do
  known+=("$name")
  dictionary[$name]=$dict
done <"$out/targets.txt"
((${#targets[@]})) || targets=("${known[@]}")

status=0
for target in "${targets[@]}"; do
  if [[ ! -v dictionary[$target] ]]; then
    echo "$target: no such fuzz target; there are ${known[*]}"
    status=1
    continue
  fi
  bin=$out/$target
  log=$out/$target.log
  mkdir -p "$out/corpus/$target" "$out/findings/$target"
  regressions=(fuzz/regressions/"$target"/*)
  if [[ -e ${regressions[0]} ]]; then
    if ! "$bin" "${regressions[@]}" >"$log" 2>&1; then
      echo "$target: a kept regression input fails again; see $log"
      tail -n 30 "$log"
      status=1
      continue
    fi
    echo "$target: ${#regressions[@]} regression inputs pass"
  fi
  dict=()
  [[ -n ${dictionary[$target]} ]] && dict=(-dict="${dictionary[$target]}")
  # ENDCUE_FUZZ_SEED fixes libFuzzer's random seed, so that a short run repeats the same search.
  seed=()
  [[ -n ${ENDCUE_FUZZ_SEED:-} ]] && seed=(-seed="$ENDCUE_FUZZ_SEED")
  if "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    "${seed[@]}" "${dict[@]}" -artifact_prefix="$out/findings/$target/" \
    "$out/corpus/$target" "$out/seeds/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    echo "$target: ${seconds} s, $runs runs, $cov, no finding"
  else
    echo "$target: FINDING; input in $out/findings/$target/, log in $log"
    grep -E 'ERROR|invariant|SUMMARY|Test unit written' "$log" | head -n 10
    status=1
  fi
done
exit $status
