// set_serial_settings and get_serial_settings on a pseudo-terminal: what a
// pty keeps (speeds, stop bits, flow control, input flags, control
// characters), the flush of pending input, the modem-line word through a
// stand-in, and every failure path with its message.

#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstring>
#include <string>

#include "driver_fixture.h"
#include "fake_modem.h"
#include "line_records.h"
#include "pty_limits.h"
#include "sys_counter.h"

extern "C" {
jint Java_com_norvane_rfid_uartlink_uartlink_native_1set_1params(JNIEnv*, jclass, jobject);
jint Java_com_norvane_rfid_uartlink_uartlink_native_1get_1params(JNIEnv*, jclass, jobject);
}

namespace {

using uartlink_test::FakeModem;
using uartlink_test::SysCounter;

const char kGetNoPort[] = "uartlink_hw/get_serial_settings error : uartlink.fd == 0";
const char kGetNullRecord[] =
    "uartlink_hw/get_serial_settings : get_serial_settings failed, serialSettings is null";

std::string set_tcgetattr_line(int err) {
  return "uartlink_hw/set_serial_settings:error " + std::to_string(err) + " from tcgetattr";
}
std::string get_tcgetattr_line(int err) {
  return "uartlink_hw/get_serial_settings :  error " + std::to_string(err) + " from tcgetattr";
}
std::string tcsetattr_line(int err) { return "error " + std::to_string(err) + " from tcsetattr"; }

bool same(const SerialSettings& a, const SerialSettings& b) { return memcmp(&a, &b, sizeof a) == 0; }

int pending_input(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

class LineSettings : public DriverTest {
 protected:
  // The slave as an application left it: cooked, echoing, CR to NL.
  void make_cooked() {
    struct termios t = pty.slave_termios();
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(0, tcsetattr(pty.slave(), TCSANOW, &t));
  }
  int32_t set(const SerialSettings& s) { return suartlinkDevice.set_serial_settings(&suartlinkDevice, s); }
  int32_t get(SerialSettings* s) { return suartlinkDevice.get_serial_settings(&suartlinkDevice, s); }
};

// ---------------------------------------------------------------------------
// What a pty keeps
// ---------------------------------------------------------------------------

TEST_F(LineSettings, EveryKnownRateIsAppliedToBothSpeedsAndReadBack) {
  struct Rate {
    int64_t rate;
    speed_t code;
  };
  const Rate rates[] = {
      {300, B300},       {1200, B1200},     {2400, B2400},     {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
      // unknown rates run the line at 9600
      {600, B9600},      {0, B9600},        {-38400, B9600},   {(int64_t{1} << 32) + 300, B9600},
  };
  open_pty();
  std::string not_checked;
  for (const Rate& r : rates) {
    SCOPED_TRACE(r.rate);
    if (const std::string why = pty_limits::speed_not_kept(r.code); !why.empty()) {
      not_checked += "\n  " + std::to_string(r.rate) + ": " + why;
      continue;
    }
    ASSERT_EQ(0, set(line_8n1(r.rate))) << log.dump();
    const struct termios t = pty.slave_termios();
    EXPECT_EQ(cfgetispeed(&t), r.code);
    EXPECT_EQ(cfgetospeed(&t), r.code);
    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.baudRates, r.code == B9600 ? 9600 : r.rate);
  }
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  if (!not_checked.empty()) GTEST_SKIP() << "rates this pty cannot keep, not checked:" << not_checked;
}

TEST_F(LineSettings, ARateOutsideTheTableReadsBackAsZero) {
  open_pty();
  struct termios t = pty.slave_termios();
  cfsetispeed(&t, B600);
  cfsetospeed(&t, B600);
  ASSERT_EQ(0, tcsetattr(pty.slave(), TCSANOW, &t));
  SerialSettings back = marked_record();
  ASSERT_EQ(0, get(&back));
  EXPECT_EQ(back.baudRates, 0);
}

// Stop bits, both kinds of flow control and the flow characters, applied to a
// cooked slave: the pty keeps all of them, and the port comes out raw.
TEST_F(LineSettings, FlagsAndCharactersReachThePtyAndReadBack) {
  struct Case {
    const char* name;
    int32_t stopBits, hwRts, hwCts, swOut, swIn, xon, xoff;
    bool cstopb, crtscts, soft;
    int32_t readStopBits, readSoft, readXon, readXoff;
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, 0, 0, 0x11, 0x13, false, false, false, 0, 0, 0x11, 0x13},
      {"two stop bits as 1", 1, 0, 0, 0, 0, 0x11, 0x13, true, false, false, 2, 0, 0x11, 0x13},
      {"two stop bits as 2", 2, 0, 0, 0, 0, 0x11, 0x13, true, false, false, 2, 0, 0x11, 0x13},
      {"RTS switch", 0, 1, 0, 0, 0, 0x11, 0x13, false, true, false, 0, 0, 0x11, 0x13},
      {"CTS switch", 0, 0, 1, 0, 0, 0x11, 0x13, false, true, false, 0, 0, 0x11, 0x13},
      {"switches of 2 are off", 0, 2, 2, 2, 2, 0x11, 0x13, false, false, false, 0, 0, 0x11, 0x13},
      {"XON/XOFF out", 0, 0, 0, 1, 0, 0x11, 0x13, false, false, true, 0, 1, 0x11, 0x13},
      {"XON/XOFF in, wide chars", 2, 1, 1, 0, 1, 0x111, 0x1293, true, true, true, 2, 1, 0x11, 0x93},
  };
  open_pty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_cooked();
    SerialSettings s = line_8n1(115200);
    s.stopBits = c.stopBits;
    s.hwRtsControls = c.hwRts;
    s.hwOutXCtsFlow = c.hwCts;
    s.swOutX = c.swOut;
    s.swInX = c.swIn;
    s.swXOnChar = c.xon;
    s.swXOffChar = c.xoff;
    ASSERT_EQ(0, set(s)) << log.dump();

    const struct termios t = pty.slave_termios();
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(t.c_iflag & (IXON | IXANY | IXOFF), c.soft ? tcflag_t{IXON | IXANY | IXOFF} : 0);
    EXPECT_EQ(t.c_iflag & ICRNL, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 5);
    EXPECT_EQ(t.c_cc[VSTART], c.readXon);
    EXPECT_EQ(t.c_cc[VSTOP], c.readXoff);

    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.baudRates, 115200);
    EXPECT_EQ(back.dataBits, 1);
    EXPECT_EQ(back.parity, 0);
    EXPECT_EQ(back.stopBits, c.readStopBits);
    EXPECT_EQ(back.swOutX, c.readSoft);
    EXPECT_EQ(back.swInX, c.readSoft);
    EXPECT_EQ(back.swXOnChar, c.readXon);
    EXPECT_EQ(back.swXOffChar, c.readXoff);
    // A pty has no modem lines: they read as off.
    EXPECT_EQ(back.hwRtsControls, 0);
    EXPECT_EQ(back.hwDtrControls, 0);
    EXPECT_EQ(back.hwOutXCtsFlow, 0);
    EXPECT_EQ(back.hwOutXDsrFlow, 0);
    // Fields the driver does not report keep what the caller held.
    EXPECT_EQ(back.swXOnLim, 0x5A5A5A5A);
    EXPECT_EQ(back.swXOffLim, 0x5A5A5A5A);
    EXPECT_EQ(back.perReadSize, 0x5A5A5A5A);
    EXPECT_EQ(back.bulkRecvSize, 0x5A5A5A5A);
  }
}

