#!/usr/bin/env bash
# demo.sh [OPTIONS] [DEVICE]: builds libuartlink and runs the demo, a Java
# program that drives a tty through the Java class and the real library in a
# JDK 17 JVM, and shows each step.
#
# With no DEVICE it starts the module simulator on a pseudo-terminal with the
# bundled scenario (simulator/scenarios/demo.rules) and talks to it; with a
# DEVICE (e.g. /dev/ttyS1, /dev/ttyUSB0) it talks to that.
#
# Options (checked before anything starts, with the bring-up tool's rules:
# tools/demo/demo_args.cpp; all but --scenario go to the demo):
#   --rate N          line rate in bits/s, 8N1, one the driver knows (default 115200)
#   --frame HEX       the frame to send, e.g. 'a0 04 01 89 d2' (the default);
#                     spaces, colons, commas or nothing between bytes, 0x allowed
#   --timeout MS      wait this long for the first byte of the answer (default 2000)
#   --listen MS       after the answer, read further bursts while each starts
#                     within MS (default 1500; 0: the answer only)
#   --buf PER,BULK    receive buffers: bytes a system read, bytes a whole read
#                     (default 512,4096: 512 per read, 4096 per burst)
#   --gap MS          end each burst after MS ms without a byte instead of the
#                     line's silence; the exchange is then timed at both
#   --flush           discard what the line holds before writing the frame
#   --scenario FILE   no DEVICE: the simulator's rules (default the bundled one)
#   --modules N       2: two modules at once, each on a UartLinkPort of its
#                     own (DEVICE and DEVICE2, or with no DEVICE the simulator
#                     serving the scenario and simulator/scenarios/second-module.rules)
#
# Exit status (the same codes as the bring-up tool's, tools/common/exit_codes.h):
# 0 the exchange worked; 1 the demo could not be built or the simulator not
# started; 2 bad arguments; 3 no such device; 4 permission denied; 5 not a
# tty; 6 the open failed otherwise; 7 the read buffers refused; 8 the write
# failed; 9 no answer in time; 11 the line hung up; 7 also for a setting
# the line did not keep; 14 another failure (the descriptor hand-off). The report ends with a line "result ...", which on
# failure says why; stderr repeats the reason in one line. With the
# simulator its transcript follows the report.
#
# The demo's report goes to stdout; the library's own log lines (Android's
# liblog writes them to stderr on a host) go to stderr, as do the
# simulator's complaints.
#
# UARTLINK_BUILD_DIR=DIR uses the tree built there and builds nothing (the
# tests do this); UARTLINK_JOBS limits the build's parallel jobs;
# UARTLINK_JAVA_HOME picks the JDK 17.
set -euo pipefail
cd "$(dirname "$0")/.."

for arg in "$@"; do
  case $arg in
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  esac
done

# The options' grammar, before the set-up and the build: on a fresh machine a
# typo costs nothing. The checker built with the tools checks them again below.
source tools/demo/demo_args.sh
demo_precheck "$@"

export JAVA_HOME=${UARTLINK_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$(dpkg --print-architecture)}
if [ -n "${UARTLINK_BUILD_DIR:-}" ]; then
  dir=$UARTLINK_BUILD_DIR
else
  bash tools/setup.sh || { echo "demo: installing the build's packages failed" >&2; exit 1; }
  dir=build/plain
  mkdir -p "$dir"
  echo "building libuartlink, the Java classes, the simulator and uartlinkctl into $dir (log: $dir.demo-build.log)" >&2
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.configure.log" 2>&1; then
    tail -n 40 "$dir.configure.log" >&2
    echo "demo: configuring the build failed (see $dir.configure.log)" >&2
    exit 1
  fi
  if ! cmake --build "$dir" -j"${UARTLINK_JOBS:-$(nproc)}" \
       --target uartlink uartlink_java uartlink_demo uartlink_fdpatch uartlink_sim uartlink_demo_args \
       uartlinkctl >"$dir.demo-build.log" 2>&1; then
    tail -n 40 "$dir.demo-build.log" >&2
    echo "demo: building failed (see $dir.demo-build.log)" >&2
    exit 1
  fi
