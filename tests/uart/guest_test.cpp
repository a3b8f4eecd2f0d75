// The driver against a real kernel serial driver: Linux's 8250 driver on an
// emulated 16550A (/dev/ttyS1 of a virtual machine), in internal loopback.
// The ports are named by the environment where the machine numbers them
// otherwise (on arm64 the 8250s sit on PCI and come first):
//   UARTLINK_UART_PORT         the UART under test (/dev/ttyS1)
//   UARTLINK_UART_FAR_PORT     the UART wired to the host (/dev/ttyS2)
//   UARTLINK_UART_ABSENT_PORT  a node with no UART behind it (/dev/ttyS3)
//
// Runs as the guest's only program, as root, linked statically with the
// driver's sources. In loopback the UART hands every byte it sends to its own
// receiver and its modem outputs to its inputs (RTS to CTS, DTR to DSR), so
// one port is both ends of the line. Unlike a pseudo-terminal the 8250 keeps
// the character size, parity (mark and space too) and stop bits, refuses
// rates its clock cannot reach and has a modem-line word.
//
// What the emulated UART does not do (check those on hardware): pace bytes at
// the line rate, compute or check parity, cut bytes to the character size,
// raise a modem-status interrupt on loopback, hand a break to its receiver.

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_reset.h"
#include "held_port.h"
#include "line_records.h"
#include "own_log.h"
#include "uartlink.h"
#include "uartlink_port.h"

namespace {

// ---------------------------------------------------------------------------
// The port
// ---------------------------------------------------------------------------

const char* port_from_env(const char* name, const char* otherwise) {
  const char* v = getenv(name);
  return v != nullptr && v[0] != '\0' ? v : otherwise;
}

const char* const kPort = port_from_env("UARTLINK_UART_PORT", "/dev/ttyS1");
const char* const kFarPort = port_from_env("UARTLINK_UART_FAR_PORT", "/dev/ttyS2");
const char* const kAbsentPort = port_from_env("UARTLINK_UART_ABSENT_PORT", "/dev/ttyS3");

// Output bits of the 8250's modem-line word that glibc does not name.
constexpr int kOut2 = 0x4000;
constexpr int kLoop = 0x8000;

constexpr int kStockBaudBase = 115200;
constexpr int kRaisedBaudBase = 921600;

// The test program also writes as the far end through the holder
// (held_port.h), which keeps the port up while the driver closes and opens
// its descriptor.

bool set_baud_base(int baud_base) {
  struct serial_struct ss;
  memset(&ss, 0, sizeof ss);
  if (ioctl(holder, TIOCGSERIAL, &ss) != 0) return false;
  ss.baud_base = baud_base;
  return ioctl(holder, TIOCSSERIAL, &ss) == 0;
}

// Sets the loopback bit by read-modify-write of the word: writing it alone
// would clear OUT2, which gates the UART's interrupt on a PC. OUT2 is set
// too, in case a test lost it.
bool enter_loopback() {
  int w = 0;
  if (ioctl(holder, TIOCMGET, &w) != 0) return false;
  w |= kLoop | kOut2;
  if (ioctl(holder, TIOCMSET, &w) != 0) return false;
  return (modem_word() & (kLoop | kOut2)) == (kLoop | kOut2);
}

class RealUart : public DriverOnUart {
 protected:
  void SetUp() override {
    ASSERT_GT(holder, 0);
    reset_driver_to_loaded();
    ASSERT_TRUE(reset_line());
    ASSERT_TRUE(set_baud_base(kStockBaudBase));
    // Back into loopback if a test took the port out (its TearDown said so).
    ASSERT_TRUE(enter_loopback());
    clear_log();
  }
  void TearDown() override {
    // Nothing the driver does to the modem lines may end the loopback or drop
    // OUT2: it edits the word it reads.
    EXPECT_EQ(kLoop | kOut2, modem_word() & (kLoop | kOut2)) << "the port left loopback";
    reset_driver_to_loaded();
    set_baud_base(kStockBaudBase);
  }

  void open_driver(const char* path = kPort) {
    ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
    ASSERT_EQ(0, suartlinkDevice.open_port(&suartlinkDevice, path));
  }
  int32_t set_signal(int32_t line, int32_t on) { return suartlinkDevice.set_signal(&suartlinkDevice, line, on); }
  int32_t get_signal(int32_t line) { return suartlinkDevice.get_signal(&suartlinkDevice, line); }
};

// ---------------------------------------------------------------------------
// Line settings: every code, read back by the driver and in the raw termios
// ---------------------------------------------------------------------------

TEST_F(RealUart, EveryDataBitsParityAndStopBitsCodeIsKept) {
  open_driver();
  expect_every_frame_code_kept();
}

// A pty forces eight bits; the UART keeps five and six, which no code names.
TEST_F(RealUart, FiveAndSixDataBitsAreLeftAloneAndNotReported) {
  open_driver();
  for (tcflag_t size : {CS5, CS6}) {
    SCOPED_TRACE(size);
    struct termios t = raw_termios();
    t.c_cflag = (t.c_cflag & ~CSIZE) | size;
    ASSERT_EQ(0, tcsetattr(holder, TCSANOW, &t));
    ASSERT_EQ(raw_termios().c_cflag & CSIZE, size);

    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.dataBits, kMarked);

    // A data-bits code other than 0 and 1 keeps the character size.
    SerialSettings s = line_8n1(115200);
    s.dataBits = 2;
    s.parity = 2;
    ASSERT_EQ(0, set(s)) << log_dump();
    EXPECT_EQ(raw_termios().c_cflag & CSIZE, size);
    EXPECT_NE(0u, raw_termios().c_cflag & PARENB);
  }
}

TEST_F(RealUart, RtsCtsFlowControlFromEitherSwitch) {
  struct Case {
    int32_t rts, cts;
    bool crtscts;
  };
  const Case cases[] = {{1, 0, true}, {0, 0, false}, {0, 1, true}, {1, 1, true}, {2, 2, false}};
  open_driver();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hwRtsControls " << c.rts << " hwOutXCtsFlow " << c.cts);
    SerialSettings s = line_8n1(115200);
    s.hwRtsControls = c.rts;
    s.hwOutXCtsFlow = c.cts;
    ASSERT_EQ(0, set(s)) << log_dump();
    EXPECT_EQ((raw_termios().c_cflag & CRTSCTS) != 0, c.crtscts);
  }
  // With RTS up the loop holds CTS up, so flow control lets data through.
  SerialSettings s = line_8n1(115200);
  s.hwRtsControls = 1;
  ASSERT_EQ(0, set(s));
  const std::vector<uint8_t> frame = {0xA0, 0x04, 0x01, 0x89, 0x55, 0xD2};
  ASSERT_EQ(static_cast<int32_t>(frame.size()), send(frame));
  EXPECT_EQ(frame, receive(frame.size()));
}

