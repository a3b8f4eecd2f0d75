// A port's transfers: the readiness wait, the chunk waits of a burst, the
// burst and the counted read, the write, the receive buffers, flush and
// available.
//
// Sections:
//   1. Readiness wait
//   2. Waits between the chunks of a burst
//   3. Receive buffers
//   4. Reads: the burst and the counted read
//   5. The write
//   6. Flush, available, burst gap
//
// Every call here records its outcome for the calling thread (set_last) on
// every path; the default port logs the device API's lines (device_log).

#include <android/log.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>

#include "port.h"
#include "write_pause.h"

namespace uartlink_detail {
namespace {

// The silence that ends a burst in the raw mode set_serial_settings sets
// (VTIME 5); also what a burst on a line of unknown mode waits at most
// between two chunks.
constexpr int32_t kLineSilenceMs = 500;
// While a wake-up descriptor is missing, waits look for a close and a
// re-open after slices of this length.
constexpr int32_t kMissingWakeupSliceMs = 100;
constexpr int32_t kMaxBurstGapMs = 10000;
// The most bytes one counted read gathers.
constexpr int32_t kMaxReadCount = 65536;
constexpr int32_t RecvSizePerBulk_def = 4096;
constexpr int32_t RecvSizePerRead_def = 512;

constexpr const char kSocketError[] = "===socket error happen===";
constexpr const char kClosedLine[] = "wait_for_data:uartlink_device_close() was called";

// ---------------------------------------------------------------------------
// 1. Readiness wait
// ---------------------------------------------------------------------------

// What one poll of the port and its wake-ups saw.
struct PollRound {
  int r = 0;                  // poll's result
  int err = 0;                // its errno
  bool closing = false;       // a close is pending (its wake-up fired, or without one it is counted)
  uint32_t reopens = 0;       // re-opens while it waited
  uint32_t cancels = 0;       // read cancels while it waited
  bool interrupted = false;   // a signal cut the poll short
  bool slice_ended = false;   // a short slice (a wake-up descriptor missing) passed, or a signal came
  bool reopen_ready = false;  // the re-open's descriptor was readable
  short port_events = 0;      // what poll saw on the port
};

// Polls the port (for `want`) beside the close's and the re-open's wake-ups
// for at most `left` ms (-1 no limit), or one short slice while a wake-up is
// missing. A re-open since `ref` was taken moves ref to the descriptor the
// port holds now, first; the re-opens during the poll are counted and their
// tokens taken back.
PollRound poll_round(Port& p, PortRef& ref, short want, int32_t left) {
  PollRound w;
  uint32_t waited_gen;
  uint32_t waited_cancels;
  struct pollfd fds[3] = {};
  {
    Lock l(p.open_mutex);
    if (p.reopen_gen != ref.gen) {  // re-opened: wait on what the port holds now
      ref.gen = p.reopen_gen;
      ref.fd = load(p.rec.fd);
    }
    waited_gen = ref.gen;
    waited_cancels = p.cancel_gen;
    ++p.reopen_waiters;
    // Neither changes while this wait is counted or a close is pending.
    fds[1].fd = load(p.wake_fd);
    fds[2].fd = load(p.reopen_fd);
  }
  // poll, unlike an fd_set, takes any descriptor number. Without a
  // descriptor (a re-open cleared it and has not opened the next one yet)
  // only the wake-ups are watched.
  fds[0].fd = ref.fd > 0 ? ref.fd : -1;
  fds[0].events = want;
  fds[1].events = POLLIN;
  fds[2].events = POLLIN;
  const bool sliced = fds[1].fd < 0 || fds[2].fd < 0;
  const int32_t slice = sliced && (left < 0 || left > kMissingWakeupSliceMs) ? kMissingWakeupSliceMs : left;
  w.r = sys.poll(fds, 3, slice);
  w.err = errno;
  {
    Lock l(p.open_mutex);
    --p.reopen_waiters;
    w.reopens = p.reopen_gen - waited_gen;
    w.cancels = p.cancel_gen - waited_cancels;
    take_reopen_tokens(p, w.reopens + w.cancels);
  }
  w.closing = (fds[1].revents & POLLIN) != 0 || (fds[1].fd < 0 && close_pending(p));
  // A handled signal (an app's SIGCHLD or timer) cuts the poll short; the
  // wait goes on for the time that is left.
  w.interrupted = w.r == -1 && w.err == EINTR;
  w.slice_ended = (w.r == 0 && slice != left) || w.interrupted;
  w.reopen_ready = (fds[2].revents & POLLIN) != 0;
  w.port_events = fds[0].revents;
  return w;
}

constexpr int32_t kWaitAgain = INT32_MIN;

// The result of a round that no re-open woke and that was not a short
// slice: ready, a time-out, a failure, or kWaitAgain when only re-open
// tokens meant for other waits woke it.
int32_t round_result(Port& p, uint8_t direction, const PollRound& w, PortRef& ref) {
  if (w.r == 0) {
    set_last(UARTLINK_STATUS_TIMEOUT);
    return 0;
  }
  const short ev = w.port_events;
  if (ev & POLLNVAL) {
    device_log(p, ANDROID_LOG_ERROR, kSocketError);
    set_last(UARTLINK_STATUS_FAILED, EBADF);
    return -1;
  }
  ref.revents = ev;
  // The same conditions that make select report a descriptor ready.
  if (direction == 0 && (ev & (POLLIN | POLLHUP | POLLERR))) {
    set_last(UARTLINK_STATUS_OK);
    return fd_readable;
  }
  if (direction == 1 && (ev & (POLLOUT | POLLERR))) {
    set_last(UARTLINK_STATUS_OK);
    return fd_writeable;
  }
  if (ev != 0 || !w.reopen_ready) {
    set_last(UARTLINK_STATUS_TIMEOUT);
    return 0;
  }
  return kWaitAgain;
}

// The wait proper; the caller holds the close gate. Waits on ref.fd until it
// is ready in `direction` (0 read, 1 write), a close is pending, or the
// time-out passes. A re-open meanwhile wakes it; it then waits on the
// descriptor the port holds now for the time that is left, and `ref` names
// that descriptor. Results: fd_readable, fd_writeable, 0 time-out, -1 the
// wait failed, -2 the port is being or has been closed.
int32_t wait_ready(Port& p, uint8_t direction, int32_t timeout_ms, PortRef& ref) {
  if (load(p.rec.block_open) != 0 || close_pending(p)) {
    device_log(p, ANDROID_LOG_ERROR, kClosedLine);
    set_last(UARTLINK_STATUS_CLOSED);
    return -2;
  }
  // A negative time-out other than "no limit" makes a negative timeval, which
  // the system refuses.
  if (timeout_ms < -1) {
    device_log(p, ANDROID_LOG_ERROR, kSocketError);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  if (ref.fd <= 0 && load_gen(p) == ref.gen) {  // nothing to wait on
    device_log(p, ANDROID_LOG_ERROR, kSocketError);
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  const struct timespec deadline = timeout_ms > 0 ? deadline_in(timeout_ms) : timespec{};
  const short want = direction == 0 ? POLLIN : direction == 1 ? POLLOUT : 0;
  for (int32_t left = timeout_ms;;) {
    const PollRound w = poll_round(p, ref, want, left);
    if (w.r == -1 && !w.interrupted) {
      errno = w.err;
      device_log(p, ANDROID_LOG_ERROR, kSocketError);
      set_last(UARTLINK_STATUS_FAILED, w.err);
      return -1;
    }
    if (w.closing) {
      device_log(p, ANDROID_LOG_ERROR, kClosedLine);
      set_last(UARTLINK_STATUS_CLOSED);
      return -2;
    }
    // A cancel ends a wait for bytes as its time-out would, unless they came
    // meanwhile; a wait for room goes on.
    if (direction == 0 && w.cancels > 0 && (w.port_events & (POLLIN | POLLHUP | POLLERR)) == 0) {
      set_last(UARTLINK_STATUS_TIMEOUT);
      return 0;
    }
    if (w.reopens == 0 && !w.slice_ended) {
      const int32_t result = round_result(p, direction, w, ref);
      if (result != kWaitAgain) return result;
      sched_yield();  // tokens of a re-open meant for other waits, not yet taken back
    }
    if (timeout_ms > 0) {
      left = ms_until(deadline);
      if (left == 0) {
        set_last(UARTLINK_STATUS_TIMEOUT);
        return 0;
      }
    } else if (timeout_ms == 0 && w.reopens == 0) {
      set_last(UARTLINK_STATUS_TIMEOUT);
      return 0;
    }
  }
}

// ---------------------------------------------------------------------------
// 2. Waits between the chunks of a burst
// ---------------------------------------------------------------------------

// A wait before the next chunk of a burst, on the port and the close's
// wake-up, for at most `ms`: `ready` when the port has bytes (or an end) to
// read, `quiet` when the time passed (or a signal cut the wait short),
// `stop` when a close is pending or the port cannot be waited on.
// ref.revents gets what the wait saw on the port.
enum class Chunk { ready, quiet, stop };
Chunk wait_next_chunk(Port& p, PortRef& ref, int32_t ms) {
  const struct timespec deadline = deadline_in(ms);
  for (int32_t left = ms;;) {
    struct pollfd fds[2] = {};
    fds[0].fd = ref.fd;
    fds[0].events = POLLIN;
    fds[1].fd = load(p.wake_fd);
    fds[1].events = POLLIN;
    // Without the close's wake-up, in short slices with a look for a close.
    const int32_t slice = fds[1].fd < 0 && left > kMissingWakeupSliceMs ? kMissingWakeupSliceMs : left;
    const int r = sys.poll(fds, 2, slice);
    if (r < 0) return errno == EINTR ? Chunk::quiet : Chunk::stop;
    if (r == 0) {
      if (slice == left) return Chunk::quiet;
      if (close_pending(p)) return Chunk::stop;
      left = ms_until(deadline);
      if (left == 0) return Chunk::quiet;
      continue;
    }
    if (fds[1].revents & POLLIN) return Chunk::stop;
    ref.revents = fds[0].revents;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? Chunk::ready : Chunk::stop;
  }
}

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
// re-open ends the burst (false); *timed_out says the deadline ended it.
// Each slice is the chunk wait read_data makes, which watches the close's
// wake-up but no re-open: a re-open is seen between two slices.
bool counted_chunk_ready(Port& p, PortRef& ref, int32_t gap_ms, const BurstEnd& end, bool* timed_out) {
  for (;;) {
    int32_t slice = gap_ms > 0 ? gap_ms : kLineSilenceMs;
    bool last = gap_ms > 0;  // the gap passed without a byte: the burst is over
    bool at_deadline = false;
    if (end.has_deadline) {
      const int32_t left = ms_until(end.deadline);
      if (left <= slice) {
        slice = left;  // 0 still takes what is queued already
        last = true;
        at_deadline = true;  // the gap, were it as long, ends it in the same moment
      }
    }
    const Chunk c = wait_next_chunk(p, ref, slice);
    if (c != Chunk::quiet) return c == Chunk::ready;
    if (close_pending(p) || load_gen(p) != ref.gen) return false;
    if (last) {
      *timed_out = at_deadline;
      return false;
    }
  }
}

// How many bytes one read() may ask for on a line not known to be raw, where
// read() can block by itself (VMIN above 0 waits for that many bytes, or for
// VTIME after the last; canonical mode for a line end) and nothing would wake
// it for a close: no more than the kernel says is waiting (FIONREAD counts
// whole lines in canonical mode), so it returns at once. 0: nothing waits
// and the line has not ended, so there is nothing to read. Where the tty
// cannot tell (a hung-up tty refuses the call), or the line has ended, the
// read returns at once by itself and may ask for `want`.
int32_t bytes_to_ask(const PortRef& ref, int32_t want) {
  int waiting = 0;
  if (sys.ioctl(ref.fd, FIONREAD, &waiting) != 0) return want;
  if (waiting > 0) return std::min(want, static_cast<int32_t>(waiting));
  return (ref.revents & (POLLHUP | POLLERR)) != 0 ? want : 0;
}

// ---------------------------------------------------------------------------
// 3. Receive buffers
// ---------------------------------------------------------------------------

// Caller holds buf_mutex.
bool buffers_ready(const Port& p) {
  return p.buf.bulk != nullptr && p.buf.per_read != nullptr && p.buf.bulk_size > 0 && p.buf.per_read_size > 0;
}

// Allocates n zeroed bytes; a negative size fails like a refused allocation.
uint8_t* alloc_zeroed(int32_t n) {
  if (n <= 0) return nullptr;
  void* m = sys.malloc(static_cast<size_t>(n));
  if (m != nullptr) memset(m, 0, static_cast<size_t>(n));
  return static_cast<uint8_t*>(m);
}

// Caller holds buf_mutex.
void free_buffers_locked(Port& p) {
  free(p.buf.bulk);
  p.buf.bulk = nullptr;
  free(p.buf.per_read);
  p.buf.per_read = nullptr;
}

// Caller holds buf_mutex.
int32_t install_default_buffers(Port& p) {
  if (buffers_ready(p)) return 1;
  free_buffers_locked(p);
  p.buf.bulk = alloc_zeroed(RecvSizePerBulk_def);
  if (p.buf.bulk == nullptr) {
    device_log(p, ANDROID_LOG_ERROR,
               "ERROR: SetDefaultBufSize\xEF\xBC\x9A" "fail to alloc RecvSizePerBulk_def %d bytes",
               RecvSizePerBulk_def);
    return -12;
  }
  p.buf.bulk_size = RecvSizePerBulk_def;
  p.buf.per_read = alloc_zeroed(RecvSizePerRead_def);
  if (p.buf.per_read == nullptr) {
    device_log(p, ANDROID_LOG_ERROR,
               "ERROR: SetDefaultBufSize\xEF\xBC\x9A" "fail to alloc RecvSizePerRead_def %d bytes",
               RecvSizePerRead_def);
    return -12;
  }
  p.buf.per_read_size = RecvSizePerRead_def;
  return 1;
}

}  // namespace

int32_t default_buffers_on(Port& p) noexcept {
  Lock b(p.buf_mutex);
  return install_default_buffers(p);
}

void free_buffers(Port& p) noexcept {
  Lock b(p.buf_mutex);
  free_buffers_locked(p);
}

int32_t set_buf_size_on(Port& p, int32_t per_read_size, int32_t bulk_size) noexcept {
  Lock b(p.buf_mutex);
  p.buf.bulk_size = bulk_size;
  p.buf.per_read_size = per_read_size;
  free_buffers_locked(p);
  if (bulk_size == 0) {
    device_log(p, ANDROID_LOG_ERROR, "ERROR: invalid BulkRecv_Size %d bytes", bulk_size);
    return -12;
  }
  p.buf.bulk = alloc_zeroed(bulk_size);
  if (p.buf.bulk == nullptr) {
    device_log(p, ANDROID_LOG_ERROR, "ERROR: fail to alloc BulkRecvBuf %d bytes", bulk_size);
    return -12;
  }
  if (per_read_size == 0) {
    device_log(p, ANDROID_LOG_ERROR, "ERROR: invalid PerReadBuf %d bytes", per_read_size);
    return -12;
  }
  p.buf.per_read = alloc_zeroed(per_read_size);
  if (p.buf.per_read == nullptr) {
    device_log(p, ANDROID_LOG_ERROR, "ERROR: fail to alloc PerReadBuf %d bytes", per_read_size);
    return -12;
  }
  return 1;
}

int32_t replace_buffers(Port& p, int32_t per_read_size, int32_t bulk_size) noexcept {
  constexpr int32_t kMaxPerRead = 1 << 20;
  constexpr int32_t kMaxBulk = 1 << 24;
  if (per_read_size < 1 || per_read_size > kMaxPerRead || bulk_size < per_read_size || bulk_size > kMaxBulk) {
    return -1;
  }
  // Made before the lock, so a read gathering meanwhile is not held up; the
  // old pair stays until both new ones are there.
  uint8_t* bulk = alloc_zeroed(bulk_size);
  uint8_t* per_read = alloc_zeroed(per_read_size);
  if (bulk == nullptr || per_read == nullptr) {
    free(bulk);
    free(per_read);
    return -12;
  }
  Lock b(p.buf_mutex);
  free_buffers_locked(p);
  p.buf.bulk = bulk;
  p.buf.bulk_size = bulk_size;
  p.buf.per_read = per_read;
  p.buf.per_read_size = per_read_size;
  return 0;
}

// ---------------------------------------------------------------------------
// 4. Reads
// ---------------------------------------------------------------------------
namespace {

// Gathers one burst from ref.fd into dst, under the close gate; the caller
// holds read_mutex. Both reads gather through here: read_data's burst (cap
// is the room in dst when above 0, else the bulk size, and the bytes pass
// through the bulk buffer) and read_count's (end.count bytes at most,
// straight into dst, which has room for them). Each read() asks for no more
// than the burst still takes, so what the caller does not get stays queued
// on the tty for the next read of either kind.
int32_t read_burst(Port& p, uint8_t* dst, int32_t cap, int32_t timeout_ms, PortRef& ref, int32_t* count,
                   const BurstEnd& end = BurstEnd()) {
  if (dst == nullptr) {
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  {
    Lock b(p.buf_mutex);
    if (!buffers_ready(p) && install_default_buffers(p) != 1) {
      set_last(UARTLINK_STATUS_FAILED, ENOMEM);
      return -12;
    }
    // read_count gathers straight into dst: the bulk buffer is not its.
    if (end.count == 0) memset(p.buf.bulk, 0, static_cast<size_t>(p.buf.bulk_size));
    memset(p.buf.per_read, 0, static_cast<size_t>(p.buf.per_read_size));
  }
  // Not under buf_mutex: a resize must not wait behind a read that waits
  // without limit.
  const int32_t ready = wait_ready(p, 0, timeout_ms, ref);
  if (ready != fd_readable) {
    device_log(p, ANDROID_LOG_ERROR,
               "===== uartlink : no readable fd  : got Timeout or other Error happen =====");
    return ready;
  }
  Lock b(p.buf_mutex);
  // A resize that failed meanwhile leaves a buffer missing; put the defaults in.
  if (!buffers_ready(p) && install_default_buffers(p) != 1) {
    set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return -12;
  }
  const bool counted = end.count > 0;
  const int32_t bulk_size = p.buf.bulk_size;
  const int32_t per_read_size = p.buf.per_read_size;
  const int32_t limit = counted ? end.count : cap > 0 ? std::min(cap, bulk_size) : bulk_size;
  uint8_t* const gather = counted ? dst : p.buf.bulk;
  uint8_t* const chunk = p.buf.per_read;
  // With a burst gap set, the burst ends after that much silence: each
  // further chunk is first waited for on the port and the close's wake-up,
  // for at most the gap. Without one, where the driver made the line raw on
  // this descriptor, read() returns within the line's silence time by itself
  // and needs no wait. On any other line (never set: canonical, or VMIN of 1
  // or more) a read() may block until a newline or more bytes come, and
  // nothing would wake it for a close, so the same wait comes first, for at
  // most the line's silence time. A counted burst always waits first (see
  // counted_chunk_ready): its read() must not end it at the line's silence.
  const int32_t gap_ms = load(p.burst_gap_ms);
  const bool known_raw = load(p.raw_fd) == ref.fd;
  const int32_t chunk_wait_ms = gap_ms > 0 ? gap_ms : known_raw ? -1 : kLineSilenceMs;
  int32_t got = 0;
  ssize_t first_n = 0;  // what the burst's first read() returned
  int first_errno = 0;
  bool nothing_waiting = false;  // the first chunk found no byte to read
  bool timed_out = false;        // read_count's time-out ended it short of the count
  for (bool first = true;; first = false) {
    // A close is waiting for this read, or the port was re-opened: the
    // bytes gathered so far are the burst.
    if (close_pending(p) || load_gen(p) != ref.gen) break;
    // Ask for no more than fits: what is not read stays queued on the tty.
    const int32_t want = std::min(per_read_size, limit - got);
    if (want <= 0) break;
    if (!first && (counted || chunk_wait_ms >= 0)) {
      const bool more = counted ? counted_chunk_ready(p, ref, gap_ms, end, &timed_out)
                                : wait_next_chunk(p, ref, chunk_wait_ms) == Chunk::ready;
      if (!more) break;
      // That wait watches no re-open: one that came meanwhile ends the burst
      // here, before the forgotten port's bytes are taken.
      if (close_pending(p) || load_gen(p) != ref.gen) break;
    }
    const int32_t ask = known_raw ? want : bytes_to_ask(ref, want);
    if (ask == 0) {  // another holder of the descriptor took the bytes
      nothing_waiting = first;
      break;
    }
    const ssize_t n = sys.read(ref.fd, chunk, static_cast<size_t>(ask));
    if (first) {
      first_n = n;
      first_errno = errno;
    }
    if (n <= 0) break;  // silence (VTIME) ends the burst; errors end it too
    memcpy(gather + got, chunk, static_cast<size_t>(n));
    got += static_cast<int32_t>(n);
    // Stop while a whole chunk still fits, as the next one might not.
    if (!counted && got >= limit - per_read_size) break;
  }
  if (got > 0 && !counted) memcpy(dst, p.buf.bulk, static_cast<size_t>(got));
  *count = got;
  if (got > 0) {
    // A count not met by the time-out is a time-out, though bytes came (the
    // result stays 1 with what came); the gap, a close or a hang-up that
    // ended it first leaves the bytes as they are.
    set_last(timed_out ? UARTLINK_STATUS_TIMEOUT : UARTLINK_STATUS_OK);
  } else if (close_pending(p) || load_gen(p) != ref.gen) {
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

int32_t wait_for(Port& p, uint8_t direction, int32_t timeout_ms) noexcept {
  GateShared use(p);
  PortRef ref;
  {
    Lock l(p.open_mutex);
    ref.gen = p.reopen_gen;
    ref.fd = load(p.rec.fd);
  }
  return wait_ready(p, direction, timeout_ms, ref);
}

int32_t read_on(Port& p, uint8_t* dst, int32_t* len, int32_t timeout_ms) noexcept {
  if (len == nullptr) {
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  const int32_t cap = *len;
  int32_t count = 0;
  int32_t result;
  {
    Lock rl(p.read_mutex);
    GateShared use(p);
    PortRef ref;
    if (lazy_open(p, ref) < 0) {
      device_log(p, ANDROID_LOG_ERROR, "read_data : open_uartlink_internal fail");
      *len = 0;  // nothing was stored in dst
      return -1;
    }
    result = read_burst(p, dst, cap, timeout_ms, ref, &count);
  }
  *len = count;
  return result;
}

int32_t read_count_on(Port& p, uint8_t* dst, int32_t count, int32_t* len, int32_t timeout_ms) noexcept {
  // The time-out counts from here, a wait for another reader included.
  BurstEnd end;
  end.count = count;
  end.has_deadline = timeout_ms >= 0;
  if (end.has_deadline) end.deadline = deadline_in(timeout_ms);
  if (len != nullptr) *len = 0;
  if (len == nullptr || dst == nullptr) {
    device_log(p, ANDROID_LOG_ERROR, "read_count : no buffer to read into");
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  if (count < 1 || count > kMaxReadCount) {
    device_log(p, ANDROID_LOG_ERROR, "read_count : count %d outside 1 to %d refused", count, kMaxReadCount);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  if (timeout_ms < -1) {
    device_log(p, ANDROID_LOG_ERROR, "read_count : time-out %d refused", timeout_ms);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  int32_t got = 0;
  int32_t result;
  {
    Lock rl(p.read_mutex);
    GateShared use(p);
    PortRef ref;
    const int32_t opened = lazy_open(p, ref);
    if (opened < 0) {
      device_log(p, ANDROID_LOG_ERROR, "read_count : open_uartlink_internal fail");
      return opened == -2 ? -2 : -1;
    }
    if (opened == 0) {  // only before the first uartlink_device_open
      device_log(p, ANDROID_LOG_ERROR, "read_count : uart link device did not exist");
      set_last(UARTLINK_STATUS_CLOSED);
      return -1;
    }
    const int32_t first_wait_ms = end.has_deadline ? ms_until(end.deadline) : -1;
    result = read_burst(p, dst, count, first_wait_ms, ref, &got, end);
  }
  *len = got;
  return result;
}

// ---------------------------------------------------------------------------
// 5. The write
// ---------------------------------------------------------------------------

int32_t send_on(Port& p, const uint8_t* data, int32_t len, int32_t timeout_ms) noexcept {
  WriteDone done = {};
  done.has_deadline = timeout_ms >= 0;
  if (done.has_deadline) done.deadline = deadline_in(timeout_ms);
  Lock sl(p.send_mutex);
  ssize_t written;
  {
    // Until the pause has ended: a close posts its wake-up token before it
    // waits for the gate and takes it back only once it holds the gate, so
    // a pause under the gate always sees the close and ends at once.
    GateShared use(p);
    PortRef ref;
    if (lazy_open(p, ref) < 0) {
      sl.unlock();
      device_log(p, ANDROID_LOG_ERROR, "send_data: open_uartlink_internal FAIL \n");
      return -1;
    }
    if (ref.fd <= 0) {  // only before the first uartlink_device_open
      device_log(p, ANDROID_LOG_ERROR, "send_data : uart link device did not exist \n");
      set_last(UARTLINK_STATUS_CLOSED);
      return 0;
    }
    const int32_t ready = wait_ready(p, 1, timeout_ms, ref);
    if (ready != fd_writeable) {
      device_log(p, ANDROID_LOG_ERROR, "Fail : ret != fd_writeable");
      return ready;
    }
    // One write, on the descriptor that was waited on; a short count goes
    // back as it is. Bytes that are not there (a null pointer, a negative
    // length) are never handed to the system.
    const bool bad = data == nullptr || len < 0;
    done.start = monotonic_now();
    written = bad ? -1 : sys.write(ref.fd, data, static_cast<size_t>(len));
    const int write_errno = errno;
    if (written < 0) {
      device_log(p, ANDROID_LOG_ERROR, " Command write reported error! -1");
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
    done.fd = ref.fd;
    done.requested = len;
    done.written = written;
    const SleepCut cut = {load(p.wake_fd), &p.pending_closes, load(p.pause_timer_fd), &p.pause_timer_mutex};
    pause_after_write(p.write_pause.get(), done, cut);
  }
  return static_cast<int32_t>(written);
}

// ---------------------------------------------------------------------------
// 6. Flush, available, burst gap
// ---------------------------------------------------------------------------

int32_t flush_on(Port& p, int32_t queues) noexcept {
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
    device_log(p, ANDROID_LOG_ERROR, "flush_port : queues %d refused, 0 input, 1 output, 2 both", queues);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  GateShared use(p);
  const int32_t fd = load(p.rec.fd);
  if (fd <= 0) {
    device_log(p, ANDROID_LOG_ERROR, "flush_port error : no port open");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  if (sys.tcflush(fd, q->selector) != 0) {
    const int err = errno;
    device_log(p, ANDROID_LOG_ERROR, "flush_port : error %d from tcflush", err);
    set_failure(err);
    return -1;
  }
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

int32_t available_on(Port& p) noexcept {
  GateShared use(p);
  const int32_t fd = load(p.rec.fd);
  if (fd <= 0) {
    device_log(p, ANDROID_LOG_ERROR, "bytes_available error : no port open");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  int n = 0;
  if (sys.ioctl(fd, FIONREAD, &n) != 0) {
    const int err = errno;
    if (err == EIO) {
      device_log(p, ANDROID_LOG_ERROR, "bytes_available : the line hung up (error %d from FIONREAD)", err);
    } else {
      device_log(p, ANDROID_LOG_ERROR, "bytes_available : error %d from FIONREAD", err);
    }
    set_failure(err);
    return -1;
  }
  set_last(UARTLINK_STATUS_OK);
  return n;
}

int32_t set_burst_gap_on(Port& p, int32_t gap_ms) noexcept {
  if (gap_ms < 0 || gap_ms > kMaxBurstGapMs) return -1;
  store(p.burst_gap_ms, gap_ms);
  return 0;
}

}  // namespace uartlink_detail
