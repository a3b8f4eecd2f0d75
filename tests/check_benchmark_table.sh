#!/usr/bin/env bash
# check_benchmark_table.sh SOURCE_DIR: the saved benchmark table
# (benchmarks/results/table.md) and the one in docs/benchmarks.md are what
# `bash benchmarks/run.sh --replot` prints for the saved run, targets and
# their sources included. Measures nothing.
set -uo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! /usr/bin/python3 "$src/benchmarks/bench.py" --replot "$src/benchmarks/results/results.json" \
     --out "$tmp/replot" >"$tmp/printed" 2>&1; then
  cat "$tmp/printed"
  echo "the replot failed"
  exit 1
fi
sed -n '/^| section | measurement/,/^$/p' "$tmp/printed" | grep '^|' >"$tmp/table"
sed -n '/^| section | measurement/,/^$/p' "$src/docs/benchmarks.md" | grep '^|' >"$tmp/doc"
failed=0
for saved in "$src/benchmarks/results/table.md" "$tmp/doc"; do
  if ! diff -u "$tmp/table" "$saved" >"$tmp/diff"; then
    echo "differs from what the replot prints (bash benchmarks/run.sh --replot --save writes it again):"
    sed 's/^/  /' "$tmp/diff" | head -n 40
    failed=1
  fi
done
[ -s "$tmp/table" ] || { echo "the replot printed no table"; failed=1; }
((failed == 0)) && echo "the saved table and docs/benchmarks.md agree with the replot ($(wc -l <"$tmp/table") lines)"
exit "$failed"
