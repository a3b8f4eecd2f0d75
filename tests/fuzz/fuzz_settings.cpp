// Fuzz target: the mapping between a SerialSettings record, the terminal
// attributes and the modem-line word, with any record and any attributes the
// port may have held before.
//
// Checked for every input:
//  - fields the mapping must never read or write (the flow limits and the two
//    size fields) are poisoned, so AddressSanitizer reports any access;
//  - what a read-back writes depends only on the attributes: two records
//    filled differently before it agree on every field it reports;
//  - the attributes written are raw, with a known speed, and every bit the
//    mapping does not own keeps the value the port had;
//  - round trips are stable: record -> attributes -> record -> attributes
//    reaches a fixed point at once, and a record in canonical form comes back
//    as itself;
//  - the modem-line word changes only its four bits, and reads back as set.

#include <sanitizer/asan_interface.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "uartlink.h"

namespace {

using namespace uartlink_detail;

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_settings: %s\n", what);
    abort();
  }
}

constexpr int64_t kRates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
constexpr tcflag_t kOwnedCflag = CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | CLOCAL | CREAD;
// glibc's cfsetispeed keeps a flag of its own in the top bit of c_iflag
// (IBAUD0, "input speed 0 means the output speed"), so that bit belongs to
// the speed too.
constexpr tcflag_t kGlibcIbaud0 = 0x80000000u;
constexpr tcflag_t kOwnedIflag = INPCK | ISTRIP | IXON | IXANY | IXOFF | ICRNL | kGlibcIbaud0;
constexpr uint32_t kModemFour = TIOCM_RTS | TIOCM_DTR | TIOCM_CTS | TIOCM_DSR;

