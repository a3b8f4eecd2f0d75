// A port's wake-ups: the close's token, the re-open's tokens, the pause timer.
//
// Linux does not wake a poll() when another thread closes the descriptor it
// waits on, so every wait of a port polls two eventfds beside the tty: the
// close posts a token on the first before it waits for the gate, a re-open
// one token on the second for every wait in progress.
//
// Both eventfds and the pause timer are made at the port's first call, and
// any of them that is missing (the process was at its descriptor limit) is
// made again by the next open, lazy open or close; each is written under
// open_mutex and read atomically. An eventfd is made only while nobody can
// hold a token of it (no close pending; no wait counted in reopen_waiters),
// so no token is ever lost or taken twice. While one is missing, a wait
// polls in slices of 100 ms and looks for a pending close and a re-open after
// each: the close's and the re-open's promises hold with that delay. The
// first failure is logged; again only after all were made once more.

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <initializer_list>

#include "port.h"

namespace uartlink_detail {
namespace {

// The driver's own descriptors keep clear of the standard ones, which a
// process may close and reuse for something else. -1 stays -1.
int above_stderr(int fd) {
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

// An eventfd used as a semaphore; -1 on failure.
int make_event_counter() { return above_stderr(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)); }

void write_tokens(int fd, uint64_t tokens) {
  ssize_t n;
  do {
    n = ::write(fd, &tokens, sizeof tokens);
  } while (n == -1 && errno == EINTR);
}

void take_token(int fd) {
  uint64_t value;
  ssize_t n;
  do {
    n = ::read(fd, &value, sizeof value);  // EFD_SEMAPHORE: takes one token
  } while (n == -1 && errno == EINTR);
}

bool all_made(const Port& p) {
  return load(p.wake_fd) >= 0 && load(p.reopen_fd) >= 0 && load(p.pause_timer_fd) >= 0;
}

// The port the calling thread sleeps for in port_sleep_us.
thread_local Port* pausing = nullptr;

}  // namespace

void make_missing_wakeups_locked(Port& p) noexcept {
  if (all_made(p)) return;
  int failure = 0;
  auto make = [&failure](int32_t& slot, int fd) {
    if (fd >= 0) {
      store(slot, fd);
    } else if (failure == 0) {
      failure = errno;
    }
  };
  if (load(p.wake_fd) < 0 && load(p.pending_closes) == 0) make(p.wake_fd, make_event_counter());
  if (load(p.reopen_fd) < 0 && p.reopen_waiters == 0) make(p.reopen_fd, make_event_counter());
  if (load(p.pause_timer_fd) < 0 && pthread_mutex_trylock(&p.pause_timer_mutex) == 0) {
    make(p.pause_timer_fd, above_stderr(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)));
    pthread_mutex_unlock(&p.pause_timer_mutex);
  }
  if (failure != 0) {
    // A person acts on it (the process is at its descriptor limit), on any port.
    if (!p.wakeup_failure_logged) {
      drv_log(ANDROID_LOG_ERROR,
              "uartlink : wake-up descriptor not made, errno = %d: a close or re-open is seen within 100 ms",
              failure);
    }
    p.wakeup_failure_logged = true;
  } else if (all_made(p)) {
    p.wakeup_failure_logged = false;
  }
}

void post_wake_token(Port& p) noexcept {
  Lock l(p.open_mutex);
  make_missing_wakeups_locked(p);
  __atomic_add_fetch(&p.pending_closes, 1, __ATOMIC_ACQ_REL);
  const int fd = load(p.wake_fd);
  if (fd >= 0) write_tokens(fd, 1);
  // Ends a write's pause sleeping on the timer: it looks for the token once
  // it has armed the timer, so either it sees the token or it sees this. A
  // sleeper that no close is to cut sleeps on (sleep_on_timer); the next one
  // arms the timer anew.
  const int timer = load(p.pause_timer_fd);
  if (timer >= 0) {
    struct itimerspec now = {};
    now.it_value.tv_nsec = 1;  // long past: expires at once
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &now, nullptr);
  }
}

void take_wake_token(Port& p) noexcept {
  Lock l(p.open_mutex);
  const int fd = load(p.wake_fd);
  if (fd >= 0) take_token(fd);
  __atomic_sub_fetch(&p.pending_closes, 1, __ATOMIC_ACQ_REL);
}

namespace {
// Caller holds open_mutex: one token on reopen_fd for every wait in progress.
void wake_waits_locked(Port& p) {
  if (p.reopen_waiters > 0 && load(p.reopen_fd) >= 0) {
    write_tokens(load(p.reopen_fd), static_cast<uint64_t>(p.reopen_waiters));
  }
}
}  // namespace

void note_reopen_locked(Port& p) noexcept {
  store(p.raw_fd, -1);
  __atomic_store_n(&p.reopen_gen, p.reopen_gen + 1, __ATOMIC_RELEASE);
  wake_waits_locked(p);
}

void cancel_reads(Port& p) noexcept {
  Lock l(p.open_mutex);
  __atomic_store_n(&p.cancel_gen, p.cancel_gen + 1, __ATOMIC_RELEASE);
  wake_waits_locked(p);
}

void take_reopen_tokens(Port& p, uint32_t count) noexcept {
  for (; count > 0 && load(p.reopen_fd) >= 0; --count) take_token(load(p.reopen_fd));
}

void close_wakeups(Port& p) noexcept {
  for (int32_t* slot : {&p.wake_fd, &p.reopen_fd, &p.pause_timer_fd}) {
    if (*slot >= 0) ::close(*slot);
    *slot = -1;
  }
}

void port_sleep_us(Port& p, uint64_t us) noexcept {
  Port* const outer = pausing;
  pausing = &p;
  sys.sleep_us(us);
  pausing = outer;
}

Port* pausing_port() noexcept { return pausing; }

}  // namespace uartlink_detail
