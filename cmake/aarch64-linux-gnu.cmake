# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; the
# test programs run under qemu-aarch64 (qemu-user-static).
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# UARTLINK_ARM64_SYSROOT names the folder into which tests/arm64/sysroot.sh
# unpacked the arm64 packages (liblog, jni.h, GoogleTest); build/arm64-sysroot
# by default. Libraries, headers and packages are searched only there and in
# the cross toolchain's own folder, never on the host.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT UARTLINK_ARM64_SYSROOT)
  if(DEFINED ENV{UARTLINK_ARM64_SYSROOT})
    set(UARTLINK_ARM64_SYSROOT "$ENV{UARTLINK_ARM64_SYSROOT}")
  else()
    get_filename_component(UARTLINK_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm64-sysroot" ABSOLUTE)
  endif()
endif()
set(UARTLINK_ARM64_SYSROOT "${UARTLINK_ARM64_SYSROOT}" CACHE PATH "Unpacked arm64 packages")
# The cross toolchain's own libc; a multiarch arm64 libc must not be mixed in.
set(UARTLINK_ARM64_LIBC /usr/aarch64-linux-gnu)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UARTLINK_ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${UARTLINK_ARM64_LIBC}" "${UARTLINK_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu runs the test programs (and gtest discovery at build time) with the
# toolchain's libc and the sysroot's liblog. Its own environment carries the
# sanitizer options, as the sanitizers read qemu's environment, not the one
# given with -E: LeakSanitizer cannot work under qemu-user. ThreadSanitizer
# needs the address space laid out without randomisation (setarch -R).
find_program(UARTLINK_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(UARTLINK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env ASAN_OPTIONS=detect_leaks=0
      setarch ${CMAKE_HOST_SYSTEM_PROCESSOR} -R
      ${UARTLINK_QEMU_AARCH64} -L ${UARTLINK_ARM64_LIBC}
      -E LD_LIBRARY_PATH=${UARTLINK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/android)
endif()
