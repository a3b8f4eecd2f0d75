#!/usr/bin/env bash
# demo_test.sh CASE: runs tools/demo.sh end to end (the real library in a JDK
# 17 JVM) against the module simulator, or against a path that must fail, and
# checks what it printed and its exit status. The simulator is given rules of
# the test's own, with fresh random bytes each run, and the demo must show
# exactly those bytes.
#
# UARTLINK_BUILD_DIR names the built tree. Ends with "N passed, N failed";
# exits 77 when the case cannot run here (ctest shows it as skipped).
set -uo pipefail
cd "$(dirname "$0")/../.."

case_name=${1:?usage: demo_test.sh CASE}
build=${UARTLINK_BUILD_DIR:?UARTLINK_BUILD_DIR must name the build tree}
build=$(cd "$build" && pwd)
export UARTLINK_BUILD_DIR=$build
sim=$build/simulator/uartlink_sim

tmp=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok - $what"
  else
    failed=$((failed + 1)); echo "not ok - $what"
  fi
}
finish() {
  if ((failed)) || [ -n "${DEMO_TEST_SHOW:-}" ]; then
    echo "--- demo stdout"; cat "$tmp/out" 2>/dev/null
    echo "--- demo stderr"; cat "$tmp/err" 2>/dev/null
  fi
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit $?
}
skip() {
  echo "skipped: $*"
  echo "0 passed, 0 failed, 1 skipped"
  exit 77
}

# random_hex N: N random bytes as "a0 1f ..."
random_hex() { od -An -v -tx1 -N"$1" /dev/urandom | tr -s ' \n' '  ' | sed 's/^ *//; s/ *$//'; }

# demo ARGS...: runs the demo into $tmp/out and $tmp/err; sets rc and took (seconds).
demo() {
  local start=$SECONDS
  timeout 60 bash tools/demo.sh "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  took=$((SECONDS - start))
}

# dumped FROM TO: the bytes of the hex dumps printed between the first line
# matching FROM and the next line matching TO, as "a0 1f ...".
dumped() {
  sed -E -n "/$1/,/$2/p" "$tmp/out" | grep -E '^    [0-9a-f]{6}  ' |
    sed -E 's/^    [0-9a-f]{6}  //; s/ +\|.*$//' | tr -s ' \n' '  ' | sed 's/^ *//; s/ *$//'
}

# start_sim [SIMULATOR OPTIONS...]: starts the simulator; sets device.
start_sim() {
  local args=("$@")
  [ -x "$sim" ] || { echo "no simulator at $sim"; failed=$((failed + 1)); finish; }
  coproc SIM { exec "$sim" "${args[@]}" --transcript "$tmp/transcript"; }
  sim_pid=$SIM_PID
  read -r -t 10 device <&"${SIM[0]}" || device=""
  [ -n "$device" ] || { echo "the simulator did not start"; failed=$((failed + 1)); finish; }
}

has() { grep -q -E -- "$1" "$tmp/out"; }
has_err() { grep -q -E -- "$1" "$tmp/err"; }
has_err_line() { grep -q -x -F -- "$1" "$tmp/err"; }
equal() { [ "$1" = "$2" ] || { echo "  expected: ${2:0:200}"; echo "  got:      ${1:0:200}"; return 1; }; }

# A scenario file of the test's own, through demo.sh's --scenario.
scenario() { printf '%s\n' "$@" >"$tmp/scenario.rules"; }

frame=$(random_hex 4)

