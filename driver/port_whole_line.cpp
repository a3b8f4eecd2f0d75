// A port's whole line, beyond the settings record: every modem line at once,
// RTS alone, what the UART's driver counted, a wait for a change of the
// inputs, and any rate.
//
// Sections:
//   1. Helpers: the descriptor, results, the rate a 16550's divisor makes
//   2. Modem lines and RTS
//   3. Counts
//   4. The wait for a change
//   5. Any rate, and settings read back for writing again
//
// Like the calls of port_line.cpp these take no transfer lock and hold the
// close gate while they use the descriptor. Every path records the calling
// thread's status; the default port logs the device API's lines, a port of
// the handle API nothing (handle_api.cpp logs from the status).
//
// How a change of the inputs is seen: the line is looked at every
// UARTLINK_LINE_WATCH_MS (TIOCMGET for the states, TIOCGICOUNT for what the
// UART counted), with the wait between two looks made on the close's wake-up
// descriptor, so a close ends it at once. TIOCMIWAIT would sleep until the
// UART reports a change, but only a signal wakes it for a close (a library
// inside an app's process has no signal of its own to take), it misses a
// change on a UART that raises no modem-status interrupt (QEMU's 16550 in
// loopback, many USB adapters), and it tells nothing of the lines' states.
// Looking costs two ioctls and one wake-up per interval while a wait runs,
// and nothing when none runs; a pulse shorter than the interval is still
// seen where the UART counts it, as a change of the count.

#include <android/log.h>
#include <errno.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include "port.h"
#include "termios2.h"

