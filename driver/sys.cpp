// What every port shares: the system-call table tests may override, the log
// helpers, the calling thread's status, and time.
//
// Sections:
//   1. System-call table
//   2. Log
//   3. The calling thread's status
//   4. Time

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "port.h"
#include "uartlink.h"
#include "write_pause.h"

namespace uartlink_detail {

// ---------------------------------------------------------------------------
// 1. System-call table
// ---------------------------------------------------------------------------
namespace {

// Every entry is a plain function of our own rather than the address of the
// libc function: with _FORTIFY_SOURCE, bionic declares read, write, poll,
// open and others as inline or overloaded fortified wrappers, whose address
// either cannot be taken or picks a variant nobody meant. A call from a
// wrapper goes through the ordinary (checked) path.
int real_open(const char* path, int flags) { return ::open(path, flags); }
int real_close(int fd) { return ::close(fd); }
ssize_t real_read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t real_write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int real_poll(struct pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
// The kernel reads the request as 32 bits. glibc declares it unsigned long;
// bionic an int, plus an unsigned overload: an unsigned long would be
// ambiguous there, an unsigned int picks one in both.
int real_ioctl(int fd, unsigned long request, void* arg) {
  return ::ioctl(fd, static_cast<unsigned int>(request), arg);
}
int real_dup_above(int fd, int lowest) { return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest); }
int real_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int real_tcgetattr(int fd, struct termios* t) { return ::tcgetattr(fd, t); }
int real_tcsetattr(int fd, int action, const struct termios* t) { return ::tcsetattr(fd, action, t); }
int real_tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
void* real_malloc(size_t n) { return ::malloc(n); }

// Sleeps for `us` from now, the whole time: nanosleep, restarted with what
// is left when a signal cuts it short.
void nanosleep_us(uint64_t us) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(us / 1000000u);
  left.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

// Sleeps until `deadline` on the timer; false when the timer failed. A
// close fires the timer early to end a write's pause (post_wake_token):
// this sleep, which no close is to cut, sleeps on to its deadline.
bool sleep_on_timer(int timer_fd, const struct timespec& deadline) {
  struct itimerspec at = {};
  at.it_value = deadline;
  do {
    if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &at, nullptr) != 0) return false;
    uint64_t expirations;
    ssize_t n;
    do {  // the deadline is absolute: a signal does not move it
      n = ::read(timer_fd, &expirations, sizeof expirations);
    } while (n == -1 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof expirations)) return false;
  } while (us_until(deadline) > 0);
  return true;
}

// Sleeps until `deadline` or until the cut says stop. On the port's pause
// timer when it is free: a close posts its wake-up token and then fires the
// timer (post_wake_token), so after the timer is armed either the look at
// the cut sees the token or the read sees the timer fire; the sleep costs
// what an uncut one does. With the timer in another sleeper's hands, in
// ppoll beside the close's wake-up descriptor; without that descriptor, in
// slices of at most 100 ms with a look for a close between them.
void sleep_until_cut(const struct timespec& deadline, const SleepCut& cut) {
  if (cut.timer_fd >= 0 && pthread_mutex_trylock(cut.timer_mutex) == 0) {
    struct itimerspec at = {};
    at.it_value = deadline;
    bool slept = false;
    if (timerfd_settime(cut.timer_fd, TFD_TIMER_ABSTIME, &at, nullptr) == 0) {
      slept = true;
      if (!cut.closing()) {
        uint64_t expirations;
        ssize_t n;
        do {
          n = ::read(cut.timer_fd, &expirations, sizeof expirations);
        } while (n == -1 && errno == EINTR);
        slept = n == static_cast<ssize_t>(sizeof expirations);
      }
    }
    pthread_mutex_unlock(cut.timer_mutex);
    if (slept) return;
  }
  if (cut.fd < 0) {
    constexpr uint64_t kSliceUs = 100000;
    for (uint64_t left = us_until(deadline); left > 0 && !cut.closing(); left = us_until(deadline)) {
      nanosleep_us(std::min(left, kSliceUs));
    }
    return;
  }
  for (uint64_t left = us_until(deadline); left > 0; left = us_until(deadline)) {
    struct pollfd wake = {};
    wake.fd = cut.fd;
    wake.events = POLLIN;
    struct timespec rel;
    rel.tv_sec = static_cast<time_t>(left / 1000000u);
    rel.tv_nsec = static_cast<long>((left % 1000000u) * 1000u);
    const int r = ::ppoll(&wake, 1, &rel, nullptr);
    if (r > 0) return;  // a close: cut short
    if (r == -1 && errno != EINTR) {  // cannot wait on the descriptor: sleep the rest
      nanosleep_us(left);
      return;
    }
  }
}

