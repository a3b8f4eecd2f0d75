# Shared by the tests that run the documents' examples: counting checks,
# taking a code block out of a document, and starting the module simulator.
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
