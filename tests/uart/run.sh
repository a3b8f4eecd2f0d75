#!/usr/bin/env bash
# The driver against a real kernel serial driver: builds the guest tests
# (tests/uart/guest_test.cpp) statically with the driver's sources, packs them
# with busybox into an initramfs, boots Debian's kernel in QEMU (software
# emulation) and runs them against the guest's second UART, a 16550A under
# Linux's 8250 driver, in internal loopback.
#
# Installs its packages through `tools/setup.sh uart`; the kernel is taken
# from Debian's current linux-image package without installing it (only
# boot/vmlinuz-* is extracted, into build/uart/). Prints the guest's tests and
# ends with "N passed, N failed"; exits non-zero when a guest test failed or
# the guest never reported.
set -uo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tests/support/guest.sh
. tests/support/guest.sh

out=build/uart
boot_timeout=${UARTLINK_UART_TIMEOUT:-150}

give_up() {
  echo "uart: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}

bash tools/setup.sh uart || give_up "setup failed"
mkdir -p "$out"

# --- The kernel: Debian's current amd64 image, only its vmlinuz ----------------
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9].*-amd64$/ { print $2; exit }'
}
download_kernel() {
  rm -f "$out"/linux-image-*.deb
  (cd "$out" && apt-get download -qq "$pkg" 2>&1 | grep -v 'unsandboxed' >&2)
  ls "$out"/"$pkg"_*.deb 2>/dev/null | head -n 1
}
pkg=$(kernel_package)
[ -n "$pkg" ] && kernel=$out/vmlinuz-${pkg#linux-image-}
if [ -z "$pkg" ] || [ ! -s "$kernel" ]; then
  deb=
  [ -n "$pkg" ] && deb=$(download_kernel)
  if [ -z "$deb" ]; then
    # No package lists yet, or lists older than the archive: refresh once.
    for _ in $(seq 20); do  # another apt may hold the lock for a while
      apt-get update -qq >/dev/null 2>&1 && break
      sleep 6
    done
    pkg=$(kernel_package)
    [ -n "$pkg" ] || give_up "no linux-image-*-amd64 package known to apt"
    kernel=$out/vmlinuz-${pkg#linux-image-}
    [ -s "$kernel" ] || deb=$(download_kernel)
  fi
  if [ ! -s "$kernel" ]; then
    [ -n "$deb" ] || give_up "apt-get download $pkg failed"
    rm -f "$out"/vmlinuz-*  # an older kernel's
    deb_member "$deb" '^\./boot/vmlinuz-' "$kernel" || give_up "extracting boot/vmlinuz-* of $deb failed"
  fi
  rm -f "$out"/linux-image-*.deb
fi

# --- The guest program: static, the driver compiled in -------------------------
root=$out/rootfs
rm -rf "$root"
mkdir -p "$root/bin"
g++ -std=c++17 -O1 -g0 -static -pthread \
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wnon-virtual-dtor -Werror \
  -fno-exceptions -fno-rtti \
  -Idriver -Itests/support -isystem /usr/include/android \
  driver/*.cpp tests/uart/guest_test.cpp \
  -lgtest -o "$root/uart_guest_test" 2>"$out/build.log"
build_rc=$?
# GoogleTest's streaming listener (unused here) draws glibc's static-link
# warning about getaddrinfo; everything else is shown.
grep -v -e 'SocketWriter::MakeConnection' -e "warning: Using 'getaddrinfo' in statically linked" "$out/build.log" >&2
[ "$build_rc" -eq 0 ] || give_up "building the guest tests failed"

# The bring-up tool, static too, for the guest's test of "uartlinkctl list"
# (its log lines go to stderr through a stand-in for liblog).
g++ -std=c++17 -O1 -g0 -static -pthread -Wall -Wextra -Werror -fno-exceptions -fno-rtti \
  -Idriver -Itools/common -Itests/support -isystem /usr/include/android \
  driver/*.cpp tools/common/*.cpp tools/bringup/*.cpp tests/uart/log_stderr.cpp \
  -o "$root/bin/uartlinkctl" 2>"$out/build-tool.log" || { cat "$out/build-tool.log" >&2; give_up "building uartlinkctl failed"; }

# --- The initramfs: busybox, /init and the program -----------------------------
cp /bin/busybox "$root/bin/busybox"
cp tests/uart/init "$root/init"
chmod 755 "$root/init" "$root/bin/busybox"
pack_initramfs "$root" "$out/initramfs.cpio" || give_up "packing the initramfs failed"

# --- The host's end of the guest's third UART ---------------------------------
g++ -std=c++17 -O1 -Wall -Wextra -Werror tests/uart/host_far_end.cpp -o "$out/host_far_end" ||
  give_up "building the host's far end failed"

# --- Boot: ttyS0 is the console, ttyS1 the UART under test (loopback), ttyS2
# wired to a pty on the host ---------------------------------------------------
console=$out/console.log
guest_start "$boot_timeout" "$out/console.raw" qemu-system-x86_64 -accel tcg -m 256M \
  -nodefaults -no-reboot -display none \
  -serial stdio -serial null -chardev pty,id=far -serial chardev:far \
  -kernel "$kernel" -initrd "$out/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1 uartlink.far_end=1"
far_end_on_pty "$out/host_far_end" far "$out/far_end.log" || echo "uart: no far end on the host" >&2
guest_wait
qemu_rc=$guest_rc
tr -d '\r' <"$out/console.raw" >"$console"
cat "$console"

status_line=$(grep -E '^UARTLINK-GUEST-STATUS [0-9]+$' "$console" | tail -n 1)
counts=$(grep -E '^guest: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$console" | tail -n 1)
if [ -z "$status_line" ] || [ -z "$counts" ]; then
  ((qemu_rc == 124 || qemu_rc == 137)) && echo "uart: the guest did not finish within ${boot_timeout}s" >&2
  echo "uart: the guest never reported (qemu exit $qemu_rc); its console:" >&2
  tail -n 40 "$console" >&2
  give_up "no report from the guest"
fi
guest_rc=${status_line##* }
read -r passed failed skipped < <(sed -E 's/^guest: ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped$/\1 \2 \3/' <<<"$counts")
if [ "$guest_rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
  failed=1
fi
echo "$passed passed, $failed failed, $skipped skipped"
[ "$guest_rc" -eq 0 ] && [ "$failed" -eq 0 ]
