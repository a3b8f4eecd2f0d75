// A port's lifecycle: making and freeing it, the close gate, the open (lazy,
// or at once for a handle), the reset, the close.
//
// Only the close destroys: the reset and the opens change the record (fd,
// block_open, path) under the short open mutex and never close a descriptor
// or free a buffer, so they never wait for a transfer. The close wakes every
// wait (port_wakeup.cpp), takes the gate exclusively, takes the descriptor
// out of the record, frees the buffers and only then calls the kernel's
// close, which may take long, holding the gate alone.

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "port.h"

namespace uartlink_detail {

// ---------------------------------------------------------------------------
// Making and freeing a port
// ---------------------------------------------------------------------------
Port::Port(uartlink_port_t& record, const RecvBuffers& buffers, bool device) noexcept
    : device_api(device), rec(record), buf(buffers) {
  init_locks();
}

Port::Port() noexcept
    : device_api(false),
      rec(own_rec_),
      buf{own_per_read_size_, own_bulk_size_, own_per_read_, own_bulk_} {
  init_locks();
}

void Port::init_locks() noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&send_mutex, &attr);
  pthread_mutex_init(&read_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// fork() gives the child copies of every lock and count as the forking
// thread saw them (a lock another thread held stays held for good, a reader
// the child never had counts as a user of the gate), and the very wake-up
// descriptors and pause timer of the parent: a token the child posts would
// wake the parent's waits, a timer it arms would move the parent's pause.
// Run in the child: the locks and counts start afresh, and the child lets
// go of its copies of the parent's wake-ups and timer; its next open, lazy
// open or close makes its own (until then a wait polls in short slices and
// a pause sleeps without the timer). Only system calls and the
// initialisation of the child's own locks: nothing that could wait for a
// thread the child does not have.
void Port::reset_in_child() noexcept {
  init_locks();
  pthread_mutex_init(&open_mutex, nullptr);
  pthread_mutex_init(&buf_mutex, nullptr);
  pthread_mutex_init(&pause_timer_mutex, nullptr);
  pthread_mutex_init(&gate.m, nullptr);
  pthread_cond_init(&gate.cv, nullptr);
  gate.users = 0;
  gate.closers = 0;
  gate.closing = false;
  store(pending_closes, 0);
  reopen_waiters = 0;
  wakeup_failure_logged = false;
  for (int32_t* fd : {&wake_fd, &reopen_fd, &pause_timer_fd}) {
    if (load(*fd) >= 0) ::close(*fd);  // the child's copy; the parent's stays open
    store(*fd, -1);
  }
}

// Only once nobody holds the port any more (the handle table's count).
Port::~Port() {
  free_buffers(*this);
  free(whole_path);
  close_wakeups(*this);
  pthread_mutex_destroy(&send_mutex);
  pthread_mutex_destroy(&read_mutex);
  pthread_mutex_destroy(&open_mutex);
  pthread_mutex_destroy(&buf_mutex);
  pthread_mutex_destroy(&pause_timer_mutex);
  pthread_mutex_destroy(&gate.m);
  pthread_cond_destroy(&gate.cv);
}

// ---------------------------------------------------------------------------
// The close gate
// ---------------------------------------------------------------------------
void gate_enter_shared(Port& p) noexcept {
  Gate& g = p.gate;
  Lock l(g.m);
  while (g.closing || g.closers > 0) pthread_cond_wait(&g.cv, &g.m);
  ++g.users;
}

void gate_leave_shared(Port& p) noexcept {
  Gate& g = p.gate;
  Lock l(g.m);
  if (--g.users == 0) pthread_cond_broadcast(&g.cv);
}

namespace {

void gate_enter_exclusive(Gate& g) {
  Lock l(g.m);
  ++g.closers;
  while (g.closing || g.users > 0) pthread_cond_wait(&g.cv, &g.m);
  --g.closers;
  g.closing = true;
}

void gate_leave_exclusive(Gate& g) {
  Lock l(g.m);
  g.closing = false;
  pthread_cond_broadcast(&g.cv);
}

}  // namespace

GateShared::GateShared(Port& p) noexcept : p_(p) { gate_enter_shared(p_); }
GateShared::~GateShared() { gate_leave_shared(p_); }

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------
namespace {

// open() may hand out descriptor 0 when the process has closed its stdin; the
// driver treats 0 as "no port", so the port is moved above it.
int move_above_zero(int fd) {
  int moved = sys.dup_above(fd, 1);
  int saved = errno;
  sys.close(fd);
  errno = saved;
  return moved;
}

// The port is opened with O_NONBLOCK, so that open() never waits for
// carrier (a UART with CLOCAL off and the carrier down) while it holds the
// open mutex; reads and writes then block as they always did. False, with
// errno set, when the flag cannot be cleared.
bool make_blocking(int fd) {
  const int flags = sys.fcntl(fd, F_GETFL, 0);
  if (flags == -1) return false;
  return (flags & O_NONBLOCK) == 0 || sys.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Closes fd keeping errno; always -1.
int drop(int fd) {
  const int saved = errno;
  sys.close(fd);
  errno = saved;
  return -1;
}

// Opens the tty for the port; > 0, or -1 with errno set. Caller holds
// open_mutex.
int open_tty(const char* path, int extra_flags) {
  int fd = sys.open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | extra_flags);
  if (fd == 0) fd = move_above_zero(fd);
  if (fd > 0 && !make_blocking(fd)) fd = drop(fd);
  return fd > 0 ? fd : -1;
}

}  // namespace

int32_t lazy_open(Port& p, PortRef& ref) noexcept {
  Lock l(p.open_mutex);
  ref.gen = p.reopen_gen;
  ref.fd = -1;
  if (load(p.rec.block_open) != 0) {
    device_log(p, ANDROID_LOG_ERROR, "uartlink : open_uartlink_internal/uartlink.block_open == 1 ");
    set_last(UARTLINK_STATUS_CLOSED);
    return -2;
  }
  int32_t fd = load(p.rec.fd);
  if (fd < 0) {
    // The whole path of the latest open, as long as the record still holds
    // its cut copy (a path written into the record by other means is opened
    // as it is).
    const bool whole = p.whole_path != nullptr &&
                       memcmp(p.whole_path, p.rec.path, UARTLINK_PATH_MAX) == 0 &&
                       p.rec.path[UARTLINK_PATH_MAX] == '\0';
    // Close-on-exec: a program the app starts (posix_spawn, system, popen)
    // must not keep the tty open past the close, or the far end never sees
    // the hang-up and HUPCL never drops the lines.
    fd = open_tty(whole ? p.whole_path : p.rec.path, O_CLOEXEC);
    if (fd <= 0) {
      const int open_errno = errno;
      device_log(p, ANDROID_LOG_ERROR,
                 "uartlink : open_uartlink_internal: failed, check permissions! errno = %d)", open_errno);
      set_last(UARTLINK_STATUS_FAILED, open_errno);
      fd = -1;
    } else {
      set_last(UARTLINK_STATUS_OK);
    }
    store(p.rec.fd, fd);
    if (fd > 0) note_reopen_locked(p);  // waits left without a descriptor take this one
    ref.gen = p.reopen_gen;
  }
  // After the port's own open, which comes first at the descriptor limit.
  make_missing_wakeups_locked(p);
  ref.fd = fd;
  return fd;
}

void reset_port(Port& p) noexcept {
  Lock l(p.open_mutex);
  make_missing_wakeups_locked(p);
  // A descriptor still held is forgotten, not closed: it may be in use by
  // whoever took it through get_FD.
  store(p.rec.fd, -1);
  store(p.rec.block_open, 0);
  memset(p.rec.path, 0, sizeof p.rec.path);
  free(p.whole_path);
  p.whole_path = nullptr;
  note_reopen_locked(p);  // waits on the forgotten descriptor go on without it
}

void store_path(Port& p, const char* path) noexcept {
  Lock l(p.open_mutex);
  free(p.whole_path);
  p.whole_path = nullptr;
  memset(p.rec.path, 0, sizeof p.rec.path);
  const size_t n = strlen(path);
  if (n > UARTLINK_PATH_MAX) {
    // The whole path is what opens; the record gets its cut copy below.
    // Without room for it nothing is stored: the cut copy alone could name
    // another device, an empty path names none.
    p.whole_path = static_cast<char*>(sys.malloc(n + 1));
    if (p.whole_path != nullptr) memcpy(p.whole_path, path, n + 1);
  }
  if (n <= UARTLINK_PATH_MAX || p.whole_path != nullptr) {
    memcpy(p.rec.path, path, std::min<size_t>(n, UARTLINK_PATH_MAX));
  }
}

int open_now(Port& p, const char* path, bool exclusive) noexcept {
  Lock l(p.open_mutex);
  int fd = open_tty(path, O_CLOEXEC);  // close-on-exec, as the lazy open
  // Exclusive from here: a later open by another process is refused (EBUSY).
  if (fd > 0 && exclusive && sys.ioctl(fd, TIOCEXCL, nullptr) != 0) fd = drop(fd);
  if (fd <= 0) {
    const int err = errno != 0 ? errno : EIO;
    set_last(UARTLINK_STATUS_FAILED, err);
    return err;
  }
  store(p.rec.fd, fd);
  note_reopen_locked(p);
  make_missing_wakeups_locked(p);
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

// ---------------------------------------------------------------------------
// The close
// ---------------------------------------------------------------------------
namespace {
constexpr uint64_t kClosePauseUs = 20000;
}  // namespace

bool close_port(Port& p, int* err) noexcept {
  post_wake_token(p);  // wakes transfers waiting on the port, so the gate frees up
  gate_enter_exclusive(p.gate);
  take_wake_token(p);
  int32_t fd;
  {
    // Under the open mutex the descriptor only leaves the record; the
    // kernel's close comes below, outside every mutex.
    Lock l(p.open_mutex);
    fd = load(p.rec.fd);
    if (fd > 0) {  // descriptor 0 was never opened by the driver
      store(p.rec.fd, -1);
      store(p.rec.block_open, 1);
      store(p.raw_fd, -1);
    }
  }
  // Before the kernel's close: a resize that completes during it, or during
  // the pause, keeps what it made.
  free_buffers(p);
  bool closed = true;
  if (fd > 0) {
    // May wait for the output to drain (a UART's closing time, 30 s by
    // default, when flow control holds it back). Only the gate is held, so
    // no transfer uses the descriptor meanwhile; an open and a resize go on.
    sys.ioctl(fd, TIOCNXCL, nullptr);
    if (sys.close(fd) != 0) {
      closed = false;
      if (err != nullptr) *err = errno;
    }
    // The device API's close pauses after the kernel's close; a handle's
    // close returns once the descriptor is closed.
    if (p.device_api) port_sleep_us(p, kClosePauseUs);
  }
  gate_leave_exclusive(p.gate);
  return closed;
}

}  // namespace uartlink_detail
