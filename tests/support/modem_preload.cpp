// Modem lines for a pseudo-terminal, for a program run by a test (the tool,
// the demo's JVM): preloaded (LD_PRELOAD) into the program. Every ioctl goes
// to the C library first; only the modem-line requests (TIOCMGET, TIOCMSET,
// TIOCMBIS, TIOCMBIC) that the tty refuses, as a pty does with ENOTTY, are
// answered here, the way a UART answers them. TIOCMSET, TIOCMBIS and TIOCMBIC
// change only the outputs (RTS, DTR, OUT1, OUT2, LOOP); the inputs (CTS, DSR,
// CD, RI) are what the far end drives, given once in the environment:
//   UARTLINK_TEST_MODEM=WORD   the word at the start, hex (inputs and outputs;
//                              0 when not given)
// One word per process: the programs it serves open one tty.

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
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
      *bits = static_cast<int>(word());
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
