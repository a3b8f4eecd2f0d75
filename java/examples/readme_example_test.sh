#!/usr/bin/env bash
# readme_example_test.sh JAVA_HOME BUILD_DIR SIMULATOR WORKDIR
#
# The README's reader/writer example is java/examples/Inventory.java, byte
# for byte: it must compile without a warning and, run against the module
# simulator with the demo's scenario, print every byte the module sent as
# bursts and no reader error. Ends with "N passed, N failed".
set -uo pipefail
java_home=$1 build=$2 sim=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..

. "$here/example_lib.sh"

rm -rf "$work"
mkdir -p "$work/classes"
extract_block "$root/README.md" "A reader thread and a writer, with the Java layer:" "$work/readme.java"
check "the README's example is java/examples/Inventory.java" cmp "$work/readme.java" "$here/Inventory.java"

if "$java_home/bin/javac" -Xlint:all -Werror -d "$work/classes" -cp "$build/java/uartlink.jar" \
     "$here/Inventory.java" >"$work/javac.log" 2>&1; then
  check "it compiles without a warning" true
else
  cat "$work/javac.log"; check "it compiles without a warning" false
fi

trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null' EXIT
start_sim "$sim" "$root/simulator/scenarios/demo.rules" "$work"
timeout 60 "$java_home/bin/java" -Xcheck:jni -Djava.library.path="$build" \
  -cp "$build/java/uartlink.jar:$work/classes" Inventory "$device" >"$work/out" 2>"$work/err"
rc=$?
kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null
cat "$work/out"

check "it exits 0" test "$rc" -eq 0
sent=$(awk '$2 == "tx" { n += $3 } END { print n + 0 }' "$work/transcript")
got=$(awk '/^burst of [0-9]+ bytes$/ { n += $3 } END { print n + 0 }' "$work/out")
check "three inventories written" test "$(awk '$2 == "rx"' "$work/transcript" | wc -l)" -eq 3
check "every byte the module sent ($sent) arrives in bursts ($got)" test "$got" -eq "$sent" -a "$sent" -eq 126
check "no reader error" bash -c "! grep -q 'reader stopped' '$work/out'"
check "only burst lines on stdout" bash -c "! grep -v -E '^burst of [0-9]+ bytes\$' '$work/out'"
check "-Xcheck:jni quiet" bash -c "! grep -E -q 'WARNING in native method|FATAL ERROR in native method' '$work/err'"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