// The tty applies the flow characters to what the UART receives: the custom
// XON is taken out of the data, the usual XON and XOFF pass as data.
TEST_F(RealUart, XonXoffWithCustomCharacters) {
  open_driver();
  SerialSettings s = line_8n1(115200);
  s.swOutX = 1;
  s.swXOnChar = 0x105;   // only the low eight bits reach the line
  s.swXOffChar = 0x1206;
  ASSERT_EQ(0, set(s)) << log_dump();
  const struct termios t = raw_termios();
  EXPECT_EQ(t.c_iflag & (IXON | IXANY | IXOFF), tcflag_t{IXON | IXANY | IXOFF});
  EXPECT_EQ(t.c_cc[VSTART], 0x05);
  EXPECT_EQ(t.c_cc[VSTOP], 0x06);
  SerialSettings back = marked_record();
  ASSERT_EQ(0, get(&back));
  EXPECT_EQ(back.swOutX, 1);
  EXPECT_EQ(back.swInX, 1);
  EXPECT_EQ(back.swXOnChar, 0x05);
  EXPECT_EQ(back.swXOffChar, 0x06);

  ASSERT_EQ(5, send({0x41, 0x05, 0x11, 0x13, 0x42}));
  EXPECT_EQ((std::vector<uint8_t>{0x41, 0x11, 0x13, 0x42}), receive(4));

  // Off again: every flag cleared, the start character arrives as data.
  s.swOutX = 0;
  ASSERT_EQ(0, set(s));
  EXPECT_EQ(raw_termios().c_iflag & (IXON | IXANY | IXOFF), 0u);
  ASSERT_EQ(2, send({0x05, 0x42}));
  EXPECT_EQ((std::vector<uint8_t>{0x05, 0x42}), receive(2));
}

struct Speed {
  int64_t rate;
  speed_t code;
};
constexpr Speed kSpeeds[] = {
    {300, B300},       {1200, B1200},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

TEST_F(RealUart, EveryRateOfTheTableWithTheClockRaised) {
  ASSERT_TRUE(set_baud_base(kRaisedBaudBase));
  ASSERT_EQ(kRaisedBaudBase, baud_base());
  open_driver();
  for (const Speed& sp : kSpeeds) {
    SCOPED_TRACE(sp.rate);
    ASSERT_EQ(0, set(line_8n1(sp.rate))) << log_dump();
    const struct termios t = raw_termios();
    EXPECT_EQ(cfgetospeed(&t), sp.code);
    EXPECT_EQ(cfgetispeed(&t), sp.code);
    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.baudRates, sp.rate);
  }
  // The line still carries data at the top rate.
  ASSERT_EQ(4, send({0xA0, 0x03, 0xFE, 0x7F}));
  EXPECT_EQ((std::vector<uint8_t>{0xA0, 0x03, 0xFE, 0x7F}), receive(4));
  EXPECT_EQ("", log_dump());
}

// With the stock clock of 115200 the kernel keeps the old rate for anything
// faster, and tcsetattr succeeds all the same.
TEST_F(RealUart, ARateTheUartCannotRunIsReported) {
  ASSERT_EQ(kStockBaudBase, baud_base());
  open_driver();
  ASSERT_EQ(0, set(line_8n1(9600))) << log_dump();
  for (int64_t rate : {int64_t{921600}, int64_t{230400}, int64_t{460800}}) {
    SCOPED_TRACE(rate);
    ASSERT_NO_FATAL_FAILURE(expect_rate_not_taken(rate));
  }
  // The top rate the clock allows is taken.
  clear_log();
  EXPECT_EQ(0, set(line_8n1(115200)));
  const struct termios top = raw_termios();
  EXPECT_EQ(cfgetospeed(&top), speed_t{B115200});
  EXPECT_EQ("", log_dump());
}

// ---------------------------------------------------------------------------
// Modem lines, through the loop: RTS shows on CTS, DTR on DSR
// ---------------------------------------------------------------------------

TEST_F(RealUart, RtsRaisedAndDroppedShowsOnCts) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  struct Case {
    int32_t on;
    bool up;
  };
  for (Case c : {Case{1, true}, Case{0, false}, Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.on);
    ASSERT_EQ(0, set_signal(0, c.on));
    const int w = modem_word();
    EXPECT_EQ((w & TIOCM_RTS) != 0, c.up);
    EXPECT_EQ((w & TIOCM_CTS) != 0, c.up);
    EXPECT_EQ(get_signal(0), c.up ? 1 : 0);
    EXPECT_EQ(get_signal(1), c.up ? 1 : 0);
  }
  // Through the settings: hwRtsControls raises RTS, the loop raises CTS.
  // Asking for CTS with RTS down cannot raise an input: it reads back 0.
  struct Row {
    int32_t rts, cts;
    int32_t readRts, readCts;
  };
  for (Row r : {Row{1, 0, 1, 1}, Row{0, 1, 0, 0}, Row{1, 1, 1, 1}, Row{0, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "hwRtsControls " << r.rts << " hwOutXCtsFlow " << r.cts);
    SerialSettings s = line_8n1(115200);
    s.hwRtsControls = r.rts;
    s.hwOutXCtsFlow = r.cts;
    ASSERT_EQ(0, set(s));
    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.hwRtsControls, r.readRts);
    EXPECT_EQ(back.hwOutXCtsFlow, r.readCts);
    EXPECT_EQ((modem_word() & TIOCM_CTS) != 0, r.readCts == 1);
  }
}

TEST_F(RealUart, DtrSwitchShowsOnDsr) {
  open_driver();
  for (int32_t dtr : {1, 0, 1, 2}) {
    SCOPED_TRACE(dtr);
    SerialSettings s = line_8n1(115200);
    s.hwDtrControls = dtr;
    ASSERT_EQ(0, set(s));
    const bool up = dtr == 1;
    const int w = modem_word();
    EXPECT_EQ((w & TIOCM_DTR) != 0, up);
    EXPECT_EQ((w & TIOCM_DSR) != 0, up);
    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.hwDtrControls, up ? 1 : 0);
    EXPECT_EQ(back.hwOutXDsrFlow, up ? 1 : 0);
  }
}

TEST_F(RealUart, SetSignalLeavesDtrAsItWas) {
  open_driver();
  for (int32_t dtr : {1, 0}) {
    SCOPED_TRACE(dtr);
    SerialSettings s = line_8n1(115200);
    s.hwDtrControls = dtr;
    ASSERT_EQ(0, set(s));
    for (int32_t on : {1, 0, 1, 0}) {
      ASSERT_EQ(0, set_signal(0, on));
      const int w = modem_word();
      EXPECT_EQ((w & TIOCM_DTR) != 0, dtr == 1);
      EXPECT_EQ((w & TIOCM_DSR) != 0, dtr == 1);
      EXPECT_EQ((w & TIOCM_RTS) != 0, on == 1);
    }
  }
}

