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

example_test "$root/README.md" "A reader thread and a writer, with the Java layer:" Inventory "$root/simulator/scenarios/demo.rules"
sent=$(awk '$2 == "tx" { n += $3 } END { print n + 0 }' "$work/transcript")
got=$(awk '/^burst of [0-9]+ bytes$/ { n += $3 } END { print n + 0 }' "$work/out")
check "three inventories written" test "$(awk '$2 == "rx"' "$work/transcript" | wc -l)" -eq 3
check "every byte the module sent ($sent) arrives in bursts ($got)" test "$got" -eq "$sent" -a "$sent" -eq 126
check "only burst lines on stdout" bash -c "! grep -v -E '^burst of [0-9]+ bytes\$' '$work/out'"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
