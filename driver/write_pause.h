// The pause after a write: its three kinds (a fixed time for every byte, the
// classic 1.5 ms among them; none; the bytes' own time on the wire), the wire
// time of a line, and the sleep that a close cuts short.
//
// Inside the library and its tests only.
#ifndef UARTLINK_DRIVER_WRITE_PAUSE_H
#define UARTLINK_DRIVER_WRITE_PAUSE_H

#include <pthread.h>
#include <stdint.h>
#include <termios.h>
#include <time.h>

namespace uartlink_detail {

// --- The wire time -----------------------------------------------------------
// One character on the wire, in half bits (five data bits with CSTOPB send one
// and a half stop bits): the start bit, the data bits of CSIZE, a parity bit
// under PARENB (mark and space as well), one stop bit, or two under CSTOPB.
int32_t frame_half_bits(const struct termios& t) noexcept;

// Microseconds that `bytes` characters of `half_bits` take at `rate` bits per
// second, rounded up; 0 for a rate of 0 or less. The wire pause takes the
// rate the line runs at, by speed code or by number (line_out_rate of
// port.h).
uint64_t wire_time_us(int64_t rate, int32_t half_bits, uint64_t bytes) noexcept;

// --- The setting ---------------------------------------------------------------
// A port's pause after each write, read and written atomically: 0 or more
// microseconds for every byte asked to be written, counted from the end of
// write() (kClassicUsPerByte, the default port's; 0 none), or kWire: the
// bytes' own time at the line's rate and frame, counted from the start of
// write(), and then on a UART until the kernel's output queue is empty (see
// pause_after_write).
class WritePause {
 public:
  static constexpr int32_t kWire = -1;
  static constexpr int32_t kClassicUsPerByte = 1500;
  static constexpr bool valid(int32_t v) { return v >= kWire; }

  explicit constexpr WritePause(int32_t initial) noexcept : value_(initial) {}
  // False, changing nothing, for a value below kWire.
  bool set(int32_t v) noexcept;
  int32_t get() const noexcept;

 private:
  int32_t value_;
};

// One write, as its pause sees it.
struct WriteDone {
  int fd;                      // the descriptor written to; held by the caller
  int64_t requested;           // bytes asked to be written
  int64_t written;             // bytes write() took
  struct timespec start;       // CLOCK_MONOTONIC, just before write()
  bool has_deadline;           // the write's time-out, if it has one:
  struct timespec deadline;    //   CLOCK_MONOTONIC, counted from the call
};

struct SleepCut;

// Pauses after the write `w` as `setting` says, through sys.sleep_us, with
// `cut` installed for the sleeps (see SleepCut), so a close ends the pause at
// once.
//  - 0 or more: one sleep of setting x requested microseconds.
//  - kWire: first the computed time of the bytes written, from w.start, at
//    the line's rate (a speed code's, or one set by number: TCGETS2) and
//    frame; where no rate can be read (no termios2, as under qemu-user, for a
//    line whose code names none of the table) there is none, and only the
//    queue is waited for;
//    then, while the tty reports bytes in its output queue (TIOCOUTQ: on a
//    UART what still waits for the transmitter; a pty reports none), sleeps
//    of their wire time, until the queue is empty or, after the computed
//    time, the write's deadline has passed. What leaves the hardware FIFO
//    after that (16 bytes on a 16550A) is not counted. A pty has no
//    transmitter: there the computed time stands for one.
// tcdrain() is not used: it blocks in the kernel, where a close cannot wake it.
void pause_after_write(int32_t setting, const WriteDone& w, const SleepCut& cut) noexcept;

// --- A sleep a close cuts short --------------------------------------------------
// What ends the calling thread's sys.sleep_us early: `fd` turning readable
// (the port's close wake-up), or, while there is none (-1), a close pending
// (`*pending_closes` above 0) seen between slices of at most 100 ms. The
// sleep is taken on the port's pause timer when it is free. Installed for a
// scope by SleepCutScope; the real sleep looks for it, a stand-in of a test
// need not.
struct SleepCut {
  int fd;
  const int32_t* pending_closes;
  int timer_fd;                  // -1 for none
  pthread_mutex_t* timer_mutex;  // one sleeper on the timer at a time
  bool closing() const noexcept { return __atomic_load_n(pending_closes, __ATOMIC_ACQUIRE) > 0; }
};

class SleepCutScope {
 public:
  explicit SleepCutScope(const SleepCut& cut) noexcept;
  ~SleepCutScope();
  SleepCutScope(const SleepCutScope&) = delete;
  SleepCutScope& operator=(const SleepCutScope&) = delete;

 private:
  const SleepCut* saved_;
};

// The calling thread's cut, or null outside a SleepCutScope.
const SleepCut* current_sleep_cut() noexcept;

// CLOCK_MONOTONIC now, and microseconds from now to `t` (0 once it passed).
struct timespec monotonic_now() noexcept;
uint64_t us_until(const struct timespec& t) noexcept;

}  // namespace uartlink_detail

#endif  // UARTLINK_DRIVER_WRITE_PAUSE_H