fi

# Every option is checked, with the tools' shared rules, before anything
# starts: a bad one ends here with status 2.
checker=$dir/tools/uartlink_demo_args
[ -x "$checker" ] || { echo "demo: no option checker at $checker" >&2; exit 1; }
set +e
checked=$("$checker" "$@")
status=$?
set -e
[ "$status" -eq 0 ] || exit "$status"
demo_args=()
rate=115200
scenario=simulator/scenarios/demo.rules
second_scenario=simulator/scenarios/second-module.rules
modules=1
device=""
device2=""
while IFS= read -r line; do
  name=${line%%=*}
  value=${line#*=}
  case $name in
    rate) rate=$value; demo_args+=(--rate "$value") ;;
    frame|timeout|listen|buf|gap) demo_args+=("--$name" "$value") ;;
    flush) demo_args+=(--flush) ;;
    scenario) scenario=$value ;;
    modules) modules=$value ;;
    device) device=$value ;;
    device2) device2=$value ;;
  esac
done <<<"$checked"

sim_pid=""
sim_log=$(mktemp)
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -f "$sim_log"
}
trap cleanup EXIT

far_end_args=()
if [ -z "$device" ]; then
  sim=$dir/simulator/uartlink_sim
  [ -x "$sim" ] || { echo "demo: no simulator at $sim" >&2; exit 1; }
  [ -r "$scenario" ] || { echo "demo: no scenario file $scenario" >&2; exit 1; }
  # The simulator prints the pseudo-terminal's path first (with two modules,
  # one line each); its transcript of every frame received and sent goes to
  # a file, shown after the demo.
  rules=(--rules "$scenario")
  [ "$modules" = 2 ] && rules+=(--rules "$second_scenario")
  coproc SIM { exec "$sim" "${rules[@]}" --rate "$rate" --transcript "$sim_log"; }
  sim_pid=$SIM_PID
  if ! read -r -t 10 device <&"${SIM[0]}" || [ "${device#/}" = "$device" ]; then
    echo "demo: the simulator did not start${device:+: $device} (with $scenario)" >&2
    exit 1
  fi
  if [ "$modules" = 2 ] && { ! read -r -t 10 device2 <&"${SIM[0]}" || [ "${device2#/}" = "$device2" ]; }; then
    echo "demo: the simulator did not start its second module (with $second_scenario)" >&2
    exit 1
  fi
  far_end_args=(--far-end "the module simulator")
  if [ "$modules" = 2 ]; then
    echo "no device given: talking to the module simulator, module 1 on $device (scenario $scenario), module 2 on $device2 (scenario $second_scenario)"
  else
    echo "no device given: talking to the module simulator on $device (scenario $scenario)"
  fi
  echo
fi

fdpatch=$dir/java/fdpatch/classes
[ -f "$fdpatch/java/io/FileDescriptor.class" ] || { echo "demo: no Android-shaped FileDescriptor in $fdpatch" >&2; exit 1; }

# The JVM gets Android's shape of java.io.FileDescriptor (the int field
# "descriptor" that native_get_fd fills) patched into java.base, and opens
# java.io to the demo so that this JVM's own streams can use the number too.
set +e
"$JAVA_HOME/bin/java" -Xshare:off -XX:-UsePerfData \
  --patch-module "java.base=$fdpatch" --add-opens java.base/java.io=ALL-UNNAMED \
  -Djava.library.path="$dir" -cp "$dir/java/uartlink.jar:$dir/tools/uartlink-demo.jar" \
  "com.norvane.rfid.uartlink.demo.$([ "$modules" = 2 ] && echo TwoModules || echo Demo)" \
  "${demo_args[@]}" "${far_end_args[@]}" "$device" ${device2:+"$device2"}
status=$?
set -e

if [ -n "$sim_pid" ]; then
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  if [ -s "$sim_log" ]; then
    echo
    echo "the simulator's transcript (seconds since its start, direction, bytes):"
    sed 's/^/  /' "$sim_log"
  fi
fi
exit "$status"