// A tty an earlier program left with every input flag that changes, drops
// or doubles a byte (and cooked, echoing, with output processing): once the
// settings are applied every byte value crosses unchanged, except the two
// flow characters that software flow control itself takes, and the settings
// read back as they were given.
TEST_F(LineSettings, EveryByteValueCrossesALineAnEarlierUserLeftAltered) {
  struct Case {
    const char* name;
    int32_t soft;
  };
  const Case cases[] = {{"no flow control", 0}, {"software flow control", 1}};
  open_pty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct termios t = pty.slave_termios();
    t.c_iflag = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                IXON | IXANY | IXOFF | IMAXBEL | IUTF8;
    t.c_oflag = OPOST | ONLCR | OLCUC;
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    ASSERT_EQ(0, tcsetattr(pty.slave(), TCSANOW, &t));
    SerialSettings s = line_8n1(115200);
    s.swOutX = c.soft;
    s.swInX = c.soft;
    ASSERT_EQ(0, set(s)) << log.dump();

    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // The frame that such a line turned into A5 FF FF 0A 41, then every value.
    std::vector<uint8_t> sent = {0xA5, 0x0D, 0xFF, 0x0A, 0x41};
    sent.insert(sent.end(), all.begin(), all.end());
    std::vector<uint8_t> expected;
    for (uint8_t b : sent) {
      if (c.soft == 0 || (b != 0x11 && b != 0x13)) expected.push_back(b);
    }
    ASSERT_TRUE(pty.send(sent));
    std::vector<uint8_t> got;
    for (int i = 0; i < 20 && got.size() < expected.size(); ++i) {
      uint8_t dst[1024];
      int32_t len = sizeof dst;
      if (read_data(&suartlinkDevice, dst, &len, 1000) != 1) break;
      got.insert(got.end(), dst, dst + len);
    }
    EXPECT_EQ(expected, got);

    SerialSettings back = line_8n1(0);
    ASSERT_EQ(0, get(&back));
    EXPECT_TRUE(same(s, back)) << "baud " << back.baudRates << " bits " << back.dataBits << " parity "
                               << back.parity << " stop " << back.stopBits << " soft " << back.swOutX
                               << back.swInX << " chars " << back.swXOnChar << " " << back.swXOffChar;
  }
}