// Every write of the modem-line word is a read-modify-write: the loopback bit
// and OUT2 (which gates the UART's interrupt) stay, and the port still works.
TEST_F(RealUart, LoopbackAndOut2SurviveEveryModemWrite) {
  open_driver();
  for (int32_t bits = 0; bits < 16; ++bits) {
    SCOPED_TRACE(bits);
    SerialSettings s = line_8n1(115200);
    s.hwRtsControls = bits & 1;
    s.hwDtrControls = (bits >> 1) & 1;
    s.hwOutXCtsFlow = (bits >> 2) & 1;
    s.hwOutXDsrFlow = (bits >> 3) & 1;
    ASSERT_EQ(0, set(s));
    EXPECT_EQ(kLoop | kOut2, modem_word() & (kLoop | kOut2));
    ASSERT_EQ(0, set_signal(0, bits & 1 ? 0 : 1));
    ASSERT_EQ(0, set_signal(1, bits & 2 ? 1 : 0));
    EXPECT_EQ(kLoop | kOut2, modem_word() & (kLoop | kOut2));
  }
  SerialSettings s = line_8n1(115200);
  ASSERT_EQ(0, set(s));
  ASSERT_EQ(3, send({0x10, 0x20, 0x30}));
  EXPECT_EQ((std::vector<uint8_t>{0x10, 0x20, 0x30}), receive(3));
}

// ---------------------------------------------------------------------------
// Data through the UART
// ---------------------------------------------------------------------------

TEST_F(RealUart, AllByteValuesUnder8N1) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  ASSERT_EQ(256, send(all));
  EXPECT_EQ(all, receive(all.size()));
}

TEST_F(RealUart, BytesAboveSevenBitsSurviveEightBitsWithParity) {
  open_driver();
  std::vector<uint8_t> high;
  for (int i = 0x80; i < 0x100; i += 3) high.push_back(static_cast<uint8_t>(i));
  high.push_back(0x7F);
  high.push_back(0xFF);
  for (int32_t parity : {2, 1, 3, 4}) {  // 8E1, 8O1, 8M1, 8S1
    SCOPED_TRACE(testing::Message() << "parity " << parity);
    SerialSettings s = line_8n1(115200);
    s.parity = parity;
    ASSERT_EQ(0, set(s)) << log_dump();
    ASSERT_NE(0u, raw_termios().c_cflag & PARENB);
    ASSERT_EQ(static_cast<int32_t>(high.size()), send(high));
    EXPECT_EQ(high, receive(high.size()));
  }
}

// With parity on seven data bits the tty strips the eighth bit. (The emulated
// UART hands it over whole; a real one would not receive it at all.)
TEST_F(RealUart, SevenBitsWithParityStripTheEighthBit) {
  open_driver();
  SerialSettings s = line_8n1(115200);
  s.dataBits = 0;
  s.parity = 2;
  ASSERT_EQ(0, set(s)) << log_dump();
  ASSERT_EQ(4, send({0xC1, 0x41, 0xFF, 0x00}));
  EXPECT_EQ((std::vector<uint8_t>{0x41, 0x41, 0x7F, 0x00}), receive(4));
}

