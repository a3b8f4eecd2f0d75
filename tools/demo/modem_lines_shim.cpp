// modem_lines_shim: preloaded into the demo's test runs, gives a
// pseudo-terminal the modem lines it lacks. Every ioctl goes to the system
// first; only the modem-line requests that a pty refuses (TIOCMGET, TIOCMSET,
// TIOCMBIS, TIOCMBIC with ENOTTY or EINVAL) are answered from one word kept
// here, which starts with the far end's CTS, DSR and CD on. So the demo's
// path for a line with modem lines runs without a UART.

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

// Inputs from the far end: the host can read them, not set them.
constexpr int kInputs = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI;
constexpr int kOutputs = TIOCM_RTS | TIOCM_DTR;
int modem_word = TIOCM_CTS | TIOCM_DSR | TIOCM_CD;

IoctlFn real_ioctl() {
  static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  return fn;
}

bool is_modem_request(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);

  IoctlFn fn = real_ioctl();
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = fn(fd, request, arg);
  if (result == 0 || !is_modem_request(request) || (errno != ENOTTY && errno != EINVAL) || arg == nullptr) {
    return result;
  }
  int* bits = static_cast<int*>(arg);
  switch (request) {
    case TIOCMGET:
      *bits = modem_word;
      break;
    case TIOCMSET:
      modem_word = (*bits & kOutputs) | (modem_word & kInputs);
      break;
    case TIOCMBIS:
      modem_word |= *bits & kOutputs;
      break;
    default:  // TIOCMBIC
      modem_word &= ~(*bits & kOutputs);
      break;
  }
  errno = 0;
  return 0;
}
