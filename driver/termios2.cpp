// termios2: the kernel's terminal record with rates in bits per second.
//
// A file of its own because the kernel's <asm/termbits.h>, which defines
// struct termios2, BOTHER and TCSETS2's record, cannot be included beside
// glibc's <termios.h>, which every other file of the driver uses: both define
// struct termios (of different sizes), NCCS and the flag macros. Nothing here
// includes <termios.h> or the driver's header (which does); see
// termios2.h for the interface.

#include "termios2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <string.h>

namespace uartlink_detail {

static_assert(sizeof(tcflag_t) == sizeof(uint32_t), "flags travel as 32-bit words");

int termios2_apply(IoctlFn ioctl_fn, int fd, const LineFields& f, uint32_t rate) noexcept {
  struct termios2 t;
  memset(&t, 0, sizeof t);
  if (ioctl_fn(fd, TCGETS2, &t) != 0) return -1;
  t.c_iflag = f.iflag;
  t.c_oflag = f.oflag;
  // BOTHER for both directions: the rates are the two numbers below.
  t.c_cflag = (f.cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD)) | BOTHER |
              (static_cast<tcflag_t>(BOTHER) << IBSHIFT);
  t.c_lflag = f.lflag;
  t.c_line = f.line;
  const size_t n = f.ncc < sizeof t.c_cc ? f.ncc : sizeof t.c_cc;
  memcpy(t.c_cc, f.cc, n);
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  return ioctl_fn(fd, TCSETS2, &t);
}

int termios2_rates(IoctlFn ioctl_fn, int fd, uint32_t* out_rate, uint32_t* in_rate) noexcept {
  struct termios2 t;
  memset(&t, 0, sizeof t);
  if (ioctl_fn(fd, TCGETS2, &t) != 0) return -1;
  if (out_rate != nullptr) *out_rate = t.c_ospeed;
  if (in_rate != nullptr) *in_rate = t.c_ispeed;
  return 0;
}

}  // namespace uartlink_detail
