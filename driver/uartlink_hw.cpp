// Line settings and modem lines of the port.
//
// Sections:
//   1. Tables: speeds, parity, modem-line bits
//   2. Pure mapping between a SerialSettings record, a termios structure and
//      the modem-line word (no device involved, so it is tested directly)
//   3. Access to the port's descriptor
//   4. set_serial_settings / get_serial_settings
//   5. set_signal / get_signal, set_dtr
//   6. send_break
//
// None of these operations takes a transfer lock: they may run beside a read
// or a write. Each holds the close gate (PortUse) while it touches the
// descriptor, so a close cannot close it under them, and reads the descriptor
// afresh for every system call.
//
// The modem-line word is edited by read-modify-write (TIOCMGET, TIOCMSET).
// Some ttys have no modem lines at all (a pseudo-terminal, a few UARTs) and
// refuse TIOCMGET; there is then no word to edit, and writing back a made-up
// one would also drive lines nobody asked about (DTR, or OUT1/OUT2/LOOP on an
// 8250). In that case only the bits asked for are changed, with TIOCMBIS and
// TIOCMBIC, and the lines read back as off.

#include "uartlink.h"

#include <android/log.h>
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

namespace uartlink_detail {
namespace {

// ---------------------------------------------------------------------------
// 1. Tables
// ---------------------------------------------------------------------------

struct SpeedCode {
  int64_t rate;  // bits per second
  speed_t code;  // termios speed constant
};

// The only rates the driver knows, in both directions.
constexpr SpeedCode kSpeeds[] = {
    {300, B300},       {1200, B1200},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// A rate outside the table runs the line at 9600.
constexpr speed_t kFallbackSpeed = B9600;

struct ParityCode {
  int32_t code;
  tcflag_t set;    // c_cflag bits set; read back, these identify the code
  tcflag_t clear;  // c_cflag bits cleared
  bool stick;      // mark/space: only with eight data bits
};

constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;

// Parity 0 clears only PARENB: PARODD and CMSPAR mean nothing without it and
// keep what the port had.
constexpr ParityCode kParities[] = {
    {0, 0, PARENB, false},
    {1, PARENB | PARODD, CMSPAR, false},
    {2, PARENB, PARODD | CMSPAR, false},
    {3, PARENB | PARODD | CMSPAR, 0, true},
    {4, PARENB | CMSPAR, PARODD, true},
};

struct DataBitsCode {
  int32_t code;
  tcflag_t size;  // CSIZE value
};

// CS5 and CS6 have no code: they are never set, and never reported.
constexpr DataBitsCode kDataBits[] = {
    {0, CS7},
    {1, CS8},
};

struct ModemLine {
  int32_t SerialSettings::*field;
  uint32_t bit;  // bit of the TIOCMGET word
};

// The record's switches that drive or report a modem line, in the order they
// are applied.
constexpr ModemLine kModemLines[] = {
    {&SerialSettings::hwRtsControls, TIOCM_RTS},
    {&SerialSettings::hwDtrControls, TIOCM_DTR},
    {&SerialSettings::hwOutXCtsFlow, TIOCM_CTS},
    {&SerialSettings::hwOutXDsrFlow, TIOCM_DSR},
};

constexpr uint32_t modem_mask() {
  uint32_t m = 0;
  for (const ModemLine& l : kModemLines) m |= l.bit;
  return m;
}
constexpr uint32_t kModemMask = modem_mask();

constexpr tcflag_t kSoftFlow = IXON | IXANY | IXOFF;
constexpr tcflag_t kParityCheck = INPCK | ISTRIP;

// A switch is on only when it holds exactly 1.
constexpr bool is_on(int32_t field) { return field == 1; }

const ParityCode* find_parity(int32_t code) {
  for (const ParityCode& p : kParities) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// 2. Pure mapping
// ---------------------------------------------------------------------------

speed_t baud_to_speed(int64_t rate) noexcept {
  for (const SpeedCode& s : kSpeeds) {
    if (s.rate == rate) return s.code;
  }
  return kFallbackSpeed;
}

int32_t speed_to_baud(speed_t code) noexcept {
  for (const SpeedCode& s : kSpeeds) {
    if (s.code == code) return static_cast<int32_t>(s.rate);
  }
  return 0;
}

void settings_to_termios(const SerialSettings& s, struct termios& t) noexcept {
  const speed_t speed = baud_to_speed(s.baudRates);
  cfsetispeed(&t, speed);  // a speed from the table: cannot be refused
  cfsetospeed(&t, speed);

  tcflag_t c = t.c_cflag | CLOCAL | CREAD;
  for (const DataBitsCode& d : kDataBits) {
    if (d.code == s.dataBits) c = (c & ~CSIZE) | d.size;
  }
  if (s.stopBits == 0) {
    c &= ~CSTOPB;
  } else if (s.stopBits == 1 || s.stopBits == 2) {
    c |= CSTOPB;
  }
  bool check_parity = false;
  if (const ParityCode* p = find_parity(s.parity)) {
    if (!p->stick || s.dataBits == 1) {
      c = (c & ~p->clear) | p->set;
      check_parity = (p->set & PARENB) != 0;
    } else if (s.dataBits == 0) {
      // Mark or space with seven data bits is sent without parity.
      c &= ~PARENB;
    }
  }
  if (is_on(s.hwRtsControls) || is_on(s.hwOutXCtsFlow)) {
    c |= CRTSCTS;
  } else {
    c &= ~CRTSCTS;
  }
  t.c_cflag = c;

  t.c_lflag = 0;

  // The input flags are exactly what the settings ask for, whatever an
  // earlier user of the tty left there: every other one changes, drops or
  // doubles bytes (IGNBRK BRKINT IGNPAR PARMRK INLCR IGNCR ICRNL IUCLC, and
  // IMAXBEL IUTF8 of the canonical mode), which a binary line cannot have.
  tcflag_t i = check_parity ? kParityCheck : 0;
  // Stripping input to seven bits would wipe the eighth data bit of every
  // byte on an eight-bit line (the parity bit never reaches the reader
  // anyway), so ISTRIP stays only with a smaller character size.
  if ((c & CSIZE) == CS8) i &= ~ISTRIP;
  if (is_on(s.swOutX) || is_on(s.swInX)) i |= kSoftFlow;
  t.c_iflag = i;

  t.c_oflag = 0;

  // Raw reads: return what is there, or after half a second of silence.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  t.c_cc[VSTART] = static_cast<cc_t>(s.swXOnChar & 0xFF);
  t.c_cc[VSTOP] = static_cast<cc_t>(s.swXOffChar & 0xFF);
}

void termios_to_settings(const struct termios& t, SerialSettings& s) noexcept {
  s.baudRates = speed_to_baud(cfgetospeed(&t));

  for (const DataBitsCode& d : kDataBits) {
    if ((t.c_cflag & CSIZE) == d.size) s.dataBits = d.code;
  }
  s.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 0;

  s.parity = 0;
  if ((t.c_cflag & PARENB) != 0) {
    for (const ParityCode& p : kParities) {
      if ((p.set & PARENB) != 0 && (t.c_cflag & kParityBits) == p.set) s.parity = p.code;
    }
  }

  const int32_t soft = (t.c_iflag & kSoftFlow) == kSoftFlow ? 1 : 0;
  s.swOutX = soft;
  s.swInX = soft;

  s.swXOnChar = t.c_cc[VSTART];
  s.swXOffChar = t.c_cc[VSTOP];
}

uint32_t settings_to_modem_word(const SerialSettings& s, uint32_t word) noexcept {
  for (const ModemLine& l : kModemLines) {
    word = is_on(s.*l.field) ? (word | l.bit) : (word & ~l.bit);
  }
  return word;
}

void modem_word_to_settings(uint32_t word, SerialSettings& s) noexcept {
  for (const ModemLine& l : kModemLines) s.*l.field = (word & l.bit) != 0 ? 1 : 0;
}

namespace {

// ---------------------------------------------------------------------------
// 3. Access to the port's descriptor
// ---------------------------------------------------------------------------

// The descriptor for the next system call. A re-open may have cleared it since
// the port test; -1 then makes the call fail instead of reaching descriptor 0,
// which the driver never opened.
int port_fd() {
  const int32_t fd = current_fd();
  return fd > 0 ? fd : -1;
}

bool port_open() { return current_fd() > 0; }

// Reads the modem-line word; false when the tty has none to give.
bool read_modem_word(uint32_t& word) {
  int w = 0;
  if (sys.ioctl(port_fd(), TIOCMGET, &w) != 0) return false;
  word = static_cast<uint32_t>(w);
  return true;
}

// Makes the bits of `mask` in the modem-line word read as in `value`, leaving
// every other bit as it is. The results are not looked at: a tty that lacks
// a line simply keeps it as it is.
void drive_modem_lines(uint32_t mask, uint32_t value) {
  uint32_t word = 0;
  if (read_modem_word(word)) {
    int w = static_cast<int>((word & ~mask) | (value & mask));
    sys.ioctl(port_fd(), TIOCMSET, &w);
    return;
  }
  // No word to edit: change exactly the bits asked for.
  int raise = static_cast<int>(value & mask);
  int drop = static_cast<int>(mask & ~value);
  if (raise != 0) sys.ioctl(port_fd(), TIOCMBIS, &raise);
  if (drop != 0) sys.ioctl(port_fd(), TIOCMBIC, &drop);
}

// A UART takes only the rates its clock can divide down to: asked for more
// (230400 on an 8250 with the stock baud_base of 115200), the kernel keeps
// the old rate and tcsetattr still succeeds. So the output speed is read back
// after the attributes were applied; a line that runs at another rate than
// the one asked for is a failure, though every other setting stands.
int32_t check_line_speed(speed_t asked) {
  struct termios now;
  memset(&now, 0, sizeof now);
  if (sys.tcgetattr(port_fd(), &now) != 0) {
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/set_serial_settings:error %d from tcgetattr", errno);
    return -1;
  }
  const speed_t runs = cfgetospeed(&now);
  if (runs == asked) return 0;
  drv_log(ANDROID_LOG_ERROR,
          "uartlink_hw/set_serial_settings: the line did not take %d bits/s, it runs at %d bits/s "
          "(speed code 0x%x)",
          speed_to_baud(asked), speed_to_baud(runs), static_cast<unsigned>(runs));
  return -1;
}

// The modem-line bit of a line number, or 0 for a number outside the table.
uint32_t line_bit(int32_t line) {
  constexpr int32_t kLines = static_cast<int32_t>(sizeof controlSignals / sizeof controlSignals[0]);
  if (line < 0 || line >= kLines) return 0;
  return static_cast<uint32_t>(controlSignals[line]);
}

}  // namespace
}  // namespace uartlink_detail

using namespace uartlink_detail;

extern "C" {

// Line number to modem-line bit: 0 RTS (an output), 1 CTS (an input).
int32_t controlSignals[2] = {TIOCM_RTS, TIOCM_CTS};

// ---------------------------------------------------------------------------
// 4. Line settings
// ---------------------------------------------------------------------------

int32_t set_serial_settings(uartlink_device_t*, SerialSettings settings) noexcept {
  PortUse use;
  if (!port_open()) return -1;

  struct termios t;
  memset(&t, 0, sizeof t);
  if (sys.tcgetattr(port_fd(), &t) != 0) {
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/set_serial_settings:error %d from tcgetattr", errno);
    return -1;
  }
  settings_to_termios(settings, t);

  // The modem lines and the flush act at once, before the attributes are
  // applied, and stand even when tcsetattr fails.
  drive_modem_lines(kModemMask, settings_to_modem_word(settings, 0));
  sys.tcflush(port_fd(), TCIFLUSH);

  const int fd = port_fd();
  if (sys.tcsetattr(fd, TCSANOW, &t) != 0) {
    drv_log(ANDROID_LOG_ERROR, "error %d from tcsetattr", errno);
    return -1;
  }
  note_raw_line(fd);  // reads on this descriptor need no wait between chunks
  return check_line_speed(cfgetospeed(&t));
}

// Records its outcome as the data calls do, so that the bridge and the Java
// layer can tell a hung-up line from a port that is not open.
int32_t get_serial_settings(uartlink_device_t*, SerialSettings* serialSettings) noexcept {
  PortUse use;
  if (!port_open()) {
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/get_serial_settings error : uartlink.fd == 0");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }

  struct termios t;
  memset(&t, 0, sizeof t);
  if (sys.tcgetattr(port_fd(), &t) != 0) {
    const int err = errno;
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/get_serial_settings :  error %d from tcgetattr", err);
    set_failure(err);
    return -1;
  }
  if (serialSettings == nullptr) {
    drv_log(ANDROID_LOG_ERROR,
            "uartlink_hw/get_serial_settings : get_serial_settings failed, serialSettings is null");
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  termios_to_settings(t, *serialSettings);

  uint32_t word = 0;
  if (!read_modem_word(word)) word = 0;  // no modem lines: all read as off
  modem_word_to_settings(word, *serialSettings);
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

// ---------------------------------------------------------------------------
// 5. Modem lines
// ---------------------------------------------------------------------------

int32_t set_signal(uartlink_device_t*, int32_t line, int32_t on) noexcept {
  const uint32_t bit = line_bit(line);
  if (bit == 0) return -1;  // no such line: nothing is touched
  PortUse use;
  if (!port_open()) return -1;
  drive_modem_lines(bit, on == 1 ? bit : 0);
  return 0;
}

int32_t get_signal(uartlink_device_t*, int32_t line) noexcept {
  const uint32_t bit = line_bit(line);
  if (bit == 0) return 0;
  PortUse use;
  if (!port_open()) return 0;
  uint32_t word = 0;
  if (!read_modem_word(word)) return 0;
  return (word & bit) == bit ? 1 : 0;
}

int32_t set_dtr(int32_t on) noexcept {
  if (on != 0 && on != 1) {
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/set_dtr : %d refused, 1 raises and 0 drops DTR", on);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  PortUse use;
  if (!port_open()) {
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/set_dtr error : no port open");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  // Only DTR: no read-modify-write of the word, which could undo a change
  // another thread makes to RTS meanwhile.
  int bit = TIOCM_DTR;
  if (sys.ioctl(port_fd(), on == 1 ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
    const int err = errno;
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/set_dtr : error %d from %s", err, on == 1 ? "TIOCMBIS" : "TIOCMBIC");
    set_failure(err);
    return -1;
  }
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

// ---------------------------------------------------------------------------
// 6. Break
// ---------------------------------------------------------------------------

// tcsendbreak would hold the line for a time of the kernel's choosing (0.25
// to 0.5 s on Linux, whatever its argument); the break is held and released
// by hand instead. The hold is slept in slices, each checked for a pending
// close: a close waits for at most one slice, not for the whole break.
int32_t send_break(int32_t ms) noexcept {
  constexpr int32_t kMaxBreakMs = 10000;
  constexpr uint64_t kSliceUs = 10000;
  if (ms < 1 || ms > kMaxBreakMs) {
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/send_break : %d ms refused, 1 to %d", ms, kMaxBreakMs);
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }
  PortUse use;  // through the release: the descriptor stays the one the break is on
  const int fd = port_fd();
  if (fd <= 0) {
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/send_break error : no port open");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  if (sys.ioctl(fd, TIOCSBRK, nullptr) != 0) {
    const int err = errno;
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/send_break : error %d from TIOCSBRK", err);
    set_failure(err);
    return -1;
  }
  // sys.sleep_us sleeps each slice whole, signals or not, so the slices add
  // up to the hold.
  bool cut = false;
  for (uint64_t left = static_cast<uint64_t>(ms) * 1000u; left > 0;) {
    if (close_pending()) {
      cut = true;
      break;
    }
    const uint64_t slice = left < kSliceUs ? left : kSliceUs;
    sys.sleep_us(slice);
    left -= slice;
  }
  // Released whatever happened above: a line left in break carries nothing.
  if (sys.ioctl(fd, TIOCCBRK, nullptr) != 0) {
    const int err = errno;
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/send_break : error %d from TIOCCBRK", err);
    set_failure(err);
    return -1;
  }
  if (cut) {
    drv_log(ANDROID_LOG_ERROR, "uartlink_hw/send_break : cut short by uartlink_device_close()");
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

}  // extern "C"
