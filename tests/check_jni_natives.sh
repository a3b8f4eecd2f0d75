#!/usr/bin/env bash
# check_jni_natives.sh HEADER LIBRARY [NM]: every native that javac declared in
# HEADER (the JNI header of the Java class) is exported by LIBRARY, and every
# JNI function that LIBRARY exports is a native of the class.
set -euo pipefail
header=$1
lib=$2
nm=${3:-nm}
want=$(grep -oE 'JNICALL Java_[A-Za-z0-9_]+' "$header" | awk '{print $2}' | LC_ALL=C sort -u)
have=$("$nm" -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | sed 's/@.*//' |
       grep '^Java_' | LC_ALL=C sort -u || true)
if [ -z "$want" ]; then
  echo "no natives found in $header"
  exit 1
fi
status=0
missing=$(LC_ALL=C comm -23 <(echo "$want") <(echo "$have"))
extra=$(LC_ALL=C comm -13 <(echo "$want") <(echo "$have"))
if [ -n "$missing" ]; then
  echo "natives of the Java class that $lib does not export:"
  echo "$missing"
  status=1
fi
if [ -n "$extra" ]; then
  echo "JNI functions in $lib that the Java class does not declare:"
  echo "$extra"
  status=1
fi
[ $status -eq 0 ] && echo "JNI natives: $(echo "$want" | wc -l) declared in Java, all exported"
exit $status