TEST_F(LineSettings, OnlyIxonSetReadsBackAsNoSoftwareFlow) {
  open_pty();
  struct termios t = pty.slave_termios();
  t.c_iflag = (t.c_iflag & ~(IXANY | IXOFF)) | IXON;
  ASSERT_EQ(0, tcsetattr(pty.slave(), TCSANOW, &t));
  SerialSettings back = marked_record();
  ASSERT_EQ(0, get(&back));
  EXPECT_EQ(back.swOutX, 0);
  EXPECT_EQ(back.swInX, 0);
}

TEST_F(LineSettings, DiscardsInputThatNobodyRead) {
  open_pty();
  ASSERT_TRUE(pty.send({'a', 'b', 'c', '\n'}));
  struct pollfd p = {uartlink.fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));  // the bytes are queued at the port
  ASSERT_GT(pending_input(uartlink.fd), 0);

  ASSERT_EQ(0, set(line_8n1(9600)));
  EXPECT_EQ(pending_input(uartlink.fd), 0);

  // What arrives afterwards is kept.
  ASSERT_TRUE(pty.send({'z'}));
  ASSERT_EQ(1, poll(&p, 1, 5000));
  EXPECT_EQ(pending_input(uartlink.fd), 1);
}

// Even parity on eight data bits: bytes with the eighth bit set arrive whole.
// (A pty drops the parity bit itself, but applies the input flags.)
TEST_F(LineSettings, EightDataBitsWithParityKeepTheEighthBit) {
  open_pty();
  for (int32_t parity : {1, 2, 3, 4}) {
    SCOPED_TRACE(testing::Message() << "parity " << parity);
    SerialSettings s = line_8n1(115200);
    s.parity = parity;
    set(s);  // the pty keeps less than asked, so the result may be -1
    EXPECT_EQ(0u, pty.slave_termios().c_iflag & ISTRIP);
    const std::vector<uint8_t> frame = {0xA0, 0x04, 0x01, 0x89, 0xD2};
    ASSERT_TRUE(pty.send(frame));
    uint8_t dst[64];
    int32_t len = sizeof dst;
    ASSERT_EQ(1, read_data(&suartlinkDevice, dst, &len, 2000));
    EXPECT_EQ(frame, std::vector<uint8_t>(dst, dst + len));
  }
}

