#!/usr/bin/env bash
# shrunk_app_test.sh JAVA_HOME LIBDIR SIMULATOR WORKDIR
#
# The keep rules of consumer-rules.pro, proven the way a release build uses
# them: a small app (app/, with the library's Java sources, compiled for
# class files of Java 11, which ProGuard 6.2 reads) is shrunk, optimised and
# renamed by ProGuard, and the shrunk jar runs in a JVM (-Xcheck:jni) against
# libuartlink.so (LIBDIR) and the module simulator: its own settings class
# applied and read back, an exchange through read and the reader thread.
#
# Then the same app is shrunk again without each section of the rules, and
# without any, and each run must fail the way that section says. This shows
# that the rules, not a lenient shrink, make the first run work.
#
# Ends with "N passed, N failed"; exits 77 (skipped) without ProGuard
# (bash tools/setup.sh android installs it).
set -uo pipefail
java_home=$1 libdir=$2 sim=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
rules=$here/consumer-rules.pro

proguard=$(command -v proguard) || { echo "proguard not installed: bash tools/setup.sh android"; echo "0 passed, 0 failed, 1 skipped"; exit 77; }

passed=0 failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok      $name"; passed=$((passed + 1)); else echo "FAILED  $name"; failed=$((failed + 1)); fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

rm -rf "$work"
mkdir -p "$work/classes"
# --- The app jar, and the Java 11 API for ProGuard ---------------------------
if ! "$java_home/bin/javac" --release 11 -Xlint:all -Werror -d "$work/classes" \
     $(find "$here/../src" "$here/app" -name '*.java' | sort) >"$work/javac.log" 2>&1; then
  cat "$work/javac.log"; check "the app compiles for Java 11" false; finish
fi
"$java_home/bin/jar" cf "$work/app.jar" -C "$work/classes" .
"$java_home/bin/java" "$here/Java11Api.java" "$java_home" "$work/java11.jar" >/dev/null ||
  { check "the Java 11 API for ProGuard" false; finish; }

# shrink NAME RULES_FILE: ProGuard with these rules (or "none") into $work/NAME.jar.
shrink() {
  local name=$1 with=$2
  {
    echo "-injars $work/app.jar"
    echo "-outjars $work/$name.jar"
    echo "-libraryjars $work/java11.jar"
    echo "-printmapping $work/$name.map"
    echo "-keep public class com.example.tagreader.TagReader { public static void main(java.lang.String[]); }"
    [ "$with" != none ] && echo "-include $with"
  } >"$work/$name.cfg"
  "$proguard" @"$work/$name.cfg" >"$work/$name.proguard.log" 2>&1
}

# without SECTION: the rules with that section taken out.
without() {
  sed "/^# --- $1 -/,/^# --- end $1\$/d" "$rules" >"$work/without-$2.pro"
  grep -q "^# --- $1 -" "$work/without-$2.pro" && return 1
  cmp -s "$rules" "$work/without-$2.pro" && return 1
  return 0
}

sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=""; fi
}
trap stop_sim EXIT

# run NAME: the shrunk jar against a fresh simulator; output in $work/NAME.out, status in $rc.
rc=0
run() {
  local name=$1 device=""
  rm -f "$work/sim.out"
  "$sim" --rules "$here/../../simulator/scenarios/demo.rules" --transcript none --no-stdin \
    >"$work/sim.out" 2>"$work/sim.err" </dev/null &
  sim_pid=$!
  for _ in $(seq 100); do
    device=$(head -n 1 "$work/sim.out" 2>/dev/null)
    [ -n "$device" ] && break
    sleep 0.1
  done
  timeout 60 "$java_home/bin/java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$work/$name.jar" \
    com.example.tagreader.TagReader "$device" >"$work/$name.out" 2>&1
  rc=$?
  stop_sim
}

has() { grep -E -q -- "$2" "$work/$1.out"; }
no_jni_warning() { ! grep -E -q 'WARNING in native method|FATAL ERROR in native method' "$work/$1.out"; }
renamed() { grep -E -q "^com\.example\.tagreader\.TagReader\\\$LineReport -> [a-z]+\.[a-z]+\.[a-z]+\.[a-zA-Z]+:\$" "$work/$1.map"; }
kept_field() { grep -E -q "^    long baudRates -> baudRates\$" "$work/$1.map"; }

# --- With the rules ---------------------------------------------------------------
if ! shrink with "$rules"; then
  cat "$work/with.proguard.log"; check "ProGuard shrinks the app with the rules" false; finish
fi
check "ProGuard shrinks the app with the rules" true
check "the app's own classes are renamed" renamed with
check "the settings fields keep their names" kept_field with
check "the shrunk jar is smaller than the app" \
  test "$(stat -c %s "$work/with.jar")" -lt "$(stat -c %s "$work/app.jar")"
run with
cat "$work/with.out"
check "the shrunk app runs and exits 0" test "$rc" -eq 0
check "settings applied and read back through the Java layer" \
  has with '^settings \(reader module\): 57600 bits/s, stop bits code 2, XON/XOFF true, XON 0x11$'
check "read back into the app's own class" has with '^report: native_get_params 0, 57600 bits/s, XOFF 0x13$'
check "the exchange through read" \
  has with '^read: a0 14 01 89 01 34 00 e2 00 00 17 22 0a 01 23 45 67 89 ab 58 0c$'
check "the exchange through the reader thread" has with '^listener: a0 06 01 72 01 07 df$'
check "-Xcheck:jni quiet" no_jni_warning with

# --- Without them ------------------------------------------------------------------
shrink none none || { cat "$work/none.proguard.log"; check "ProGuard shrinks the app without rules" false; }
run none
echo "--- without the rules:"; cat "$work/none.out"
check "without the rules: fails" test "$rc" -ne 0
# The first native the app reaches is the open's look-up of the device
# (PortNatives.native_device_id, its one String argument).
check "without the rules: UnsatisfiedLinkError at the open" \
  has none "java\\.lang\\.UnsatisfiedLinkError: 'long [^']*\\(java\\.lang\\.String\\)'"

check "the rules have a natives section" without natives natives
shrink without-natives "$work/without-natives.pro"
run without-natives
echo "--- without the natives section:"; cat "$work/without-natives.out"
check "without the natives section: fails" test "$rc" -ne 0
check "without the natives section: UnsatisfiedLinkError at the open" \
  has without-natives "java\\.lang\\.UnsatisfiedLinkError: 'long [^']*\\(java\\.lang\\.String\\)'"

check "the rules have a settings fields section" without "settings fields" fields
shrink without-fields "$work/without-fields.pro"
run without-fields
echo "--- without the settings fields section:"; cat "$work/without-fields.out"
check "without the settings fields section: fails" test "$rc" -ne 0
check "without the settings fields section: NoSuchFieldError" has without-fields 'java\.lang\.NoSuchFieldError: .*baudRates'

finish
