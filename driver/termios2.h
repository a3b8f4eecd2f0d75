// The kernel's terminal record with rate fields of its own (termios2), for
// rates that no speed code names (250000, 74880, 31250, ...).
//
// glibc's <termios.h> and the kernel's <asm/termbits.h> both define struct
// termios (of different sizes), NCCS and the flag macros, so no file can
// include both. The code that needs termios2 lives in termios2.cpp,
// which includes only the kernel's headers, and this interface uses plain
// types: the caller copies its own struct termios into a LineFields. The
// flag bits and the control-character indices are the kernel's in both
// (glibc passes them through unchanged); bionic's <termios.h> is the
// kernel's own, and the same split works there.
#ifndef UARTLINK_DRIVER_TERMIOS2_H
#define UARTLINK_DRIVER_TERMIOS2_H

#include <stddef.h>
#include <stdint.h>

namespace uartlink_detail {

// The ioctl of the driver's system-call table (SysCalls::ioctl).
using IoctlFn = int (*)(int fd, unsigned long request, void* arg);

// The terminal's modes and control characters, without its rate.
struct LineFields {
  uint32_t iflag, oflag, cflag, lflag;  // cflag's speed bits are ignored
  uint8_t line;
  uint8_t cc[32];
  size_t ncc;  // how many of cc are meant; the kernel takes its own count
};

// Applies `f` with input and output at `rate` bits per second, through
// TCSETS2 with BOTHER, in one call (no other rate in between). 0, or -1 with
// errno set (ENOSYS where the system has no termios2, as under qemu-user).
int termios2_apply(IoctlFn ioctl_fn, int fd, const LineFields& f, uint32_t rate) noexcept;

// The rates the kernel reports for the line (TCGETS2), whatever code set
// them. 0, or -1 with errno set.
int termios2_rates(IoctlFn ioctl_fn, int fd, uint32_t* out_rate, uint32_t* in_rate) noexcept;

}  // namespace uartlink_detail

#endif  // UARTLINK_DRIVER_TERMIOS2_H
