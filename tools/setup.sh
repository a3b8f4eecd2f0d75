#!/usr/bin/env bash
# Installs what building and testing libuartlink needs on a Debian 12 host.
# Idempotent and quiet: packages that are already installed are skipped.
set -euo pipefail

packages=(
  cmake make g++ binutils unzip
  libgtest-dev
  openjdk-17-jdk-headless openjdk-17-source
  android-liblog-dev
  junit5
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
