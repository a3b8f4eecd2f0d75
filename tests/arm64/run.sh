#!/usr/bin/env bash
# The 64-bit Arm stage: cross-builds libuartlink and its driver tests for
# aarch64 (cmake/aarch64-linux-gnu.cmake) and runs them under qemu-aarch64:
#   arm64              the build whose test programs the arm64-kernel stage
#                      runs on a real arm64 kernel; here the exported names
#                      and the JNI natives, then the shipped library's 16 KB
#                      page alignment, its dependencies and its run path
#   arm64-asan-ubsan   every driver test under AddressSanitizer and
#                      UndefinedBehaviorSanitizer (no LeakSanitizer under qemu),
#                      each test program run whole
#   arm64-tsan         the concurrency tests under ThreadSanitizer, as many at
#                      a time as the memory allows (about 3 GB each)
#   unsigned-char      the host build with char unsigned, as on aarch64: the
#                      driver's, the tools' and the simulator's tests
# A test that meets a limit of the emulator's terminal layer skips with the
# reason, and the reasons are listed. Ends with "N passed, N failed, N skipped";
# exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tests/support/gtest_log.sh
. tests/support/gtest_log.sh

passed=0
failed=0
skipped=0
skip_notes=()

summary() { stage_summary arm64; }

if ! bash tools/setup.sh arm64; then
  failed=$((failed + 1)); summary
fi
export JAVA_HOME=${UARTLINK_JAVA_HOME:-${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$(dpkg --print-architecture)}}
jobs=$(nproc)
((jobs > 4)) && jobs=4
sysroot=$PWD/build/arm64-sysroot
toolchain=$PWD/cmake/aarch64-linux-gnu.cmake

echo "=== arm64: sysroot (at ${SECONDS}s)"
if ! bash tests/arm64/sysroot.sh "$sysroot"; then
  failed=$((failed + 1)); summary
fi

# build NAME ARGS...: configures and builds build/NAME; false on failure.
# build_type (RelWithDebInfo when unset), targets (all when empty) and label
# (only the test programs that carry it) may be given for one call.
build() {
  local name=$1 dir=build/$1
  shift
  echo "=== $name: configure and build (at ${SECONDS}s)"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" -DUARTLINK_WERROR=ON "$@" \
       >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    failed=$((failed + 1)); return 1
  fi
  if [ -n "${label:-}" ]; then
    # Only the test programs that carry the label.
    targets=$(awk -v l="$label" '$1 == l {n = split($NF, p, "/"); print p[n]}' "$dir/gtest_programs.txt")
  fi
  if ! cmake --build "$dir" -j"$jobs" ${targets:+--target $targets} >"$dir.build.log" 2>&1; then
    tail -n 60 "$dir.build.log"
    failed=$((failed + 1)); return 1
  fi
}

# check NAME CTEST_ARGS...: runs ctest in build/NAME and adds its counts; the
# skip reasons come from the tests' own output.
check() {
  local name=$1 dir=build/$1 log line total bad skip
  shift
  echo "=== $name: test (at ${SECONDS}s)"
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$log"
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1)); rm -f "$log"; return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  passed=$((passed + total - bad - skip)); failed=$((failed + bad)); skipped=$((skipped + skip))
  ((skip)) && stage_note_skips "$name" "$dir/Testing/Temporary/LastTest.log"
  rm -f "$log"
}

# check_whole NAME LABEL: runs each GoogleTest program of build/NAME that
# carries LABEL (any when empty) whole, in one process, a few at a time: under
# the emulator a sanitizer's start-up costs seconds, once per process.
check_whole() {
  local name=$1 label=$2 dir=build/$1 logs=() line lab i=0
  echo "=== $name: test (each program whole) (at ${SECONDS}s)"
  local out=$dir/whole
  rm -rf "$out"; mkdir -p "$out"
  while IFS= read -r line; do
    lab=${line%% *}
    [ -n "$label" ] && [ "$lab" != "$label" ] && continue
    read -ra cmd <<<"${line#* }"
    [ -x "${cmd[-1]}" ] || continue
    i=$((i + 1))
    local log=$out/$(basename "${cmd[-1]}").log
    logs+=("$log")
    ( "${cmd[@]}" >"$log" 2>&1; echo "exit $?" >>"$log" ) &
    while (( $(jobs -rp | wc -l) >= jobs )); do wait -n; done
  done <"$dir/gtest_programs.txt"
  wait
  if ((i == 0)); then
    echo "no test programs in $dir"; failed=$((failed + 1)); return
  fi
  local log
  for log in "${logs[@]}"; do
    stage_count "$(basename "$log" .log)" "$log"
    if ((stage_bad)); then
      grep -E '^\[  FAILED  \]|ERROR: (Address|Thread|Undefined)Sanitizer|runtime error|WARNING: ThreadSanitizer' "$log" |
        sort -u | head -n 20
      echo "  (whole output: $log)"
    fi
    ((stage_skip)) && stage_note_skips "$name" "$log"
  done
}

# verdict TEXT CONDITION-STATUS: one counted check of the stage itself.
verdict() {
  if [ "$2" -eq 0 ]; then
    echo "ok: $1"; passed=$((passed + 1))
  else
    echo "FAILED: $1"; failed=$((failed + 1))
  fi
}

