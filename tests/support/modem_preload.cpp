// Modem lines for a pseudo-terminal, for a program run by a test: preloaded
// (LD_PRELOAD) into the program, it answers the modem-line ioctls that a pty
// refuses with ENOTTY, the way a UART does. TIOCMSET, TIOCMBIS and TIOCMBIC
// change only the outputs (RTS, DTR, OUT1, OUT2, LOOP); the inputs (CTS, DSR,
// CD, RI) are what the far end drives, given once in the environment:
//   UARTLINK_TEST_MODEM=WORD   the word at the start, hex (inputs and outputs)
// Every other request goes to the C library's ioctl. One word per process:
// the programs it serves open one tty.

#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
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

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int* bits = static_cast<int*>(arg);
  switch (request) {
    case TIOCMGET:
      *bits = static_cast<int>(word());
      return 0;
    case TIOCMSET:
      word() = (word() & ~kOutputs) | (static_cast<unsigned>(*bits) & kOutputs);
      return 0;
    case TIOCMBIS:
      word() |= static_cast<unsigned>(*bits) & kOutputs;
      return 0;
    case TIOCMBIC:
      word() &= ~(static_cast<unsigned>(*bits) & kOutputs);
      return 0;
    default: {
      static IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
      return next(fd, request, arg);
    }
  }
}
