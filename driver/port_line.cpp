// A port's line: settings, modem lines, DTR, break.
//
// None of these operations takes a transfer lock: they may run beside a read
// or a write. Each holds the close gate while it touches the descriptor, so a
// close cannot close it under them, and reads the descriptor afresh for every
// system call.
//
// The modem-line word is edited by read-modify-write (TIOCMGET, TIOCMSET).
// Some ttys have no modem lines at all (a pseudo-terminal, a few UARTs) and
// refuse TIOCMGET; there is then no word to edit, and writing back a made-up
// one would also drive lines nobody asked about (DTR, or OUT1/OUT2/LOOP on an
// 8250). In that case only the bits asked for are changed, with TIOCMBIS and
// TIOCMBIC, and the lines read back as off.
//
// The device API's set_serial_settings, set_signal and get_signal leave the
// calling thread's status as it was (they are not data calls there); on a
// port of the handle API every call records its outcome (note_line).

#include <android/log.h>
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

#include "port.h"

namespace uartlink_detail {
namespace {

// The outcome of a settings or modem-line call, for a port of the handle API.
void note_line(const Port& p, int32_t status) {
  if (!p.device_api) set_last(status);
}

// A failed system call of such a call (EIO: the line hung up), likewise.
void note_line_failure(const Port& p, int32_t err) {
  if (!p.device_api) set_failure(err);
}

// The descriptor for the next system call. A re-open may have cleared it since
// the port test; -1 then makes the call fail instead of reaching descriptor 0,
// which the driver never opened.
int port_fd(const Port& p) {
  const int32_t fd = load(p.rec.fd);
  return fd > 0 ? fd : -1;
}

bool port_open(const Port& p) { return load(p.rec.fd) > 0; }

// Reads the modem-line word; false when the tty has none to give.
bool read_modem_word(const Port& p, uint32_t& word) {
  int w = 0;
  if (sys.ioctl(port_fd(p), TIOCMGET, &w) != 0) return false;
  word = static_cast<uint32_t>(w);
  return true;
}

// Makes the bits of `mask` in the modem-line word read as in `value`, leaving
// every other bit as it is. The results are not looked at: a tty that lacks
// a line simply keeps it as it is.
void drive_modem_lines(const Port& p, uint32_t mask, uint32_t value) {
  uint32_t word = 0;
  if (read_modem_word(p, word)) {
    int w = static_cast<int>((word & ~mask) | (value & mask));
    sys.ioctl(port_fd(p), TIOCMSET, &w);
    return;
  }
  // No word to edit: change exactly the bits asked for.
  int raise = static_cast<int>(value & mask);
  int drop = static_cast<int>(mask & ~value);
  if (raise != 0) sys.ioctl(port_fd(p), TIOCMBIS, &raise);
  if (drop != 0) sys.ioctl(port_fd(p), TIOCMBIC, &drop);
}

// A UART takes only the rates its clock can divide down to: asked for more
// (230400 on an 8250 with the stock baud_base of 115200), the kernel keeps
// the old rate and tcsetattr still succeeds. So the output speed is read back
// after the attributes were applied; a line that runs at another rate than
// the one asked for is a failure, though every other setting stands.
int32_t check_line_speed(const Port& p, speed_t asked) {
  struct termios now;
  memset(&now, 0, sizeof now);
  if (sys.tcgetattr(port_fd(p), &now) != 0) {
    const int err = errno;
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/set_serial_settings:error %d from tcgetattr", err);
    note_line_failure(p, err);
    return -1;
  }
  const speed_t runs = cfgetospeed(&now);
  if (runs == asked) {
    note_line(p, UARTLINK_STATUS_OK);
    return 0;
  }
  device_log(p, ANDROID_LOG_ERROR,
             "uartlink_hw/set_serial_settings: the line did not take %d bits/s, it runs at %d bits/s "
             "(speed code 0x%x)",
             speed_to_baud(asked), speed_to_baud(runs), static_cast<unsigned>(runs));
  note_line_failure(p, EINVAL);
  return -1;
}

// The modem-line bit of a line number, or 0 for a number outside the table.
uint32_t line_bit(int32_t line) {
  constexpr int32_t kLines = static_cast<int32_t>(sizeof controlSignals / sizeof controlSignals[0]);
  if (line < 0 || line >= kLines) return 0;
  return static_cast<uint32_t>(controlSignals[line]);
}

}  // namespace

void note_raw_line_on(Port& p, int32_t fd) noexcept {
  Lock l(p.open_mutex);
  if (fd > 0 && fd == load(p.rec.fd)) store(p.raw_fd, fd);
}

// ---------------------------------------------------------------------------
// Line settings
// ---------------------------------------------------------------------------

bool prepare_settings_on(Port& p, const SerialSettings& settings, struct termios& t) noexcept {
  memset(&t, 0, sizeof t);
  if (sys.tcgetattr(port_fd(p), &t) != 0) {
    const int err = errno;
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/set_serial_settings:error %d from tcgetattr", err);
    note_line_failure(p, err);
    errno = err;  // for a caller that records it
    return false;
  }
  settings_to_termios(settings, t);

  // The modem lines and the flush act at once, before the attributes are
  // applied, and stand even when applying them fails.
  drive_modem_lines(p, settings_modem_mask(), settings_to_modem_word(settings, 0));
  sys.tcflush(port_fd(p), TCIFLUSH);
  return true;
}

int32_t set_settings_on(Port& p, const SerialSettings& settings) noexcept {
  GateShared use(p);
  if (!port_open(p)) {
    note_line(p, UARTLINK_STATUS_CLOSED);
    return -1;
  }

  struct termios t;
  if (!prepare_settings_on(p, settings, t)) return -1;

  const int fd = port_fd(p);
  if (sys.tcsetattr(fd, TCSANOW, &t) != 0) {
    const int err = errno;
    device_log(p, ANDROID_LOG_ERROR, "error %d from tcsetattr", err);
    note_line_failure(p, err);
    return -1;
  }
  note_raw_line_on(p, fd);  // reads on this descriptor need no wait between chunks
  return check_line_speed(p, cfgetospeed(&t));
}

// Records its outcome as the data calls do, on the default port too, so that
// the bridge and the Java layer can tell a hung-up line from a port that is
// not open.
int32_t get_settings_on(Port& p, SerialSettings* serialSettings) noexcept {
  GateShared use(p);
  if (!port_open(p)) {
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/get_serial_settings error : uartlink.fd == 0");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }

  struct termios t;
  memset(&t, 0, sizeof t);
  if (sys.tcgetattr(port_fd(p), &t) != 0) {
    const int err = errno;
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/get_serial_settings :  error %d from tcgetattr", err);
    set_failure(err);
    return -1;
  }
  if (serialSettings == nullptr) {
    device_log(p, ANDROID_LOG_ERROR,
               "uartlink_hw/get_serial_settings : get_serial_settings failed, serialSettings is null");
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  termios_to_settings(t, *serialSettings);

  uint32_t word = 0;
  if (!read_modem_word(p, word)) word = 0;  // no modem lines: all read as off
  modem_word_to_settings(word, *serialSettings);
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

// ---------------------------------------------------------------------------
// Modem lines
// ---------------------------------------------------------------------------

int32_t set_signal_on(Port& p, int32_t line, int32_t on) noexcept {
  const uint32_t bit = line_bit(line);
  if (bit == 0) {  // no such line: nothing is touched
    note_line(p, UARTLINK_STATUS_INVALID);
    return -1;
  }
  GateShared use(p);
  if (!port_open(p)) {
    note_line(p, UARTLINK_STATUS_CLOSED);
    return -1;
  }
  drive_modem_lines(p, bit, on == 1 ? bit : 0);
  note_line(p, UARTLINK_STATUS_OK);
  return 0;
}

int32_t get_signal_on(Port& p, int32_t line) noexcept {
  const uint32_t bit = line_bit(line);
  if (bit == 0) {
    note_line(p, UARTLINK_STATUS_INVALID);
    return 0;
  }
  GateShared use(p);
  if (!port_open(p)) {
    note_line(p, UARTLINK_STATUS_CLOSED);
    return 0;
  }
  note_line(p, UARTLINK_STATUS_OK);
  uint32_t word = 0;
  if (!read_modem_word(p, word)) return 0;  // no modem lines: off
  return (word & bit) == bit ? 1 : 0;
}

int32_t drive_line_on(Port& p, const char* who, const char* name, uint32_t bit, int32_t on) noexcept {
  if (on != 0 && on != 1) {
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/%s : %d refused, 1 raises and 0 drops %s", who, on, name);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  GateShared use(p);
  if (!port_open(p)) {
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/%s error : no port open", who);
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  // Only this line: no read-modify-write of the word, which could undo a
  // change another thread makes to the other lines meanwhile.
  int w = static_cast<int>(bit);
  if (sys.ioctl(port_fd(p), on == 1 ? TIOCMBIS : TIOCMBIC, &w) != 0) {
    const int err = errno;
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/%s : error %d from %s", who, err, on == 1 ? "TIOCMBIS" : "TIOCMBIC");
    set_failure(err);
    return -1;
  }
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

int32_t set_dtr_on(Port& p, int32_t on) noexcept { return drive_line_on(p, "set_dtr", "DTR", TIOCM_DTR, on); }

// ---------------------------------------------------------------------------
// Break
// ---------------------------------------------------------------------------

// tcsendbreak would hold the line for a time of the kernel's choosing (0.25
// to 0.5 s on Linux, whatever its argument); the break is held and released
// by hand instead. The hold is slept in slices, each checked for a pending
// close: a close waits for at most one slice, not for the whole break.
int32_t send_break_on(Port& p, int32_t ms) noexcept {
  constexpr int32_t kMaxBreakMs = 10000;
  constexpr uint64_t kSliceUs = 10000;
  if (ms < 1 || ms > kMaxBreakMs) {
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/send_break : %d ms refused, 1 to %d", ms, kMaxBreakMs);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  GateShared use(p);  // through the release: the descriptor stays the one the break is on
  const int fd = port_fd(p);
  if (fd <= 0) {
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/send_break error : no port open");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  if (sys.ioctl(fd, TIOCSBRK, nullptr) != 0) {
    const int err = errno;
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/send_break : error %d from TIOCSBRK", err);
    set_failure(err);
    return -1;
  }
  // sys.sleep_us sleeps each slice whole, signals or not, so the slices add
  // up to the hold.
  bool cut = false;
  for (uint64_t left = static_cast<uint64_t>(ms) * 1000u; left > 0;) {
    if (close_pending(p)) {
      cut = true;
      break;
    }
    const uint64_t slice = left < kSliceUs ? left : kSliceUs;
    port_sleep_us(p, slice);
    left -= slice;
  }
  // Released whatever happened above: a line left in break carries nothing.
  if (sys.ioctl(fd, TIOCCBRK, nullptr) != 0) {
    const int err = errno;
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/send_break : error %d from TIOCCBRK", err);
    set_failure(err);
    return -1;
  }
  if (cut) {
    device_log(p, ANDROID_LOG_ERROR, "uartlink_hw/send_break : cut short by uartlink_device_close()");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

}  // namespace uartlink_detail