# The shipped library and programs of the plain arm64 build.
check_binaries() {
  local dir=build/arm64 so=build/arm64/libuartlink.so bad f
  echo "=== arm64: the library and programs (at ${SECONDS}s)"
  # Every LOAD segment of every arm64 ELF file built aligned for 16 KB pages.
  bad=0
  local elves=()
  while IFS= read -r f; do
    if readelf -h "$f" 2>/dev/null | grep -q 'Machine:.*AArch64'; then elves+=("$f"); fi
  done < <(find "$dir" -path "$dir/CMakeFiles" -prune -o -type f \( -name '*.so' -o -perm -u+x \) -print)
  for f in "${elves[@]}"; do
    while read -r align; do
      if (( align < 0x4000 )); then
        echo "$f: LOAD segment aligned to $(printf '0x%x' "$align")"; bad=1
      fi
    done < <(readelf -lW "$f" | awk '$1 == "LOAD" {print $NF}')
  done
  ((${#elves[@]})) || bad=1
  readelf -lW "$so" | awk '$1 == "LOAD" {print "  " $0}'
  verdict "every LOAD segment of ${#elves[@]} arm64 ELF files (libuartlink.so, tests, tools) aligned to >= 0x4000" $bad

  # Only what every device has.
  local needed
  needed=$(readelf -d "$so" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
  echo "  NEEDED: $(echo $needed)"
  bad=0
  for f in $needed; do
    case $f in
      liblog.so|liblog.so.*|libc.so|libc.so.*|libm.so|libm.so.*|libdl.so|libdl.so.*) ;;
      *) echo "$so needs $f, which a device lacks"; bad=1 ;;
    esac
  done
  verdict "libuartlink.so needs only liblog, libc, libm, libdl" $bad

  # lld, the NDK's linker, refuses a version script that names a symbol the
  # library does not define; GNU ld here says nothing.
  local mapped exported
  mapped=$(sed -n '/global:/,/local:/p' libuartlink.map | sed 's:/\*.*\*/::g' |
           grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' | LC_ALL=C sort -u)
  exported=$(aarch64-linux-gnu-nm -D --defined-only "$so" | awk '{print $3}' | sed 's/@.*//' |
             grep -v '^$' | LC_ALL=C sort -u)
  bad=0
  if [ -z "$mapped" ] || [ -n "$(LC_ALL=C comm -23 <(echo "$mapped") <(echo "$exported"))" ]; then
    LC_ALL=C comm -23 <(echo "$mapped") <(echo "$exported") | sed 's/^/  named in libuartlink.map, not defined: /'
    bad=1
  fi
  verdict "every name of libuartlink.map ($(echo "$mapped" | wc -l)) is defined by the library" $bad

  if readelf -d "$so" | grep -qE '\((RPATH|RUNPATH)\)'; then
    readelf -d "$so" | grep -E '\((RPATH|RUNPATH)\)'
    verdict "libuartlink.so carries no run path" 1
  else
    verdict "libuartlink.so carries no run path" 0
  fi
  if strings -a "$so" | grep -qF "$PWD"; then
    verdict "libuartlink.so holds no path of the build machine" 1
  else
    verdict "libuartlink.so holds no path of the build machine" 0
  fi
}

cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DUARTLINK_ARM64_SYSROOT="$sysroot")

# The plain test programs run on Debian's arm64 kernel in the arm64-kernel
# stage (tests/arm64/kernel.sh), on a real arm64 tty layer with nothing
# skipped; here the build is made, its exported names and JNI natives are
# checked, and so are the shipped files.
targets="" build arm64 "${cross[@]}" && {
  check arm64 -j"$jobs" -L build
  check_binaries
}

# The sanitizer builds unoptimised: a fifth of the build time, and the same
# run time under the emulator.
targets="" build_type=Debug build arm64-asan-ubsan "${cross[@]}" -DUARTLINK_SANITIZE=address,undefined &&
  check_whole arm64-asan-ubsan ""

# ThreadSanitizer under qemu maps about 3 GB per process: as many programs at
# a time as there are 4 GB available (they spend much of their time waiting),
# and none without the memory for one.
avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
if (( avail_kb >= 4 * 1024 * 1024 )); then
  tsan_jobs=$((avail_kb / (4 * 1024 * 1024)))
  ((tsan_jobs > jobs)) && tsan_jobs=$jobs
  label=concurrency build_type=Debug build arm64-tsan "${cross[@]}" -DUARTLINK_SANITIZE=thread &&
    jobs=$tsan_jobs check_whole arm64-tsan concurrency
else
  echo "=== arm64-tsan: skipped (at ${SECONDS}s)"
  skipped=$((skipped + 1))
  skip_notes+=("  [arm64-tsan] the concurrency tests: $((avail_kb / 1024)) MB available, ThreadSanitizer under qemu needs about 3 GB per process")
fi

# The signedness of char matters to byte handling, not to thread timing: the
# programs that handle bytes (the driver's, the tools' hex and options, the
# simulator's rules), built for the host with char unsigned.
uc_targets="$(awk '$1 == "driver" {n = split($NF, p, "/"); print p[n]}' build/arm64/gtest_programs.txt 2>/dev/null | tr '\n' ' ')"
targets="$uc_targets tools_common_test simulator_test uartlink_sim" \
  build unsigned-char -DCMAKE_CXX_FLAGS=-funsigned-char -DUARTLINK_BUILD_JAVA=OFF &&
  check unsigned-char -j"$jobs" -L 'driver|tools|simulator'

summary