case $case_name in
  answer)
    # The answer and the bytes read back through the handed-out descriptor
    # are exactly what the simulator was told to send; options reach the
    # line and the demo.
    resp=$(random_hex 40)
    scenario "$frame => $resp"
    demo --scenario "$tmp/scenario.rules" --frame "$frame" --rate 57600 --listen 0 --timeout 3000
    check "exit status 0" equal "$rc" 0
    check "result ok" has '^result +ok'
    check "library version shown" has '^library version +1\.0$'
    check "the rate applied and read back" has '^  baudRates +57600 +57600$'
    check "the frame written, with its count and the pause" \
      has "^write +4 bytes  $frame\$"
    check "the pause of 1.5 ms a byte accounted" has 'of which 6\.00 ms is the library.s pause'
    check "the answer is the simulator's bytes" equal "$(dumped '^answer ' 'answer: ')" "$resp"
    check "answer counted" has 'answer: 40 bytes in 1 read'
    check "a pty is said to have no modem lines" has '^modem lines +none on this line.*pseudo-terminal'
    check "descriptor handed out and used" has 'native_get_fd: a java.io.FileDescriptor with descriptor = [0-9]+ \(the library'
    check "the frame again through FileOutputStream" has "FileOutputStream wrote the frame again: 4 bytes  $frame"
    check "FileInputStream read the answer again" equal "$(dumped 'FileInputStream read' '^close ')" "$resp"
    check "close timed" has '^close +true, took [0-9.]+ ms'
    check "the library's log lines on stderr, not stdout" \
      bash -c "grep -q 'RFIDUARTLINK_JNI' '$tmp/err' && ! grep -q 'RFIDUARTLINK' '$tmp/out'"
    check "the simulator received the frame twice" \
      bash -c "[ \$(grep -c ' rx 4 $frame\$' '$tmp/out') -eq 2 ]"
    ;;

  bundled)
    # The README's first command with no device: the bundled scenario.
    demo
    check "exit status 0" equal "$rc" 0
    check "result ok" has '^result +ok'
    check "talks to the simulator" has '^no device given: talking to the module simulator on /dev/'
    check "the inventory answer read" has 'answer: 21 bytes in 1 read$'
    check "the three tag reports as bursts of their own" has '^ +3 further bursts; nothing more within'
    ;;

  modem_lines)
    # A line with modem lines (a pty given them by a preloaded stand-in for
    # the modem ioctls): RTS follows, CTS is read, and the read-back settings
    # show the far end's CTS.
    preload=${UARTLINK_MODEM_PRELOAD:?UARTLINK_MODEM_PRELOAD must name the modem-line stand-in}
    resp=$(random_hex 8)
    scenario "$frame => $resp"
    # The far end holds CTS, DSR and CD on (TIOCM_CTS | TIOCM_DSR | TIOCM_CD).
    LD_PRELOAD=$preload UARTLINK_TEST_MODEM=160 demo --scenario "$tmp/scenario.rules" --frame "$frame" --listen 0
    check "exit status 0" equal "$rc" 0
    check "RTS raised, dropped and read back" \
      has '^modem lines +RTS raised: reads back on \(0\); dropped: reads back off \(0\)$'
    check "CTS from the far end shown" has '^ +CTS from the far end: on$'
    check "CTS read back into the settings, marked" has '^  hwOutXCtsFlow +false +true +<- differs$'
    check "and explained" has '^note: .*read back as the modem lines stand'
    check "the answer still exact" equal "$(dumped '^answer ' 'answer: ')" "$resp"
    ;;

  gap_split)
    # A pause longer than the half second of silence inside a response: the
    # reader sees two bursts, each exactly as sent.
    first=$(random_hex 12)
    second=$(random_hex 9)
    scenario "$frame => $first +900 $second"
    demo --scenario "$tmp/scenario.rules" --frame "$frame" --listen 1500
    check "exit status 0" equal "$rc" 0
    check "the first burst is the answer" equal "$(dumped '^answer ' 'answer: ')" "$first"
    check "answer in one read" has 'answer: 12 bytes in 1 read$'
    check "the second burst arrives as a further burst" equal "$(dumped '^further bursts' 'nothing more within|nothing further')" "$second"
    check "one further burst" has '1 further burst; nothing more within 1500 ms'
    ;;

  long_answer)
    # A response longer than the read buffer arrives whole over several
    # reads, each stopping when the buffer is nearly full.
    resp=$(random_hex 3000)
    scenario "$frame => $resp"
    demo --scenario "$tmp/scenario.rules" --frame "$frame" --buf 128,1024 --listen 0
    check "exit status 0" equal "$rc" 0
    check "buffers set" has '^read buffers +128 bytes a system read, 1024 a whole read: set'
    check "every byte, in order" equal "$(dumped '^answer ' 'answer: ')" "$resp"
    check "counted over several reads" has 'answer: 3000 bytes in [3-9] reads'
    check "reads that stopped on a full buffer are marked" has 'buffer nearly full: the rest is read next'
    check "no read larger than the buffer" \
      bash -c "! grep -E '^read [0-9]+ +[0-9]+ bytes' '$tmp/out' | awk '{ if (\$3 > 1023) bad=1 } END { exit !bad }'"
    ;;

  hangup)
    # The far end closes in the middle of its answer: a clear result, quickly,
    # and every byte that came before the hang-up is shown as it was sent (the
    # simulator hangs up once the demo has read them all).
    resp=$(random_hex 200)
    scenario "$frame => $resp hangup"
    demo --scenario "$tmp/scenario.rules" --frame "$frame" --timeout 3000
    check "exit status 11 (hung up)" equal "$rc" 11
    check "says the line hung up" has '^result +failed: the line hung up'
    check "the reason on stderr, one line" bash -c "[ \$(grep -c '^demo: the line hung up' '$tmp/err') -eq 1 ]"
    check "the 200 bytes sent before the hang-up are shown, exactly" equal "$(dumped '^answer ' '^result ')" "$resp"
    check "the hang-up is placed after the 200 bytes" has "the line hung up during the answer, after 200 bytes"
    check "the read the hang-up ended is marked, from native_last_status" \
      has 'ended by the line hanging up: native_last_status STATUS_HANGUP'
    check "no hang: done within 15 s" test "$took" -le 15
    check "the port still closed" has '^close +true'
    ;;

  no_answer)
    scenario "$(random_hex 3) => $(random_hex 5)"
    demo --scenario "$tmp/scenario.rules" --frame "$frame" --timeout 400
    check "exit status 9 (no answer)" equal "$rc" 9
    check "says no answer in time" has "^result +failed: no answer in time: nothing within 400 ms to the frame $frame"
    check "the reason on stderr" has_err "^demo: no answer in time"
    check "the frame was still written" has "^write +4 bytes  $frame\$"
    ;;

  reports)
    # The module's tag report (command 8a) is no answer: a frame nobody
    # answers gets none from the bundled scenario (its reports wait for an
    # answered inventory); a report before the answer is shown as such, and a
    # report alone is no answer.
    report="a0 14 01 8a 01 34 00 e2 00 00 17 22 0a 01 23 45 67 8a 01 52 ba"
    inventory="a0 04 01 89 d2"
    demo --frame '01 02' --timeout 1500
    check "unanswered frame: exit status 9 (no answer)" equal "$rc" 9
    check "unanswered frame: says no answer" has '^result +failed: no answer in time: nothing within 1500 ms to the frame 01 02$'

    resp=$(random_hex 40)
    scenario "$inventory => $report +600 $resp"
    demo --scenario "$tmp/scenario.rules" --frame "$inventory" --timeout 3000 --listen 0
    check "report, then answer: exit status 0" equal "$rc" 0
    check "report, then answer: the report is not taken for the answer" \
      has 'a tag report \(command 8a\), which the module sends on its own: not the answer'
    check "report, then answer: the answer counted alone" has 'answer: 40 bytes in 1 read$'

    scenario "$inventory => $report"
    demo --scenario "$tmp/scenario.rules" --frame "$inventory" --timeout 1500 --listen 0
    check "report alone: exit status 9 (no answer)" equal "$rc" 9
    check "report alone: says so" \
      has "^result +failed: no answer in time: nothing but 1 tag report within 1500 ms to the frame $inventory\$"
    ;;

  missing)
    demo /nonexistent/ttyUARTLINK
    check "exit status 3 (missing)" equal "$rc" 3
    check "says no such device" has '^result +failed: no such device: /nonexistent/ttyUARTLINK'
    check "one line on stderr names it" has_err '^demo: no such device: /nonexistent/ttyUARTLINK'
    check "the library's own open failure logged on stderr" has_err 'check permissions! errno = 2\)'
    ;;

  not_a_tty)
    : >"$tmp/plain-file"
    for path in "$tmp/plain-file" /dev/null; do
      demo "$path"
      check "$path: exit status 5 (not a tty)" equal "$rc" 5
      check "$path: says not a tty" has "^result +failed: not a tty: $path"
      check "$path: closed again" has '^close +true'
    done
    ;;

  permission)
    # Root opens any device whatever its mode, so as root the demo runs as
    # nobody against a pty that only root and group tty may open; otherwise
    # against a pty of our own made mode 000.
    start_sim
    if [ "$(id -u)" -eq 0 ]; then
      command -v setpriv >/dev/null || skip "running as root and setpriv is missing"
      as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
      # nobody may not reach this tree (a checkout under /root): the demo
      # runs from a copy of what it needs in a directory everyone can read.
      copy=$tmp/nobody
      mkdir -p "$copy/tools/demo" "$copy/tools/common" "$copy/build/java" "$copy/build/tools"
      cp tools/demo.sh "$copy/tools/" && cp tools/demo/demo_args.sh "$copy/tools/demo/" &&
        cp tools/common/args.h "$copy/tools/common/" &&
        cp "$build/tools/uartlink_demo_args" "$copy/build/tools/" &&
        cp "$build/libuartlink.so" "$copy/build/" &&
        cp "$build/java/uartlink.jar" "$copy/build/java/" &&
        cp -r "$build/java/fdpatch" "$copy/build/java/" &&
        cp "$build/tools/uartlink-demo.jar" "$copy/build/tools/" || skip "cannot copy the demo for nobody"
      chmod -R a+rX "$tmp"
      "${as_nobody[@]}" test -r "$copy/build/libuartlink.so" || skip "user nobody cannot read $copy"
      "${as_nobody[@]}" test -w "$device" && skip "user nobody may open $device"
      HOME=/ timeout 60 "${as_nobody[@]}" env UARTLINK_BUILD_DIR="$copy/build" bash "$copy/tools/demo.sh" "$device" \
        >"$tmp/out" 2>"$tmp/err"
      rc=$?
    else
      chmod 000 "$device" || skip "cannot chmod $device"
      demo "$device"
    fi
    check "exit status 4 (permission denied)" equal "$rc" 4
    check "says permission denied, with owner, group and mode" \
      has "^result +failed: permission denied: $device is owned by [a-z0-9_-]+:[a-z0-9_-]+, mode [-rwx]{9} \\([0-7]{4}\\)"
    check "hints at the dialout and uucp groups" has 'dialout.*uucp|uucp.*dialout'
    check "one line on stderr" bash -c "[ \$(grep -c '^demo: permission denied' '$tmp/err') -eq 1 ]"
    check "the library's own open failure logged (errno 13)" has_err 'check permissions! errno = 13\)'
    ;;

  bad_args)
    # Each refused with status 2, a reason naming the option (and the half of
    # a pair) and the usage line listing every option; nothing on stdout.
    usage_line='usage: bash tools/demo.sh [--rate N] [--frame HEX] [--timeout MS] [--listen MS] [--buf PER,BULK] [--gap MS] [--flush] [--scenario FILE] [--modules N] [--help] [DEVICE [DEVICE2]]'
    while IFS='|' read -r args reason; do
      # shellcheck disable=SC2086
      demo $args
      check "'$args': exit status 2" equal "$rc" 2
      check "'$args': says '$reason'" has_err "^demo: $reason"
      check "'$args': the usage line lists every option" has_err_line "$usage_line"
      check "'$args': nothing on stdout" equal "$(cat "$tmp/out")" ""
    done <<'EOF_CASES'
