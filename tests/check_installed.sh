#!/usr/bin/env bash
# check_installed.sh BUILD SIMULATOR: installs BUILD (cmake --install) into a
# folder of its own, checks that each installed header compiles as C, builds
# the C example (examples/c) against the installed tree both ways (gcc
# -std=c99 -Wall -Werror with pkg-config's flags, and CMake's
# find_package(uartlink) with uartlink::uartlink), and runs each program
# against two module simulators at once: both must answer on both ports.
set -uo pipefail
build=$1
sim=$2
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }
pc=$(find "$tmp/prefix" -name uartlink.pc)
[ -n "$pc" ] || fail "no uartlink.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for h in uartlink.h uartlink_port.h; do
  gcc -std=c99 -Wall -Wextra -Werror -fsyntax-only -x c "$tmp/prefix/include/uartlink/$h" ||
    fail "the installed $h is not C"
done

# 1. pkg-config
export PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Werror "$src/examples/c/inventory.c" $(pkg-config --cflags --libs uartlink) -pthread \
  -o "$tmp/inventory-pc" || fail "building the example with pkg-config"
# 2. find_package(uartlink)
cmake -S "$src/examples/c" -B "$tmp/inventory-cmake" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "configuring the example with find_package"; }
cmake --build "$tmp/inventory-cmake" >>"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "building the example with find_package"; }

# Two modules, each on its own pty.
ptys=()
for i in 1 2; do
  "$sim" --rules "$src/simulator/scenarios/demo.rules" --no-stdin --transcript none >"$tmp/sim$i" 2>&1 &
  sims+=($!)
done
for i in 1 2; do
  for _ in $(seq 100); do [ -s "$tmp/sim$i" ] && break; sleep 0.05; done
  ptys+=("$(head -n 1 "$tmp/sim$i")")
  [ -e "${ptys[-1]}" ] || fail "simulator $i gave no pty: $(cat "$tmp/sim$i")"
done

answer="21 bytes: a0 14 01 89 01 34 00 e2 00 00 17 22 0a 01 23 45 67 89 ab 58 0c"
for way in pc cmake; do
  bin=$tmp/inventory-$way
  [ "$way" = cmake ] && bin=$tmp/inventory-cmake/inventory
  lib=$(LD_LIBRARY_PATH=$libdir ldd "$bin" | awk '/libuartlink.so/ {print $3}')
  [[ $lib == "$tmp/prefix/"* ]] || fail "$way: the program uses $lib, not the installed library"
  out=$(LD_LIBRARY_PATH=$libdir timeout 20 "$bin" "${ptys[@]}" 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] || fail "$way: exit $rc: $out"
  for p in "${ptys[@]}"; do
    grep -qxF "$p: $answer" <<<"$out" || fail "$way: no answer from $p: $out"
  done
  echo "$way: $out"
done
echo "installed tree: both builds answered on both ports"