// Written by the far end (the test's own descriptor) so the driver's write
// pause does not stretch the run; read through the driver's default buffers.
TEST_F(RealUart, ABurstLongerThanTheBulkBufferArrivesWholeOverSeveralReads) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  const std::vector<uint8_t> burst = pattern(10000);
  std::thread far_end([&] {
    size_t done = 0;
    while (done < burst.size()) {
      const ssize_t n = ::write(holder, burst.data() + done, burst.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  std::vector<int32_t> counts;
  const std::vector<uint8_t> got = receive(burst.size(), &counts);
  far_end.join();
  EXPECT_EQ(4096, BulkRecv_Size);
  EXPECT_EQ(512, PerRead_Size);
  ASSERT_GE(counts.size(), 3u);
  EXPECT_GE(counts[0], 4096 - 512);
  EXPECT_LT(counts[0], 4096);
  for (int32_t c : counts) EXPECT_LT(c, 4096);
  EXPECT_EQ(burst.size(), got.size());
  EXPECT_TRUE(burst == got) << "bytes lost, repeated or reordered";
}

// ---------------------------------------------------------------------------
// Break, DTR alone, a held output queue flushed, a counted read
// ---------------------------------------------------------------------------

// The UART's line control register, three bytes above the I/O port the
// kernel reports for the line: bit 6 holds the transmitter in break. It is
// read through /dev/port, which reaches I/O space on x86 and the PCI I/O
// window on arm64 alike. -1 when it cannot be read.
constexpr unsigned char kLcrBreak = 0x40;

int read_lcr() {
  struct serial_struct ss;
  memset(&ss, 0, sizeof ss);
  if (ioctl(holder, TIOCGSERIAL, &ss) != 0 || ss.port == 0) return -1;
  const int port = open("/dev/port", O_RDONLY | O_CLOEXEC);
  if (port < 0) return -1;
  uint8_t lcr = 0;
  const ssize_t n = pread(port, &lcr, 1, static_cast<off_t>(ss.port) + 3);
  close(port);
  return n == 1 ? lcr : -1;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct serial_icounter_struct icount() {
  struct serial_icounter_struct ic;
  memset(&ic, 0, sizeof ic);
  ioctl(holder, TIOCGICOUNT, &ic);
  return ic;
}

// Reads from the test's own descriptor what is there within `quiet_ms`.
std::vector<uint8_t> holder_receive(size_t max, int quiet_ms) {
  std::vector<uint8_t> out;
  uint8_t buf[256];
  while (out.size() < max) {
    struct pollfd p = {holder, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) <= 0) break;
    const ssize_t n = read(holder, buf, std::min(sizeof buf, max - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Samples the line control register every millisecond while `run` runs:
// how many samples there were, and how many found the break bit set.
struct LcrSamples {
  int samples = 0;
  int in_break = 0;
};
template <typename Fn>
LcrSamples sample_lcr_during(Fn run) {
  std::atomic<bool> running{true};
  std::atomic<int> samples{0}, in_break{0};
  std::thread sampler([&] {
    while (running) {
      const int lcr = read_lcr();
      if (lcr < 0) return;
      ++samples;
      if (lcr & kLcrBreak) ++in_break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  run();
  running = false;
  sampler.join();
  return LcrSamples{samples.load(), in_break.load()};
}

bool lcr_in_break() {
  const int lcr = read_lcr();
  return lcr < 0 || (lcr & kLcrBreak) != 0;  // cannot tell: reads as a failure
}

// The UART's transmitter is held in break for the time asked, then released.
TEST_F(RealUart, ABreakHoldsTheTransmitterForItsTimeAndIsReleased) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  ASSERT_FALSE(lcr_in_break());
  int32_t rc = 99;
  long long took_ms = 0;
  const LcrSamples s = sample_lcr_during([&] {
    const auto t0 = std::chrono::steady_clock::now();
    rc = send_break(200);
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  });
  ASSERT_EQ(0, rc) << log_dump();
  EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
  EXPECT_GE(took_ms, 200);
  EXPECT_LT(took_ms, 2000);
  EXPECT_FALSE(lcr_in_break()) << "the break was not released";
  ASSERT_GT(s.samples, 20);
  // All but the samples taken just before the break began and after it ended.
  EXPECT_GE(s.in_break, s.samples * 3 / 4) << s.in_break << " of " << s.samples;
  // The line carries data again.
  ASSERT_EQ(3, send({0x01, 0x02, 0x03}));
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02, 0x03}), receive(3));
}

// Through the loop the receiver sees the break as the kernel reports one: a
// NUL marked 0xFF 0x00 under PARMRK, and one more in the brk counter. The
// emulated UART keeps the break to its transmitter: nothing at all arriving
// is a skip there, anything else that arrives fails.
TEST_F(RealUart, ABreakArrivesAtTheReceiverAsABreak) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  struct termios t = raw_termios();
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR);
  t.c_iflag |= PARMRK;
  ASSERT_EQ(0, tcsetattr(holder, TCSANOW, &t));
  const int breaks_before = icount().brk;
  ASSERT_EQ(0, send_break(50)) << log_dump();
  const std::vector<uint8_t> got = holder_receive(16, 300);
  const int breaks = icount().brk - breaks_before;
  if (got.empty() && breaks == 0) GTEST_SKIP() << "this UART does not hand a break to its receiver";
  EXPECT_EQ((std::vector<uint8_t>{0xFF, 0x00, 0x00}), got);
  EXPECT_EQ(1, breaks);
}

TEST_F(RealUart, DtrAloneShowsOnDsrAndLeavesRts) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  for (int32_t rts : {1, 0}) {
    ASSERT_EQ(0, set_signal(0, rts));
    for (int32_t on : {1, 0, 1, 0}) {
      SCOPED_TRACE(testing::Message() << "RTS " << rts << " DTR " << on);
      ASSERT_EQ(0, set_dtr(on)) << log_dump();
      EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
      const int w = modem_word();
      EXPECT_EQ((w & TIOCM_DTR) != 0, on == 1);
      EXPECT_EQ((w & TIOCM_DSR) != 0, on == 1);
      EXPECT_EQ((w & TIOCM_RTS) != 0, rts == 1);
      EXPECT_EQ((w & TIOCM_CTS) != 0, rts == 1);
    }
  }
}

// With RTS/CTS flow control and CTS low (RTS dropped, through the loop) the
// UART holds what is written. Flushing the output discards it: once the hold
// ends, only what is written after the flush arrives. Without the flush the
// held bytes arrive, which shows the hold was real.
TEST_F(RealUart, FlushingOutputDiscardsAQueueHeldByFlowControl) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flushed" : "not flushed");
    reset_driver_to_loaded();
    ASSERT_TRUE(reset_line());
    open_driver();
    // hwOutXCtsFlow on and hwRtsControls off: RTS is dropped first, then
    // CRTSCTS is turned on with CTS low, which stops the transmitter.
    SerialSettings s = line_8n1(115200);
    s.hwOutXCtsFlow = 1;
    ASSERT_EQ(0, set(s)) << log_dump();
    ASSERT_NE(0u, raw_termios().c_cflag & CRTSCTS);
    ASSERT_EQ(0, modem_word() & TIOCM_CTS);
    const std::vector<uint8_t> held = pattern(100);
    ASSERT_EQ(100, send(held));
    int queued = -1;
    ASSERT_EQ(0, ioctl(holder, TIOCOUTQ, &queued));
    EXPECT_EQ(100, queued) << "the output was not held";
    EXPECT_EQ(0, bytes_available());
    if (flush) {
      ASSERT_EQ(0, flush_port(1)) << log_dump();
      EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
      ASSERT_EQ(0, ioctl(holder, TIOCOUTQ, &queued));
      EXPECT_EQ(0, queued);
    }
    // The hold ends when flow control is turned off (the emulated UART
    // raises no modem-status interrupt when CTS comes back through the loop).
    struct termios t = raw_termios();
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    ASSERT_EQ(0, tcsetattr(holder, TCSANOW, &t));
    const std::vector<uint8_t> marker = {0xC3, 0x3C};
    ASSERT_EQ(2, send(marker));
    std::vector<uint8_t> expected = flush ? std::vector<uint8_t>{} : held;
    expected.insert(expected.end(), marker.begin(), marker.end());
    EXPECT_EQ(expected, receive(expected.size() + 10));
    EXPECT_EQ(0, bytes_available());
  }
}

// The count ends the read, not the line's silence; the rest stays queued.
TEST_F(RealUart, ACountedReadTakesExactlyItsCount) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  const std::vector<uint8_t> sent = pattern(300);
  ASSERT_EQ(300, static_cast<int>(write(holder, sent.data(), sent.size())));
  std::vector<uint8_t> buf(256);
  int32_t len = 0;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(1, read_count(buf.data(), 256, &len, 3000)) << log_dump();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(256, len);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), sent.begin()));
  EXPECT_LT(took.count(), 400) << "waited for the line's silence";
  for (int i = 0; i < 1000 && bytes_available() < 44; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(44, bytes_available());
  EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 256, sent.end()), receive(44));
}

// ---------------------------------------------------------------------------
// The whole line: every modem line and its change, the receiver's counts,
// rates outside the table
// ---------------------------------------------------------------------------

bool far_end_expected();

// The UART wired to the host, opened and made raw and CLOCAL, so the
// driver's blocking open of it does not wait for carrier: the descriptor, or
// -1 (errno says why).
int open_far_port() {
  const int far = open(kFarPort, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (far < 0) return -1;
  struct termios t;
  if (tcgetattr(far, &t) != 0) {
    close(far);
    return -1;
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(far, TCSANOW, &t) != 0) {
    close(far);
    return -1;
  }
  return far;
}

// OUT1 of the modem-line word, which glibc does not name.
constexpr int kOut1 = 0x2000;

// Sets the four outputs the loop ties to the inputs, keeping the loopback.
bool drive_outputs(bool rts, bool dtr, bool out1, bool out2) {
  int w = kLoop | (rts ? TIOCM_RTS : 0) | (dtr ? TIOCM_DTR : 0) | (out1 ? kOut1 : 0) | (out2 ? kOut2 : 0);
  return ioctl(holder, TIOCMSET, &w) == 0;
}

// In the 16550's loopback RTS shows on CTS, DTR on DSR, OUT1 on RI and OUT2
// on CD: every one of the six lines is seen, in one call, in each of the
// sixteen combinations.
TEST_F(RealUart, EveryModemLineIsSeenThroughTheLoop) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  for (int bits = 0; bits < 16; ++bits) {
    const bool rts = bits & 1, dtr = bits & 2, out1 = bits & 4, out2 = bits & 8;
    SCOPED_TRACE(testing::Message() << "RTS " << rts << " DTR " << dtr << " OUT1 " << out1 << " OUT2 " << out2);
    ASSERT_TRUE(drive_outputs(rts, dtr, out1, out2));
    const int32_t want = (rts ? UARTLINK_MODEM_RTS | UARTLINK_MODEM_CTS : 0) |
                         (dtr ? UARTLINK_MODEM_DTR | UARTLINK_MODEM_DSR : 0) | (out1 ? UARTLINK_MODEM_RI : 0) |
                         (out2 ? UARTLINK_MODEM_CD : 0);
    EXPECT_EQ(want, get_modem_lines()) << log_dump();
  }
  ASSERT_TRUE(drive_outputs(false, false, false, true));
  // RTS alone, through the driver: CTS follows, DTR and DSR stay.
  ASSERT_EQ(0, set_dtr(1));
  for (int32_t on : {1, 0, 1}) {
    ASSERT_EQ(0, set_rts(on)) << log_dump();
    const int32_t lines = get_modem_lines();
    EXPECT_EQ(on == 1, (lines & UARTLINK_MODEM_CTS) != 0);
    EXPECT_EQ(on == 1, (lines & UARTLINK_MODEM_RTS) != 0);
    EXPECT_NE(0, lines & UARTLINK_MODEM_DSR);
  }
  EXPECT_EQ("", log_dump());
}

