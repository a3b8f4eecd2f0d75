#!/usr/bin/env bash
# check_leaves_no_files.sh PROGRAM [ARGS...]: runs a test program with an
# empty temporary folder of its own (TMPDIR) and fails when the program fails
# or leaves anything behind in that folder.
set -uo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp "$@" >"$tmp.out" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  cat "$tmp.out"
  rm -f "$tmp.out"
  echo "$1 failed (exit $rc)"
  exit 1
fi
rm -f "$tmp.out"
left=$(cd "$tmp" && find . -mindepth 1 | sort)
if [ -n "$left" ]; then
  echo "$(basename "$1") left in its temporary folder:"
  echo "$left" | head -n 20
  exit 1
fi
echo "$(basename "$1") left nothing in its temporary folder"