// Mark and space parity reach the tty as CMSPAR, with PARODD for mark; odd
// and even clear CMSPAR again. (The pty clears PARENB itself, so set may
// return -1; CMSPAR and PARODD it keeps.)
TEST_F(LineSettings, StickParityReachesThePtyAndIsClearedAgain) {
  if (const std::string why = pty_limits::cmspar_not_kept(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    int32_t parity;
    tcflag_t bits;  // of PARODD | CMSPAR on the slave afterwards
  };
  const Case cases[] = {
      {3, PARODD | CMSPAR}, {1, PARODD}, {4, CMSPAR}, {2, 0}, {3, PARODD | CMSPAR}, {0, PARODD | CMSPAR},
  };
  open_pty();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "parity " << c.parity);
    SerialSettings s = line_8n1(115200);
    s.parity = c.parity;
    set(s);
    EXPECT_EQ(pty.slave_termios().c_cflag & (PARODD | CMSPAR), c.bits);
  }
}

// ---------------------------------------------------------------------------
// Failure paths
// ---------------------------------------------------------------------------

// Descriptor 0 (the library just loaded) counts as no port, like -1 (reset).
TEST_F(LineSettings, WithoutAPortNothingIsTouched) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset, fd -1" : "loaded, fd 0");
    if (reset) {
      ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
    }
    ASSERT_LE(uartlink.fd, 0);
    log.clear();
    SysCounter counter;

    EXPECT_EQ(-1, set_serial_settings(nullptr, line_8n1(115200)));
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    SerialSettings rec = marked_record();
    EXPECT_EQ(-1, get_serial_settings(nullptr, &rec));
    EXPECT_TRUE(same(rec, marked_record()));
    // A null record on a closed port is reported as the missing port.
    EXPECT_EQ(-1, get_serial_settings(nullptr, nullptr));
    EXPECT_EQ(2, log.driver_errors(kGetNoPort)) << log.dump();
    EXPECT_EQ(0, log.driver_errors(kGetNullRecord));
    EXPECT_EQ(2u, log.lines().size());

    EXPECT_EQ(0, counter.calls());
  }
}

TEST_F(LineSettings, TcgetattrFailingStopsBeforeAnyChange) {
  open_pty();
  const struct termios before = pty.slave_termios();
  ASSERT_TRUE(pty.send({'q'}));
  struct pollfd p = {uartlink.fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));

  uartlink_detail::sys.tcgetattr = [](int, struct termios*) {
    errno = EIO;
    return -1;
  };
  FakeModem modem;
  SysCounter counter;

  EXPECT_EQ(-1, set(line_8n1(115200)));
  EXPECT_EQ(1, log.driver_errors(set_tcgetattr_line(EIO))) << log.dump();
  EXPECT_EQ(1, counter.calls());  // the tcgetattr, nothing after it
  EXPECT_EQ(0, modem.modem_calls());
  EXPECT_EQ(pending_input(uartlink.fd), 1);
  const struct termios after = pty.slave_termios();
  EXPECT_EQ(0, memcmp(&before, &after, sizeof before));

  SerialSettings rec = marked_record();
  EXPECT_EQ(-1, get(&rec));
  EXPECT_EQ(1, log.driver_errors(get_tcgetattr_line(EIO))) << log.dump();
  EXPECT_TRUE(same(rec, marked_record()));
  EXPECT_EQ(2u, log.lines().size());
}

TEST_F(LineSettings, ADescriptorThatIsNoTtyFailsAtTcgetattr) {
  open_driver("/dev/null");
  ASSERT_GT(uartlink.fd, 0);
  EXPECT_EQ(-1, set(line_8n1(9600)));
  EXPECT_EQ(1, log.driver_errors(set_tcgetattr_line(ENOTTY))) << log.dump();
  SerialSettings rec = marked_record();
  EXPECT_EQ(-1, get(&rec));
  EXPECT_EQ(1, log.driver_errors(get_tcgetattr_line(ENOTTY))) << log.dump();
  EXPECT_TRUE(same(rec, marked_record()));
}

