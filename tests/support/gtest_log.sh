# Sourced: reading the output of a GoogleTest program run whole.
#
#   gtest_counts LOG        prints "TOTAL PASSED FAILED SKIPPED"; a program
#                           that died before its summary, or whose line
#                           "exit N" (if LOG has one) is not 0, counts a
#                           failure
#   gtest_skip_reasons LOG  prints "NAME: REASON" for every skipped test
#                           (gtest prints "FILE:LINE: Skipped", the reason,
#                           then "[  SKIPPED ] NAME")

gtest_counts() {
  local log=$1 total ok skip rc bad
  total=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$log" | tail -n 1)
  ok=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -n 1)
  skip=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?, listed below:.*/\1/p' "$log" | tail -n 1)
  rc=$(sed -nE 's/^exit ([0-9]+)$/\1/p' "$log" | tail -n 1)
  ok=${ok:-0}; skip=${skip:-0}; rc=${rc:-0}
  if [ -z "$total" ]; then
    bad=1  # died before its summary
  else
    bad=$((total - ok - skip))
    ((rc != 0 && bad == 0)) && bad=1
  fi
  echo "${total:-?} $ok $bad $skip"
}

gtest_skip_reasons() {
  awk '/: Skipped$/ {on = 1; why = ""; next}
       on && /^\[  SKIPPED \]/ {sub(/^\[  SKIPPED \] /, ""); sub(/ \([0-9]+ ms\)$/, "");
                                print $0 ":" why; on = 0; next}
       on {why = why " " $0}' "$1" | sort -u
}