--frame zz /dev/null|--frame: not a hex digit: 'z' at column 1
--frame a0f /dev/null|--frame: odd number of hex digits in 'a0f'
--timeout x /dev/null|--timeout: 'x' is not an integer
--timeout -2 /dev/null|--timeout: -2 is out of range -1..2147483647
--bogus|unknown option '--bogus'
-x|unknown option '-x' \(options are long: --name\)
-x /dev/null|unknown option '-x'
/dev/null /dev/zero|more than one DEVICE: /dev/null and /dev/zero
--buf 512 /dev/null|--buf: '512' is not PER,BULK
--buf x,4096 /dev/null|--buf: PER: 'x' is not an integer
--buf 512,1 /dev/null|--buf: BULK: 1 is out of range 2..67108864
--buf 4096,1024 /dev/null|--buf: PER \(4096\) must be smaller than BULK \(1024\)
--rate 12345 /dev/null|--rate: 12345 is not a rate the driver knows \(300 1200
--rate 12345|--rate: 12345 is not a rate the driver knows
--gap 10001 /dev/null|--gap: 10001 is out of range 0..10000
--listen|option '--listen' needs a value \(MS\)
EOF_CASES
    # The colons, commas and 0x the tool takes, the demo takes too.
    resp=$(random_hex 6)
    scenario "a0 04 01 => $resp"
    demo --scenario "$tmp/scenario.rules" --frame "0xa0,04:01" --listen 0
    check "'0xa0,04:01' is the frame a0 04 01" has '^write +3 bytes  a0 04 01$'
    check "and answered" equal "$(dumped '^answer ' 'answer: ')" "$resp"
    ;;

  checked_first)
    # Options are checked before anything starts: with a bad --rate no
    # simulator is started (a stand-in simulator records each start).
    fake=$tmp/fake-build
    mkdir -p "$fake/tools" "$fake/simulator"
    ln -s "$build/tools/uartlink_demo_args" "$fake/tools/uartlink_demo_args"
    printf '#!/bin/sh\ntouch %s/started\n' "$tmp" >"$fake/simulator/uartlink_sim"
    chmod +x "$fake/simulator/uartlink_sim"
    for args in "--rate 12345" "--rate 9600 --buf 1,x" "-x"; do
      rm -f "$tmp/started"
      # shellcheck disable=SC2086
      UARTLINK_BUILD_DIR=$fake timeout 60 bash tools/demo.sh $args >"$tmp/out" 2>"$tmp/err"
      rc=$?
      check "'$args': exit status 2" equal "$rc" 2
      check "'$args': no simulator started" test ! -e "$tmp/started"
    done
    # The stand-in is started when the options are good: the check above can fail.
    UARTLINK_BUILD_DIR=$fake timeout 60 bash tools/demo.sh --rate 9600 >"$tmp/out" 2>"$tmp/err"
    check "good options: the simulator is started" test -e "$tmp/started"
    ;;

  checked_before_setup)
    # On a fresh machine the options are checked before the set-up and the
    # build: in a tree whose set-up only records that it ran, each bad option
    # exits 2 with the option checker's own words, and nothing is installed.
    fresh=$tmp/fresh
    mkdir -p "$fresh/tools/demo" "$fresh/tools/common"
    cp tools/demo.sh "$fresh/tools/" && cp tools/demo/demo_args.sh "$fresh/tools/demo/" &&
      cp tools/common/args.h "$fresh/tools/common/" || { failed=$((failed + 1)); finish; }
    printf 'touch %s/set-up\nexit 1\n' "$tmp" >"$fresh/tools/setup.sh"
    while IFS= read -r args; do
      rm -f "$tmp/set-up"
      # shellcheck disable=SC2086
      env -u UARTLINK_BUILD_DIR timeout 60 bash "$fresh/tools/demo.sh" $args >"$tmp/out" 2>"$tmp/err"
      rc=$?
      # shellcheck disable=SC2086
      "$build/tools/uartlink_demo_args" $args >/dev/null 2>"$tmp/checker"
      check "'$args': exit status 2" equal "$rc" 2
      check "'$args': nothing set up or built" test ! -e "$tmp/set-up"
      check "'$args': the checker's words" equal "$(cat "$tmp/err")" "$(cat "$tmp/checker")"
    done <<'EOF_CASES'
