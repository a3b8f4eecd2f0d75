#!/usr/bin/env bash
# The soak: the stress programs with large counts, then each fuzz target for
# five minutes. Builds the plain configuration (or SOAK_CONFIG=asan-ubsan /
# tsan) in build/soak-CONFIG first. Takes about half an hour; prints each program's
# figures and ends with "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."

bash tools/setup.sh || exit 1
export JAVA_HOME=${UARTLINK_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$(dpkg --print-architecture)}
config=${SOAK_CONFIG:-plain}
case $config in
  plain) sanitize="" ;;
  asan-ubsan) sanitize="address,undefined" ;;
  tsan) sanitize="thread" ;;
  *) echo "soak: unknown SOAK_CONFIG '$config'" >&2; exit 2 ;;
esac
dir=build/soak-$config
jobs=$(nproc)
(( jobs > 4 )) && jobs=4
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUARTLINK_WERROR=ON -DUARTLINK_SANITIZE="$sanitize" \
  >"$dir.configure.log" 2>&1 && cmake --build "$dir" -j"$jobs" --target uartlink_stress >"$dir.build.log" 2>&1 || {
  tail -n 40 "$dir.build.log"
  echo "0 passed, 1 failed"
  exit 1
}

passed=0
failed=0
run() {
  echo "=== soak: $*"
  "$dir/tests/stress/uartlink_stress" "$@" --seed "${SOAK_SEED:-$RANDOM}" 2>&1 | grep -v ' log lines'
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}
run close-wait --cycles 20000
run close-burst --cycles 5000
run reopen-wait --cycles 20000
run reopen-burst --cycles 3000
run mixed --seconds 120 --high-fd
run stream --mb 100
run faults --mb 100 --seconds 120

echo "=== soak: fuzzing"
FUZZ_SECONDS=${SOAK_FUZZ_SECONDS:-300} bash tests/fuzz/run.sh
if [ $? -eq 0 ]; then passed=$((passed + 2)); else failed=$((failed + 1)); fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
