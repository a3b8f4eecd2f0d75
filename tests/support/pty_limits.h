// What the terminal layer under the tests does with a pseudo-terminal, found
// by trying it on a fresh pty of its own (never by the driver, never by the
// name of the architecture).
//
// On a Linux kernel a pty keeps every speed, CMSPAR, and answers TCGETS2,
// TIOCGEXCL and the break ioctls. A user-mode emulator (qemu-user running an
// aarch64 build on another host) translates the terminal calls itself and
// does less: it knows speeds only up to B460800 (B921600 reads back as B0),
// drops CMSPAR, and answers TCGETS2, TIOCGEXCL and the break ioctls with
// ENOSYS. A test that needs one of these asks here first and skips with the
// reason returned:
//
//   if (std::string why = pty_limits::speed_not_kept(B921600); !why.empty())
//     GTEST_SKIP() << why;
//
// Every function returns an empty string when the pty behaves as the kernel's.
#ifndef UARTLINK_TESTS_PTY_LIMITS_H
#define UARTLINK_TESTS_PTY_LIMITS_H

#include <errno.h>
#include <stdio.h>
#include <pty.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace pty_limits {

namespace detail {

// A pty pair that closes itself; the slave raw.
struct Probe {
  int master = -1;
  int slave = -1;
  Probe() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      master = slave = -1;
      return;
    }
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~Probe() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  bool ok() const { return slave >= 0; }
};

inline std::string hex(unsigned long v) {
  char b[24];
  snprintf(b, sizeof b, "0x%lx", v);
  return b;
}

inline std::string errno_text(int err) { return std::to_string(err) + " (" + strerror(err) + ")"; }

}  // namespace detail

// Why a pty here does not keep `code` as its speed, or "".
inline std::string speed_not_kept(speed_t code) {
  detail::Probe p;
  if (!p.ok()) return "no pty to probe";
  struct termios t;
  if (tcgetattr(p.slave, &t) != 0) return "tcgetattr on a pty failed";
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  if (tcsetattr(p.slave, TCSANOW, &t) != 0) {
    return "a pty refuses speed code " + detail::hex(code) + ": tcsetattr errno " + detail::errno_text(errno);
  }
  struct termios back;
  if (tcgetattr(p.slave, &back) != 0) return "tcgetattr on a pty failed";
  if (cfgetospeed(&back) != code || cfgetispeed(&back) != code) {
    return "a pty here reads speed code " + detail::hex(code) + " back as " +
           detail::hex(cfgetospeed(&back)) +
           " (the terminal layer, e.g. a user-mode emulator, does not translate it)";
  }
  return "";
}

// Why a pty here does not keep CMSPAR, or "".
inline std::string cmspar_not_kept() {
  detail::Probe p;
  if (!p.ok()) return "no pty to probe";
  struct termios t;
  if (tcgetattr(p.slave, &t) != 0) return "tcgetattr on a pty failed";
  t.c_cflag |= CMSPAR | PARODD;
  tcsetattr(p.slave, TCSANOW, &t);  // -1 when the pty kept less (it drops PARENB anyway)
  struct termios back;
  if (tcgetattr(p.slave, &back) != 0) return "tcgetattr on a pty failed";
  if ((back.c_cflag & CMSPAR) == 0) {
    return "a pty here drops CMSPAR (the terminal layer, e.g. a user-mode emulator, does not carry it)";
  }
  return "";
}

// Why TCGETS2 does not work on a pty here, or "".
inline std::string tcgets2_missing() {
  // struct termios2 of the kernel (asm/termbits.h clashes with glibc's
  // termios.h): the termios fields and the two speeds, 44 bytes.
  struct Termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
  };
  static_assert(sizeof(Termios2) == 44, "struct termios2 of the kernel");
  detail::Probe p;
  if (!p.ok()) return "no pty to probe";
  Termios2 t2;
  memset(&t2, 0, sizeof t2);
  if (ioctl(p.slave, _IOR('T', 0x2A, Termios2), &t2) != 0) {
    return "TCGETS2 on a pty fails with errno " + detail::errno_text(errno);
  }
  return "";
}

// Why the break ioctls (TIOCSBRK, TIOCCBRK) do not work on a pty here, or "".
inline std::string break_missing() {
  detail::Probe p;
  if (!p.ok()) return "no pty to probe";
  if (ioctl(p.slave, TIOCSBRK) != 0) return "TIOCSBRK on a pty fails with errno " + detail::errno_text(errno);
  if (ioctl(p.slave, TIOCCBRK) != 0) return "TIOCCBRK on a pty fails with errno " + detail::errno_text(errno);
  return "";
}

// Why the exclusive flag of a pty cannot be read back here (TIOCGEXCL), or "".
inline std::string exclusive_query_missing() {
  detail::Probe p;
  if (!p.ok()) return "no pty to probe";
  int excl = 0;
  if (ioctl(p.slave, TIOCGEXCL, &excl) != 0) return "TIOCGEXCL on a pty fails with errno " + detail::errno_text(errno);
  return "";
}

}  // namespace pty_limits

#endif  // UARTLINK_TESTS_PTY_LIMITS_H
