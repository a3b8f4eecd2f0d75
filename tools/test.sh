#!/usr/bin/env bash
# Runs every test of libuartlink on a Debian 12 host: installs what is
# missing, then builds and tests three configurations:
#   plain            all tests: driver (GoogleTest), exports, Java (JUnit in a JVM)
#   asan-ubsan       all tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan             the concurrency tests under ThreadSanitizer (the CI-sized
#                    stress programs among them)
# and then the further stages, each a script of its own that ends its output
# with a line "N passed, N failed" (", N skipped" may follow) and exits
# non-zero when anything failed. Skipped tests (GTEST_SKIP, the demo's exit
# 77, the tool's tests that need root) are counted apart from the passed ones,
# and any failed count fails the run, whatever a stage's exit status says.
# Ends with one line "tests: N passed, N failed, N skipped".
set -uo pipefail
cd "$(dirname "$0")/.."

# android: ProGuard for the shrunk-app test of the plain configuration.
bash tools/setup.sh android || exit 1
# The JDK 17 to build and test with (another JDK may be installed beside it).
export JAVA_HOME=${UARTLINK_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$(dpkg --print-architecture)}
jobs=$(nproc)
(( jobs > 8 )) && jobs=8
# Most tests spend their time waiting for a line, a time-out or a pause, not
# computing: twice as many run at once as there are processors.
test_jobs=$((2 * jobs))
(( test_jobs > 8 )) && test_jobs=8

passed=0
failed=0
skipped=0
status=0

# ctest_skipped LOG: how many tests ctest listed as skipped, from its list
# "The following tests did not run:" (lines "  N - NAME (Skipped)"), never
# from the tests' own output above it.
ctest_skipped() {
  awk '/^The following tests did not run:$/ {on = 1; next}
       on && /^[[:space:]]*[0-9]+ - .* \(Skipped\)$/ {n++; next}
       on {on = 0}
       END {print n + 0}' "$1"
}

# run NAME CTEST_ARGS -- CMAKE_ARGS
run() {
  local name=$1 ctest_args=() cmake_args=()
  shift
  while (($#)) && [ "$1" != -- ]; do ctest_args+=("$1"); shift; done
  shift
  cmake_args=("$@")
  local dir=build/$name log
  echo "=== $name: configure and build"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUARTLINK_WERROR=ON "${cmake_args[@]}" \
       >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    failed=$((failed + 1)); status=1; return
  fi
  if ! cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1; then
    tail -n 60 "$dir.build.log"
    failed=$((failed + 1)); status=1; return
  fi
  echo "=== $name: test"
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "${ctest_args[@]}" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  local line total bad skip
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1)); status=1
  else
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    skip=$(ctest_skipped "$log")
    passed=$((passed + total - bad - skip)); failed=$((failed + bad)); skipped=$((skipped + skip))
    ((bad)) && status=1
  fi
  rm -f "$log"
}

# stage NAME COMMAND...: a further stage; its counts join the totals.
stage() {
  local name=$1 log line
  shift
  echo "=== $name"
  log=$(mktemp)
  "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  line=$(grep -E '(^|[^0-9])[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
  if [[ $line =~ (^|[^0-9])([0-9]+)\ passed,\ ([0-9]+)\ failed(,\ ([0-9]+)\ skipped)? ]]; then
    local ok=${BASH_REMATCH[2]} bad=${BASH_REMATCH[3]} skip=${BASH_REMATCH[5]:-0}
    passed=$((passed + ok)); failed=$((failed + bad)); skipped=$((skipped + skip))
    # A failed count fails the run, even when the stage exited 0.
    ((bad)) && status=1
    # A stage that failed without counting a failed test still fails the run.
    if [ "$rc" -ne 0 ]; then
      status=1
      ((bad)) || failed=$((failed + 1))
    fi
  else
    echo "$name: no summary line" >&2
    failed=$((failed + 1)); status=1
  fi
  rm -f "$log"
}

mkdir -p build
# The plain build carries no debug information, a third less compile time;
# the sanitizer builds keep line tables (-g1, set with the sanitizers), which
# is all their reports use: a quarter less compile time than full -g.
run plain -- -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
run asan-ubsan -- -DUARTLINK_SANITIZE=address,undefined
run tsan -L concurrency -- -DUARTLINK_SANITIZE=thread -DUARTLINK_BUILD_JAVA=OFF

# Further stages, one line each.
stage uart bash tests/uart/run.sh
stage arm64 bash tests/arm64/run.sh
stage arm64-kernel bash tests/arm64/kernel.sh
stage fuzz bash tests/fuzz/run.sh

echo "tests: $passed passed, $failed failed, $skipped skipped"
((failed)) && status=1
exit $status
