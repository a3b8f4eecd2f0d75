#!/usr/bin/env bash
# setup.sh [GROUP...]: installs what building and testing libuartlink needs on
# a Debian 12 host. The base group is always installed; further groups are
# named on the command line. Idempotent and quiet: packages that are already
# installed are skipped.
set -euo pipefail

declare -A groups
groups[base]="cmake make g++ binutils unzip libgtest-dev openjdk-17-jdk-headless openjdk-17-source android-liblog-dev junit5"
groups[uart]="qemu-system-x86 busybox-static"
groups[arm64]="g++-aarch64-linux-gnu binutils-aarch64-linux-gnu libasan8-arm64-cross libubsan1-arm64-cross libtsan2-arm64-cross qemu-user-static"
groups[arm64-kernel]="qemu-system-arm busybox-static"
groups[bench]="pkg-config libserialport-dev python3-serial gnuplot-nox strace linux-perf valgrind"
groups[fuzz]="clang libclang-rt-14-dev"

wanted=(base "$@")
packages=()
for g in "${wanted[@]}"; do
  if [ -z "${groups[$g]+set}" ]; then
    echo "setup: unknown group '$g' (known: ${!groups[*]})" >&2
    exit 2
  fi
  # shellcheck disable=SC2206
  packages+=(${groups[$g]})
done

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Another apt (a second setup, the machine's own updates) may hold the lock for a while.
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq >/dev/null
  $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
