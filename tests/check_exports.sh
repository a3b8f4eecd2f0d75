#!/usr/bin/env bash
# check_exports.sh LIBRARY EXPECTED: the dynamic symbols LIBRARY defines are
# exactly the names listed in EXPECTED, one per line.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | LC_ALL=C sort -u)
want=$(LC_ALL=C sort -u "$expected")
if [ "$actual" != "$want" ]; then
  echo "exported names differ from $expected (< expected, > exported):"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | wc -l) names, as expected"