// A change of each input is reported by the wait. (QEMU's 16550 raises no
// modem-status interrupt in loopback, so the UART counts none of these: the
// wait sees them by the lines' states.) Also measured: how soon a change is
// seen, and what a wait costs while nothing changes.
TEST_F(RealUart, EachChangeOfAnInputIsReportedByTheWait) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  ASSERT_TRUE(drive_outputs(false, false, false, true));
  uartlink_line_watch_t seen{};
  ASSERT_EQ(1, wait_line_change(&seen, 0)) << log_dump();
  EXPECT_EQ(1, seen.counted) << "the 8250 keeps counts";
  struct Step {
    const char* what;
    bool rts, dtr, out1, out2;
    int32_t changed;
  };
  const Step steps[] = {
      {"RTS up: CTS", true, false, false, true, UARTLINK_MODEM_CTS},
      {"DTR up: DSR", true, true, false, true, UARTLINK_MODEM_DSR},
      {"OUT1 up: RI", true, true, true, true, UARTLINK_MODEM_RI},
      {"OUT2 down: CD", true, true, true, false, UARTLINK_MODEM_CD},
      {"all back", false, false, false, true,
       UARTLINK_MODEM_CTS | UARTLINK_MODEM_DSR | UARTLINK_MODEM_RI | UARTLINK_MODEM_CD},
  };
  std::vector<long long> latency_us;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const uartlink_line_watch_t before = seen;
    std::atomic<long long> changed_at{0};
    std::thread far_end([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      changed_at = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
      drive_outputs(st.rts, st.dtr, st.out1, st.out2);
    });
    const int32_t r = wait_line_change(&seen, 5000);
    const long long seen_at = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch()).count();
    far_end.join();
    ASSERT_EQ(1, r) << log_dump();
    EXPECT_EQ(st.changed, (before.lines ^ seen.lines) & UARTLINK_MODEM_WATCHED);
    latency_us.push_back(seen_at - changed_at);
  }
  std::sort(latency_us.begin(), latency_us.end());
  printf("guest: line watch: a change seen after %lld to %lld us\n", latency_us.front(), latency_us.back());
  EXPECT_LT(latency_us.back(), 2000000) << "seen late";

  // The cost of watching a line that does not change, for one second.
  const int tid = static_cast<int>(syscall(SYS_gettid));
  auto switches = [tid] {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", tid);
    FILE* f = fopen(path, "r");
    long long n = 0;
    char line[128];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
      long long v = 0;
      if (sscanf(line, "voluntary_ctxt_switches: %lld", &v) == 1) n = v;
    }
    if (f != nullptr) fclose(f);
    return n;
  };
  struct timespec c0, c1;
  const long long s0 = switches();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  EXPECT_EQ(0, wait_line_change(&seen, 1000));
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  const long long cpu_us = (c1.tv_sec - c0.tv_sec) * 1000000LL + (c1.tv_nsec - c0.tv_nsec) / 1000;
  printf("guest: line watch: 1 s of waiting cost %lld us of CPU and %lld wake-ups\n", cpu_us, switches() - s0);
  EXPECT_EQ("", log_dump());
}

// The counts are the UART's: bytes through the loop are counted both ways.
// Nobody reading while the far end keeps sending fills the tty's buffer, and
// what does not fit is counted as lost (buf_overrun). The emulated UART hands
// its receiver every byte in time, so a hardware overrun is not seen here.
TEST_F(RealUart, TheUartsCountsAndBytesLostToAFullBuffer) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  uartlink_line_counts_t before{};
  ASSERT_EQ(0, get_line_counts(&before)) << log_dump();
  const struct serial_icounter_struct ic = icount();
  EXPECT_EQ(ic.rx, before.rx);
  EXPECT_EQ(ic.tx, before.tx);
  EXPECT_EQ(ic.buf_overrun, before.buf_overrun);
  ASSERT_EQ(100, send(pattern(100)));
  EXPECT_EQ(pattern(100), receive(100));
  uartlink_line_counts_t after{};
  ASSERT_EQ(0, get_line_counts(&after));
  EXPECT_EQ(100, after.tx - before.tx);
  EXPECT_EQ(100, after.rx - before.rx);

  // Sent through the holder (no pause per byte), read by nobody.
  const std::vector<uint8_t> chunk = pattern(4096);
  size_t sent = 0;
  uartlink_line_counts_t full{};
  const auto t0 = std::chrono::steady_clock::now();
  while (sent < (4u << 20) && seconds_since(t0) < 30) {
    ASSERT_TRUE(write(holder, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()));
    sent += chunk.size();
    ASSERT_EQ(0, get_line_counts(&full));
    if (full.buf_overrun != after.buf_overrun) break;
  }
  tcdrain(holder);
  ASSERT_EQ(0, get_line_counts(&full));
  printf("guest: %zu bytes sent with nobody reading: %d lost to the full buffer, %d overruns\n", sent,
         full.buf_overrun - after.buf_overrun, full.overrun - after.overrun);
  EXPECT_GT(full.buf_overrun - after.buf_overrun, 0) << "nothing counted as lost after " << sent << " bytes";
  EXPECT_EQ(0, full.frame - after.frame);
  EXPECT_EQ(0, full.parity - after.parity);
  ASSERT_EQ(0, flush_port(0));
  ASSERT_EQ(3, send({0x0A, 0x0B, 0x0C}));
  EXPECT_EQ((std::vector<uint8_t>{0x0A, 0x0B, 0x0C}), receive(3));
}

