#!/usr/bin/env bash
# benchmarks/run.sh [--quick] [--only PART,...] [--save]: builds the library and
# the benchmarks into build/bench, runs them and prints one table of ratios. Raw
# figures and plots go to build/bench/results/; --save also copies the table,
# the plots, results.json and results.csv to benchmarks/results/ (the ones
# docs/benchmarks.md shows). --only runs some parts (selftest, streaming,
# syscalls, write, close, percall, memory, growth, exchange, pace, frames,
# ports); with --save those parts replace theirs in
# benchmarks/results/results.json and the other parts keep their saved figures.
# A full run takes about 10 minutes, --quick about 2.
# Not part of the test suite.
#
# benchmarks/run.sh --replot [FILE] [--save]: runs and builds nothing; writes
# the table and the plots of a saved run (FILE, default
# benchmarks/results/results.json) again, into build/bench/replot/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh bench
export JAVA_HOME=${UARTLINK_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$(dpkg --print-architecture)}

args=()
replot=
for a in "$@"; do
  case $a in
    --save) args+=(--save benchmarks/results) ;;
    --replot) replot=benchmarks/results/results.json ;;
    *.json) [ -n "$replot" ] && replot=$a || args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
if [ -n "$replot" ]; then
  exec /usr/bin/python3 benchmarks/bench.py --replot "$replot" "${args[@]}"
fi

mkdir -p build
cmake -S benchmarks -B build/bench -DCMAKE_BUILD_TYPE=Release >build/bench.configure.log 2>&1 ||
  { cat build/bench.configure.log; exit 1; }
cmake --build build/bench -j4 >build/bench.build.log 2>&1 || { tail -n 60 build/bench.build.log; exit 1; }
exec /usr/bin/python3 benchmarks/bench.py --build build/bench "${args[@]}"
