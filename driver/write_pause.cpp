// The pause after a write: the wire time of a line, the three kinds of pause,
// and the thread's sleep cut that lets a close end a pause at once.

#include "write_pause.h"

#include <errno.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "port.h"
#include "uartlink_detail.h"

namespace uartlink_detail {

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

struct timespec monotonic_now() noexcept {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

uint64_t us_until(const struct timespec& t) noexcept {
  const struct timespec now = monotonic_now();
  const int64_t ns = (static_cast<int64_t>(t.tv_sec) - now.tv_sec) * 1000000000 + (t.tv_nsec - now.tv_nsec);
  return ns <= 0 ? 0 : static_cast<uint64_t>((ns + 999) / 1000);  // rounded up: never wakes early
}

// ---------------------------------------------------------------------------
// The wire time
// ---------------------------------------------------------------------------

namespace {

struct SizeBits {
  tcflag_t size;  // CSIZE value
  int32_t bits;
};
constexpr SizeBits kSizes[] = {{CS5, 5}, {CS6, 6}, {CS7, 7}, {CS8, 8}};

}  // namespace

int32_t frame_half_bits(const struct termios& t) noexcept {
  int32_t data = 8;
  for (const SizeBits& s : kSizes) {
    if ((t.c_cflag & CSIZE) == s.size) data = s.bits;
  }
  const int32_t parity = (t.c_cflag & PARENB) != 0 ? 1 : 0;
  // Two stop bits, except with five data bits, where the UART sends one and a half.
  const int32_t stop_half = (t.c_cflag & CSTOPB) == 0 ? 2 : data == 5 ? 3 : 4;
  return 2 * (1 + data + parity) + stop_half;
}

uint64_t wire_time_us(int64_t rate, int32_t half_bits, uint64_t bytes) noexcept {
  if (rate <= 0 || half_bits <= 0) return 0;
  // At most 2^31 bytes of 24 half bits: the product stays far below 2^64.
  const uint64_t half_bit_us = bytes * static_cast<uint64_t>(half_bits) * 1000000u;
  const uint64_t per_s = 2 * static_cast<uint64_t>(rate);
  return (half_bit_us + per_s - 1) / per_s;
}

// ---------------------------------------------------------------------------
// The setting
// ---------------------------------------------------------------------------

bool WritePause::set(int32_t v) noexcept {
  if (!valid(v)) return false;
  __atomic_store_n(&value_, v, __ATOMIC_RELAXED);
  return true;
}

int32_t WritePause::get() const noexcept { return __atomic_load_n(&value_, __ATOMIC_RELAXED); }

// ---------------------------------------------------------------------------
// The sleep cut
// ---------------------------------------------------------------------------

namespace {
thread_local const SleepCut* sleep_cut = nullptr;
}  // namespace

SleepCutScope::SleepCutScope(const SleepCut& cut) noexcept : saved_(sleep_cut) { sleep_cut = &cut; }
SleepCutScope::~SleepCutScope() { sleep_cut = saved_; }

const SleepCut* current_sleep_cut() noexcept { return sleep_cut; }

// ---------------------------------------------------------------------------
// The pause
// ---------------------------------------------------------------------------

namespace {

// A queue that does not move is looked at again after at most this long: a
// line held back by flow control costs a few wake-ups a second, not one per
// character time.
constexpr uint64_t kMaxQueueSliceUs = 100000;
constexpr uint64_t kMinQueueSliceUs = 500;
// The slice while the line's rate is unknown.
constexpr uint64_t kUnknownRateSliceUs = 10000;

void wire_pause(const WriteDone& w, const SleepCut& cut) {
  // The line as it is at this write: the rate it runs at, set by speed code
  // or by number, and its frame. Without a rate (0) nothing is computed and
  // the output queue alone is waited for.
  struct termios t;
  int64_t rate = 0;
  int32_t half_bits = 0;
  if (sys.tcgetattr(w.fd, &t) == 0) {
    rate = line_out_rate(w.fd, t);
    half_bits = frame_half_bits(t);
  }
  const uint64_t due_us = w.written > 0 ? wire_time_us(rate, half_bits, static_cast<uint64_t>(w.written)) : 0;
  struct timespec end = w.start;
  add_us(end, due_us);
  const uint64_t left = us_until(end);
  if (left > 0) {
    sys.sleep_us(left);
    if (cut.closing()) return;
  }
  // On a UART the kernel may still hold bytes for the transmitter: after a
  // write that found earlier bytes queued, or when the UART runs a little
  // slower than its nominal rate, or under flow control.
  int last = -1;
  uint64_t slice = 0;
  for (;;) {
    if (w.has_deadline && us_until(w.deadline) == 0) return;
    int queued = 0;
    if (sys.ioctl(w.fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    const uint64_t drain_us = wire_time_us(rate, half_bits, static_cast<uint64_t>(queued));
    if (queued == last) {
      slice = std::min(kMaxQueueSliceUs, slice * 2);  // not moving: look less often
    } else {
      slice = drain_us > 0 ? std::max(kMinQueueSliceUs, drain_us) : kUnknownRateSliceUs;
    }
    last = queued;
    uint64_t sleep = slice;
    if (w.has_deadline) sleep = std::min(sleep, us_until(w.deadline));
    if (sleep > 0) sys.sleep_us(sleep);
    if (cut.closing()) return;
  }
}

}  // namespace

void pause_after_write(int32_t setting, const WriteDone& w, const SleepCut& cut) noexcept {
  SleepCutScope scope(cut);
  if (setting >= 0) {
    // Counted from the end of write(), for every byte asked for, as it
    // always was.
    sys.sleep_us(static_cast<uint64_t>(setting) * static_cast<uint64_t>(w.requested < 0 ? 0 : w.requested));
  } else {
    wire_pause(w, cut);
  }
}

}  // namespace uartlink_detail