// Rates outside the table, by number: the 16550 makes a rate only by
// dividing its clock (baud_base 115200 here) by a whole number. 23040 is
// 115200 / 5; 250000 is beyond the clock, and the kernel keeps the rate it
// had; 100000 is nearest to 115200 / 1, 15 % off, and refused. With the clock
// raised, 74880 is 921600 / 12 = 76800, 2.6 % off: taken, and said so.
TEST_F(RealUart, ARateTheClockMakesExactlyIsTakenAndOneItCannotIsRefused) {
  open_driver();
  struct Case {
    int baud_base;
    int64_t asked, took;
    bool ok;
  };
  const Case cases[] = {
      {kStockBaudBase, 23040, 23040, true},     {kStockBaudBase, 14400, 14400, true},
      {kStockBaudBase, 250000, 14400, false},   {kStockBaudBase, 100000, 115200, false},
      {kRaisedBaudBase, 74880, 76800, true},    {kRaisedBaudBase, 250000, 230400, false},
      {kRaisedBaudBase, 31250, 31779, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.asked << " bits/s with baud_base " << c.baud_base);
    ASSERT_TRUE(set_baud_base(c.baud_base));
    clear_log();
    int64_t took = -1;
    EXPECT_EQ(c.ok ? 0 : -1, set_line_settings(line_8n1(c.asked), &took));
    EXPECT_EQ(c.took, took) << log_dump();
    if (c.ok) {
      EXPECT_EQ("", log_dump());
      int64_t rate = 0, made = 0;
      ASSERT_EQ(0, get_line_rate(&rate, &made));
      EXPECT_EQ(c.asked, rate) << "the kernel keeps the rate asked for";
      EXPECT_EQ(c.took, made);
      // Bytes cross the loop at that rate.
      ASSERT_EQ(3, send({0x55, 0xAA, 0x0F}));
      EXPECT_EQ((std::vector<uint8_t>{0x55, 0xAA, 0x0F}), receive(3));
    } else {
      EXPECT_EQ(ERANGE, uartlink_last_errno());
      EXPECT_NE(std::string::npos, log_dump().find("bits/s asked, the UART runs at")) << log_dump();
    }
  }
}

// Framing and parity errors need a far end that sends in another frame: the
// port set to 7E1 at 57600, the host's far end (a pty) answering in what a
// pty has, 8 bits without parity at any rate. QEMU's 16550 neither checks
// parity nor frames a byte, so the answer arrives uncounted there: a skip
// that says so. On a UART that checks, the errors are counted.
TEST_F(RealUart, FramingAndParityErrorsFromAFarEndInAnotherFrame) {
  if (!far_end_expected()) GTEST_SKIP() << "no far end on the host for " << kFarPort;
  const int far = open_far_port();
  ASSERT_GT(far, 0) << strerror(errno);
  open_driver(kFarPort);
  SerialSettings s = line_8n1(57600);
  s.dataBits = 0;
  s.parity = 2;
  ASSERT_EQ(0, set_line_settings(s, nullptr)) << log_dump();
  uartlink_line_counts_t before{};
  ASSERT_EQ(0, get_line_counts(&before));
  const std::vector<uint8_t> frame = {0xC1, 0x7E, 0x81, 0xFF};
  std::vector<uint8_t> got;
  for (int attempt = 0; attempt < 10 && got.empty(); ++attempt) {
    ASSERT_EQ(4, send(frame));
    got = receive(5);
  }
  uartlink_line_counts_t after{};
  ASSERT_EQ(0, get_line_counts(&after));
  close(far);
  ASSERT_FALSE(got.empty()) << "the far end did not answer";
  const int errors = (after.frame - before.frame) + (after.parity - before.parity);
  if (errors == 0) {
    GTEST_SKIP() << "this UART checks neither parity nor framing (QEMU's 16550): " << got.size()
                 << " bytes in another frame arrived uncounted";
  }
  EXPECT_GT(errors, 0);
}

// ---------------------------------------------------------------------------
// The pause after a write, over a real transmitter and its FIFO
// ---------------------------------------------------------------------------

int64_t now_us() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The 16550A's transmit FIFO.
constexpr int64_t kFifoBytes = 16;

// A reader on the holder (the loopback's receiving end) that notes when the
// last of `want` bytes came in.
struct LoopbackReceiver {
  explicit LoopbackReceiver(size_t want)
      : thread([this, want] {
          std::vector<uint8_t> buf(4096);
          const int64_t give_up = now_us() + 10000000;
          while (got.size() < want && now_us() < give_up) {
            struct pollfd p = {holder, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(holder, buf.data(), buf.size());
            if (n > 0) got.insert(got.end(), buf.begin(), buf.begin() + n);
          }
          last_us = now_us();
        }) {}
  ~LoopbackReceiver() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  std::vector<uint8_t> got;
  int64_t last_us = 0;
  std::thread thread;
};

// The wire kind: 4 KiB at 115200 8N1 take 355.6 ms on the wire. The write
// returns no earlier than that less one FIFO's worth (what may still be in
// the FIFO when the kernel's queue is empty), and by then the far end (the
// loopback's receiver) has every byte but what one FIFO's drain brings.
// QEMU's 16550A does not pace its transmitter: the bytes leave as fast as
// the kernel feeds them, so here the computed time is what holds the write,
// and the receiver has the bytes long before it returns; on hardware the
// output queue (TIOCOUTQ) holds it as well. The figures are printed.
TEST_F(RealUart, TheWirePauseHoldsAWriteForItsWireTimeAndTheBytesAreOutWhenItReturns) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  ASSERT_EQ(0, set_write_pause(-1));
  const std::vector<uint8_t> out = pattern(4096);
  const int64_t wire_us = 4096 * 10 * 1000000LL / 115200;
  const int64_t fifo_us = kFifoBytes * 10 * 1000000LL / 115200;
  LoopbackReceiver far(out.size());
  const int64_t t0 = now_us();
  ASSERT_EQ(4096, send(out)) << log_dump();
  const int64_t t1 = now_us();
  far.join();
  EXPECT_EQ(out, far.got);
  printf("wire pause on the 8250: the write returned after %.1f ms (wire time %.1f ms); the last byte came"
         " %.1f ms after the write began\n",
         (t1 - t0) / 1000.0, wire_us / 1000.0, (far.last_us - t0) / 1000.0);
  EXPECT_GE(t1 - t0, wire_us - fifo_us) << "the pause was cut below the wire time";
  // One FIFO's drain after the return, with slack for an emulated machine's scheduling.
  EXPECT_LE(far.last_us, t1 + fifo_us + 200000) << "bytes were still on their way";
  EXPECT_LT(t1 - t0, wire_us + 2000000) << "the pause went on long after the wire time";
}

// Output that flow control holds back (CRTSCTS with CTS low through the
// loop) stays in the kernel's queue, which the wire pause watches
// (TIOCOUTQ): after the bytes' time it waits until the write's time-out, not
// beyond, and without a limit until a close. The count written comes back
// either way, and the held bytes arrive once flow control is off.
TEST_F(RealUart, TheWirePauseWaitsForOutputHeldByFlowControlUntilTheTimeOut) {
  open_driver();
  SerialSettings s = line_8n1(115200);
  s.hwOutXCtsFlow = 1;  // with hwRtsControls off: RTS dropped, so CTS is low
  ASSERT_EQ(0, set(s)) << log_dump();
  ASSERT_EQ(0, modem_word() & TIOCM_CTS);
  ASSERT_EQ(0, set_write_pause(-1));
  const std::vector<uint8_t> held = pattern(100);
  const int64_t t0 = now_us();
  ASSERT_EQ(100, send(held, 400)) << log_dump();
  const int64_t took = now_us() - t0;
  int queued = -1;
  ASSERT_EQ(0, ioctl(holder, TIOCOUTQ, &queued));
  EXPECT_EQ(100, queued) << "the output was not held";
  EXPECT_GE(took, 400000) << "the pause did not wait for the held queue";
  EXPECT_LT(took, 2400000) << "the pause went on past the time-out";

  std::atomic<int32_t> wrote{99};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    wrote = send({0x5A}, -1);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "without a time-out the pause did not wait for the queue";
  // On a thread of its own: a last close of the tty waits in the kernel for
  // held output to drain (here the holder keeps the tty open, but the test
  // does not rely on it); the pause ends before that.
  std::thread closer([] { suartlinkDevice.common.close(&suartlinkDevice); });
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load()) << "the close did not end the pause";
  // Flow control off: the held bytes go out, and the kernel's close ends.
  LoopbackReceiver far(held.size() + 1);
  struct termios t = raw_termios();
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  EXPECT_EQ(0, tcsetattr(holder, TCSANOW, &t));
  closer.join();
  writer.join();
  EXPECT_EQ(1, wrote.load());
  far.join();
  std::vector<uint8_t> expected = held;
  expected.push_back(0x5A);
  EXPECT_EQ(expected, far.got);
}

