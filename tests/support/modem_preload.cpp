// Modem lines for a pseudo-terminal, for a program run by a test (the tool,
// the demo's JVM): preloaded (LD_PRELOAD) into the program. Every ioctl goes
// to the C library first; only the modem-line requests (TIOCMGET, TIOCMSET,
// TIOCMBIS, TIOCMBIC) that the tty refuses, as a pty does with ENOTTY, are
// answered here, the way a UART answers them. TIOCMSET, TIOCMBIS and TIOCMBIC
// change only the outputs (RTS, DTR, OUT1, OUT2, LOOP); the inputs (CTS, DSR,
// CD, RI) are what the far end drives, given once in the environment:
//   UARTLINK_TEST_MODEM=WORD   the word at the start, hex (inputs and outputs;
//                              0 when not given)
//   UARTLINK_TEST_MODEM_FILE=F the inputs, read again from file F (a hex word)
//                              at each TIOCMGET, so a test can change them
//                              while the program runs
// One word per process: the programs it serves open one tty.

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>

namespace {

constexpr unsigned kOutputs = TIOCM_RTS | TIOCM_DTR | 0x2000 | 0x4000 | 0x8000;

unsigned g_word = 0;
bool g_loaded = false;

unsigned& word() {
  if (!g_loaded) {
    const char* w = getenv("UARTLINK_TEST_MODEM");
    g_word = w != nullptr ? static_cast<unsigned>(strtoul(w, nullptr, 16)) : 0;
    g_loaded = true;
  }
  return g_word;
}

// The inputs of UARTLINK_TEST_MODEM_FILE, or 0 without one.
unsigned inputs_from_file() {
  const char* path = getenv("UARTLINK_TEST_MODEM_FILE");
  if (path == nullptr) return 0;
  FILE* f = fopen(path, "re");
  if (f == nullptr) return 0;
  unsigned w = 0;
  if (fscanf(f, "%x", &w) != 1) w = 0;
  fclose(f);
  return w & ~kOutputs;
}

using IoctlFn = int (*)(int, unsigned long, void*);

bool is_modem_request(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = next(fd, request, arg);
  if (result == 0 || !is_modem_request(request) || (errno != ENOTTY && errno != EINVAL) ||
      arg == nullptr) {
    return result;
  }
  int* bits = static_cast<int*>(arg);
  switch (request) {
    case TIOCMGET:
      *bits = static_cast<int>(word() | inputs_from_file());
      break;
    case TIOCMSET:
      word() = (word() & ~kOutputs) | (static_cast<unsigned>(*bits) & kOutputs);
      break;
    case TIOCMBIS:
      word() |= static_cast<unsigned>(*bits) & kOutputs;
      break;
    default:  // TIOCMBIC
      word() &= ~(static_cast<unsigned>(*bits) & kOutputs);
      break;
  }
  errno = 0;
  return 0;
}

// Two more stand-ins for what a UART does and a pty does not, each only when
// its variable is set:
//   UARTLINK_TEST_MAX_RATE=N     a tcsetattr asking for an output speed above
//                                N bits/s keeps the line's speed, as an 8250
//                                does for a rate its clock cannot divide down
//                                to (the call still succeeds)
//   UARTLINK_TEST_SKIP_FLUSHES=N the first N tcflush calls do nothing, so
//                                bytes waiting before the line was set stay
//                                queued (a backlog the program must notice)
#include <string.h>
#include <termios.h>

namespace {

struct RateCode {
  long rate;
  speed_t code;
};
constexpr RateCode kRateCodes[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},
                                   {57600, B57600},   {115200, B115200}, {230400, B230400},
                                   {460800, B460800}, {921600, B921600}};

long rate_of(speed_t code) {
  for (const RateCode& r : kRateCodes) {
    if (r.code == code) return r.rate;
  }
  return 0;
}

using TcsetattrFn = int (*)(int, int, const struct termios*);
using TcflushFn = int (*)(int, int);

}  // namespace

extern "C" __attribute__((visibility("default"))) int tcsetattr(int fd, int action,
                                                                 const struct termios* t) {
  static TcsetattrFn next = reinterpret_cast<TcsetattrFn>(dlsym(RTLD_NEXT, "tcsetattr"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const char* max = getenv("UARTLINK_TEST_MAX_RATE");
  if (max == nullptr || t == nullptr || rate_of(cfgetospeed(t)) <= strtol(max, nullptr, 10)) {
    return next(fd, action, t);
  }
  struct termios now;
  if (tcgetattr(fd, &now) != 0) return next(fd, action, t);
  struct termios kept = *t;
  cfsetospeed(&kept, cfgetospeed(&now));
  cfsetispeed(&kept, cfgetispeed(&now));
  return next(fd, action, &kept);
}

extern "C" __attribute__((visibility("default"))) int tcflush(int fd, int queue) {
  static TcflushFn next = reinterpret_cast<TcflushFn>(dlsym(RTLD_NEXT, "tcflush"));
  static long skipped = 0;
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const char* skip = getenv("UARTLINK_TEST_SKIP_FLUSHES");
  if (skip != nullptr && skipped < strtol(skip, nullptr, 10)) {
    ++skipped;
    return 0;
  }
  return next(fd, queue);
}
