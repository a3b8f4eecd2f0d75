#!/usr/bin/env bash
# check_exit_codes.sh HEADER JAVA DOC: the exit codes of the command-line
# programs are one list. Every code of HEADER (constexpr int kNoDevice = 3;)
# has its twin in JAVA (static final int NO_DEVICE = 3;), and the "Exit codes"
# table of the markdown document DOC has one row for each code, in order.
set -euo pipefail
header=$1
java=$2
doc=$3
failed=0
codes=$(sed -n -E 's/^constexpr int k([A-Za-z]+) = ([0-9]+);.*/\1 \2/p' "$header")
[ -n "$codes" ] || { echo "no codes in $header"; exit 1; }
while read -r name value; do
  upper=$(echo "$name" | sed -E 's/([a-z])([A-Z])/\1_\2/g; s/([A-Z])([A-Z][a-z])/\1_\2/g' | tr '[:lower:]' '[:upper:]')
  got=$(sed -n -E "s/^ *static final int $upper = ([0-9]+);.*/\1/p" "$java")
  if [ "$got" != "$value" ]; then
    echo "k$name = $value in $header, but $upper is '${got:-missing}' in $java"
    failed=1
  fi
done <<<"$codes"
want=$(echo "$codes" | awk '{print $2}' | tr '\n' ' ')
rows=$(sed -n '/^## Exit codes$/,/^## /p' "$doc" | sed -n -E 's/^\| ([0-9]+) \|.*/\1/p' | tr '\n' ' ')
if [ "$rows" != "$want" ]; then
  echo "the exit codes table of $doc has rows '$rows', $header has '$want'"
  failed=1
fi
((failed == 0)) && echo "exit codes: $(echo "$codes" | wc -l) codes, the same in the header, the demo and $doc"
exit "$failed"