// The other kinds on the 8250: the classic pause, none, and a close that
// ends a 10 s pause at once with the count written.
TEST_F(RealUart, TheClassicPauseNoneAndACloseThatEndsAPause) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  struct Kind {
    int32_t setting;
    size_t len;
    int64_t at_least_us;
    int64_t below_us;
  };
  for (const Kind& k : {Kind{1500, 200, 300000, 2300000}, Kind{0, 1000, 0, 2000000}}) {
    SCOPED_TRACE("setting " + std::to_string(k.setting));
    ASSERT_EQ(0, set_write_pause(k.setting));
    const std::vector<uint8_t> out = pattern(k.len);
    LoopbackReceiver far(out.size());
    const int64_t t0 = now_us();
    ASSERT_EQ(static_cast<int32_t>(k.len), send(out)) << log_dump();
    const int64_t took = now_us() - t0;
    far.join();
    EXPECT_EQ(out, far.got);
    EXPECT_GE(took, k.at_least_us);
    EXPECT_LT(took, k.below_us);
  }
  ASSERT_EQ(0, set_write_pause(1000000));  // a second a byte
  const std::vector<uint8_t> ten = pattern(10);
  LoopbackReceiver far(ten.size());
  std::atomic<int32_t> wrote{99};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    wrote = send(ten);
    done = true;
  });
  far.join();
  EXPECT_EQ(ten, far.got) << "written: the pause runs";
  const int64_t t0 = now_us();
  EXPECT_EQ(0, suartlinkDevice.common.close(&suartlinkDevice));
  const int64_t close_took = now_us() - t0;
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load()) << "the write sat out its 10 s pause";
  writer.join();
  EXPECT_EQ(10, wrote.load());
  EXPECT_LT(close_took, 2000000);
}

// ---------------------------------------------------------------------------
// Lifecycle on a real port
// ---------------------------------------------------------------------------

TEST_F(RealUart, CloseWhileAReadWaitsWithoutLimitReturnsPromptly) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  int32_t result = 99;
  int32_t len = -5;
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
    uint8_t buf[4096];
    len = sizeof buf;
    result = suartlinkDevice.read_data(&suartlinkDevice, buf, &len, -1);
  });
  // Close only once the reader waits in poll: a close before the read began
  // would show the lazy open's refusal instead.
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting = reader_tid != 0 && in_poll(reader_tid);
  }
  EXPECT_TRUE(waiting) << "the reader never waited";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, suartlinkDevice.common.close(&suartlinkDevice));
  reader.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(-2, result);
  EXPECT_EQ(0, len);
  EXPECT_LT(took, 5.0);  // generous: the close pauses 20 ms
  EXPECT_EQ(-1, uartlink.fd);
  // The port is free again for the next opener.
  open_driver();
  EXPECT_GT(uartlink.fd, 0);
}

// A path that cannot be opened yet is tried again by each transfer.
TEST_F(RealUart, TheLazyOpenTakesThePortOnTheFirstTransfer) {
  const char kLink[] = "/tmp/uartlink-port";
  unlink(kLink);
  open_driver(kLink);
  EXPECT_EQ(-1, uartlink.fd);
  EXPECT_EQ(1, log_count("uartlink : open_uartlink_internal: failed, check permissions! errno = 2)"))
      << log_dump();
  EXPECT_EQ(-1, set(line_8n1(115200)));  // the settings never open the port

  ASSERT_EQ(0, symlink(kPort, kLink));
  ASSERT_EQ(3, send({0x5A, 0xA5, 0x00}));
  EXPECT_GT(uartlink.fd, 0);
  EXPECT_EQ((std::vector<uint8_t>{0x5A, 0xA5, 0x00}), receive(3));
  EXPECT_EQ(0, set(line_8n1(57600)));
  const struct termios t = raw_termios();
  EXPECT_EQ(cfgetospeed(&t), speed_t{B57600});
  unlink(kLink);
}

TEST_F(RealUart, APathThatIsNotATty) {
  open_driver("/dev/null");
  ASSERT_GT(uartlink.fd, 0);
  EXPECT_EQ(-1, set(line_8n1(115200)));
  EXPECT_EQ(1, log_count("uartlink_hw/set_serial_settings:error 25 from tcgetattr")) << log_dump();
  SerialSettings back = marked_record();
  EXPECT_EQ(-1, get(&back));
  EXPECT_EQ(back.baudRates, marked_record().baudRates);
  EXPECT_EQ(0, get_signal(0));
  EXPECT_EQ(0, get_signal(1));
  EXPECT_EQ(3, send({1, 2, 3}));  // /dev/null takes the bytes
}

// A serial device node with no UART behind it (the guest has two): the open
// succeeds, but the tty answers every request with EIO and never becomes
// writable.
TEST_F(RealUart, APortWithNoUartBehindIt) {
  open_driver(kAbsentPort);
  ASSERT_GT(uartlink.fd, 0) << log_dump();
  EXPECT_EQ(-1, set(line_8n1(115200)));
  EXPECT_EQ(1, log_count("uartlink_hw/set_serial_settings:error 5 from tcgetattr")) << log_dump();
  SerialSettings back = marked_record();
  EXPECT_EQ(-1, get(&back));
  EXPECT_EQ(back.baudRates, marked_record().baudRates);
  EXPECT_EQ(0, get_signal(1));
  EXPECT_EQ(0, send({1}, 200));
  EXPECT_EQ(1, log_count("Fail : ret != fd_writeable")) << log_dump();
}

// ---------------------------------------------------------------------------
// Across a real UART to the host: the guest's third UART is wired to a
// pseudo-terminal on the host, where a far end answers each frame with 0xA5
// and the frame reversed.
// ---------------------------------------------------------------------------

bool far_end_expected() {
  FILE* f = fopen("/proc/cmdline", "r");
  if (f == nullptr) return false;
  char line[1024] = {};
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  return got && strstr(line, "uartlink.far_end=1") != nullptr;
}

