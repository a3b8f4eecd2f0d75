// The pure mapping between a SerialSettings record, a termios structure and
// the modem-line word. A pty keeps neither the character size nor PARENB, so
// data bits and parity are checked here, bit by bit, without a device.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstring>
#include <vector>

#include "fake_modem.h"
#include "uartlink.h"

namespace {

using uartlink_detail::baud_to_speed;
using uartlink_detail::modem_word_to_settings;
using uartlink_detail::settings_to_modem_word;
using uartlink_detail::settings_to_termios;
using uartlink_detail::speed_to_baud;
using uartlink_detail::termios_to_settings;

// CMSPAR turns ordinary parity into stick parity, where PARODD picks mark over space. All three
// bits count only while PARENB is on, so the tests compare them together under this mask.
constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;
// These three flags move as a group: the mapping sets or clears them together, and decoding
// reports software flow only when all three are present.
constexpr tcflag_t kSoftFlow = IXON | IXANY | IXOFF;
// INPCK turns input parity checking on and ISTRIP cuts received bytes to seven bits. They are the
// only input flags the parity test lets through, so its last check masks them out and expects
// zero.
constexpr tcflag_t kCheck = INPCK | ISTRIP;

// The rates the driver knows, with the Linux values of their codes.
struct Speed {
  // The code is held twice: `constant` is the platform header's macro, `linux_value` a literal.
  // Comparing the two catches a header whose speed codes are numbered differently.
  int64_t rate;
  speed_t constant;
  speed_t linux_value;
};
// Codes up to 38400 fit in the low four bits, while the faster ones also carry CBAUDEX (0x1000),
// so 57600 is 0x1001. Code that masks a speed must therefore keep both parts.
constexpr Speed kSpeeds[] = {
    {300, B300, 7},           {1200, B1200, 9},         {2400, B2400, 11},
    {4800, B4800, 12},        {9600, B9600, 13},        {19200, B19200, 14},
    {38400, B38400, 15},      {57600, B57600, 0x1001},  {115200, B115200, 0x1002},
    {230400, B230400, 0x1003}, {460800, B460800, 0x1004}, {921600, B921600, 0x1007},
};

// Looks a code up by its header constant. A null result means the code is outside the table, which
// the caller turns into an expected rate of 0.
const Speed* known_code(speed_t code) {
  for (const Speed& s : kSpeeds) {
    if (s.constant == code) return &s;
  }
  return nullptr;
}

// A record that turns every switch off and changes nothing else it can avoid.
SerialSettings quiet_record() {
  // Value-initialisation zeroes the fields not named below, which leaves the hardware and software
  // flow switches off. A test then changes just the field it is about.
  SerialSettings s{};
  s.baudRates = 9600;
  s.dataBits = 1;
  s.parity = 0;
  s.stopBits = 0;
  return s;
}

// A structure with bits set that the mapping must leave alone.
struct termios busy_termios() {
  struct termios t;
  memset(&t, 0, sizeof t);
  // The raw mapping is expected to clear these input flags, as well as the output and local modes
  // below. What must survive from this structure is HUPCL, the line discipline and the control
  // characters other than VMIN, VTIME, VSTART and VSTOP.
  t.c_iflag = IGNBRK | BRKINT | IGNPAR | IUTF8 | ICRNL | INLCR;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = B38400 | CS8 | HUPCL;
  t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
  t.c_line = 3;
  t.c_cc[VINTR] = 0x03;
  t.c_cc[VEOF] = 0x04;
  // Deliberately different from the 0 and 5 the mapping writes, so a mapping that left VMIN and
  // VTIME alone would fail the raw-mode test.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

// The structure is taken by value, so a caller's own copy stays as it was and can be compared with
// the result. Without a second argument, each call starts from a fresh busy structure.
struct termios mapped(const SerialSettings& s, struct termios t = busy_termios()) {
  settings_to_termios(s, t);
  return t;
}

// ---------------------------------------------------------------------------
// Speeds
// ---------------------------------------------------------------------------

TEST(SpeedTable, EveryKnownRateMapsToItsCodeAndBack) {
  for (const Speed& s : kSpeeds) {
    SCOPED_TRACE(s.rate);
    EXPECT_EQ(s.constant, s.linux_value);
    EXPECT_EQ(baud_to_speed(s.rate), s.constant);
    EXPECT_EQ(speed_to_baud(s.constant), s.rate);
  }
}

TEST(SpeedTable, UnknownRatesRunAt9600) {
  // Several of these, such as 600 and 1000000, have termios codes of their own but are not in the
  // driver's table, so they too must fall back to 9600. The large values guard against narrowing
  // to 32 bits: (1 << 32) + 300 would otherwise turn into 300 and select B300.
  const int64_t unknown[] = {600,  0,      -1,     -9600, 110, 50, 1000000, 4000000,
                             INT64_MIN, INT64_MAX,
                             // equal to a known rate in their low 32 bits only
                             (int64_t{1} << 32) + 115200, (int64_t{1} << 32) + 300,
                             -(int64_t{1} << 32) + 9600};
  for (int64_t rate : unknown) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(baud_to_speed(rate), B9600);
  }
}

TEST(SpeedTable, UnknownCodesReadBackAsZero) {
  std::vector<speed_t> codes;
  // Sweeps the whole range the speed bits can hold, 0 to 0x100F, so the gaps between known codes
  // are tested as well as the codes themselves.
  for (speed_t c = 0; c <= (CBAUD | CBAUDEX); ++c) codes.push_back(c);
  codes.push_back(0x7FFFFFFF);
  codes.push_back(0xFFFFFFFF);
  for (speed_t code : codes) {
    const Speed* known = known_code(code);
    SCOPED_TRACE(code);
    // The two directions treat the unknown differently: an unknown code reads back as 0, whereas
    // an unknown rate is sent as B9600. A port left at B600 thus reports 0, and applying that 0
    // moves it to 9600.
    EXPECT_EQ(speed_to_baud(code), known != nullptr ? known->rate : 0);
  }
}

// The starting structure runs at 38400, so for the other expected speeds a mapping that never
// touched the speed would be noticed.
TEST(SettingsToTermios, SetsBothSpeedsFromTheRate) {
  struct Case {
    int64_t rate;
    speed_t expected;
  };
  std::vector<Case> cases;
  for (const Speed& s : kSpeeds) cases.push_back({s.rate, s.constant});
  cases.push_back({600, B9600});
  cases.push_back({0, B9600});
  cases.push_back({-115200, B9600});
  cases.push_back({(int64_t{1} << 32) + 57600, B9600});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    SerialSettings s = quiet_record();
    s.baudRates = c.rate;
    const struct termios t = mapped(s);
    EXPECT_EQ(cfgetispeed(&t), c.expected);
    EXPECT_EQ(cfgetospeed(&t), c.expected);
    // Looks at the raw bits besides the getters, because the classic Linux termios interface
    // carries the speed in c_cflag. The mask spans the extended bit, so 115200 must show as 0x1002
    // and not just 2.
    EXPECT_EQ(t.c_cflag & (CBAUD | CBAUDEX), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Control modes
// ---------------------------------------------------------------------------

TEST(SettingsToTermios, DataBitsSetTheCharacterSizeOnlyForCodesZeroAndOne) {
  struct Case {
    int32_t dataBits;
    tcflag_t before;
    tcflag_t after;
  };
  // dataBits is a code, not a count: 0 gives CS7 and 1 gives CS8, while 8 is unknown and leaves
  // CS7 standing. The rows for codes 0 and 1 start from another size, so the change has to come
  // from the mapping.
  const Case cases[] = {
      {0, CS8, CS7}, {0, CS5, CS7}, {1, CS7, CS8}, {1, CS6, CS8},
      {2, CS5, CS5}, {2, CS7, CS7}, {-1, CS6, CS6}, {8, CS7, CS7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dataBits " << c.dataBits << " from " << c.before);
    SerialSettings s = quiet_record();
    s.dataBits = c.dataBits;
    struct termios t = busy_termios();
    // CSIZE is a field of two bits, so the old size must be cleared first. OR-ing CS5, which is
    // zero, onto the CS8 already there would leave CS8.
    t.c_cflag = (t.c_cflag & ~CSIZE) | c.before;
    EXPECT_EQ(mapped(s, t).c_cflag & CSIZE, c.after);
  }
}

TEST(SettingsToTermios, StopBits) {
  struct Case {
    int32_t stopBits;
    bool before;
    bool after;
  };
  // Codes 1 and 2 both set CSTOPB, and 0 clears it. Code 3 is tried from both starting states,
  // since one alone could not tell "left unchanged" from "always set" or "always cleared".
  const Case cases[] = {
      {0, true, false}, {0, false, false}, {1, false, true}, {1, true, true},
      {2, false, true}, {3, true, true},   {3, false, false}, {-1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stopBits " << c.stopBits << " from " << c.before);
    SerialSettings s = quiet_record();
    s.stopBits = c.stopBits;
    struct termios t = busy_termios();
    t.c_cflag = c.before ? (t.c_cflag | CSTOPB) : (t.c_cflag & ~CSTOPB);
    EXPECT_EQ((mapped(s, t).c_cflag & CSTOPB) != 0, c.after);
  }
}

// Parity by code and data bits: the c_cflag bits set and cleared, and whether
// input parity checking (INPCK, and ISTRIP below eight data bits) ends up on. Each row is applied over
// a port with all three parity bits set and one with none, so "unchanged"
// shows as the start value surviving.
TEST(SettingsToTermios, ParityByCodeAndDataBits) {
  // `set` and `clear` describe the change to the three parity bits, and a bit in neither must keep
  // its starting value. `check` is the final state of INPCK, whatever it was before.
  struct Case {
    int32_t parity;
    int32_t dataBits;
    tcflag_t set;
    tcflag_t clear;
    bool check;
  };
  // Mark and space need a known data-bits code: with 1 they apply, with 0 parity is switched off,
  // and with 2 the parity bits stay untouched. Unknown parity codes leave those bits alone too,
  // yet input checking must still end up off, even where PARENB survives from before.
  const Case cases[] = {
      {0, 0, 0, PARENB, false},
      {0, 1, 0, PARENB, false},
      {0, 2, 0, PARENB, false},
      {1, 0, PARENB | PARODD, CMSPAR, true},
      {1, 1, PARENB | PARODD, CMSPAR, true},
      {1, 2, PARENB | PARODD, CMSPAR, true},
      {2, 0, PARENB, PARODD | CMSPAR, true},
      {2, 1, PARENB, PARODD | CMSPAR, true},
      {2, 2, PARENB, PARODD | CMSPAR, true},
      {3, 0, 0, PARENB, false},  // mark with seven data bits: no parity
      {3, 1, PARENB | PARODD | CMSPAR, 0, true},
      {3, 2, 0, 0, false},
      {4, 0, 0, PARENB, false},  // space with seven data bits: no parity
      {4, 1, PARENB | CMSPAR, PARODD, true},
      {4, 2, 0, 0, false},
      {5, 1, 0, 0, false},
      {-1, 1, 0, 0, false},
      {5, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    for (tcflag_t before : {kParityBits, tcflag_t{0}}) {
      // Starting with the check flags on as well as off proves that the mapping clears them
      // itself. With the two parity starts, each row runs four times.
      for (tcflag_t check_before : {kCheck, tcflag_t{0}}) {
        SCOPED_TRACE(testing::Message() << "parity " << c.parity << " dataBits " << c.dataBits
                                        << " from " << before << "/" << check_before);
        SerialSettings s = quiet_record();
        s.parity = c.parity;
        s.dataBits = c.dataBits;
        struct termios t = busy_termios();
        t.c_cflag |= before;
        t.c_iflag |= check_before;
        const struct termios out = mapped(s, t);
        // Turning parity off clears PARENB alone: from all three bits, parity 0 must leave PARODD
        // | CMSPAR, and from none it must leave 0. Even parity from all three leaves just PARENB.
        EXPECT_EQ(out.c_cflag & kParityBits, ((before & ~c.clear) | c.set));
        EXPECT_EQ((out.c_iflag & INPCK) != 0, c.check);
        // Bytes of eight bits keep their eighth bit; only a smaller size strips.
        const bool eight_bits = (out.c_cflag & CSIZE) == CS8;
        // The size is taken from the result because dataBits 2 keeps the CS8 of the starting
        // structure. In this table that leaves stripping to odd and even parity with dataBits 0,
        // the rows that end at CS7 with checking on.
        EXPECT_EQ((out.c_iflag & ISTRIP) != 0, c.check && !eight_bits);
        // The earlier user's IGNBRK, BRKINT, IGNPAR, IUTF8, ICRNL, INLCR go.
        EXPECT_EQ(out.c_iflag & ~kCheck, 0u);
      }
    }
  }
}

TEST(SettingsToTermios, HardwareFlowControlFromEitherSwitch) {
  struct Case {
    int32_t rts;
    int32_t cts;
    bool crtscts;
  };
  // A switch counts as on only when it is exactly 1. Values such as 2 and -1 are off, so a plain
  // non-zero test in the mapping would fail here.
  const Case cases[] = {
      {0, 0, false}, {1, 0, true}, {0, 1, true},  {1, 1, true},
      {2, 0, false}, {0, 2, false}, {2, 2, false}, {-1, 0, false},
  };
  for (const Case& c : cases) {
    for (bool before : {true, false}) {
      SCOPED_TRACE(testing::Message() << "rts " << c.rts << " cts " << c.cts << " from " << before);
      SerialSettings s = quiet_record();
      s.hwRtsControls = c.rts;
      s.hwOutXCtsFlow = c.cts;
      struct termios t = busy_termios();
      // The busy structure has CRTSCTS clear, so the two starts show that the flag is actively
      // removed as well as set.
      if (before) t.c_cflag |= CRTSCTS;
      EXPECT_EQ((mapped(s, t).c_cflag & CRTSCTS) != 0, c.crtscts);
    }
  }
}

TEST(SettingsToTermios, KeepsOtherControlBitsAndEnablesTheReceiver) {
  struct termios t = busy_termios();
  // CREAD enables reception and CLOCAL makes the port ignore the carrier line. Clearing both here
  // keeps the test valid even if the busy structure later gains them.
  t.c_cflag &= ~(CLOCAL | CREAD);
  const struct termios out = mapped(quiet_record(), t);
  EXPECT_EQ(out.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
  EXPECT_EQ(out.c_cflag & HUPCL, tcflag_t{HUPCL});
}

// ---------------------------------------------------------------------------
// Input, local and output modes, control characters
// ---------------------------------------------------------------------------

TEST(SettingsToTermios, SoftwareFlowControlFromEitherSwitch) {
  struct Case {
    int32_t out;
    int32_t in;
    bool on;
  };
  const Case cases[] = {
      {0, 0, false}, {1, 0, true},  {0, 1, true},  {1, 1, true},
      {2, 0, false}, {0, 2, false}, {2, 2, false},
  };
  for (const Case& c : cases) {
    // The start with IXON alone stands for a port left half configured. It must end with all three
    // flags or none, because a partial set would read back as flow control off.
    for (tcflag_t before : {kSoftFlow, tcflag_t{IXON}, tcflag_t{0}}) {
      SCOPED_TRACE(testing::Message() << "swOutX " << c.out << " swInX " << c.in << " from " << before);
      SerialSettings s = quiet_record();
      s.swOutX = c.out;
      s.swInX = c.in;
      struct termios t = busy_termios();
      t.c_iflag |= before;
      EXPECT_EQ(mapped(s, t).c_iflag & kSoftFlow, c.on ? kSoftFlow : 0);
    }
  }
}

TEST(SettingsToTermios, RawModesKeepNoInputFlagOfAnEarlierUser) {
  struct termios before = busy_termios();
  // Adds flags that would corrupt binary data, such as IGNCR, which drops carriage returns, and
  // IUCLC, which changes letters. ISTRIP and INPCK must go as well because the quiet record asks
  // for no parity.
  before.c_iflag |= PARMRK | IGNCR | IUCLC | IMAXBEL | ISTRIP | INPCK;
  const struct termios out = mapped(quiet_record(), before);
  EXPECT_EQ(out.c_lflag, 0u);
  EXPECT_EQ(out.c_oflag, 0u);
  // No parity, no flow control asked for: not one input flag.
  EXPECT_EQ(out.c_iflag, 0u);
  EXPECT_EQ(out.c_line, before.c_line);
  EXPECT_EQ(out.c_cc[VMIN], 0);
  // VTIME counts tenths of a second, so with VMIN at 0 a read returns as soon as a byte arrives,
  // or empty-handed after half a second.
  EXPECT_EQ(out.c_cc[VTIME], 5);
  for (int i : {VINTR, VQUIT, VERASE, VKILL, VEOF, VSUSP, VEOL}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.c_cc[i], before.c_cc[i]);
  }
}

TEST(SettingsToTermios, FlowCharactersTakeTheLowEightBits) {
  struct Case {
    int32_t given;
    cc_t line;
  };
  const Case cases[] = {{0x11, 0x11}, {0x13, 0x13}, {0x111, 0x11}, {0x1234, 0x34},
                        {0xFFFF, 0xFF}, {0x100, 0x00}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    SerialSettings s = quiet_record();
    s.swXOnChar = c.given;
    // Flipping the low four bits makes the stop character differ from the start character, so
    // swapped fields would be caught. For 0x1234 the stop field holds 0x123B, and the line must
    // get 0x34 and 0x3B.
    s.swXOffChar = c.given ^ 0x0F;
    const struct termios out = mapped(s);
    EXPECT_EQ(out.c_cc[VSTART], c.line);
    EXPECT_EQ(out.c_cc[VSTOP], static_cast<cc_t>(c.line ^ 0x0F));
  }
}

// ---------------------------------------------------------------------------
// Decoding a termios structure
// ---------------------------------------------------------------------------

// A record whose fields all hold a mark, to see which ones decoding writes.
SerialSettings marked_record() {
  SerialSettings s;
  // Filling every byte makes an int32_t field read 0x5A5A5A5A, a value these tests never expect
  // from decoding, so an untouched field is easy to tell from a written one.
  memset(&s, 0x5A, sizeof s);
  return s;
}
// Serves both as the starting record and as the expected value for fields that must not be
// written, so tests should copy it before decoding.
const SerialSettings kMark = marked_record();

struct termios raw_termios(tcflag_t cflag) {
  struct termios t;
  memset(&t, 0, sizeof t);
  t.c_cflag = cflag | CREAD | CLOCAL;
  // The speeds come after c_cflag is assigned because they are stored in its bits, and a later
  // assignment would wipe them out.
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  return t;
}

TEST(TermiosToSettings, ReadsTheOutputSpeedOnly) {
  for (const Speed& s : kSpeeds) {
    SCOPED_TRACE(s.rate);
    struct termios t = raw_termios(CS8);
    // Gives the input side a different known rate, switching to B1200 when B300 is itself under
    // test. The output speed is set afterwards, since where both share the same c_cflag bits the
    // later call wins.
    cfsetispeed(&t, s.constant == B300 ? B1200 : B300);
    cfsetospeed(&t, s.constant);
    SerialSettings r = kMark;
    termios_to_settings(t, r);
    EXPECT_EQ(r.baudRates, s.rate);
  }
  // Valid termios codes outside the driver's table must decode to 0, not to the 9600 used as a
  // fallback in the other direction.
  for (speed_t other : {B0, B50, B600, B1800, B500000, B1000000, B4000000}) {
    SCOPED_TRACE(other);
    struct termios t = raw_termios(CS8);
    cfsetospeed(&t, other);
    SerialSettings r = kMark;
    termios_to_settings(t, r);
    EXPECT_EQ(r.baudRates, 0);
  }
}

TEST(TermiosToSettings, CharacterSizeAndStopBits) {
  struct Case {
    tcflag_t cflag;
    int32_t dataBits;  // kMark.dataBits: not written
    int32_t stopBits;
  };
  // Five and six data bits have no code in the record, so decoding leaves dataBits as it was.
  // CSTOPB reads back as 2, never as 1, although both codes set it.
  const Case cases[] = {
      {CS7, 0, 0},
      {CS8, 1, 0},
      {CS8 | CSTOPB, 1, 2},
      {CS5, kMark.dataBits, 0},
      {CS6 | CSTOPB, kMark.dataBits, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cflag);
    SerialSettings r = kMark;
    termios_to_settings(raw_termios(c.cflag), r);
    EXPECT_EQ(r.dataBits, c.dataBits);
    EXPECT_EQ(r.stopBits, c.stopBits);
  }
}

TEST(TermiosToSettings, ParityFromTheThreeBits) {
  struct Case {
    tcflag_t bits;
    int32_t parity;
  };
  // Without PARENB the other two bits mean nothing and parity must read as 0. This matters because
  // switching parity off can leave PARODD and CMSPAR behind.
  const Case cases[] = {
      {0, 0},
      {PARODD, 0},
      {CMSPAR, 0},
      {CMSPAR | PARODD, 0},
      {PARENB | PARODD, 1},
      {PARENB, 2},
      {PARENB | CMSPAR | PARODD, 3},
      {PARENB | CMSPAR, 4},
  };
  for (const Case& c : cases) {
    // Decoding ignores the character size: mark parity with CS7 still reads as 3, even though
    // applying a record never produces that pair.
    for (tcflag_t size : {CS7, CS8}) {
      SCOPED_TRACE(testing::Message() << c.bits << " size " << size);
      SerialSettings r = kMark;
      termios_to_settings(raw_termios(c.bits | size), r);
      EXPECT_EQ(r.parity, c.parity);
    }
  }
}

TEST(TermiosToSettings, SoftwareFlowOnlyWithAllThreeFlags) {
  // Walks the eight on/off combinations of the three flags. Subset 5, for instance, is IXON |
  // IXOFF without IXANY and must read as off; just subset 7 reads as on.
  for (tcflag_t subset = 0; subset < 8; ++subset) {
    const tcflag_t flags = ((subset & 1) ? IXON : 0) | ((subset & 2) ? IXANY : 0) |
                           ((subset & 4) ? IXOFF : 0);
    SCOPED_TRACE(flags);
    struct termios t = raw_termios(CS8);
    // The two extra flags have nothing to do with flow control and check that decoding masks them
    // out before comparing.
    t.c_iflag = flags | ICRNL | IGNBRK;
    SerialSettings r = kMark;
    termios_to_settings(t, r);
    const int32_t expected = flags == kSoftFlow ? 1 : 0;
    EXPECT_EQ(r.swOutX, expected);
    EXPECT_EQ(r.swInX, expected);
  }
}

TEST(TermiosToSettings, FlowCharactersAndTheFieldsItLeavesAlone) {
  struct termios t = raw_termios(CS8);
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0xF3;  // above 127: no sign extension
  SerialSettings r = kMark;
  termios_to_settings(t, r);
  EXPECT_EQ(r.swXOnChar, 0x11);
  EXPECT_EQ(r.swXOffChar, 0xF3);
  // termios has no place for the flow limits or the buffer sizes, so a caller's values for them
  // must pass through decoding unchanged.
  EXPECT_EQ(r.swXOnLim, kMark.swXOnLim);
  EXPECT_EQ(r.swXOffLim, kMark.swXOffLim);
  EXPECT_EQ(r.perReadSize, kMark.perReadSize);
  EXPECT_EQ(r.bulkRecvSize, kMark.bulkRecvSize);
  // The modem lines come from the modem-line word, not from termios.
  EXPECT_EQ(r.hwRtsControls, kMark.hwRtsControls);
  EXPECT_EQ(r.hwDtrControls, kMark.hwDtrControls);
  EXPECT_EQ(r.hwOutXCtsFlow, kMark.hwOutXCtsFlow);
  EXPECT_EQ(r.hwOutXDsrFlow, kMark.hwOutXDsrFlow);
}

// What a record reads back as once a port has taken it (on a UART that keeps
// the character size and parity): the codes that map onto the same bits
// collapse into one.
TEST(TermiosRoundTrip, CodesReadBackAsTheirCanonicalForm) {
  struct Case {
    int32_t dataBits, parity, stopBits;
    int32_t readDataBits, readParity, readStopBits;
  };
  // Traced for {0, 4, 1}: seven data bits with space parity is sent without parity, and stop code
  // 1 sets CSTOPB, so it reads back as 0, 0, 2.
  const Case cases[] = {
      {1, 0, 0, 1, 0, 0}, {1, 1, 0, 1, 1, 0}, {1, 2, 1, 1, 2, 2}, {1, 3, 2, 1, 3, 2},
      {1, 4, 0, 1, 4, 0}, {0, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 1, 2}, {0, 2, 2, 0, 2, 2},
      {0, 3, 0, 0, 0, 0}, {0, 4, 1, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dataBits << "/" << c.parity << "/" << c.stopBits);
    SerialSettings s = quiet_record();
    s.dataBits = c.dataBits;
    s.parity = c.parity;
    s.stopBits = c.stopBits;
    SerialSettings r = kMark;
    // Starts from CS8 so that a dataBits of 0 reads back correctly only if the mapping really
    // switched the size to CS7.
    termios_to_settings(mapped(s, raw_termios(CS8)), r);
    EXPECT_EQ(r.dataBits, c.readDataBits);
    EXPECT_EQ(r.parity, c.readParity);
    EXPECT_EQ(r.stopBits, c.readStopBits);
  }
}

// ---------------------------------------------------------------------------
// Modem-line word
// ---------------------------------------------------------------------------

struct ModemField {
  // The member pointer lets one loop cover all four switches. `bit` is a literal, independent of
  // the TIOCM macros, and a separate test ties the two together.
  int32_t SerialSettings::*field;
  uint32_t bit;
  const char* name;
};
constexpr ModemField kModemFields[] = {
    {&SerialSettings::hwRtsControls, 0x004, "RTS"},
    {&SerialSettings::hwDtrControls, 0x002, "DTR"},
    {&SerialSettings::hwOutXCtsFlow, 0x020, "CTS"},
    {&SerialSettings::hwOutXDsrFlow, 0x100, "DSR"},
};
// Must stay the union of the bits in the table above, because the expected words are computed by
// clearing this mask first.
constexpr uint32_t kFourBits = 0x004 | 0x002 | 0x020 | 0x100;

TEST(ModemWord, BitValuesAreThePlatformsOwn) {
  EXPECT_EQ(uint32_t{TIOCM_RTS}, 0x004u);
  EXPECT_EQ(uint32_t{TIOCM_DTR}, 0x002u);
  EXPECT_EQ(uint32_t{TIOCM_CTS}, 0x020u);
  EXPECT_EQ(uint32_t{TIOCM_DSR}, 0x100u);
}

TEST(ModemWord, EachSwitchSetsOnlyItsBitAndOnlyWhenOne) {
  for (const ModemField& f : kModemFields) {
    for (int32_t value : {1, 0, 2, -1}) {
      for (uint32_t before : {0u, 0xFFFFFFFFu, uartlink_test::kModemOut2 | uartlink_test::kModemLoop}) {
        SCOPED_TRACE(testing::Message() << f.name << "=" << value << " over " << before);
        SerialSettings s{};  // the other three switches off
        s.*f.field = value;
        // With RTS set to 1 over 0xFFFFFFFF, the four bits (0x126) are cleared and 0x004 put back,
        // giving 0xFFFFFEDD. With 2 or -1 the bit stays clear.
        const uint32_t expected = (before & ~kFourBits) | (value == 1 ? f.bit : 0);
        EXPECT_EQ(settings_to_modem_word(s, before), expected);
      }
    }
  }
}

TEST(ModemWord, EachBitReportsOnlyItsSwitch) {
  for (const ModemField& f : kModemFields) {
    for (uint32_t noise : {0u, TIOCM_CD | TIOCM_RI | uartlink_test::kModemOut1}) {
      SCOPED_TRACE(testing::Message() << f.name << " with " << noise);
      SerialSettings r = kMark;
      modem_word_to_settings(f.bit | noise, r);
      // Comparing addresses picks out the table row under test. The other three must become 0, not
      // keep the mark, so decoding has to write all four fields whichever bits are set.
      for (const ModemField& g : kModemFields) EXPECT_EQ(r.*g.field, &g == &f ? 1 : 0) << g.name;
      EXPECT_EQ(r.baudRates, kMark.baudRates);
      EXPECT_EQ(r.swOutX, kMark.swOutX);
    }
  }
  SerialSettings all = kMark;
  // With every bit set, each switch must be exactly 1 and not the masked bit: DSR would otherwise
  // come out as 0x100, which the opposite mapping treats as off.
  modem_word_to_settings(0xFFFFFFFFu, all);
  for (const ModemField& g : kModemFields) EXPECT_EQ(all.*g.field, 1) << g.name;
}

}  // namespace
