// Preloaded into benchmark processes (LD_PRELOAD), never into the library:
//  - with BENCH_FAKE_MODEM=1, answers the modem-line ioctls that a
//    pseudo-terminal refuses (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC), and
//    TIOCGSERIAL, from a word kept per process; every other request goes to
//    the kernel unchanged;
//  - counts malloc-family calls and frees made on a thread while that thread
//    has counting switched on (bench_alloc_begin / bench_alloc_end, found by
//    the benchmark's JNI library with dlsym).
#include <errno.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t k);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
void* __libc_memalign(size_t a, size_t n);
}

namespace {

thread_local bool counting = false;
thread_local uint64_t allocs = 0;
thread_local uint64_t frees = 0;
unsigned modem_word = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR;

bool fake_modem() {
  static int on = -1;
  if (on < 0) {
    const char* v = getenv("BENCH_FAKE_MODEM");
    on = v != nullptr && strcmp(v, "1") == 0;
  }
  return on == 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void bench_alloc_begin() {
  allocs = 0;
  frees = 0;
  counting = true;
}

// Stops counting; stores the counts since bench_alloc_begin.
__attribute__((visibility("default"))) void bench_alloc_end(uint64_t* a, uint64_t* f) {
  counting = false;
  *a = allocs;
  *f = frees;
}

__attribute__((visibility("default"))) void* malloc(size_t n) {
  if (counting) ++allocs;
  return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(size_t n, size_t k) {
  if (counting) ++allocs;
  return __libc_calloc(n, k);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
  if (counting) ++allocs;
  return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void free(void* p) {
  if (counting && p != nullptr) ++frees;
  __libc_free(p);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, size_t a, size_t n) {
  if (counting) ++allocs;
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const long r = syscall(SYS_ioctl, fd, req, arg);
  if (r == -1 && errno == ENOTTY && fake_modem()) {
    switch (req) {
      case TIOCMGET:
        *static_cast<int*>(arg) = static_cast<int>(modem_word);
        return 0;
      case TIOCMSET:
        modem_word = static_cast<unsigned>(*static_cast<int*>(arg));
        return 0;
      case TIOCMBIS:
        modem_word |= static_cast<unsigned>(*static_cast<int*>(arg));
        return 0;
      case TIOCMBIC:
        modem_word &= ~static_cast<unsigned>(*static_cast<int*>(arg));
        return 0;
      case TIOCGSERIAL: {
        struct serial_struct* s = static_cast<struct serial_struct*>(arg);
        memset(s, 0, sizeof *s);
        s->type = PORT_16550A;
        s->baud_base = 115200;
        return 0;
      }
      default:
        break;
    }
  }
  return static_cast<int>(r);
}

}  // extern "C"
