#!/usr/bin/env bash
# The arm64 kernel stage: boots Debian's arm64 kernel in qemu-system-aarch64
# (the "virt" machine, a Cortex-A57, software emulation) with a busybox
# initramfs and runs there (tests/arm64/init):
#   1. the driver suite: the GoogleTest programs of the cross build
#      (build/arm64, the same programs the qemu-user stage runs) on the arm64
#      kernel's own ptys, with the cross toolchain's libc and Debian's arm64
#      liblog in the initramfs (liblog is shared only, so they are dynamic);
#   2. the PL011 tests (tests/arm64/pl011_test.cpp) on ttyAMA0, Linux's
#      amba-pl011 driver, wired to a far end on the host;
#   3. the 8250 tests of the x86-64 guest (tests/uart/guest_test.cpp) on two
#      8250s on PCI (QEMU's pci-serial): ttyS0 in loopback, ttyS1 wired to a
#      far end on the host.
# The console is a virtio console (hvc0), so the PL011 is free for the tests.
#
# Installs its packages through `tools/setup.sh arm64 arm64-kernel`; the
# kernel (the package linux-image-arm64 depends on) and busybox are arm64
# packages downloaded with a private apt state (tests/arm64/apt.sh) and
# unpacked, not installed, into build/arm64-kernel/ (remove that folder to
# take a newer kernel). Prints the guest's tests and ends with
# "arm64-kernel: N passed, N failed, N skipped"; exits non-zero when anything
# failed or the guest never reported.
set -uo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tests/support/guest.sh
. tests/support/guest.sh
# shellcheck source=tests/support/gtest_log.sh
. tests/support/gtest_log.sh
# shellcheck source=tests/arm64/apt.sh
. tests/arm64/apt.sh

out=$PWD/build/arm64-kernel
boot_timeout=${UARTLINK_ARM64_KERNEL_TIMEOUT:-300}
passed=0
failed=0
skipped=0
skip_notes=()

summary() { stage_summary arm64-kernel "the stage took ${SECONDS} s"; }

give_up() {
  echo "arm64-kernel: $*" >&2
  failed=$((failed + 1))
  summary
}

bash tools/setup.sh arm64 arm64-kernel || give_up "setup failed"
export JAVA_HOME=${UARTLINK_JAVA_HOME:-${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$(dpkg --print-architecture)}}
jobs=$(nproc)
((jobs > 4)) && jobs=4
sysroot=$PWD/build/arm64-sysroot
mkdir -p "$out"

echo "=== arm64-kernel: sysroot, kernel and busybox (at ${SECONDS}s)"
bash tests/arm64/sysroot.sh "$sysroot" || give_up "the arm64 sysroot could not be made"

# --- The guest's parts: the kernel, its virtio modules, busybox ----------------
parts=$out/parts
fetch_parts() {
  local pkg deb
  rm -rf "$parts" "$out/debs"
  mkdir -p "$parts" "$out/debs"
  arm64_apt_init "$out/apt"
  arm64_apt_update || return 1
  pkg=$(arm64_apt_depends linux-image-arm64 | grep -E '^linux-image-[0-9].*-arm64$' | head -n 1)
  [ -n "$pkg" ] || { echo "no linux-image-*-arm64 package behind linux-image-arm64" >&2; return 1; }
  arm64_apt_download "$out/debs" "$pkg" busybox-static || return 1
  deb=$(ls "$out"/debs/"$pkg"_*.deb | head -n 1)
  # One pass over the kernel's 60 MB package for its four members.
  mkdir -p "$out/debs/x"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$out/debs/x" --wildcards './boot/vmlinuz-*' './boot/config-*' \
    '*/kernel/drivers/virtio/virtio_mmio.ko' '*/kernel/drivers/char/virtio_console.ko' || return 1
  mv "$out"/debs/x/boot/vmlinuz-* "$parts/vmlinuz" && mv "$out"/debs/x/boot/config-* "$parts/config" &&
    find "$out/debs/x" \( -name virtio_mmio.ko -o -name virtio_console.ko \) -exec mv {} "$parts/" \; &&
    [ -s "$parts/virtio_mmio.ko" ] && [ -s "$parts/virtio_console.ko" ] &&
    deb_member "$(ls "$out"/debs/busybox-static_*.deb | head -n 1)" '^\./bin/busybox$' "$parts/busybox" ||
    return 1
  arm64_apt_forget_lists
  rm -rf "$out/debs"
  echo "$pkg" >"$parts/.complete"
}
if [ ! -s "$parts/.complete" ]; then
  fetch_parts || give_up "fetching the arm64 kernel and busybox failed"