TEST_F(RealUart, AFrameCrossesTheUartToTheHostAndBack) {
  if (!far_end_expected()) GTEST_SKIP() << "no far end on the host for " << kFarPort;
  const int far = open_far_port();
  ASSERT_GT(far, 0) << strerror(errno);

  open_driver(kFarPort);
  ASSERT_GT(uartlink.fd, 0) << log_dump();
  ASSERT_EQ(0, set(line_8n1(115200))) << log_dump();
  const std::vector<uint8_t> frame = {0xA0, 0x06, 0x01, 0x89, 0x01, 0x00, 0xFF, 0xD1};
  std::vector<uint8_t> expected = {0xA5};
  expected.insert(expected.end(), frame.rbegin(), frame.rend());
  // QEMU passes bytes on only once it has seen the host open its end, which
  // it checks about once a second: what it sends before then is dropped.
  std::vector<uint8_t> got;
  for (int attempt = 0; attempt < 10 && got != expected; ++attempt) {
    ASSERT_EQ(static_cast<int32_t>(frame.size()), send(frame));
    got = receive(expected.size());
  }
  EXPECT_EQ(expected, got);
  close(far);
}

// Two UARTs at once through the handle API, a thread each: the port under
// test in loopback takes back every byte it sends, in order, while the port
// wired to the host exchanges frames with the host's far end. Neither waits
// for the other, and the default port is not touched.
TEST_F(RealUart, TwoUartsAtOnceThroughHandles) {
  if (!far_end_expected()) GTEST_SKIP() << "no far end on the host for " << kFarPort;
  const uartlink_handle_t loop = uartlink_port_open(kPort, 0);
  const uartlink_handle_t far = uartlink_port_open(kFarPort, 0);
  ASSERT_GT(loop, 0) << log_dump();
  ASSERT_GT(far, 0) << log_dump();
  const SerialSettings line = line_8n1(115200);
  ASSERT_EQ(0, uartlink_port_set_settings(loop, &line)) << log_dump();
  ASSERT_EQ(0, uartlink_port_set_settings(far, &line)) << log_dump();

  const std::vector<uint8_t> out = pattern(300);
  std::vector<uint8_t> looped(out.size());
  int32_t looped_n = 0;
  std::thread looper([&] {
    if (uartlink_port_write(loop, out.data(), static_cast<int32_t>(out.size()), 2000) ==
        static_cast<int32_t>(out.size())) {
      looped_n = uartlink_port_read_count(loop, looped.data(), static_cast<int32_t>(looped.size()), 5000);
    }
  });
  const std::vector<uint8_t> frame = {0xA0, 0x06, 0x01, 0x89, 0x01, 0x00, 0xFF, 0xD1};
  std::vector<uint8_t> expected = {0xA5};
  expected.insert(expected.end(), frame.rbegin(), frame.rend());
  std::vector<uint8_t> answer(expected.size());
  int32_t answer_n = 0;
  std::thread talker([&] {
    // QEMU passes bytes on only once it has seen the host open its end, which
    // it checks about once a second: what it sends before then is dropped.
    for (int attempt = 0; attempt < 10 && answer != expected; ++attempt) {
      if (uartlink_port_write(far, frame.data(), static_cast<int32_t>(frame.size()), 2000) < 0) break;
      answer_n = uartlink_port_read_count(far, answer.data(), static_cast<int32_t>(answer.size()), 1500);
      if (answer_n < static_cast<int32_t>(answer.size())) uartlink_port_flush(far, UARTLINK_FLUSH_INPUT);
    }
  });
  looper.join();
  talker.join();
  EXPECT_EQ(static_cast<int32_t>(out.size()), looped_n) << log_dump();
  EXPECT_EQ(out, looped);
  EXPECT_EQ(expected, answer) << "answer of " << answer_n << " bytes";
  EXPECT_EQ(0, uartlink_port_close(loop));
  EXPECT_EQ(0, uartlink_port_close(far));
  EXPECT_EQ(0, uartlink.fd) << "the default port was touched";
}

// uartlinkctl list on a machine with real UARTs: the guest's three 16550As
// (ttyS0 the console, ttyS1 the port under test, ttyS2 wired to the host) with
// the 8250 driver, the ports where no UART answers left out, a by-id name
// shown, and each one openable by root.
std::string run_tool(const char* const* argv) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "exit status " + std::to_string(status) + "\n" + text;
}

TEST(Tool, ListShowsTheUartsWithTheirDriverAndByIdName) {
  mkdir("/dev/serial", 0755);
  mkdir("/dev/serial/by-id", 0755);
  unlink("/dev/serial/by-id/uartlink-guest-port1");
  ASSERT_EQ(symlink("../../ttyS1", "/dev/serial/by-id/uartlink-guest-port1"), 0) << strerror(errno);
  const char* list[] = {"/bin/uartlinkctl", "list", nullptr};
  const std::string out = run_tool(list);
  printf("%s", out.c_str());
  for (const char* tty : {"/dev/ttyS0 ", "/dev/ttyS1 ", "/dev/ttyS2 "}) {
    const size_t at = out.find(std::string("\n") + tty);
    ASSERT_NE(at, std::string::npos) << tty << "\n" << out;
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    // The legacy ports are the 8250 driver's, on the platform bus or, where
    // the firmware describes them, on the PNP bus (driver "serial").
    EXPECT_TRUE(line.find(" serial8250  ") != std::string::npos || line.find(" serial ") != std::string::npos)
        << line;
    EXPECT_NE(line.find("can open"), std::string::npos) << line;
  }
  const size_t s1 = out.find("\n/dev/ttyS1 ");
  EXPECT_NE(out.substr(s1, out.find('\n', s1 + 1) - s1).find("/dev/serial/by-id/uartlink-guest-port1"),
            std::string::npos)
      << out;
  // No UART answers at ttyS3 (the fourth legacy port): listed only with --all.
  EXPECT_EQ(out.find("/dev/ttyS3 "), std::string::npos) << out;
  EXPECT_NE(out.find("where no UART answers not shown: --all"), std::string::npos) << out;
  const char* all[] = {"/bin/uartlinkctl", "list", "--all", nullptr};
  const std::string every = run_tool(all);
  const size_t s3 = every.find("\n/dev/ttyS3 ");
  ASSERT_NE(s3, std::string::npos) << every;
  EXPECT_NE(every.substr(s3, every.find('\n', s3 + 1) - s3).find("no UART at this port"), std::string::npos)
      << every;
  unlink("/dev/serial/by-id/uartlink-guest-port1");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CountsForTheHost("guest"));
  if (!open_holder(kPort)) {
    fprintf(stderr, "guest: cannot open %s: %s\n", kPort, strerror(errno));
    printf("guest: 0 passed, 1 failed, 0 skipped\n");
    return 1;
  }
  struct serial_struct ss;
  memset(&ss, 0, sizeof ss);
  ioctl(holder, TIOCGSERIAL, &ss);
  printf("guest: %s is UART type %d, baud_base %d\n", kPort, ss.type, ss.baud_base);
  // The kernel raises OUT2 when it starts the port.
  if (ss.type != PORT_16550A || (modem_word() & kOut2) == 0 || !enter_loopback()) {
    fprintf(stderr, "guest: %s is not a 16550A in loopback (type %d, word 0x%x)\n", kPort, ss.type,
            modem_word());
    printf("guest: 0 passed, 1 failed, 0 skipped\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
