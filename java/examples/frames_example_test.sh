#!/usr/bin/env bash
# frames_example_test.sh JAVA_HOME BUILD_DIR SIMULATOR WORKDIR
#
# The worked example of frames in docs/java-api.md is java/examples/Frames.java,
# byte for byte: it must compile without a warning and, run against the
# module simulator's frames scenario (a split answer, noise, a report joined
# to an answer, a spoilt check, reports), get every answer and every report
# right and report each drop. Ends with "N passed, N failed".
set -uo pipefail
java_home=$1 build=$2 sim=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..

. "$here/example_lib.sh"

example_test "$root/docs/java-api.md" "The worked example, a reader of the demo module's frames:" Frames "$root/simulator/scenarios/frames.rules"
check "the inventory's answer, split in two" grep -qx "inventory: a0 14 01 89 01 34 00 e2 00 00 17 22 0a 01 23 45 67 89 ab 58 0c" "$work/out"
check "the version, behind noise and joined to a report" grep -qx "version: 1.7" "$work/out"
check "the query's answer, behind a spoilt copy" grep -qx "query: a0 06 01 73 01 07 de" "$work/out"
report="report: a0 14 01 8a 01 34 00 e2 00 00 17 22 0a 01 23 45 67 8a 01 52 ba"
check "eleven reports, nothing else" test "$(grep -c '^report: ' "$work/out")" -eq 11 -a \
  "$(grep -cx "$report" "$work/out")" -eq 11
# The noise comes paced, so it may be dropped in more than one piece.
noise=$(awk '/^dropped .* \(noise before a start marker\)$/ { n += NF - 6 } END { print n + 0 }' "$work/out")
check "the noise dropped ($noise bytes)" test "$noise" -eq 5
check "the spoilt copy dropped" grep -qx "dropped a0 06 01 73 01 07 21 (check failed)" "$work/out"
check "the counts" grep -qx "14 frames, 12 bytes dropped" "$work/out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
