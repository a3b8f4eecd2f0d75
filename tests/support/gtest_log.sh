# Sourced: reading the output of a GoogleTest program run whole.
#
#   gtest_counts LOG        prints "TOTAL PASSED FAILED SKIPPED"; a program
#                           that died before its summary, or whose line
#                           "exit N" (if LOG has one) is not 0, counts a
#                           failure
#   gtest_skip_reasons LOG  prints "NAME: REASON" for every skipped test
#                           (gtest prints "FILE:LINE: Skipped", the reason,
#                           then "[  SKIPPED ] NAME")
#
# and keeping a stage's tally in the globals passed, failed, skipped and
# skip_notes (the stage sets them to 0 and () first):
#
#   stage_count TITLE LOG       prints "TITLE: T tests, P passed, F failed, S
#                               skipped" for LOG and adds the counts to the
#                               tally; leaves F in stage_bad, S in stage_skip
#   stage_note_skips LABEL LOG  adds "  [LABEL] NAME: REASON" to skip_notes
#                               for every skipped test of LOG
#   stage_summary NAME [LINE]   prints the reasons in skip_notes, "NAME: LINE"
#                               when LINE is given, then "NAME: N passed, N
#                               failed, N skipped"; exits 1 when anything
#                               failed, else 0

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

stage_count() {
  local title=$1 log=$2 total ok
  read -r total ok stage_bad stage_skip < <(gtest_counts "$log")
  echo "$title: $total tests, $ok passed, $stage_bad failed, $stage_skip skipped"
  passed=$((passed + ok)); failed=$((failed + stage_bad)); skipped=$((skipped + stage_skip))
}

stage_note_skips() {
  local label=$1 note
  while IFS= read -r note; do skip_notes+=("  [$label] $note"); done < <(gtest_skip_reasons "$2")
}

stage_summary() {
  if ((${#skip_notes[@]})); then
    echo "--- skipped, with the reasons:"
    printf '%s\n' "${skip_notes[@]}"
  fi
  (($# > 1)) && echo "$1: $2"
  echo "$1: $passed passed, $failed failed, $skipped skipped"
  exit $((failed > 0))
}