namespace uartlink_detail {
namespace {

// ---------------------------------------------------------------------------
// 1. Helpers
// ---------------------------------------------------------------------------

// Without the close's wake-up descriptor, a wait looks for a close in slices
// of this many milliseconds, as the transfers' waits do.
constexpr int32_t kNoWakeupSliceMs = 100;

// The port's descriptor, or -1 when none is open (descriptor 0 is none too).
int line_fd(const Port& p) {
  const int32_t fd = load(p.rec.fd);
  return fd > 0 ? fd : -1;
}

int32_t refuse_closed(Port& p, const char* who) {
  device_log(p, ANDROID_LOG_ERROR, "uartlink_line/%s error : no port open", who);
  set_last(UARTLINK_STATUS_CLOSED);
  return -1;
}

int32_t refuse_argument(Port& p, const char* who, const char* why) {
  device_log(p, ANDROID_LOG_ERROR, "uartlink_line/%s : %s", who, why);
  set_last(UARTLINK_STATUS_INVALID);
  return -1;
}

// A failed system call, logged with its errno; EIO, which a hung-up tty
// gives for every call, says so (and is recorded as a hang-up).
int32_t failed_call(Port& p, const char* who, const char* call, int err) {
  if (err == EIO) {
    device_log(p, ANDROID_LOG_ERROR, "uartlink_line/%s : the line hung up (error %d from %s)", who, err, call);
  } else {
    device_log(p, ANDROID_LOG_ERROR, "uartlink_line/%s : error %d from %s", who, err, call);
  }
  set_failure(err);
  return -1;
}

// A question the tty answers with ENOTTY: it has no modem lines, or keeps
// no counts. That is what the tty is, not a failure, and the result says it
// (UARTLINK_STATUS_FAILED with ENOTTY): no log line, so a caller that asks
// every tty it opens fills no log. Any other errno is a failure.
int32_t not_there(Port& p, const char* who, const char* call, int err) {
  if (err != ENOTTY) return failed_call(p, who, call, err);
  set_last(UARTLINK_STATUS_FAILED, err);
  return -1;
}

void copy_counts(const struct serial_icounter_struct& ic, uartlink_line_counts_t& c) {
  c.cts = ic.cts;
  c.dsr = ic.dsr;
  c.ri = ic.rng;
  c.cd = ic.dcd;
  c.rx = ic.rx;
  c.tx = ic.tx;
  c.frame = ic.frame;
  c.parity = ic.parity;
  c.overrun = ic.overrun;
  c.buf_overrun = ic.buf_overrun;
  c.brk = ic.brk;
}

// The rate a 16550 on an I/O port (a PC's own, or a PCI card's) makes when
// asked for `rate`: its clock (baud_base) divided by the whole number nearest
// to baud_base / rate, as Linux's 8250 driver picks the divisor. The kernel
// reports the rate it was asked for, not this one. 0 for any other UART,
// whose driver sets its clock for the rate or divides it finer (a SoC's
// UARTs, a PL011, USB adapters): for those the kernel's rate is all there is.
int64_t whole_divisor_rate(int fd, int64_t rate) {
  struct serial_struct ss;
  memset(&ss, 0, sizeof ss);
  if (rate <= 0 || sys.ioctl(fd, TIOCGSERIAL, &ss) != 0) return 0;
  if (ss.io_type != SERIAL_IO_PORT || ss.baud_base <= 0) return 0;
  switch (ss.type) {
    case PORT_8250:
    case PORT_16450:
    case PORT_16550:
    case PORT_16550A:
      break;
    default:
      return 0;
  }
  int64_t divisor = (ss.baud_base + rate / 2) / rate;
  if (divisor < 1) divisor = 1;
  if (divisor > 0xFFFF) divisor = 0xFFFF;
  return (ss.baud_base + divisor / 2) / divisor;
}

// The rate the UART makes of the kernel's rate: its divisor's for a 16550
// on an I/O port, else the kernel's own.
int64_t rate_made(int fd, int64_t kernel) {
  const int64_t divided = whole_divisor_rate(fd, kernel);
  return divided > 0 ? divided : kernel;
}

int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One look at the line: the modem lines and the counts, each where the tty
// has them. False (with the errno of the modem-line call) when it has neither.
bool look_at_line(int fd, uartlink_line_watch_t& now, int* err) {
  now = uartlink_line_watch_t{};
  int w = 0;
  if (sys.ioctl(fd, TIOCMGET, &w) == 0) {
    now.lines = w & UARTLINK_MODEM_ALL;
  } else {
    *err = errno;
    now.lines = -1;
  }
  struct serial_icounter_struct ic;
  memset(&ic, 0, sizeof ic);
  if (sys.ioctl(fd, TIOCGICOUNT, &ic) == 0) {
    now.counted = 1;
    copy_counts(ic, now.counts);
  }
  if (now.lines < 0 && now.counted == 0) return false;
  now.valid = 1;
  return true;
}

// Whether an input changed between two looks: its state, or (where both
// looks have counts) the UART's count of its changes, or the breaks.
bool inputs_changed(const uartlink_line_watch_t& was, const uartlink_line_watch_t& now) {
  if (was.lines >= 0 && now.lines >= 0 && ((was.lines ^ now.lines) & UARTLINK_MODEM_WATCHED) != 0) return true;
  if (was.counted == 0 || now.counted == 0) return false;
  const uartlink_line_counts_t& a = was.counts;
  const uartlink_line_counts_t& b = now.counts;
  return a.cts != b.cts || a.dsr != b.dsr || a.cd != b.cd || a.ri != b.ri || a.brk != b.brk;
}

// The terminal's fields as termios2 takes them.
LineFields fields_of(const struct termios& t) {
  LineFields f{};
  f.iflag = t.c_iflag;
  f.oflag = t.c_oflag;
  f.cflag = t.c_cflag;
  f.lflag = t.c_lflag;
  f.line = t.c_line;
  static_assert(sizeof t.c_cc <= sizeof f.cc, "every control character fits");
  memcpy(f.cc, t.c_cc, sizeof t.c_cc);
  f.ncc = sizeof t.c_cc;
  return f;
}

// The line's output rate as the kernel has it (see line_out_rate). 0 when
// nothing says, with errno set when a call failed.
int64_t kernel_rate(int fd) {
  struct termios t;
  memset(&t, 0, sizeof t);
  if (sys.tcgetattr(fd, &t) != 0) return 0;
  return line_out_rate(fd, t);
}

}  // namespace

int64_t line_out_rate(int fd, const struct termios& t) noexcept {
  const int64_t coded = speed_to_baud(cfgetospeed(&t));
  if (coded > 0) return coded;
  uint32_t out = 0;
  return termios2_rates(sys.ioctl, fd, &out, nullptr) == 0 ? out : 0;
}

int64_t rate_error_centipercent(int64_t asked, int64_t took) noexcept {
  if (asked <= 0) return 0;
  return (took - asked) * 10000 / asked;
}

bool wait_for_close_on(Port& p, int32_t ms) noexcept {
  const struct timespec deadline = deadline_in(ms);
  for (int32_t left = ms;;) {
    if (close_pending(p)) return true;
    struct pollfd w = {load(p.wake_fd), POLLIN, 0};
    // Without the close's wake-up, in short slices with a look for a close.
    const int32_t slice = w.fd < 0 && left > kNoWakeupSliceMs ? kNoWakeupSliceMs : left;
    const int r = sys.poll(&w, 1, slice);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return close_pending(p);
    left = ms_until(deadline);
    if (left == 0) return close_pending(p);
  }
}

// ---------------------------------------------------------------------------
// 2. Modem lines and RTS
// ---------------------------------------------------------------------------

int32_t modem_lines_on(Port& p) noexcept {
  GateShared use(p);
  const int fd = line_fd(p);
  if (fd <= 0) return refuse_closed(p, "get_modem_lines");
  int w = 0;
  if (sys.ioctl(fd, TIOCMGET, &w) != 0) return not_there(p, "get_modem_lines", "TIOCMGET", errno);
  set_last(UARTLINK_STATUS_OK);
  return w & UARTLINK_MODEM_ALL;
}

int32_t set_rts_on(Port& p, int32_t on) noexcept { return drive_line_on(p, "set_rts", "RTS", TIOCM_RTS, on); }

// ---------------------------------------------------------------------------
// 3. Counts
// ---------------------------------------------------------------------------

int32_t line_counts_on(Port& p, uartlink_line_counts_t* counts) noexcept {
  if (counts == nullptr) return refuse_argument(p, "get_line_counts", "no record to fill");
  GateShared use(p);
  const int fd = line_fd(p);
  if (fd <= 0) return refuse_closed(p, "get_line_counts");
  struct serial_icounter_struct ic;
  memset(&ic, 0, sizeof ic);
  if (sys.ioctl(fd, TIOCGICOUNT, &ic) != 0) {
    return not_there(p, "get_line_counts", "TIOCGICOUNT", errno);
  }
  copy_counts(ic, *counts);
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

// ---------------------------------------------------------------------------
// 4. The wait for a change
// ---------------------------------------------------------------------------

int32_t wait_line_change_on(Port& p, uartlink_line_watch_t* seen, int32_t timeout_ms) noexcept {
  if (seen == nullptr) return refuse_argument(p, "wait_line_change", "refused (no record)");
  if (timeout_ms < -1) return refuse_argument(p, "wait_line_change", "refused (a time-out below -1)");
  // Held throughout: the descriptor stays the one looked at. A close posts
  // its wake-up before it waits for the gate, which ends the wait below.
  GateShared use(p);
  const int fd = line_fd(p);
  if (fd <= 0 || close_pending(p)) {
    set_last(UARTLINK_STATUS_CLOSED);
    return -2;
  }
  const int64_t deadline = timeout_ms < 0 ? INT64_MAX : now_ms() + timeout_ms;
  for (;;) {
    // A re-open gave the port another descriptor, or none: this wait is over.
    if (load(p.rec.fd) != fd) {
      set_last(UARTLINK_STATUS_CLOSED);
      return -2;
    }
    uartlink_line_watch_t now;
    int err = 0;
    if (!look_at_line(fd, now, &err)) {
      return not_there(p, "wait_line_change", "TIOCMGET", err);
    }
    if (seen->valid == 0 || inputs_changed(*seen, now)) {
      *seen = now;
      set_last(UARTLINK_STATUS_OK);
      return 1;
    }
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      set_last(UARTLINK_STATUS_TIMEOUT);
      return 0;
    }
    constexpr int64_t kLook = UARTLINK_LINE_WATCH_MS;
    if (wait_for_close_on(p, static_cast<int32_t>(left < kLook ? left : kLook))) {
      set_last(UARTLINK_STATUS_CLOSED);
      return -2;
    }
  }
}

// ---------------------------------------------------------------------------
// 5. Any rate, and settings read back for writing again
// ---------------------------------------------------------------------------

int32_t set_line_settings_on(Port& p, const SerialSettings& settings, int64_t* rate_taken) noexcept {
  if (rate_taken != nullptr) *rate_taken = 0;
  const int64_t rate = settings.baudRates;
  if (rate < 1 || rate > INT32_MAX) {
    device_log(p, ANDROID_LOG_ERROR, "uartlink_line/set_line_settings : rate %lld refused, 1 to %d bits/s",
               static_cast<long long>(rate), INT32_MAX);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  GateShared use(p);
  if (line_fd(p) <= 0) return refuse_closed(p, "set_line_settings");

  struct termios t;
  if (!prepare_settings_on(p, settings, t)) {
    set_failure(errno);
    return -1;
  }
  const int fd = line_fd(p);
  // A rate of the table goes by its speed code, so the settings calls read
  // it back; any other by its number.
  const bool coded = speed_to_baud(baud_to_speed(rate)) == rate;
  const int r = coded ? sys.tcsetattr(fd, TCSANOW, &t)
                      : termios2_apply(sys.ioctl, fd, fields_of(t), static_cast<uint32_t>(rate));
  if (r != 0) {
    return failed_call(p, "set_line_settings", coded ? "tcsetattr" : "TCSETS2", errno);
  }
  note_raw_line_on(p, fd);

  // The kernel keeps the old rate for one the UART's clock cannot reach (and
  // says so here); for one it reaches only roughly, a 16550's divisor says
  // how roughly.
  const int64_t took = rate_made(fd, kernel_rate(fd));
  if (rate_taken != nullptr) *rate_taken = took;
  const int64_t off = rate_error_centipercent(rate, took);
  if (took <= 0 || off > kRateToleranceCentipercent || off < -kRateToleranceCentipercent) {
    const int64_t mag = off < 0 ? -off : off;
    device_log(p, ANDROID_LOG_ERROR,
               "uartlink_line/set_line_settings : %lld bits/s asked, the UART runs at %lld bits/s (%s%lld.%02lld %% "
               "off, 3 %% at most)",
               static_cast<long long>(rate), static_cast<long long>(took), off < 0 ? "-" : "+",
               static_cast<long long>(mag / 100), static_cast<long long>(mag % 100));
    set_last(UARTLINK_STATUS_FAILED, ERANGE);
    return -1;
  }
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

int32_t get_line_settings_on(Port& p, SerialSettings* settings) noexcept {
  if (settings == nullptr) return refuse_argument(p, "get_line_settings", "no record to fill");
  GateShared use(p);
  const int fd = line_fd(p);
  if (fd <= 0) return refuse_closed(p, "get_line_settings");
  struct termios t;
  memset(&t, 0, sizeof t);
  if (sys.tcgetattr(fd, &t) != 0) return failed_call(p, "get_line_settings", "tcgetattr", errno);
  termios_to_settings(t, *settings);
  const int64_t rate = kernel_rate(fd);
  if (rate > 0) settings->baudRates = rate;
  // The switches as set_line_settings reads them, so that writing the record
  // back changes nothing: RTS/CTS flow control from the terminal, RTS raised
  // with it when the line is up, DTR as it stands. hwOutXDsrFlow drives no
  // line (DSR is an input) and reads 0.
  int w = 0;
  const bool lines = sys.ioctl(fd, TIOCMGET, &w) == 0;
  const bool rtscts = (t.c_cflag & CRTSCTS) != 0;
  settings->hwOutXCtsFlow = rtscts ? 1 : 0;
  settings->hwRtsControls = rtscts && lines && (w & TIOCM_RTS) != 0 ? 1 : 0;
  settings->hwDtrControls = lines && (w & TIOCM_DTR) != 0 ? 1 : 0;
  settings->hwOutXDsrFlow = 0;
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

int32_t line_rate_on(Port& p, int64_t* rate, int64_t* made) noexcept {
  if (rate == nullptr) return refuse_argument(p, "get_line_rate", "no place for the rate");
  GateShared use(p);
  const int fd = line_fd(p);
  if (fd <= 0) return refuse_closed(p, "get_line_rate");
  const int64_t r = kernel_rate(fd);
  if (r <= 0) return failed_call(p, "get_line_rate", "TCGETS2", errno);
  *rate = r;
  if (made != nullptr) *made = rate_made(fd, r);
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

}  // namespace uartlink_detail
