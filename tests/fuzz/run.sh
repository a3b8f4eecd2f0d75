#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# while (FUZZ_SECONDS, 20 by default; FUZZ_BUILD_DIR for another folder). Prints the executions of each target
# and ends with "N passed, N failed". A crash leaves its input in
# build/fuzz/crash-<target>-*; replay it with `build/fuzz/tests/fuzz/<target> FILE`.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-20}
bash tools/setup.sh fuzz || exit 1
export JAVA_HOME=${UARTLINK_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$(dpkg --print-architecture)}
jobs=$(nproc)
(( jobs > 4 )) && jobs=4

dir=${FUZZ_BUILD_DIR:-build/fuzz}
mkdir -p "$dir"
if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DUARTLINK_WERROR=ON \
     -DUARTLINK_BUILD_FUZZERS=ON -DUARTLINK_BUILD_TESTS=OFF -DUARTLINK_BUILD_JAVA=OFF \
     -DUARTLINK_SANITIZE=fuzzer-no-link,address,undefined >"$dir.configure.log" 2>&1 ||
   ! cmake --build "$dir" -j"$jobs" --target fuzz_settings fuzz_buffers fuzz_frames >"$dir.build.log" 2>&1; then
  tail -n 40 "$dir.configure.log" "$dir.build.log" 2>/dev/null
  echo "0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
for target in fuzz_settings fuzz_buffers fuzz_frames; do
  corpus=$dir/corpus/$target
  mkdir -p "$corpus"
  log=$dir/$target.log
  # Seeds, where a target has them, are read besides the corpus (which gets what is new).
  seeds=()
  [ -d "tests/fuzz/seeds/$target" ] && seeds=("tests/fuzz/seeds/$target")
  "$dir/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/crash-$target-" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    echo "$target: ${runs:-?} executions in ${seconds} s, no crash"
    passed=$((passed + 1))
  else
    echo "$target: FAILED after ${runs:-?} executions"
    grep -E '^(fuzz_|==[0-9]+==|SUMMARY|artifact_prefix|Test unit)' "$log" | head -n 20
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
