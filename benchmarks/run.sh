#!/usr/bin/env bash
# benchmarks/run.sh [--quick] [--save]: builds the library and the benchmarks
# into build/bench, runs them and prints one table of ratios. Raw figures and
# plots go to build/bench/results/; --save also copies the table and the plots
# to benchmarks/results/ (the ones docs/benchmarks.md shows). A full run takes about
# 10 minutes, --quick about 2. Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh bench
export JAVA_HOME=${UARTLINK_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$(dpkg --print-architecture)}
mkdir -p build
cmake -S benchmarks -B build/bench -DCMAKE_BUILD_TYPE=Release >build/bench.configure.log 2>&1 ||
  { cat build/bench.configure.log; exit 1; }
cmake --build build/bench -j4 >build/bench.build.log 2>&1 || { tail -n 60 build/bench.build.log; exit 1; }

args=()
for a in "$@"; do
  case $a in
    --save) args+=(--save benchmarks/results) ;;
    *) args+=("$a") ;;
  esac
done
exec /usr/bin/python3 benchmarks/bench.py --build build/bench "${args[@]}"
