// The line's mapping: the tables of speeds, parities, data bits and modem
// lines, and the pure conversion between a SerialSettings record, a termios
// structure and the modem-line word. No device is involved, so it is tested
// directly; port_line.cpp applies it to a port.
//
// Sections:
//   1. Tables: speeds, parity, modem-line bits
//   2. Pure mapping

#include "port.h"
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

uint32_t settings_modem_mask() noexcept { return kModemMask; }

}  // namespace uartlink_detail
