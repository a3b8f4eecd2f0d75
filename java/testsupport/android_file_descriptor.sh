#!/bin/sh
# android_file_descriptor.sh SRC_ZIP OUT: writes the JDK's own
# java/io/FileDescriptor.java with a public int field "descriptor" added, the
# field Android's FileDescriptor keeps its number in.
set -eu
unzip -p "$1" java.base/java/io/FileDescriptor.java |
  sed 's/^\(\s*\)private int fd;/&\n\1public int descriptor = -1;/' > "$2"
grep -q 'public int descriptor = -1;' "$2"
