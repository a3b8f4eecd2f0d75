#!/usr/bin/env bash
# check_android_preset.sh SOURCE_DIR: `cmake --preset android-arm64` stops at
# once with a message that names ANDROID_NDK when it is not set or holds no
# NDK, and takes the NDK's own toolchain file when it does. Runs the preset in
# a folder of its own (the tree's presets and toolchain files beside a
# project of one line), with a stand-in NDK whose toolchain file only says
# that it was read.
set -uo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/cmake" "$tmp/ndk/build/cmake"
cp "$src/CMakePresets.json" "$tmp/" && cp "$src"/cmake/*.cmake "$tmp/cmake/" || exit 1
printf 'cmake_minimum_required(VERSION 3.18)\nproject(preset_check LANGUAGES CXX)\n' >"$tmp/CMakeLists.txt"
printf 'message(FATAL_ERROR "the NDK toolchain file was read")\n' >"$tmp/ndk/build/cmake/android.toolchain.cmake"
failed=0
# expect WHAT ANDROID_NDK TEXT: the preset's output holds TEXT.
expect() {
  local out
  rm -rf "$tmp/build"
  if [ "$2" = unset ]; then
    out=$(cd "$tmp" && env -u ANDROID_NDK cmake --preset android-arm64 2>&1)
  else
    out=$(cd "$tmp" && ANDROID_NDK=$2 cmake --preset android-arm64 2>&1)
  fi
  if grep -q -F -- "$3" <<<"$(tr -s ' \n' '  ' <<<"$out")"; then
    echo "ok - $1"
  else
    echo "not ok - $1: no '$3' in:"
    echo "$out" | sed 's/^/  /'
    failed=1
  fi
}
expect "without ANDROID_NDK" unset "ANDROID_NDK is not set: set it to the Android NDK's folder"
expect "with ANDROID_NDK empty" "" "ANDROID_NDK is not set"
expect "with ANDROID_NDK naming no NDK" "$tmp/none" "ANDROID_NDK is $tmp/none, which holds no NDK"
expect "with an NDK: its toolchain file" "$tmp/ndk" "the NDK toolchain file was read"
exit "$failed"
