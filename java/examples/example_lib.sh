# Shared by the tests that run the documents' examples: counting checks,
# taking a code block out of a document, compiling and running the example
# against the module simulator. The caller sets java_home, build, sim, work,
# here and root.
passed=0 failed=0 sim_pid=""
check() {
  local name=$1; shift
  if "$@"; then echo "ok      $name"; passed=$((passed + 1)); else echo "FAILED  $name"; failed=$((failed + 1)); fi
}

# extract_block DOC LINE OUT: the first ```java block after the line that is LINE.
extract_block() {
  awk -v line="$2" '$0 == line { f = 1; next }
       f && /^```java/ { g = 1; next }
       g && /^```/ { exit }
       g { print }' "$1" >"$3"
}

# start_sim SIM RULES WORK: starts the simulator in the background with its
# transcript in WORK/transcript; sets sim_pid and device. The caller's EXIT
# trap stops it.
start_sim() {
  "$1" --rules "$2" --transcript "$3/transcript" --no-stdin >"$3/sim.out" 2>"$3/sim.err" </dev/null &
  sim_pid=$!
  device=""
  for _ in $(seq 100); do
    device=$(head -n 1 "$3/sim.out" 2>/dev/null)
    [ -n "$device" ] && break
    sleep 0.1
  done
}

# example_test DOC LINE CLASS RULES: the code block after LINE in DOC must be
# java/examples/CLASS.java; it is compiled without a warning and run against
# the simulator with RULES, its output in $work/out (shown), its stderr in
# $work/err, its exit code in rc; the simulator's transcript is
# $work/transcript. Checked here: it exits 0, with no reader error and no
# JNI warning.
example_test() {
  local doc=$1 line=$2 class=$3 rules=$4
  rm -rf "$work"
  mkdir -p "$work/classes"
  extract_block "$doc" "$line" "$work/doc.java"
  check "the example in $(basename "$doc") is java/examples/$class.java" cmp "$work/doc.java" "$here/$class.java"
  if "$java_home/bin/javac" -Xlint:all -Werror -d "$work/classes" -cp "$build/java/uartlink.jar" \
       "$here/$class.java" >"$work/javac.log" 2>&1; then
    check "it compiles without a warning" true
  else
    cat "$work/javac.log"; check "it compiles without a warning" false
  fi
  trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null' EXIT
  start_sim "$sim" "$rules" "$work"
  timeout 60 "$java_home/bin/java" -Xcheck:jni -Djava.library.path="$build" \
    -cp "$build/java/uartlink.jar:$work/classes" "$class" "$device" >"$work/out" 2>"$work/err"
  rc=$?
  kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null
  cat "$work/out"
  check "it exits 0" test "$rc" -eq 0
  check "no reader error" bash -c "! grep -q 'reader stopped' '$work/out'"
  check "-Xcheck:jni quiet" bash -c "! grep -E -q 'WARNING in native method|FATAL ERROR in native method' '$work/err'"
}
