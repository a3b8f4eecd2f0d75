#!/usr/bin/env bash
# sysroot.sh DIR: unpacks the arm64 packages that the cross build needs
# (Android's liblog and jni.h, GoogleTest) into DIR/usr, without installing
# anything (tests/arm64/apt.sh: apt with a state and cache of its own under
# DIR/apt).
# Quiet and idempotent: a sysroot that is already complete is kept.
set -euo pipefail
root=$(realpath -m "$1")
packages=(android-liblog android-liblog-dev android-libnativehelper-dev libgtest-dev)

stamp=$root/.complete
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then
  exit 0
fi

# shellcheck source=tests/arm64/apt.sh
. "$(dirname "$0")/apt.sh"
arm64_apt_init "$root/apt"
mkdir -p "$root/debs"
arm64_apt_update
rm -f "$root"/debs/*.deb
arm64_apt_download "$root/debs" "${packages[@]}"
for deb in "$root"/debs/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
# The lists are only needed for the download.
arm64_apt_forget_lists
echo "${packages[*]}" >"$stamp"