TEST_F(LineSettings, ANullRecordIsReportedAfterThePortAndTcgetattr) {
  open_pty();
  FakeModem modem;
  EXPECT_EQ(-1, get(nullptr));
  EXPECT_EQ(1, log.driver_errors(kGetNullRecord)) << log.dump();
  EXPECT_EQ(1u, log.lines().size());
  EXPECT_EQ(0, modem.modem_calls());
}

// The modem lines and the flush act before tcsetattr and stand when it fails.
TEST_F(LineSettings, TcsetattrFailingLeavesModemLinesAndFlushDone) {
  open_pty();
  const struct termios before = pty.slave_termios();
  ASSERT_TRUE(pty.send({'q'}));
  struct pollfd p = {uartlink.fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  FakeModem modem;
  uartlink_detail::sys.tcsetattr = [](int, int, const struct termios*) {
    errno = EINVAL;
    return -1;
  };

  SerialSettings s = line_8n1(115200);
  s.hwRtsControls = 1;
  EXPECT_EQ(-1, set(s));
  EXPECT_EQ(1, log.driver_errors(tcsetattr_line(EINVAL))) << log.dump();
  EXPECT_EQ(1u, log.lines().size());
  EXPECT_EQ(uint32_t{TIOCM_RTS}, modem.word(uartlink.fd));
  EXPECT_EQ(pending_input(uartlink.fd), 0);
  const struct termios after = pty.slave_termios();
  EXPECT_EQ(0, memcmp(&before, &after, sizeof before));
}

// A UART that cannot run at the rate asked for keeps its old rate, and
// tcsetattr still succeeds (an 8250 asked for 921600 with a baud_base of
// 115200). A pty takes every rate, so the stand-in applies the attributes
// with the speeds the tty had.
int keep_old_speed(int fd, int action, const struct termios* wanted) {
  struct termios now;
  if (uartlink_detail::real_sys.tcgetattr(fd, &now) != 0) return -1;
  struct termios applied = *wanted;
  cfsetispeed(&applied, cfgetispeed(&now));
  cfsetospeed(&applied, cfgetospeed(&now));
  return uartlink_detail::real_sys.tcsetattr(fd, action, &applied);
}

TEST_F(LineSettings, ARateTheLineDidNotTakeIsReported) {
  open_pty();
  ASSERT_EQ(0, set(line_8n1(9600))) << log.dump();
  uartlink_detail::sys.tcsetattr = keep_old_speed;

  struct Case {
    int64_t rate;
    const char* line;
  };
  const Case refused[] = {
      {921600,
       "uartlink_hw/set_serial_settings: the line did not take 921600 bits/s, it runs at 9600 bits/s "
       "(speed code 0xd)"},
      {230400,
       "uartlink_hw/set_serial_settings: the line did not take 230400 bits/s, it runs at 9600 bits/s "
       "(speed code 0xd)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.rate);
    log.clear();
    SerialSettings s = line_8n1(c.rate);
    s.stopBits = 2;
    s.swOutX = 1;
    s.swXOnChar = 0x05;
    EXPECT_EQ(-1, set(s));
    EXPECT_EQ(1, log.driver_errors(c.line)) << log.dump();
    EXPECT_EQ(1u, log.lines().size()) << log.dump();

    // Everything but the rate was applied.
    const struct termios t = pty.slave_termios();
    EXPECT_EQ(cfgetospeed(&t), speed_t{B9600});
    EXPECT_NE(0u, t.c_cflag & CSTOPB);
    EXPECT_EQ(t.c_iflag & (IXON | IXANY | IXOFF), tcflag_t{IXON | IXANY | IXOFF});
    EXPECT_EQ(t.c_cc[VSTART], 0x05);
    EXPECT_EQ(t.c_lflag, 0u);

    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.baudRates, 9600);
    EXPECT_EQ(back.stopBits, 2);
    EXPECT_EQ(back.swOutX, 1);
  }

  // The rate the line runs at is taken without complaint.
  log.clear();
  EXPECT_EQ(0, set(line_8n1(9600)));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// The rate is read back from the tty; a tty that cannot say cannot confirm it.
TEST_F(LineSettings, AReadBackThatFailsAfterTheSettingsIsAFailure) {
  open_pty();
  static int tcgetattr_calls;
  tcgetattr_calls = 0;
  uartlink_detail::sys.tcgetattr = [](int fd, struct termios* t) {
    if (++tcgetattr_calls == 2) {
      errno = EIO;
      return -1;
    }
    return uartlink_detail::real_sys.tcgetattr(fd, t);
  };
  SerialSettings s = line_8n1(57600);
  EXPECT_EQ(-1, set(s));
  EXPECT_EQ(2, tcgetattr_calls);
  EXPECT_EQ(1, log.driver_errors(set_tcgetattr_line(EIO))) << log.dump();
  const struct termios t = pty.slave_termios();  // applied all the same
  EXPECT_EQ(cfgetospeed(&t), speed_t{B57600});
}

// ---------------------------------------------------------------------------
// Modem-line word, through the stand-in
// ---------------------------------------------------------------------------

TEST_F(LineSettings, SwitchesEditTheirFourBitsOfTheWordWrittenBack) {
  struct Case {
    const char* name;
    int32_t rts, dtr, cts, dsr;
    uint32_t written;  // the four bits in the TIOCMSET word
  };
  const Case cases[] = {
      {"RTS only", 1, 0, 0, 0, TIOCM_RTS},
      {"DTR, CTS, DSR", 0, 1, 1, 1, TIOCM_DTR | TIOCM_CTS | TIOCM_DSR},
      {"all on", 1, 1, 1, 1, TIOCM_RTS | TIOCM_DTR | TIOCM_CTS | TIOCM_DSR},
      {"2 counts as off", 2, 2, 2, 2, 0},
  };
  constexpr uint32_t kFour = TIOCM_RTS | TIOCM_DTR | TIOCM_CTS | TIOCM_DSR;
  open_pty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModem modem;
    const int fd = uartlink.fd;
    // Outputs DTR and OUT2 up, the far end holding CTS and CD.
    modem.preset_outputs(fd, TIOCM_DTR | uartlink_test::kModemOut2);
    modem.set_input(fd, TIOCM_CTS, true);
    modem.set_input(fd, TIOCM_CD, true);
    SerialSettings s = line_8n1(9600);
    s.hwRtsControls = c.rts;
    s.hwDtrControls = c.dtr;
    s.hwOutXCtsFlow = c.cts;
    s.hwOutXDsrFlow = c.dsr;
    ASSERT_EQ(0, set(s)) << log.dump();

    EXPECT_EQ(1, modem.calls(TIOCMGET));
    EXPECT_EQ(1, modem.calls(TIOCMSET));
    EXPECT_EQ(0, modem.calls(TIOCMBIS) + modem.calls(TIOCMBIC));
    const FakeModem::Line line = modem.line(fd);
    ASSERT_TRUE(line.written);
    EXPECT_EQ(line.last_set & kFour, c.written);
    EXPECT_EQ(line.last_set & ~kFour, uartlink_test::kModemOut2 | TIOCM_CD);
  }
}

// CRTSCTS is reported by no field: hwOutXCtsFlow reads back the CTS input.
TEST_F(LineSettings, ModemFieldsReadBackTheLineStates) {
  open_pty();
  FakeModem modem;
  const int fd = uartlink.fd;
  SerialSettings s = line_8n1(9600);
  s.hwRtsControls = 1;
  s.hwOutXCtsFlow = 1;
  ASSERT_EQ(0, set(s));
  EXPECT_NE(0u, pty.slave_termios().c_cflag & CRTSCTS);

  struct Case {
    bool cts, dsr;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "CTS " << c.cts << " DSR " << c.dsr);
    modem.set_input(fd, TIOCM_CTS, c.cts);
    modem.set_input(fd, TIOCM_DSR, c.dsr);
    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.hwRtsControls, 1);
    EXPECT_EQ(back.hwDtrControls, 0);
    EXPECT_EQ(back.hwOutXCtsFlow, c.cts ? 1 : 0);
    EXPECT_EQ(back.hwOutXDsrFlow, c.dsr ? 1 : 0);
  }
}