// The pause counts from the moment of the call (for a write, the end of
// write()). A timerfd armed at an absolute deadline has no timer slack and
// never wakes early, and it leaves the caller's thread settings alone;
// nanosleep oversleeps by the slack and the wake-up delay. The timer is the
// one of the port the thread pauses for (port_sleep_us, or the cut of a
// write's pause, which a close ends early).
void real_sleep_us(uint64_t us) {
  if (us == 0) return;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  add_us(deadline, us);
  if (const SleepCut* cut = current_sleep_cut()) {
    sleep_until_cut(deadline, *cut);
    return;
  }
  if (Port* p = pausing_port()) {
    if (load(p->pause_timer_fd) >= 0 && pthread_mutex_trylock(&p->pause_timer_mutex) == 0) {
      const bool slept = sleep_on_timer(load(p->pause_timer_fd), deadline);
      pthread_mutex_unlock(&p->pause_timer_mutex);
      if (slept) return;
    }
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t left_ns = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                          (deadline.tv_nsec - now.tv_nsec);
  if (left_ns > 0) nanosleep_us(static_cast<uint64_t>((left_ns + 999) / 1000));
}

constexpr SysCalls make_real_sys() {
  return SysCalls{
      real_open,      real_close, real_read,      real_write,     real_poll,    real_ioctl,
      real_dup_above, real_fcntl, real_tcgetattr, real_tcsetattr, real_tcflush, real_malloc,
      real_sleep_us,
  };
}

}  // namespace

const SysCalls real_sys = make_real_sys();
SysCalls sys = make_real_sys();

// ---------------------------------------------------------------------------
// 2. Log
// ---------------------------------------------------------------------------
void drv_log(int prio, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(prio, "RFIDUARTLINK_C", fmt, ap);
  va_end(ap);
}

void device_log(const Port& p, int prio, const char* fmt, ...) {
  if (!p.device_api) return;
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(prio, "RFIDUARTLINK_C", fmt, ap);
  va_end(ap);
}

// ---------------------------------------------------------------------------
// 3. The calling thread's status
// ---------------------------------------------------------------------------
namespace {
// The outcome of the calling thread's last data call or open, of either API.
thread_local int32_t last_status = UARTLINK_STATUS_NONE;
thread_local int32_t last_errno = 0;
}  // namespace

void set_last(int32_t status, int32_t err) noexcept {
  last_status = status;
  last_errno = status == UARTLINK_STATUS_FAILED ? err : 0;
}

void set_failure(int32_t err) noexcept {
  set_last(err == EIO ? UARTLINK_STATUS_HANGUP : UARTLINK_STATUS_FAILED, err);
}

int32_t thread_status() noexcept { return last_status; }
int32_t thread_errno() noexcept { return last_errno; }

// ---------------------------------------------------------------------------
// 4. Time
// ---------------------------------------------------------------------------
void add_us(struct timespec& t, uint64_t us) noexcept {
  t.tv_sec += static_cast<time_t>(us / 1000000u);
  t.tv_nsec += static_cast<long>((us % 1000000u) * 1000u);
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
}

int32_t ms_until(const struct timespec& deadline) noexcept {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                     (deadline.tv_nsec - now.tv_nsec);
  if (ns <= 0) return 0;
  const int64_t ms = (ns + 999999) / 1000000;  // rounded up: never wakes early
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

struct timespec deadline_in(int32_t ms) noexcept {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  add_us(t, static_cast<uint64_t>(ms) * 1000u);
  return t;
}

}  // namespace uartlink_detail