fi
echo "kernel package $(cat "$parts/.complete")"
# What the 8250s on PCI need, built in (no module of theirs is loaded).
for option in CONFIG_PCI_HOST_GENERIC CONFIG_SERIAL_8250 CONFIG_SERIAL_8250_PCI CONFIG_SERIAL_AMBA_PL011; do
  grep -qx "$option=y" "$parts/config" || give_up "the kernel is not built with $option=y"
done

# --- 1. The driver suite, as the cross build makes it ---------------------------
echo "=== arm64-kernel: the cross build's test programs (at ${SECONDS}s)"
build=build/arm64
mkdir -p "$build"
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUARTLINK_WERROR=ON \
     -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DUARTLINK_ARM64_SYSROOT="$sysroot" \
     >"$out/configure.log" 2>&1; then
  cat "$out/configure.log"
  give_up "configuring $build failed"
fi
mapfile -t programs < <(awk '{print $NF}' "$build/gtest_programs.txt")
((${#programs[@]})) || give_up "no test programs in $build/gtest_programs.txt"
targets=()
for p in "${programs[@]}"; do targets+=("$(basename "$p")"); done
if ! cmake --build "$build" -j"$jobs" --target "${targets[@]}" >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log"
  give_up "building the test programs failed"
fi

root=$out/rootfs
rm -rf "$root"
mkdir -p "$root/bin" "$root/lib/modules" "$root/suite"
for p in "${programs[@]}"; do
  aarch64-linux-gnu-strip -o "$root/suite/$(basename "$p")" "$p" || give_up "copying $p failed"
done
# Their libraries: the cross toolchain's libc and C++ runtime, and liblog.
for lib in ld-linux-aarch64.so.1 libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1; do
  cp -L "/usr/aarch64-linux-gnu/lib/$lib" "$root/lib/" || give_up "no $lib in the cross toolchain"
done
cp -L "$sysroot/usr/lib/aarch64-linux-gnu/android/liblog.so.0" "$root/lib/" || give_up "no arm64 liblog"

# --- 2. and 3. The UART tests: static, the driver compiled in -------------------
echo "=== arm64-kernel: the UART tests (at ${SECONDS}s)"
cross_static() {
  local source=$1 name=$2 rc
  aarch64-linux-gnu-g++ -std=c++17 -O1 -g0 -static -pthread \
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wnon-virtual-dtor -Werror \
    -fno-exceptions -fno-rtti \
    -Idriver -Itests/support -isystem "$sysroot/usr/include/android" -isystem "$sysroot/usr/include" \
    driver/*.cpp "$source" \
    -L"$sysroot/usr/lib/aarch64-linux-gnu" -lgtest -o "$root/$name" 2>"$out/$name.build.log"
  rc=$?
  # GoogleTest's streaming listener (unused here) draws glibc's static-link
  # warning about getaddrinfo; everything else is shown.
  grep -v -e 'SocketWriter::MakeConnection' -e "warning: Using 'getaddrinfo' in statically linked" \
    "$out/$name.build.log" >&2
  return $rc
}
cross_static tests/arm64/pl011_test.cpp pl011_test & pl011_build=$!
cross_static tests/uart/guest_test.cpp uart_guest_test & uart_build=$!
wait $pl011_build || give_up "building the PL011 tests failed"
wait $uart_build || give_up "building the 8250 tests failed"

g++ -std=c++17 -O1 -Wall -Wextra -Werror tests/uart/host_far_end.cpp -o "$out/host_far_end" ||
  give_up "building the host's far end failed"

# --- The initramfs ---------------------------------------------------------------
cp "$parts/busybox" "$root/bin/busybox"
cp "$parts/virtio_mmio.ko" "$parts/virtio_console.ko" "$root/lib/modules/"
cp tests/arm64/init "$root/init"
chmod 755 "$root/init" "$root/bin/busybox"
pack_initramfs "$root" "$out/initramfs.cpio" || give_up "packing the initramfs failed"

# --- Boot ------------------------------------------------------------------------
# The console on hvc0; the PL011 and the second 8250 wired to Unix sockets on
# which QEMU waits for the far ends before it starts the guest; the first
# 8250 (its loopback under test) wired to nothing.
echo "=== arm64-kernel: the guest (at ${SECONDS}s)"
rm -f "$out"/*.sock
boot_start=$SECONDS
guest_start "$boot_timeout" "$out/console.raw" qemu-system-aarch64 \
  -M virt -cpu cortex-a57 -smp 2 -m 512M -accel tcg \
  -nodefaults -no-reboot -display none \
  -chardev stdio,id=con -device virtio-serial-device -device virtconsole,chardev=con \
  -chardev socket,id=pl011,path="$out/pl011.sock",server=on,wait=on -serial chardev:pl011 \
  -device pci-serial,addr=2 \
  -chardev socket,id=far8250,path="$out/8250.sock",server=on,wait=on -device pci-serial,chardev=far8250,addr=3 \
  -kernel "$parts/vmlinuz" -initrd "$out/initramfs.cpio" \
  -append "console=hvc0 quiet panic=-1 uartlink.far_end=1"
far_end_on_socket "$out/host_far_end" "$out/pl011.sock" "$out/far_end_pl011.log" &&
  far_end_on_socket "$out/host_far_end" "$out/8250.sock" "$out/far_end_8250.log" ||
  echo "arm64-kernel: no far end on the host" >&2
guest_wait
console=$out/console.log
tr -d '\r' <"$out/console.raw" >"$console"
cat "$console"
echo "arm64-kernel: the guest ran $((SECONDS - boot_start)) s (qemu exit $guest_rc)"

# --- The counts, program by program ---------------------------------------------
logs=$out/logs
rm -rf "$logs"
mkdir -p "$logs"
awk -v dir="$logs" '
  /^UARTLINK-LOG-BEGIN / { name = $2; file = dir "/" name ".log"; printf "" > file; next }
  /^UARTLINK-LOG-END / { if (file != "") { print "exit " $NF >> file; close(file) } file = ""; next }
  file != "" { print >> file }' "$console"

# count NAME LABEL: adds the counts of logs/NAME.log; a missing log fails.
count() {
  local name=$1 label=$2 log=$logs/$1.log
  if [ ! -f "$log" ]; then
    echo "$label $name: no output from the guest"
    failed=$((failed + 1))
    return
  fi
  stage_count "$label $name" "$log"
  if ((stage_bad)); then
    grep -E '^\[  FAILED  \]' "$log" | sort -u | head -n 20
  fi
  stage_note_skips "$label" "$log"
}

echo "--- the guest's programs"
shards=$(sed -nE 's/^guest: kernel .*, ([0-9]+) processors$/\1/p' "$console" | head -n 1)
if [ -z "$shards" ]; then
  echo "arm64-kernel: the guest never started its tests; its console:" >&2
  tail -n 40 "$console" >&2
  failed=$((failed + 1))
else
  for p in "${programs[@]}"; do
    for ((i = 0; i < shards; i++)); do count "$(basename "$p")-shard$i" "suite"; done
  done
fi
count pl011_test pl011
count uart_guest_test 8250
if ! grep -qx 'UARTLINK-GUEST-DONE' "$console"; then
  ((guest_rc == 124 || guest_rc == 137)) && echo "arm64-kernel: the guest did not finish within ${boot_timeout}s" >&2
  echo "arm64-kernel: the guest did not finish its run (qemu exit $guest_rc)" >&2
  failed=$((failed + 1))
fi
summary
