// The port: device record, lifecycle, readiness wait, transfers, receive buffers.
//
// Sections:
//   1. System-call table and log helper
//   2. Globals and locks
//   3. Close gate and wake-up descriptor
//   4. Device record and port lifecycle
//   5. Readiness wait
//   6. Receive buffers
//   7. Transfers
//
// The threading contract and the lock order are written down in uartlink.h.

#include "uartlink.h"
#include "write_pause.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

namespace uartlink_detail {

// ---------------------------------------------------------------------------
// 1. System-call table and log helper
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
int real_dup_above(int fd, int lowest) { return ::fcntl(fd, F_DUPFD, lowest); }
int real_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int real_tcgetattr(int fd, struct termios* t) { return ::tcgetattr(fd, t); }
int real_tcsetattr(int fd, int action, const struct termios* t) { return ::tcsetattr(fd, action, t); }
int real_tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
void* real_malloc(size_t n) { return ::malloc(n); }

// The write pause's timer: a CLOCK_MONOTONIC timerfd, made beside the
// wake-up descriptors; -1 while it cannot be made (it is tried again with
// them). Written under the mutex, read atomically. One sleeper uses it at a
// time (the mutex); another pausing at the same moment (a close beside a
// write's pause) sleeps the old way.
int pause_timer_fd = -1;
pthread_mutex_t pause_timer_mutex = PTHREAD_MUTEX_INITIALIZER;

// Sleeps for `us` from now, the whole time: nanosleep, restarted with what
// is left when a signal cuts it short.
void nanosleep_us(uint64_t us) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(us / 1000000u);
  left.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

// Sleeps until `deadline` on the timer; false when the timer failed.
bool sleep_on_timer(const struct timespec& deadline) {
  struct itimerspec at = {};
  at.it_value = deadline;
  if (timerfd_settime(pause_timer_fd, TFD_TIMER_ABSTIME, &at, nullptr) != 0) return false;
  uint64_t expirations;
  ssize_t n;
  do {  // the deadline is absolute: a signal does not move it
    n = ::read(pause_timer_fd, &expirations, sizeof expirations);
  } while (n == -1 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof expirations);
}

// Sleeps until `deadline` or until the cut says stop: on the timer (or, when
// another thread has it, in ppoll) beside the cut's descriptor; without that
// descriptor, in slices of at most 100 ms with a look at the cut between them.
void sleep_until_cut(const struct timespec& deadline, const SleepCut& cut) {
  if (cut.fd < 0) {
    constexpr uint64_t kSliceUs = 100000;
    for (uint64_t left = us_until(deadline); left > 0 && !cut.pending(); left = us_until(deadline)) {
      nanosleep_us(std::min(left, kSliceUs));
    }
    return;
  }
  bool on_timer = false;
  if (__atomic_load_n(&pause_timer_fd, __ATOMIC_ACQUIRE) >= 0 && pthread_mutex_trylock(&pause_timer_mutex) == 0) {
    struct itimerspec at = {};
    at.it_value = deadline;
    on_timer = timerfd_settime(pause_timer_fd, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
    if (!on_timer) pthread_mutex_unlock(&pause_timer_mutex);
  }
  for (;;) {
    struct pollfd fds[2] = {};
    fds[0].fd = cut.fd;
    fds[0].events = POLLIN;
    fds[1].fd = on_timer ? pause_timer_fd : -1;
    fds[1].events = POLLIN;
    int r;
    if (on_timer) {
      r = ::poll(fds, 2, -1);
    } else {
      const uint64_t left = us_until(deadline);
      if (left == 0) break;
      struct timespec rel;
      rel.tv_sec = static_cast<time_t>(left / 1000000u);
      rel.tv_nsec = static_cast<long>((left % 1000000u) * 1000u);
      r = ::ppoll(fds, 2, &rel, nullptr);
    }
    if (r > 0 && (fds[0].revents & POLLIN) != 0) break;  // cut short
    if (r > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t expirations;
      if (::read(pause_timer_fd, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations)) {
        break;
      }
    }
    if (r == -1 && errno != EINTR) {  // cannot wait on the descriptors: sleep the rest
      const uint64_t left = us_until(deadline);
      if (left > 0) nanosleep_us(left);
      break;
    }
  }
  if (on_timer) {
    const struct itimerspec off = {};
    timerfd_settime(pause_timer_fd, 0, &off, nullptr);  // a cut sleep leaves the timer armed
    pthread_mutex_unlock(&pause_timer_mutex);
  }
}

// The pause counts from the moment of the call (for a write, the end of
// write()). A timerfd armed at an absolute deadline has no timer slack and
// never wakes early, and it leaves the caller's thread settings alone;
// nanosleep oversleeps by the slack and the wake-up delay. Inside a
// SleepCutScope (a write's pause) the thread's cut ends it early.
void real_sleep_us(uint64_t us) {
  if (us == 0) return;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  add_us(deadline, us);
  if (const SleepCut* cut = current_sleep_cut()) {
    sleep_until_cut(deadline, *cut);
    return;
  }
  if (__atomic_load_n(&pause_timer_fd, __ATOMIC_ACQUIRE) >= 0 && pthread_mutex_trylock(&pause_timer_mutex) == 0) {
    const bool slept = sleep_on_timer(deadline);
    pthread_mutex_unlock(&pause_timer_mutex);
    if (slept) return;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t left_ns = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                          (deadline.tv_nsec - now.tv_nsec);
  if (left_ns > 0) nanosleep_us(static_cast<uint64_t>((left_ns + 999) / 1000));
}

constexpr SysCalls make_real_sys() {
  return SysCalls{
      real_open,      real_close, real_read,      real_write,      real_poll,    real_ioctl,
      real_dup_above, real_fcntl, real_tcgetattr, real_tcsetattr, real_tcflush, real_malloc,
      real_sleep_us,
  };
}

}  // namespace

const SysCalls real_sys = make_real_sys();
SysCalls sys = make_real_sys();

void drv_log(int prio, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(prio, "RFIDUARTLINK_C", fmt, ap);
  va_end(ap);
}

}  // namespace uartlink_detail

using namespace uartlink_detail;

// ---------------------------------------------------------------------------
// 2. Globals and locks
// ---------------------------------------------------------------------------
extern "C" {

// Port record: fd and block_open written under open_mutex, read atomically
// anywhere; path read and written under open_mutex. Zero at load.
uartlink_port_t uartlink;

// Device record: zero at load, slots stored atomically by uartlink_device_open.
uartlink_device_t suartlinkDevice;

int32_t Module_Ver = 1;

// Receive buffers: protected by buf_mutex.
int32_t PerRead_Size;
int32_t BulkRecv_Size;
uint8_t* PerReadBuf;
uint8_t* BulkRecvBuf;

}  // extern "C"

namespace {

constexpr int32_t RecvSizePerBulk_def = 4096;
constexpr int32_t RecvSizePerRead_def = 512;
constexpr uint64_t kClosePauseUs = 20000;
// The silence that ends a burst in the raw mode set_serial_settings sets
// (VTIME 5); also what a burst on a line of unknown mode waits at most
// between two chunks.
constexpr int32_t kLineSilenceMs = 500;

pthread_once_t init_once = PTHREAD_ONCE_INIT;

// Recursive, made by init_globals. send_data runs wholly under send_mutex,
// read_data wholly under read_mutex.
pthread_mutex_t send_mutex;
pthread_mutex_t read_mutex;

// Guards fd, block_open and path of the port record for the short steps that
// change them: the lazy open, the reset, storing a path, the close.
pthread_mutex_t open_mutex = PTHREAD_MUTEX_INITIALIZER;

// Guards the four receive-buffer globals.
pthread_mutex_t buf_mutex = PTHREAD_MUTEX_INITIALIZER;

class Lock {
 public:
  explicit Lock(pthread_mutex_t& m) noexcept : m_(&m) { pthread_mutex_lock(m_); }
  ~Lock() { unlock(); }
  void unlock() noexcept {
    if (m_ != nullptr) {
      pthread_mutex_unlock(m_);
      m_ = nullptr;
    }
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t* m_;
};

int32_t load(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void store(int32_t& v, int32_t value) { __atomic_store_n(&v, value, __ATOMIC_RELEASE); }

void ensure_init() { pthread_once(&init_once, init_globals); }

// ---------------------------------------------------------------------------
// 3. Close gate and wake-up descriptor
// ---------------------------------------------------------------------------
// Users of the descriptor hold the gate shared; the close holds it exclusively.
// New users wait while a close is queued, so transfers cannot starve a close.
struct Gate {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  int users = 0;       // threads holding the gate shared
  int closers = 0;     // closes waiting for the gate
  bool closing = false;  // a close holds the gate
};
Gate gate;

// An eventfd counter: every close adds one token before it waits for the
// gate and takes exactly that token back once it holds the gate, so a token
// is visible to every user that holds the gate shared. Posting and taking
// back run under open_mutex.
int wake_fd = -1;
int32_t pending_closes = 0;  // tokens posted and not yet taken back

// A second eventfd (a semaphore), made beside wake_fd: a re-open posts one
// token for every wait in progress at that moment, and each of those waits
// takes back exactly as many tokens as re-opens happened while it waited, so
// the count returns to zero once they have all seen it. The close's own
// token accounting stays apart from it.
int reopen_fd = -1;

// Both eventfds and the pause timer are made by init_globals, and any of
// them that is missing (the process was at its descriptor limit) is made
// again by the next open, lazy open or close; each is written under
// open_mutex and read atomically. An eventfd is made only while nobody can
// hold a token of it (no close pending; no wait counted in reopen_waiters),
// so no token is ever lost or taken twice. While one is missing, a wait
// polls in slices of kMissingWakeupSliceMs and looks for a pending close
// and a re-open after each: the close's and the re-open's promises hold
// with that delay. The first failure is logged; again only after all were
// made once more.
constexpr int32_t kMissingWakeupSliceMs = 100;
bool wakeup_failure_logged = false;  // under open_mutex
// Under open_mutex: the number of re-opens so far (also read atomically) and
// the waits that will take a token from the next one.
uint32_t reopen_gen = 0;
int32_t reopen_waiters = 0;
// Under open_mutex: the number of cancel_read calls so far. A cancel posts
// its tokens on reopen_fd like a re-open, one for every wait counted in
// reopen_waiters, and each of those takes back one token for every cancel
// and every re-open that came while it waited.
uint32_t cancel_gen = 0;

// The whole path of the latest open_port when it is longer than the record's
// cut copy (uartlink.path keeps its first UARTLINK_PATH_MAX bytes for whoever
// reads it); null otherwise. Under open_mutex.
char* whole_path = nullptr;

// The descriptor on which set_serial_settings made the line raw (VMIN 0,
// VTIME 5), so that a read() there returns within the line's silence time by
// itself; -1 for none. Written under open_mutex, read atomically. Any change
// of the port's descriptor clears it.
int32_t raw_fd = -1;

// The pause after each write, from set_write_pause: the classic 1.5 ms a
// byte until set. Like the burst gap it belongs to the process: a close
// keeps it. Read and written atomically.
WritePause write_pause(WritePause::kClassicUsPerByte);

// Milliseconds of silence that end a burst, from set_burst_gap; 0 for the
// line's own silence time. It belongs to the process, like the port: a close
// keeps it. Read and written atomically.
int32_t burst_gap_ms = 0;
constexpr int32_t kMaxBurstGapMs = 10000;

// The most bytes one read_count gathers.
constexpr int32_t kMaxReadCount = 65536;

void gate_enter_shared() {
  Lock l(gate.m);
  while (gate.closing || gate.closers > 0) pthread_cond_wait(&gate.cv, &gate.m);
  ++gate.users;
}

void gate_leave_shared() {
  Lock l(gate.m);
  if (--gate.users == 0) pthread_cond_broadcast(&gate.cv);
}

void gate_enter_exclusive() {
  Lock l(gate.m);
  ++gate.closers;
  while (gate.closing || gate.users > 0) pthread_cond_wait(&gate.cv, &gate.m);
  --gate.closers;
  gate.closing = true;
}

void gate_leave_exclusive() {
  Lock l(gate.m);
  gate.closing = false;
  pthread_cond_broadcast(&gate.cv);
}

void make_missing_wakeups_locked();

void post_wake_token() {
  Lock l(open_mutex);
  make_missing_wakeups_locked();
  __atomic_add_fetch(&pending_closes, 1, __ATOMIC_ACQ_REL);
  const int fd = load(wake_fd);
  if (fd >= 0) {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(fd, &one, sizeof one);
    } while (n == -1 && errno == EINTR);
  }
}

void take_wake_token() {
  Lock l(open_mutex);
  const int fd = load(wake_fd);
  if (fd >= 0) {
    uint64_t value;
    ssize_t n;
    do {
      n = ::read(fd, &value, sizeof value);  // EFD_SEMAPHORE: takes one token
    } while (n == -1 && errno == EINTR);
  }
  __atomic_sub_fetch(&pending_closes, 1, __ATOMIC_ACQ_REL);
}

uint32_t load_gen() { return __atomic_load_n(&reopen_gen, __ATOMIC_ACQUIRE); }

// Caller holds open_mutex. The descriptor of the port has changed (forgotten
// by uartlink_device_open, or a new one opened): wake every wait in progress.
void wake_waiters_locked();
void note_reopen_locked() {
  store(raw_fd, -1);
  __atomic_store_n(&reopen_gen, reopen_gen + 1, __ATOMIC_RELEASE);
  wake_waiters_locked();
}

// Caller holds open_mutex: one token on reopen_fd for every wait in progress.
void wake_waiters_locked() {
  if (reopen_waiters > 0 && load(reopen_fd) >= 0) {
    const uint64_t tokens = static_cast<uint64_t>(reopen_waiters);
    ssize_t n;
    do {
      n = ::write(load(reopen_fd), &tokens, sizeof tokens);
    } while (n == -1 && errno == EINTR);
  }
}

// Caller holds open_mutex: takes back the tokens of `count` re-opens.
void take_reopen_tokens(uint32_t count) {
  for (; count > 0 && load(reopen_fd) >= 0; --count) {
    uint64_t value;
    ssize_t n;
    do {
      n = ::read(load(reopen_fd), &value, sizeof value);  // EFD_SEMAPHORE: takes one token
    } while (n == -1 && errno == EINTR);
  }
}

}  // namespace

namespace uartlink_detail {

PortUse::PortUse() noexcept { gate_enter_shared(); }
PortUse::~PortUse() { gate_leave_shared(); }

int32_t current_fd() noexcept { return load(uartlink.fd); }

bool close_pending() noexcept { return load(pending_closes) > 0; }

namespace {
// The outcome of the calling thread's last data call or open.
thread_local int32_t last_status = UARTLINK_STATUS_NONE;
thread_local int32_t last_errno = 0;
}  // namespace

void set_last(int32_t status, int32_t err) noexcept {
  last_status = status;
  last_errno = status == UARTLINK_STATUS_FAILED ? err : 0;
}

void note_raw_line(int32_t fd) noexcept {
  Lock l(open_mutex);
  if (fd > 0 && fd == load(uartlink.fd)) store(raw_fd, fd);
}

}  // namespace uartlink_detail

// ---------------------------------------------------------------------------
// 4. Device record and port lifecycle
// ---------------------------------------------------------------------------
namespace {

template <typename T>
void publish(T& slot, typename std::common_type<T>::type value) {
  __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}

// open() may hand out descriptor 0 when the process has closed its stdin; the
// driver treats 0 as "no port", so the port is moved above it.
int move_above_zero(int fd) {
  int moved = sys.dup_above(fd, 1);
  int saved = errno;
  sys.close(fd);
  errno = saved;
  return moved;
}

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

// Caller holds open_mutex. Makes each wake-up descriptor that is missing and
// may be made now (see wake_fd and reopen_fd); logs the first failure.
void make_missing_wakeups_locked() {
  if (load(wake_fd) >= 0 && load(reopen_fd) >= 0 && load(pause_timer_fd) >= 0) return;
  int failure = 0;
  auto make = [&failure](int32_t& slot, int fd) {
    if (fd >= 0) {
      store(slot, fd);
    } else if (failure == 0) {
      failure = errno;
    }
  };
  if (load(wake_fd) < 0 && load(pending_closes) == 0) make(wake_fd, make_event_counter());
  if (load(reopen_fd) < 0 && reopen_waiters == 0) make(reopen_fd, make_event_counter());
  if (load(pause_timer_fd) < 0 && pthread_mutex_trylock(&pause_timer_mutex) == 0) {
    make(pause_timer_fd, above_stderr(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)));
    pthread_mutex_unlock(&pause_timer_mutex);
  }
  if (failure != 0) {
    if (!wakeup_failure_logged) {
      drv_log(ANDROID_LOG_ERROR,
              "uartlink : wake-up descriptor not made, errno = %d: a close or re-open is seen within 100 ms",
              failure);
    }
    wakeup_failure_logged = true;
  } else if (load(wake_fd) >= 0 && load(reopen_fd) >= 0 && load(pause_timer_fd) >= 0) {
    wakeup_failure_logged = false;
  }
}

// The descriptor a transfer works with, and the count of re-opens when it
// was taken: a transfer uses this one descriptor throughout, and a re-open
// since then sends its wait to the descriptor the port holds now.
struct PortRef {
  int32_t fd = -1;
  uint32_t gen = 0;
  short revents = 0;  // what the last wait saw on fd
};

int32_t lazy_open(PortRef& port);

// The port is opened with O_NONBLOCK, so that open() never waits for
// carrier (a UART with CLOCAL off and the carrier down) while it holds the
// open mutex; reads and writes then block as they always did. False, with
// errno set, when the flag cannot be cleared.
bool make_blocking(int fd) {
  const int flags = sys.fcntl(fd, F_GETFL, 0);
  if (flags == -1) return false;
  return (flags & O_NONBLOCK) == 0 || sys.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

extern "C" {

void init_globals(void) noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&send_mutex, &attr);
  pthread_mutex_init(&read_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  Lock l(open_mutex);
  make_missing_wakeups_locked();
}

int32_t uartlink_device_open(uartlink_device_t* dev) noexcept {
  ensure_init();
  if (dev != nullptr) {
    // Slot by slot, so a native reading the record meanwhile sees whole
    // pointers; the rest of the header and the reserved slot are zero.
    publish(dev->common.tag, 0u);
    publish(dev->common.version, 0u);
    for (void*& r : dev->common.reserved) publish(r, static_cast<void*>(nullptr));
    publish(dev->reserved_op, static_cast<int32_t (*)(uartlink_device_t*)>(nullptr));
    publish(dev->set_path, &set_path);
    publish(dev->send_data, &send_data);
    publish(dev->read_data, &read_data);
    publish(dev->get_ver, &get_ver);
    publish(dev->set_serial_settings, &set_serial_settings);
    publish(dev->get_serial_settings, &get_serial_settings);
    publish(dev->set_signal, &set_signal);
    publish(dev->get_signal, &get_signal);
    publish(dev->open_port, &open_port);
    publish(dev->get_FD, &get_FD);
    publish(dev->set_buf_size, &set_buf_size);
    publish(dev->common.close, &uartlink_device_close);
  }
  Lock l(open_mutex);
  make_missing_wakeups_locked();
  // A descriptor still held is forgotten, not closed: it may be in use by
  // whoever took it through get_FD.
  store(uartlink.fd, -1);
  store(uartlink.block_open, 0);
  memset(uartlink.path, 0, sizeof uartlink.path);
  free(whole_path);
  whole_path = nullptr;
  note_reopen_locked();  // waits on the forgotten descriptor go on without it
  return 0;
}

int32_t open_port(uartlink_device_t*, const char* path) noexcept {
  if (path != nullptr) {
    Lock l(open_mutex);
    free(whole_path);
    whole_path = nullptr;
    memset(uartlink.path, 0, sizeof uartlink.path);
    const size_t n = strlen(path);
    if (n > UARTLINK_PATH_MAX) {
      // The whole path is what opens; the record gets its cut copy below.
      // Without room for it nothing is stored: the cut copy alone could
      // name another device, an empty path names none.
      whole_path = static_cast<char*>(sys.malloc(n + 1));
      if (whole_path != nullptr) memcpy(whole_path, path, n + 1);
    }
    if (n <= UARTLINK_PATH_MAX || whole_path != nullptr) {
      memcpy(uartlink.path, path, std::min<size_t>(n, UARTLINK_PATH_MAX));
    }
  }
  open_uartlink_internal(0);
  return 0;
}

int32_t open_uartlink_internal(int32_t) noexcept {
  PortRef port;
  return lazy_open(port);
}

int32_t uartlink_device_close(uartlink_device_t*) noexcept {
  ensure_init();
  post_wake_token();  // wakes transfers waiting on the port, so the gate frees up
  gate_enter_exclusive();
  take_wake_token();
  int32_t fd;
  {
    // Under the open mutex the descriptor only leaves the record; the
    // kernel's close comes below, outside every mutex.
    Lock l(open_mutex);
    fd = load(uartlink.fd);
    if (fd > 0) {  // descriptor 0 was never opened by the driver
      store(uartlink.fd, -1);
      store(uartlink.block_open, 1);
      store(raw_fd, -1);
    }
  }
  {
    // Before the kernel's close: a resize that completes during it, or
    // during the pause, keeps what it made.
    Lock b(buf_mutex);
    free(BulkRecvBuf);
    BulkRecvBuf = nullptr;
    free(PerReadBuf);
    PerReadBuf = nullptr;
  }
  if (fd > 0) {
    // May wait for the output to drain (a UART's closing time, 30 s by
    // default, when flow control holds it back). Only the gate is held, so
    // no transfer uses the descriptor meanwhile; an open and a resize go on.
    sys.ioctl(fd, TIOCNXCL, nullptr);
    sys.close(fd);
    sys.sleep_us(kClosePauseUs);
  }
  gate_leave_exclusive();
  return 0;
}

int32_t get_FD(uartlink_device_t*) noexcept { return load(uartlink.fd); }

int32_t uartlink_last_status(void) noexcept { return last_status; }

int32_t uartlink_last_errno(void) noexcept { return last_errno; }

}  // extern "C"

namespace {

// The lazy open. Takes open_mutex; the caller may hold a transfer lock and
// the close gate. Fills `port` with the descriptor it returns.
int32_t lazy_open(PortRef& port) {
  Lock l(open_mutex);
  port.gen = reopen_gen;
  port.fd = -1;
  if (load(uartlink.block_open) != 0) {
    drv_log(ANDROID_LOG_ERROR, "uartlink : open_uartlink_internal/uartlink.block_open == 1 ");
    set_last(UARTLINK_STATUS_CLOSED);
    return -2;
  }
  int32_t fd = load(uartlink.fd);
  if (fd < 0) {
    // The whole path of open_port, as long as the record still holds its cut
    // copy (a path written into the record by other means is opened as it is).
    const bool whole = whole_path != nullptr && memcmp(whole_path, uartlink.path, UARTLINK_PATH_MAX) == 0 &&
                       uartlink.path[UARTLINK_PATH_MAX] == '\0';
    fd = sys.open(whole ? whole_path : uartlink.path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == 0) fd = move_above_zero(fd);
    if (fd > 0 && !make_blocking(fd)) {
      const int saved = errno;
      sys.close(fd);
      errno = saved;
      fd = -1;
    }
    if (fd <= 0) {
      const int open_errno = errno;
      drv_log(ANDROID_LOG_ERROR,
              "uartlink : open_uartlink_internal: failed, check permissions! errno = %d)", open_errno);
      set_last(UARTLINK_STATUS_FAILED, open_errno);
      fd = -1;
    } else {
      set_last(UARTLINK_STATUS_OK);
    }
    store(uartlink.fd, fd);
    if (fd > 0) note_reopen_locked();  // waits left without a descriptor take this one
    port.gen = reopen_gen;
  }
  // After the port's own open, which comes first at the descriptor limit.
  make_missing_wakeups_locked();
  port.fd = fd;
  return fd;
}

}  // namespace

extern "C" {

int32_t get_ver(uartlink_device_t*) noexcept { return Module_Ver; }

int32_t set_path(uartlink_device_t*, void*, int32_t) noexcept { return 0; }

}  // extern "C"

// ---------------------------------------------------------------------------
// 5. Readiness wait
// ---------------------------------------------------------------------------
namespace {

constexpr const char kSocketError[] = "===socket error happen===";
constexpr const char kClosedLine[] = "wait_for_data:uartlink_device_close() was called";

// Milliseconds from now to `deadline`, never below 0.
int32_t ms_until(const struct timespec& deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                     (deadline.tv_nsec - now.tv_nsec);
  if (ns <= 0) return 0;
  const int64_t ms = (ns + 999999) / 1000000;  // rounded up: never wakes early
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

// The moment `ms` milliseconds from now.
struct timespec deadline_in(int32_t ms) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  add_us(t, static_cast<uint64_t>(ms) * 1000u);
  return t;
}

// The wait proper; the caller holds the close gate. Waits on port.fd until it
// is ready in `direction`, a close is pending, or the time-out passes. A
// re-open meanwhile wakes it; it then waits on the descriptor the port holds
// now for the time that is left, and `port` names that descriptor.
int32_t wait_ready(uint8_t direction, int32_t timeout_ms, PortRef& port) {
  if (load(uartlink.block_open) != 0 || close_pending()) {
    drv_log(ANDROID_LOG_ERROR, kClosedLine);
    set_last(UARTLINK_STATUS_CLOSED);
    return -2;
  }
  // A negative time-out other than "no limit" makes a negative timeval, which
  // the system refuses.
  if (timeout_ms < -1) {
    drv_log(ANDROID_LOG_ERROR, kSocketError);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  if (port.fd <= 0 && load_gen() == port.gen) {  // nothing to wait on
    drv_log(ANDROID_LOG_ERROR, kSocketError);
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  struct timespec deadline = {};
  if (timeout_ms > 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }
  const short want = direction == 0 ? POLLIN : direction == 1 ? POLLOUT : 0;
  for (int32_t left = timeout_ms;;) {
    uint32_t waited_gen;
    uint32_t waited_cancels;
    struct pollfd fds[3] = {};
    {
      Lock l(open_mutex);
      if (reopen_gen != port.gen) {  // re-opened: wait on what the port holds now
        port.gen = reopen_gen;
        port.fd = load(uartlink.fd);
      }
      waited_gen = port.gen;
      waited_cancels = cancel_gen;
      ++reopen_waiters;
      // Neither changes while this wait is counted or a close is pending.
      fds[1].fd = load(wake_fd);
      fds[2].fd = load(reopen_fd);
    }
    // poll, unlike an fd_set, takes any descriptor number. Without a
    // descriptor (a re-open cleared it and has not opened the next one yet)
    // only the wake-ups are watched.
    fds[0].fd = port.fd > 0 ? port.fd : -1;
    fds[0].events = want;
    fds[1].events = POLLIN;
    fds[2].events = POLLIN;
    // Without a wake-up descriptor, the wait looks for a close and a
    // re-open after each short slice.
    const bool sliced = fds[1].fd < 0 || fds[2].fd < 0;
    const int32_t slice =
        sliced && (left < 0 || left > kMissingWakeupSliceMs) ? kMissingWakeupSliceMs : left;
    const int r = sys.poll(fds, 3, slice);
    const int poll_errno = errno;
    uint32_t reopens;
    uint32_t cancels;
    {
      Lock l(open_mutex);
      --reopen_waiters;
      reopens = reopen_gen - waited_gen;
      cancels = cancel_gen - waited_cancels;
      take_reopen_tokens(reopens + cancels);
    }
    if (r == -1) {
      errno = poll_errno;
      drv_log(ANDROID_LOG_ERROR, kSocketError);
      set_last(UARTLINK_STATUS_FAILED, poll_errno);
      return -1;
    }
    if ((fds[1].revents & POLLIN) || (fds[1].fd < 0 && close_pending())) {
      drv_log(ANDROID_LOG_ERROR, kClosedLine);
      set_last(UARTLINK_STATUS_CLOSED);
      return -2;
    }
    // A cancel ends a wait for bytes as its time-out would, unless they came
    // meanwhile; a wait for room goes on.
    if (direction == 0 && cancels > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      set_last(UARTLINK_STATUS_TIMEOUT);
      return 0;
    }
    const bool slice_ended = r == 0 && slice != left;
    if (reopens == 0 && !slice_ended) {
      if (r == 0) {
        set_last(UARTLINK_STATUS_TIMEOUT);
        return 0;
      }
      const short ev = fds[0].revents;
      if (ev & POLLNVAL) {
        drv_log(ANDROID_LOG_ERROR, kSocketError);
        set_last(UARTLINK_STATUS_FAILED, EBADF);
        return -1;
      }
      port.revents = ev;
      // The same conditions that make select report a descriptor ready.
      if (direction == 0 && (ev & (POLLIN | POLLHUP | POLLERR))) {
        set_last(UARTLINK_STATUS_OK);
        return fd_readable;
      }
      if (direction == 1 && (ev & (POLLOUT | POLLERR))) {
        set_last(UARTLINK_STATUS_OK);
        return fd_writeable;
      }
      if (ev != 0 || (fds[2].revents & POLLIN) == 0) {
        set_last(UARTLINK_STATUS_TIMEOUT);
        return 0;
      }
      // Only tokens of a re-open meant for other waits, not yet taken back.
      sched_yield();
    }
    if (timeout_ms > 0) {
      left = ms_until(deadline);
      if (left == 0) {
        set_last(UARTLINK_STATUS_TIMEOUT);
        return 0;
      }
    } else if (timeout_ms == 0 && reopens == 0) {
      set_last(UARTLINK_STATUS_TIMEOUT);
      return 0;
    }
  }
}

// A wait before the next chunk of a burst, on the port and the close's
// wake-up, for at most `ms`: true when the port has bytes (or an end) to
// read, false when the time passed, a close is pending or the wait failed.
// `quiet` when the time passed (or a signal cut the wait short), `stop` when
// a close is pending or the port cannot be waited on. port.revents gets what
// the wait saw on the port.
enum class Chunk { ready, quiet, stop };
Chunk wait_next_chunk(PortRef& port, int32_t ms) {
  const struct timespec deadline = deadline_in(ms);
  for (int32_t left = ms;;) {
    struct pollfd fds[2] = {};
    fds[0].fd = port.fd;
    fds[0].events = POLLIN;
    fds[1].fd = load(wake_fd);
    fds[1].events = POLLIN;
    // Without the close's wake-up, in short slices with a look for a close.
    const int32_t slice = fds[1].fd < 0 && left > kMissingWakeupSliceMs ? kMissingWakeupSliceMs : left;
    const int r = sys.poll(fds, 2, slice);
    if (r < 0) return errno == EINTR ? Chunk::quiet : Chunk::stop;
    if (r == 0) {
      if (slice == left) return Chunk::quiet;
      if (close_pending()) return Chunk::stop;
      left = ms_until(deadline);
      if (left == 0) return Chunk::quiet;
      continue;
    }
    if (fds[1].revents & POLLIN) return Chunk::stop;
    port.revents = fds[0].revents;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? Chunk::ready : Chunk::stop;
  }
}
bool next_chunk_ready(PortRef& port, int32_t ms) { return wait_next_chunk(port, ms) == Chunk::ready; }

// How many bytes one read() may ask for on a line not known to be raw, where
// read() can block by itself (VMIN above 0 waits for that many bytes, or for
// VTIME after the last; canonical mode for a line end) and nothing would wake
// it for a close: no more than the kernel says is waiting (FIONREAD counts
// whole lines in canonical mode), so it returns at once. 0: nothing waits
// and the line has not ended, so there is nothing to read. Where the tty
// cannot tell (a hung-up tty refuses the call), or the line has ended, the
// read returns at once by itself and may ask for `want`.
int32_t bytes_to_ask(const PortRef& port, int32_t want) {
  int waiting = 0;
  if (sys.ioctl(port.fd, FIONREAD, &waiting) != 0) return want;
  if (waiting > 0) return std::min(want, static_cast<int32_t>(waiting));
  return (port.revents & (POLLHUP | POLLERR)) != 0 ? want : 0;
}

}  // namespace

extern "C" int32_t wait_for_data(uint8_t direction, int32_t timeout_ms) noexcept {
  ensure_init();
  PortUse use;
  PortRef port;
  {
    Lock l(open_mutex);
    port.gen = reopen_gen;
    port.fd = load(uartlink.fd);
  }
  return wait_ready(direction, timeout_ms, port);
}

// ---------------------------------------------------------------------------
// 6. Receive buffers
// ---------------------------------------------------------------------------
namespace {

bool buffers_ready() {
  return BulkRecvBuf != nullptr && PerReadBuf != nullptr && BulkRecv_Size > 0 && PerRead_Size > 0;
}

// Allocates n zeroed bytes; a negative size fails like a refused allocation.
uint8_t* alloc_zeroed(int32_t n) {
  if (n <= 0) return nullptr;
  void* p = sys.malloc(static_cast<size_t>(n));
  if (p != nullptr) memset(p, 0, static_cast<size_t>(n));
  return static_cast<uint8_t*>(p);
}

// Caller holds buf_mutex.
int32_t install_default_buffers() {
  if (buffers_ready()) return 1;
  free(BulkRecvBuf);
  BulkRecvBuf = nullptr;
  free(PerReadBuf);
  PerReadBuf = nullptr;
  BulkRecvBuf = alloc_zeroed(RecvSizePerBulk_def);
  if (BulkRecvBuf == nullptr) {
    drv_log(ANDROID_LOG_ERROR,
            "ERROR: SetDefaultBufSize\xEF\xBC\x9A" "fail to alloc RecvSizePerBulk_def %d bytes",
            RecvSizePerBulk_def);
    return -12;
  }
  BulkRecv_Size = RecvSizePerBulk_def;
  PerReadBuf = alloc_zeroed(RecvSizePerRead_def);
  if (PerReadBuf == nullptr) {
    drv_log(ANDROID_LOG_ERROR,
            "ERROR: SetDefaultBufSize\xEF\xBC\x9A" "fail to alloc RecvSizePerRead_def %d bytes",
            RecvSizePerRead_def);
    return -12;
  }
  PerRead_Size = RecvSizePerRead_def;
  return 1;
}

}  // namespace

extern "C" {

int32_t SetDefaultBufSize(void) noexcept {
  Lock b(buf_mutex);
  return install_default_buffers();
}

int32_t set_buf_size(uartlink_device_t*, int32_t per_read_size, int32_t bulk_size) noexcept {
  Lock b(buf_mutex);
  BulkRecv_Size = bulk_size;
  PerRead_Size = per_read_size;
  free(PerReadBuf);
  PerReadBuf = nullptr;
  free(BulkRecvBuf);
  BulkRecvBuf = nullptr;
  if (bulk_size == 0) {
    drv_log(ANDROID_LOG_ERROR, "ERROR: invalid BulkRecv_Size %d bytes", bulk_size);
    return -12;
  }
  BulkRecvBuf = alloc_zeroed(bulk_size);
  if (BulkRecvBuf == nullptr) {
    drv_log(ANDROID_LOG_ERROR, "ERROR: fail to alloc BulkRecvBuf %d bytes", bulk_size);
    return -12;
  }
  if (per_read_size == 0) {
    drv_log(ANDROID_LOG_ERROR, "ERROR: invalid PerReadBuf %d bytes", per_read_size);
    return -12;
  }
  PerReadBuf = alloc_zeroed(per_read_size);
  if (PerReadBuf == nullptr) {
    drv_log(ANDROID_LOG_ERROR, "ERROR: fail to alloc PerReadBuf %d bytes", per_read_size);
    return -12;
  }
  return 1;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// 7. Transfers
// ---------------------------------------------------------------------------
namespace {

// What ends a burst besides a close, a re-open, an end of the line or a
// failed read().
struct BurstEnd {
  // 0: read_data's burst, which ends at the line's silence time or the burst
  // gap and stops while a whole chunk still fits in the room left. Above 0:
  // read_count's, which ends once exactly this many bytes are in (or at the
  // burst gap, if set, or at `deadline`) and does not end at the line's
  // silence time.
  int32_t count = 0;
  bool has_deadline = false;  // read_count with a time-out
  struct timespec deadline = {};
};

// Before a further chunk of a counted burst: waits, in slices of at most the
// gap (or the line's silence time without one) and never past the deadline,
// until the port has bytes (true) or the gap, the deadline, a close or a
// re-open ends the burst (false). Each slice is the chunk wait read_data
// makes, which watches the close's wake-up but no re-open: a re-open is seen
// between two slices.
bool counted_chunk_ready(PortRef& port, int32_t gap_ms, const BurstEnd& end) {
  for (;;) {
    int32_t slice = gap_ms > 0 ? gap_ms : kLineSilenceMs;
    bool last = gap_ms > 0;  // the gap passed without a byte: the burst is over
    if (end.has_deadline) {
      const int32_t left = ms_until(end.deadline);
      if (left <= slice) {
        slice = left;  // 0 still takes what is queued already
        last = true;
      }
    }
    const Chunk c = wait_next_chunk(port, slice);
    if (c != Chunk::quiet) return c == Chunk::ready;
    if (last || close_pending() || load_gen() != port.gen) return false;
  }
}

// Gathers one burst from port.fd into dst, under the close gate; the caller
// holds read_mutex. Both reads gather through here: read_data's burst (cap
// is the room in dst when above 0, else BulkRecv_Size, and the bytes pass
// through BulkRecvBuf) and read_count's (end.count bytes at most, straight
// into dst, which has room for them). Each read() asks for no more than the
// burst still takes, so what the caller does not get stays queued on the
// tty for the next read of either kind.
int32_t read_burst(uint8_t* dst, int32_t cap, int32_t timeout_ms, PortRef& port, int32_t* count,
                   const BurstEnd& end = BurstEnd()) {
  if (dst == nullptr) {
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  {
    Lock b(buf_mutex);
    if (!buffers_ready() && install_default_buffers() != 1) {
      set_last(UARTLINK_STATUS_FAILED, ENOMEM);
      return -12;
    }
    // read_count gathers straight into dst: the bulk buffer is not its.
    if (end.count == 0) memset(BulkRecvBuf, 0, static_cast<size_t>(BulkRecv_Size));
    memset(PerReadBuf, 0, static_cast<size_t>(PerRead_Size));
  }
  // Not under buf_mutex: a resize must not wait behind a read that waits
  // without limit.
  const int32_t ready = wait_ready(0, timeout_ms, port);
  if (ready != fd_readable) {
    drv_log(ANDROID_LOG_ERROR,
            "===== uartlink : no readable fd  : got Timeout or other Error happen =====");
    return ready;
  }
  Lock b(buf_mutex);
  // A resize that failed meanwhile leaves a buffer missing; put the defaults in.
  if (!buffers_ready() && install_default_buffers() != 1) {
    set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return -12;
  }
  const bool counted = end.count > 0;
  const int32_t limit = counted ? end.count : cap > 0 ? std::min(cap, BulkRecv_Size) : BulkRecv_Size;
  uint8_t* const gather = counted ? dst : BulkRecvBuf;
  // With a burst gap set, the burst ends after that much silence: each
  // further chunk is first waited for on the port and the close's wake-up,
  // for at most the gap. Without one, where the driver made the line raw on
  // this descriptor, read() returns within the line's silence time by itself
  // and needs no wait. On any other line (never set: canonical, or VMIN of 1
  // or more) a read() may block until a newline or more bytes come, and
  // nothing would wake it for a close, so the same wait comes first, for at
  // most the line's silence time. A counted burst always waits first (see
  // counted_chunk_ready): its read() must not end it at the line's silence.
  const int32_t gap_ms = load(burst_gap_ms);
  const bool known_raw = load(raw_fd) == port.fd;
  const int32_t chunk_wait_ms = gap_ms > 0 ? gap_ms : known_raw ? -1 : kLineSilenceMs;
  int32_t got = 0;
  ssize_t first_n = 0;  // what the burst's first read() returned
  int first_errno = 0;
  bool nothing_waiting = false;  // the first chunk found no byte to read
  for (bool first = true;; first = false) {
    // A close is waiting for this read, or the port was re-opened: the
    // bytes gathered so far are the burst.
    if (close_pending() || load_gen() != port.gen) break;
    // Ask for no more than fits: what is not read stays queued on the tty.
    const int32_t want = std::min(PerRead_Size, limit - got);
    if (want <= 0) break;
    if (!first && (counted || chunk_wait_ms >= 0)) {
      if (counted ? !counted_chunk_ready(port, gap_ms, end) : !next_chunk_ready(port, chunk_wait_ms)) break;
      // That wait watches no re-open: one that came meanwhile ends the burst
      // here, before the forgotten port's bytes are taken.
      if (close_pending() || load_gen() != port.gen) break;
    }
    const int32_t ask = known_raw ? want : bytes_to_ask(port, want);
    if (ask == 0) {  // another holder of the descriptor took the bytes
      nothing_waiting = first;
      break;
    }
    const ssize_t n = sys.read(port.fd, PerReadBuf, static_cast<size_t>(ask));
    if (first) {
      first_n = n;
      first_errno = errno;
    }
    if (n <= 0) break;  // silence (VTIME) ends the burst; errors end it too
    memcpy(gather + got, PerReadBuf, static_cast<size_t>(n));
    got += static_cast<int32_t>(n);
    // Stop while a whole chunk still fits, as the next one might not.
    if (!counted && got >= limit - PerRead_Size) break;
  }
  if (got > 0 && !counted) memcpy(dst, BulkRecvBuf, static_cast<size_t>(got));
  *count = got;
  if (got > 0) {
    set_last(UARTLINK_STATUS_OK);
  } else if (close_pending() || load_gen() != port.gen) {
    set_last(UARTLINK_STATUS_CLOSED);
  } else if (nothing_waiting) {
    set_last(UARTLINK_STATUS_TIMEOUT);
    return 0;
  } else if (first_n == 0 || (first_n < 0 && first_errno == EIO)) {
    // Readable, yet nothing to read: the line has ended (a far end gone,
    // an adapter unplugged). A pty whose master closed says EIO first.
    set_last(UARTLINK_STATUS_HANGUP);
  } else {
    set_last(UARTLINK_STATUS_FAILED, first_errno);
  }
  return ready;
}

}  // namespace

extern "C" {

int32_t send_data(uartlink_device_t*, const uint8_t* data, int32_t len, int32_t timeout_ms) noexcept {
  ensure_init();
  WriteDone done = {};
  done.has_deadline = timeout_ms >= 0;
  if (done.has_deadline) done.deadline = deadline_in(timeout_ms);
  Lock sl(send_mutex);
  ssize_t written;
  {
    // Until the pause has ended: a close posts its wake-up token before it
    // waits for the gate and takes it back only once it holds the gate, so
    // a pause under the gate always sees the close and ends at once.
    PortUse use;
    PortRef port;
    if (lazy_open(port) < 0) {
      sl.unlock();
      drv_log(ANDROID_LOG_ERROR, "send_data: open_uartlink_internal FAIL \n");
      return -1;
    }
    if (port.fd <= 0) {  // only before the first uartlink_device_open
      drv_log(ANDROID_LOG_ERROR, "send_data : uart link device did not exist \n");
      set_last(UARTLINK_STATUS_CLOSED);
      return 0;
    }
    const int32_t ready = wait_ready(1, timeout_ms, port);
    if (ready != fd_writeable) {
      drv_log(ANDROID_LOG_ERROR, "Fail : ret != fd_writeable");
      return ready;
    }
    // One write, on the descriptor that was waited on; a short count goes
    // back as it is. Bytes that are not there (a null pointer, a negative
    // length) are never handed to the system.
    const bool bad = data == nullptr || len < 0;
    done.start = monotonic_now();
    written = bad ? -1 : sys.write(port.fd, data, static_cast<size_t>(len));
    const int write_errno = errno;
    if (written < 0) {
      drv_log(ANDROID_LOG_ERROR, " Command write reported error! -1");
      if (bad) {
        set_last(UARTLINK_STATUS_INVALID);
      } else if (write_errno == EIO) {
        set_last(UARTLINK_STATUS_HANGUP);
      } else {
        set_last(UARTLINK_STATUS_FAILED, write_errno);
      }
      return -1;
    }
    set_last(UARTLINK_STATUS_OK);
    // With send_mutex still held, so that consecutive writes are spaced
    // apart; a close ends it, and the count written goes back as it is.
    done.fd = port.fd;
    done.requested = len;
    done.written = written;
    pause_after_write(write_pause.get(), done, load(wake_fd), close_pending);
  }
  return static_cast<int32_t>(written);
}

int32_t set_write_pause(int32_t us_per_byte) noexcept {
  if (!write_pause.set(us_per_byte)) {
    drv_log(ANDROID_LOG_ERROR, "set_write_pause : %d refused, -1 the wire time, 0 or more microseconds a byte",
            us_per_byte);
    return -1;
  }
  return 0;
}

int32_t cancel_read(void) noexcept {
  ensure_init();
  Lock l(open_mutex);
  __atomic_store_n(&cancel_gen, cancel_gen + 1, __ATOMIC_RELEASE);
  wake_waiters_locked();
  return 0;
}

int32_t set_burst_gap(int32_t gap_ms) noexcept {
  if (gap_ms < 0 || gap_ms > kMaxBurstGapMs) return -1;
  store(burst_gap_ms, gap_ms);
  return 0;
}

int32_t read_data(uartlink_device_t*, uint8_t* dst, int32_t* len, int32_t timeout_ms) noexcept {
  ensure_init();
  if (len == nullptr) {
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  const int32_t cap = *len;
  int32_t count = 0;
  int32_t result;
  {
    Lock rl(read_mutex);
    PortUse use;
    PortRef port;
    if (lazy_open(port) < 0) {
      drv_log(ANDROID_LOG_ERROR, "read_data : open_uartlink_internal fail");
      return -1;
    }
    result = read_burst(dst, cap, timeout_ms, port, &count);
  }
  *len = count;
  return result;
}

int32_t read_count(uint8_t* dst, int32_t count, int32_t* len, int32_t timeout_ms) noexcept {
  ensure_init();
  // The time-out counts from here, a wait for another reader included.
  BurstEnd end;
  end.count = count;
  end.has_deadline = timeout_ms >= 0;
  if (end.has_deadline) end.deadline = deadline_in(timeout_ms);
  if (len != nullptr) *len = 0;
  if (len == nullptr || dst == nullptr) {
    drv_log(ANDROID_LOG_ERROR, "read_count : no buffer to read into");
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  if (count < 1 || count > kMaxReadCount) {
    drv_log(ANDROID_LOG_ERROR, "read_count : count %d outside 1 to %d refused", count, kMaxReadCount);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  if (timeout_ms < -1) {
    drv_log(ANDROID_LOG_ERROR, "read_count : time-out %d refused", timeout_ms);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  int32_t got = 0;
  int32_t result;
  {
    Lock rl(read_mutex);
    PortUse use;
    PortRef port;
    const int32_t opened = lazy_open(port);
    if (opened < 0) {
      drv_log(ANDROID_LOG_ERROR, "read_count : open_uartlink_internal fail");
      return opened == -2 ? -2 : -1;
    }
    if (opened == 0) {  // only before the first uartlink_device_open
      drv_log(ANDROID_LOG_ERROR, "read_count : uart link device did not exist");
      set_last(UARTLINK_STATUS_CLOSED);
      return -1;
    }
    const int32_t first_wait_ms = end.has_deadline ? ms_until(end.deadline) : -1;
    result = read_burst(dst, count, first_wait_ms, port, &got, end);
  }
  *len = got;
  return result;
}

int32_t flush_port(int32_t queues) noexcept {
  struct Queue {
    int32_t code;
    int selector;  // tcflush's
  };
  static constexpr Queue kQueues[] = {{0, TCIFLUSH}, {1, TCOFLUSH}, {2, TCIOFLUSH}};
  const Queue* q = nullptr;
  for (const Queue& e : kQueues) {
    if (e.code == queues) q = &e;
  }
  if (q == nullptr) {
    drv_log(ANDROID_LOG_ERROR, "flush_port : queues %d refused, 0 input, 1 output, 2 both", queues);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  PortUse use;
  const int32_t fd = current_fd();
  if (fd <= 0) {
    drv_log(ANDROID_LOG_ERROR, "flush_port error : no port open");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  if (sys.tcflush(fd, q->selector) != 0) {
    const int err = errno;
    drv_log(ANDROID_LOG_ERROR, "flush_port : error %d from tcflush", err);
    set_last(UARTLINK_STATUS_FAILED, err);
    return -1;
  }
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

int32_t bytes_available(void) noexcept {
  PortUse use;
  const int32_t fd = current_fd();
  if (fd <= 0) {
    drv_log(ANDROID_LOG_ERROR, "bytes_available error : no port open");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  int n = 0;
  if (sys.ioctl(fd, FIONREAD, &n) != 0) {
    const int err = errno;
    drv_log(ANDROID_LOG_ERROR, "bytes_available : error %d from FIONREAD", err);
    set_last(UARTLINK_STATUS_FAILED, err);
    return -1;
  }
  set_last(UARTLINK_STATUS_OK);
  return n;
}

}  // extern "C"
