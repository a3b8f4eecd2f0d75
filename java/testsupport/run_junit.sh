#!/usr/bin/env bash
# run_junit.sh JAVA JUNIT_JAR LIBDIR CLASSPATH PRELOAD JVM_OPTION JUNIT_ARGS...
# PRELOAD and JVM_OPTION may be "none".
# Runs JUnit in a JVM with -Xcheck:jni and fails on any JNI warning, as well
# as on any failed test.
set -uo pipefail
java=$1 junit=$2 libdir=$3 cp=$4 preload=$5 jvm_option=$6
shift 6
opts=(-Xcheck:jni -Djava.library.path="$libdir")
[ "$jvm_option" != none ] && opts+=("$jvm_option")
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if [ "$preload" != none ]; then
  export LD_PRELOAD=$preload ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1
fi
"$java" "${opts[@]}" -jar "$junit" --disable-banner --disable-ansi-colors --details=tree --class-path "$cp" "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
if grep -E -q 'WARNING in native method|FATAL ERROR in native method' "$out"; then
  echo "run_junit: -Xcheck:jni reported misuse of the JNI" >&2
  exit 1
fi
exit "$status"
