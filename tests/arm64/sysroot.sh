#!/usr/bin/env bash
# sysroot.sh DIR: unpacks the arm64 packages that the cross build needs
# (Android's liblog and jni.h, GoogleTest) into DIR/usr, without installing
# anything: installing them would pull libc6:arm64 and upgrade the host's
# libc. apt runs with a state and cache of its own under DIR/apt, so the
# host's package database and architecture list stay as they are.
# Quiet and idempotent: a sysroot that is already complete is kept.
set -euo pipefail
root=$(realpath -m "$1")
packages=(android-liblog android-liblog-dev android-libnativehelper-dev libgtest-dev)

stamp=$root/.complete
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then
  exit 0
fi

apt_dir=$root/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$root/debs"
: >"$apt_dir/status"
apt_opts=(
  -o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::State::status=$apt_dir/status" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64"
  -o "Acquire::Languages=none" -o "APT::Sandbox::User=root"
)
# The host's sources, read for arm64 into the private lists.
for attempt in 1 2 3; do
  if apt-get "${apt_opts[@]}" update -qq >"$root/apt-update.log" 2>&1; then break; fi
  [ "$attempt" -eq 3 ] && { cat "$root/apt-update.log" >&2; exit 1; }
  sleep 5
done
rm -f "$root"/debs/*.deb
(cd "$root/debs" && apt-get "${apt_opts[@]}" download -qq "${packages[@]/%/:arm64}")
for deb in "$root"/debs/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
# The lists are only needed for the download.
rm -rf "$apt_dir/lists"
echo "${packages[*]}" >"$stamp"
