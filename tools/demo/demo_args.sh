# demo_args.sh: sourced by tools/demo.sh. demo_precheck ARGS... checks the
# demo's command line before anything is installed or built, so that a typo
# costs nothing on a fresh machine, where no compiler is there yet to build
# the option checker (tools/demo/demo_args.cpp). It refuses what the checker
# refuses, in its words, and exits 2: an unknown option, a missing value, a
# number that is not one or is out of range, a rate the driver does not
# know, a frame that is not hex, more than one DEVICE (two, and not the same
# twice, with --modules 2). What it cannot tell
# in the shell (a number too large for 64 bits, a frame of more than 4096
# characters) it leaves to the checker, which the demo runs after the build
# all the same. tools/demo/demo_test.sh holds the two to the same words.

demo_usage='usage: bash tools/demo.sh [--rate N] [--frame HEX] [--timeout MS] [--listen MS] [--buf PER,BULK] [--gap MS] [--flush] [--scenario FILE] [--modules N] [--help] [DEVICE [DEVICE2]]'

demo_refuse() {
  printf 'demo: %s\n%s\n' "$1" "$demo_usage" >&2
  exit 2
}

# demo_int TEXT MIN MAX: sets why (and returns 1) when TEXT is no integer in
# MIN..MAX; sets value to it, or to "" when only the checker can tell.
demo_int() {
  local t=$1 digits sign="" base=10
  value=""
  [ -n "$t" ] || { why="an empty value is not an integer"; return 1; }
  case $t in [-+]*) sign=${t:0:1}; digits=${t:1} ;; *) digits=$t ;; esac
  if [[ $digits =~ ^0[xX][0-9a-fA-F]+$ ]]; then
    base=16
    digits=${digits:2}
  elif [[ ! $digits =~ ^[0-9]+$ ]]; then
    why="'$t' is not an integer"
    return 1
  fi
  while [ "${#digits}" -gt 1 ] && [ "${digits:0:1}" = 0 ]; do digits=${digits:1}; done
  [ "${#digits}" -le $((base == 16 ? 14 : 17)) ] || return 0
  value=$((${base}#${digits}))
  [ "$sign" = - ] && value=$((-value))
  if [ "$value" -lt "$2" ] || [ "$value" -gt "$3" ]; then
    why="$value is out of range $2..$3"
    return 1
  fi
  return 0
}

# demo_hex TEXT: sets why (and returns 1) when TEXT is not a frame of hex bytes.
demo_hex() {
  local t=$1 i=0 n=${#1} bytes=0 start c d
  [ "$n" -le 4096 ] || return 0
  while [ "$i" -lt "$n" ]; do
    c=${t:i:1}
    case $c in ' ' | $'\t' | : | ,) i=$((i + 1)); continue ;; esac
    if [ "$c" = 0 ] && [[ ${t:i+1:1} == [xX] ]]; then
      i=$((i + 2))
      if [ "$i" -ge "$n" ] || [[ ${t:i:1} == [[:blank:]:,] ]]; then
        why="'0x' without hex digits at column $((i - 1))"
        return 1
      fi
    fi
    start=$i
    while [ "$i" -lt "$n" ] && [[ ${t:i:1} != [[:blank:]:,] ]]; do
      c=${t:i:1}
      d=${t:i+1:1}
      [[ $c == [0-9a-fA-F] ]] || { why="not a hex digit: $(demo_shown "$c") at column $((i + 1))"; return 1; }
      if [ -z "$d" ] || [[ $d == [[:blank:]:,] ]]; then
        why="odd number of hex digits in '${t:start:i+1-start}'"
        return 1
      fi
      [[ $d == [0-9a-fA-F] ]] || { why="not a hex digit: $(demo_shown "$d") at column $((i + 2))"; return 1; }
      bytes=$((bytes + 1))
      i=$((i + 2))
    done
  done
  [ "$bytes" -gt 0 ] || { why="no hex bytes"; return 1; }
  return 0
}

# A character as the checker quotes it: 'z', or 0x09 for one not printable.
demo_shown() {
  if [[ $1 == [[:print:]] ]] && [ "$(printf %d "'$1")" -lt 127 ]; then
    printf "'%s'" "$1"
  else
    printf '0x%02x' "'$1"
  fi
}

demo_precheck() {
  local arg name value_given v rate_list devices=() options_end="" max=2147483647 per bulk modules=1
  local LC_ALL=C  # characters are bytes, as for the checker
  # The rates the driver knows: the tools' own list.
  rate_list=$(sed -n -E '/kRates\[\] = \{/,/\};/p' tools/common/args.h | tr '\n' ' ' |
    sed 's/.*{//; s/}.*//' | tr -cs '0-9' ' ' | sed 's/^ *//; s/ *$//')
  while [ "$#" -gt 0 ]; do
    arg=$1
    shift
    if [ -n "$options_end" ] || [ "${arg:0:2}" != -- ]; then
      if [ -z "$options_end" ] && [ "${arg:0:1}" = - ] && [ -n "${arg:1}" ]; then
        demo_refuse "unknown option '$arg' (options are long: --name)"
      fi
      devices+=("$arg")
      continue
    fi
    if [ "$arg" = -- ]; then options_end=1; continue; fi
    name=${arg:2}
    value_given=""
    if [[ $name == *=* ]]; then
      v=${name#*=}
      name=${name%%=*}
      value_given=1
    fi
    case $name in
      flush | help)
        [ -z "$value_given" ] || demo_refuse "option '--$name' takes no value"
        continue ;;
      rate | frame | timeout | listen | buf | gap | scenario | modules) ;;
      *) demo_refuse "unknown option '--$name'" ;;
    esac
    if [ -z "$value_given" ]; then
      if [ "$#" -eq 0 ]; then
        case $name in
          rate) demo_refuse "option '--rate' needs a value (N)" ;;
          frame) demo_refuse "option '--frame' needs a value (HEX)" ;;
          buf) demo_refuse "option '--buf' needs a value (PER,BULK)" ;;
          scenario) demo_refuse "option '--scenario' needs a value (FILE)" ;;
          modules) demo_refuse "option '--modules' needs a value (N)" ;;
          *) demo_refuse "option '--$name' needs a value (MS)" ;;
        esac
      fi
      v=$1
      shift
    fi
    case $name in
      rate)
        demo_int "$v" 1 "$max" || demo_refuse "--rate: $why"
        if [ -n "$value" ] && [[ " $rate_list " != *" $value "* ]]; then
          demo_refuse "--rate: $value is not a rate the driver knows ($rate_list)"
        fi ;;
      frame) demo_hex "$v" || demo_refuse "--frame: $why" ;;
      timeout) demo_int "$v" -1 "$max" || demo_refuse "--timeout: $why" ;;
      listen) demo_int "$v" 0 "$max" || demo_refuse "--listen: $why" ;;
      gap) demo_int "$v" 0 10000 || demo_refuse "--gap: $why" ;;
      modules)
        demo_int "$v" 1 2 || demo_refuse "--modules: $why"
        modules=$value ;;
      buf)
        if [[ $v != *,* ]] || [[ ${v#*,} == *,* ]]; then demo_refuse "--buf: '$v' is not PER,BULK (e.g. 512,4096)"; fi
        demo_int "${v%%,*}" 1 16777216 || demo_refuse "--buf: PER: $why"
        per=$value
        demo_int "${v#*,}" 2 67108864 || demo_refuse "--buf: BULK: $why"
        bulk=$value
        if [ -n "$per" ] && [ -n "$bulk" ] && [ "$per" -ge "$bulk" ]; then
          demo_refuse "--buf: PER ($per) must be smaller than BULK ($bulk)"
        fi ;;
    esac
  done
  if [ "$modules" = 1 ] && [ "${#devices[@]}" -gt 1 ]; then
    demo_refuse "more than one DEVICE: ${devices[0]} and ${devices[1]}"
  fi
  if [ "$modules" = 2 ] && [ "${#devices[@]}" -ne 0 ] && [ "${#devices[@]}" -ne 2 ]; then
    demo_refuse "--modules 2 takes two DEVICEs, or none for the simulator"
  fi
  for v in "${devices[@]}"; do
    [ -n "$v" ] || demo_refuse "an empty DEVICE"
  done
  if [ "${#devices[@]}" -eq 2 ] && [ "${devices[0]}" = "${devices[1]}" ]; then
    demo_refuse "the same DEVICE twice: ${devices[0]}"
  fi
  return 0
}