--rate fast
--rate 250000
--rate=0
--frame zz /dev/null
--frame a0f
--frame 0x
--timeout -2
--listen x
--gap 10001
--buf 4096,1024
--buf 512,1
--buf 512
--flush=1
--bogus
-x
/dev/null /dev/zero
--timeout
--modules 3
--modules
--modules 2 /dev/null
--modules 2 /dev/null /dev/null
/dev/null --modules 2 /dev/zero /dev/full
EOF_CASES
    # Good options go on to the set-up: the checks above can fail.
    rm -f "$tmp/set-up"
    env -u UARTLINK_BUILD_DIR timeout 60 bash "$fresh/tools/demo.sh" --rate 0x1c200 --frame 0xa0,0x04 \
      --buf 512,4096 --gap 20 --flush /dev/null >"$tmp/out" 2>"$tmp/err"
    check "good options: the set-up runs" test -e "$tmp/set-up"
    ;;

  not_kept)
    # A line that keeps another rate than the one asked for (as an 8250 does
    # with a rate its clock cannot make; here a stand-in for tcsetattr): the
    # README's exit code for a setting not kept, 7, with the field named.
    preload=${UARTLINK_MODEM_PRELOAD:?UARTLINK_MODEM_PRELOAD must name the stand-in}
    scenario "$frame => $(random_hex 4)"
    LD_PRELOAD=$preload UARTLINK_TEST_MAX_RATE=115200 demo --scenario "$tmp/scenario.rules" --rate 230400
    check "exit status 7 (settings)" equal "$rc" 7
    check "says which setting, applied and read back" \
      has '^result +failed: settings not kept: baudRates 230400 applied, [0-9]+ read back'
    check "the read-back table shows it" has '^  baudRates +230400 +[0-9]+ +<- differs$'
    check "nothing written" bash -c "! grep -q '^write ' '$tmp/out'"
    LD_PRELOAD=$preload UARTLINK_TEST_MAX_RATE=115200 demo --scenario "$tmp/scenario.rules" --frame "$frame" --rate 57600 --listen 0
    check "a rate the line takes: exit status 0" equal "$rc" 0
    ;;

  gap)
    # --gap: the exchange again with the burst gap, timed beside the one at
    # the line's silence; each answer exact.
    resp=$(random_hex 30)
    scenario "$frame => $resp"
    demo --scenario "$tmp/scenario.rules" --frame "$frame" --listen 0 --gap 5
    check "exit status 0" equal "$rc" 0
    check "the gap set" has '^burst gap +native_set_burst_gap\(5\): set$'
    check "both answers exact" equal "$(dumped '^answer ' '^exchange ')" "$resp $resp"
    check "the second read ended by the gap" has '^read 2 +30 bytes: first byte at .*\(ended by the gap of 5 ms\)$'
    check "the first by the line's silence" has '^read 1 +30 bytes: .*\(ended by the line.s silence of 500 ms\)$'
    check "the table's header" has "^exchange +the line's silence \(default\) +--gap 5$"
    row=$(grep -E '^  write \+ answer ' "$tmp/out")
    read -r at_default at_gap < <(sed -E 's/^  write \+ answer +([0-9.]+) ms +([0-9.]+) ms$/\1 \2/' <<<"$row")
    check "the exchange at the default takes the half second" awk -v v="$at_default" 'BEGIN { exit !(v >= 500) }'
    check "at the gap it is shorter by far" awk -v v="$at_gap" 'BEGIN { exit !(v < 250) }'
    ;;

  backlog)
    # Bytes that wait on the line before the frame is written are stale: the
    # demo says so and marks them in the answer's read; --flush discards them.
    # (The line's settings flush the input; a stand-in skips that one flush
    # so that bytes sent before the demo began stay queued.)
    preload=${UARTLINK_MODEM_PRELOAD:?UARTLINK_MODEM_PRELOAD must name the stand-in}
    stale=$(random_hex 7)
    resp=$(random_hex 9)
    for flush in "" --flush; do
      start_sim --rule "$frame => $resp" --report "$stale" --every 50 --count 1
      for _ in $(seq 100); do grep -q ' tx 7 ' "$tmp/transcript" 2>/dev/null && break; sleep 0.05; done
      LD_PRELOAD=$preload UARTLINK_TEST_SKIP_FLUSHES=1 demo --frame "$frame" --listen 0 $flush "$device"
      check "$flush: exit status 0" equal "$rc" 0
      if [ -z "$flush" ]; then
        check "the backlog is shown as stale" has '^backlog +7 bytes were waiting before the write: stale'
        check "the answer's read marks them" has '^read 1 +16 bytes, of which the first 7 bytes are stale:'
        check "stale bytes first, then the answer" equal "$(dumped '^answer ' 'answer: ')" "$stale $resp"
      else
        check "--flush discards them" has '^backlog +7 bytes were waiting; native_flush\(FLUSH_INPUT\) discarded them$'
        check "the answer alone" equal "$(dumped '^answer ' 'answer: ')" "$resp"
      fi
      kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=""
    done
    ;;

  bad_scenario)
    # Rules the simulator refuses: its reason, then the demo's, status 1.
    scenario "zz => 01"
    demo --scenario "$tmp/scenario.rules"
    check "exit status 1" equal "$rc" 1
    check "the simulator's reason on stderr" has_err '^uartlink_sim: '
    check "the demo says the simulator did not start" has_err '^demo: the simulator did not start'
    ;;

  two_modules)
    # --modules 2: one simulator serves two ptys (the test's rules with fresh
    # bytes, and the bundled second module), each driven by a UartLinkPort of
    # its own at once: each answer arrives whole on its own port, the same
    # tty is refused a second time, and the second module reads on after
    # the first one is closed.
    # The frame is the inventory command the second module answers.
    frame="a0 04 01 89 d2"
    resp=$(random_hex 30)
    scenario "$frame => $resp"
    second=$(sed -n "s/^$frame => //p" simulator/scenarios/second-module.rules)
    report=$(sed -n 's/^report .* => //p' simulator/scenarios/second-module.rules)
    demo --modules 2 --scenario "$tmp/scenario.rules" --gap 5 --listen 1200
    check "exit status 0" equal "$rc" 0
    check "result ok" has '^result +ok: both modules answered'
    dev1=$(sed -n 's/^open  *module 1: \([^,]*\),.*/\1/p' "$tmp/out")
    dev2=$(sed -n 's/^open  *module 2: \([^,]*\),.*/\1/p' "$tmp/out")
    check "two ptys" bash -c "[ -n '$dev1' ] && [ -n '$dev2' ] && [ '$dev1' != '$dev2' ]"
    check "module 1's answer, on module 1" has "^ +\\+[0-9.]+ ms  module 1 +30 bytes  $resp\$"
    check "module 2's answer, on module 2" has "^ +\\+[0-9.]+ ms  module 2 +21 bytes  $second\$"
    check "the same tty refused again" \
      has "^open again +refused: could not open $dev1: it is open already in this process; close that port first\$"
    check "module 2's reports after module 1's close" \
      bash -c "sed -n '/^close /,\$p' '$tmp/out' | grep -q -E 'module 2 +21 bytes  $report\$'"
    check "nothing of module 1 after its close" \
      bash -c "! sed -n '/^close /,\$p' '$tmp/out' | grep -q ' ms  module 1 '"
    check "the transcript names each pty" \
      bash -c "grep -q ' $dev1 rx 5 $frame\$' '$tmp/out' && grep -q ' $dev2 rx 5 $frame\$' '$tmp/out'"
    demo --modules 2 /dev/null
    check "--modules 2 with one DEVICE: exit status 2" equal "$rc" 2
    check "--modules 2 with one DEVICE: says why" has_err '^demo: --modules 2 takes two DEVICEs'
    ;;

  *)
    echo "unknown case $case_name"; failed=1 ;;
esac
finish