// Takes bytes from the input, zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  void bytes(void* out, size_t k) {
    uint8_t* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < k; ++i) o[i] = at_ < n_ ? d_[at_++] : 0;
  }
  template <typename T>
  T take() {
    T v;
    bytes(&v, sizeof v);
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

// Small codes most of the time, any value some of the time.
int32_t field(Input& in) {
  const uint8_t sel = in.take<uint8_t>();
  if (sel < 200) return static_cast<int32_t>(sel % 7) - 1;  // -1 .. 5
  return in.take<int32_t>();
}

SerialSettings record_from(Input& in) {
  SerialSettings s;
  memset(&s, 0, sizeof s);
  const uint8_t rate_sel = in.take<uint8_t>();
  s.baudRates = rate_sel < 220 ? kRates[rate_sel % 12] : in.take<int64_t>();
  s.dataBits = field(in);
  s.parity = field(in);
  s.stopBits = field(in);
  s.hwRtsControls = field(in);
  s.hwDtrControls = field(in);
  s.hwOutXCtsFlow = field(in);
  s.hwOutXDsrFlow = field(in);
  s.swOutX = field(in);
  s.swInX = field(in);
  s.swXOnLim = in.take<int32_t>();
  s.swXOffLim = in.take<int32_t>();
  s.swXOnChar = in.take<uint16_t>();  // a Java char
  s.swXOffChar = in.take<uint16_t>();
  s.perReadSize = in.take<int32_t>();
  s.bulkRecvSize = in.take<int32_t>();
  return s;
}

// The record on the heap, with the fields the mapping must leave alone made
// unaddressable (swXOffLim shares its 8-byte granule with swXOnChar and so
// cannot be poisoned on its own).
class PoisonedRecord {
 public:
  explicit PoisonedRecord(const SerialSettings& s) : p_(static_cast<SerialSettings*>(malloc(sizeof s))) {
    memcpy(p_, &s, sizeof s);
    poison(true);
  }
  ~PoisonedRecord() {
    poison(false);
    free(p_);
  }
  SerialSettings& get() { return *p_; }
  // The record's value, poisoned fields as they were given.
  SerialSettings copy() {
    poison(false);
    SerialSettings c = *p_;
    poison(true);
    return c;
  }

 private:
  void poison(bool on) {
    char* base = reinterpret_cast<char*>(p_);
    const size_t lim = offsetof(SerialSettings, swXOnLim);
    const size_t sizes = offsetof(SerialSettings, perReadSize);
    if (on) {
      ASAN_POISON_MEMORY_REGION(base + lim, sizeof(int32_t));
      ASAN_POISON_MEMORY_REGION(base + sizes, sizeof(SerialSettings) - sizes);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(base + lim, sizeof(int32_t));
      ASAN_UNPOISON_MEMORY_REGION(base + sizes, sizeof(SerialSettings) - sizes);
    }
  }
  SerialSettings* p_;
};

bool same(const struct termios& a, const struct termios& b) { return memcmp(&a, &b, sizeof a) == 0; }

// The fields that termios_to_settings reports (dataBits only for CS7/CS8).
bool same_report(const SerialSettings& a, const SerialSettings& b, bool size_known) {
  return a.baudRates == b.baudRates && (!size_known || a.dataBits == b.dataBits) && a.parity == b.parity &&
         a.stopBits == b.stopBits && a.swOutX == b.swOutX && a.swInX == b.swInX && a.swXOnChar == b.swXOnChar &&
         a.swXOffChar == b.swXOffChar;
}

// Applies a record to attributes through a poisoned copy.
struct termios apply(const SerialSettings& s, const struct termios& before) {
  PoisonedRecord rec(s);
  struct termios t = before;
  settings_to_termios(rec.get(), t);
  return t;
}

// Reads attributes back into a record that starts as `start`.
SerialSettings read_back(const struct termios& t, const SerialSettings& start) {
  PoisonedRecord rec(start);
  termios_to_settings(t, rec.get());
  return rec.copy();
}

bool known_rate(int64_t r) {
  for (int64_t k : kRates) {
    if (k == r) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const SerialSettings s = record_from(in);
  struct termios t0;
  in.bytes(&t0, sizeof t0);  // whatever the port held, padding included
  const uint32_t word0 = in.take<uint32_t>();

  // --- record -> attributes -----------------------------------------------
  const struct termios t1 = apply(s, t0);
  require(same(t1, apply(s, t0)), "the same record and attributes gave different results");
  require(t1.c_lflag == 0 && t1.c_oflag == 0, "local or output modes left on");
  require(t1.c_cc[VMIN] == 0 && t1.c_cc[VTIME] == 5, "not a raw read of half a second");
  require(t1.c_cc[VSTART] == (s.swXOnChar & 0xFF) && t1.c_cc[VSTOP] == (s.swXOffChar & 0xFF), "flow characters");
  require((t1.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD), "receiver not enabled");
  require((t1.c_iflag & ICRNL) == 0, "CR still turned into NL");
  require(cfgetospeed(&t1) == cfgetispeed(&t1), "input and output speeds differ");
  require(speed_to_baud(cfgetospeed(&t1)) != 0, "a speed outside the table");
  require(speed_to_baud(cfgetospeed(&t1)) == (known_rate(s.baudRates) ? s.baudRates : 9600), "wrong speed");
  require((t1.c_cflag & CSIZE) != CS8 || (t1.c_iflag & ISTRIP) == 0, "the eighth bit of 8-bit bytes stripped");
  require((t1.c_cflag & ~kOwnedCflag) == (t0.c_cflag & ~kOwnedCflag), "a control bit not owned changed");
  // A raw line keeps no input flag of an earlier user: each one it does not
  // own would change, drop or double bytes.
  require((t1.c_iflag & ~kOwnedIflag) == 0, "an input flag an earlier user left survived");
  require(t1.c_line == t0.c_line, "line discipline changed");
  for (int i = 0; i < NCCS; ++i) {
    if (i != VMIN && i != VTIME && i != VSTART && i != VSTOP) require(t1.c_cc[i] == t0.c_cc[i], "a control character changed");
  }
  const tcflag_t soft = t1.c_iflag & (IXON | IXANY | IXOFF);
  require(soft == 0 || soft == (IXON | IXANY | IXOFF), "software flow half on");

  // --- attributes -> record: depends on the attributes only ---------------
  SerialSettings zeros, ones;
  memset(&zeros, 0, sizeof zeros);
  memset(&ones, 0xFF, sizeof ones);
  const bool size_known = (t1.c_cflag & CSIZE) == CS7 || (t1.c_cflag & CSIZE) == CS8;
  const SerialSettings r_zeros = read_back(t1, zeros);
  const SerialSettings r_ones = read_back(t1, ones);
  require(same_report(r_zeros, r_ones, size_known), "a reported field depends on what the record held before");
  require(memcmp(&r_ones.swXOnLim, &ones.swXOnLim, sizeof(int32_t) * 2) == 0 && r_ones.perReadSize == -1 &&
              r_ones.bulkRecvSize == -1 && r_ones.hwRtsControls == -1 && r_ones.hwOutXDsrFlow == -1,
          "a field the read-back does not report was written");
  require(size_known || r_ones.dataBits == -1, "dataBits written for five or six data bits");

  // --- round trips ----------------------------------------------------------
  // Mark or space parity with seven data bits is something no record sets
  // (the mapping sends it without parity) but a port may have been left in:
  // it reads back as mark or space, and applying that turns parity off, so
  // such a port settles one round later.
  const SerialSettings r1 = read_back(t1, s);
  const struct termios t2 = apply(r1, t1);
  const SerialSettings r2 = read_back(t2, r1);
  const struct termios t3 = apply(r2, t2);
  const SerialSettings r3 = read_back(t3, r2);
  const struct termios t4 = apply(r3, t3);
  const bool foreign_stick =
      (t1.c_cflag & (PARENB | CMSPAR)) == (PARENB | CMSPAR) && (t1.c_cflag & CSIZE) == CS7;
  require(same_report(r2, r3, true) && r2.dataBits == r3.dataBits && same(t3, t4),
          "two round trips do not reach a fixed point");
  if (!foreign_stick) {
    require(same_report(r1, r2, true) && r1.dataBits == r2.dataBits, "the read-back record is not a fixed point");
    require(same(t2, t3), "the attributes are not a fixed point after one round trip");
  }
  const bool canonical = known_rate(s.baudRates) && (s.dataBits == 0 || s.dataBits == 1) && s.parity >= 0 &&
                         s.parity <= 4 && s.stopBits >= 0 && s.stopBits <= 2;
  if (canonical) {
    require(same(t1, t2), "re-applying what was read back changed the attributes");
    require(r1.baudRates == s.baudRates && r1.dataBits == s.dataBits, "rate or data bits did not come back");
    require(r1.stopBits == (s.stopBits == 0 ? 0 : 2), "stop bits did not come back");
    const bool stick = s.parity == 3 || s.parity == 4;
    require(r1.parity == (stick && s.dataBits == 0 ? 0 : s.parity), "parity did not come back");
    const int32_t soft_on = (s.swOutX == 1 || s.swInX == 1) ? 1 : 0;
    require(r1.swOutX == soft_on && r1.swInX == soft_on, "software flow did not come back");
  }

  // --- modem-line word --------------------------------------------------------
  const uint32_t word1 = settings_to_modem_word(s, word0);
  require((word1 & ~kModemFour) == (word0 & ~kModemFour), "a modem bit not owned changed");
  SerialSettings lines;
  memset(&lines, 0x5A, sizeof lines);
  modem_word_to_settings(word1, lines);
  require(lines.hwRtsControls == (s.hwRtsControls == 1 ? 1 : 0) && lines.hwDtrControls == (s.hwDtrControls == 1 ? 1 : 0) &&
              lines.hwOutXCtsFlow == (s.hwOutXCtsFlow == 1 ? 1 : 0) &&
              lines.hwOutXDsrFlow == (s.hwOutXDsrFlow == 1 ? 1 : 0),
          "modem lines did not read back as set");
  require(lines.baudRates == 0x5A5A5A5A5A5A5A5All && lines.swOutX == 0x5A5A5A5A, "modem read-back wrote other fields");
  require(settings_to_modem_word(lines, word1) == word1, "the modem word is not a fixed point");
  return 0;
}
