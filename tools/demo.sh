#!/usr/bin/env bash
# demo.sh [DEVICE]: builds libuartlink and runs the demo against DEVICE, or,
# when none is given, against the module simulator (simulator/uartlink_sim),
# here echoing every frame. The library's error lines go to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
# The JDK 17 to build and test with (another JDK may be installed beside it).
export JAVA_HOME=${UARTLINK_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$(dpkg --print-architecture)}
dir=build/plain
mkdir -p "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$(nproc)" --target uartlink uartlink_java uartlink_demo uartlink_sim >"$dir.demo-build.log" 2>&1 ||
  { tail -n 40 "$dir.demo-build.log"; exit 1; }

peer_pid=""
cleanup() { [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true; }
trap cleanup EXIT

if [ $# -ge 1 ]; then
  device=$1
else
  coproc PEER { exec "$dir/simulator/uartlink_sim" --default echo --transcript none; }
  peer_pid=$PEER_PID
  read -r device <&"${PEER[0]}"
  echo "no device given: using $device, a pseudo-terminal that answers every frame"
fi

"$JAVA_HOME/bin/java" -Djava.library.path="$dir" \
  -cp "$dir/java/uartlink.jar:$dir/tools/uartlink-demo.jar" com.norvane.rfid.uartlink.demo.Demo "$device"