// Without a word to edit, exactly the four bits are driven, and nothing made
// up is written or reported.
TEST_F(LineSettings, TiocmgetFailingChangesOnlyTheFourBitsAndReadsThemAsOff) {
  open_pty();
  FakeModem modem;
  const int fd = uartlink.fd;
  modem.preset_outputs(fd, TIOCM_DTR | uartlink_test::kModemOut2 | uartlink_test::kModemLoop);
  modem.set_input(fd, TIOCM_CTS, true);
  modem.fail_get(true);

  SerialSettings s = line_8n1(9600);
  s.hwRtsControls = 1;
  s.hwDtrControls = 0;
  ASSERT_EQ(0, set(s));
  EXPECT_EQ(0, modem.calls(TIOCMSET));
  EXPECT_FALSE(modem.line(fd).written);
  EXPECT_EQ(modem.line(fd).outputs, TIOCM_RTS | uartlink_test::kModemOut2 | uartlink_test::kModemLoop);

  SerialSettings back = marked_record();
  ASSERT_EQ(0, get(&back));
  EXPECT_EQ(back.hwRtsControls, 0);
  EXPECT_EQ(back.hwDtrControls, 0);
  EXPECT_EQ(back.hwOutXCtsFlow, 0);
  EXPECT_EQ(back.hwOutXDsrFlow, 0);
  EXPECT_EQ(back.baudRates, 9600);  // the rest is read as usual
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// ---------------------------------------------------------------------------
// Settings natives: the paths that never reach the JVM
// ---------------------------------------------------------------------------

// A null environment shows that these paths make no JNI call at all.
TEST_F(LineSettings, SettingsNativesRefuseANullObjectWithoutTouchingAnything) {
  open_pty();
  SysCounter counter;
  EXPECT_EQ(-1, Java_com_norvane_rfid_uartlink_uartlink_native_1set_1params(nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, Java_com_norvane_rfid_uartlink_uartlink_native_1get_1params(nullptr, nullptr, nullptr));
  EXPECT_EQ(0, counter.calls());
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(LineSettings, GetParamsWithoutAPortLogsAndLeavesTheObjectAlone) {
  int not_a_java_object = 0;
  jobject settings = reinterpret_cast<jobject>(&not_a_java_object);
  const char kBridgeLine[] = "JNI: uartlink_getConfig : port is not opened";

  // Before the first native_open: the operation is not there to call.
  EXPECT_EQ(-1, Java_com_norvane_rfid_uartlink_uartlink_native_1get_1params(nullptr, nullptr, settings));
  EXPECT_EQ(1, log.bridge_errors(kBridgeLine)) << log.dump();
  EXPECT_EQ(0, log.driver_errors(kGetNoPort));

  // After an open that failed: the driver's line, then the bridge's.
  log.clear();
  open_driver("/nonexistent/tty");
  log.clear();
  EXPECT_EQ(-1, Java_com_norvane_rfid_uartlink_uartlink_native_1get_1params(nullptr, nullptr, settings));
  const auto lines = log.lines();
  ASSERT_EQ(2u, lines.size()) << log.dump();
  EXPECT_EQ(lines[0].text, kGetNoPort);
  EXPECT_EQ(lines[1].tag, "RFIDUARTLINK_JNI");
  EXPECT_EQ(lines[1].text, kBridgeLine);
}

}  // namespace
