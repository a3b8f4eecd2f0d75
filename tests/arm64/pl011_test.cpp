// The driver against an Arm PL011 under Linux's amba-pl011 driver: the UART
// of QEMU's arm64 "virt" machine (/dev/ttyAMA0, a 24 MHz clock), whose far
// end is a program on the host that answers every frame (bytes until 200 ms
// of silence) with 0xA5 and the frame reversed (tests/uart/host_far_end.cpp).
//
// Runs as a program of the arm64 guest, as root, linked statically with the
// driver's sources. The port is the only one of its kind and has no
// loopback, so every byte goes out to the host and the answer comes back.
//
// QEMU's PL011 carries bytes only: it does not pace them at the line rate,
// does not apply the frame (character size, parity, stop bits), has no modem
// inputs (CTS, DSR, CD and RI read 0) and does not loop back. Those are not
// asserted here; main() probes them and prints what it found ("pl011
// model: ...") before the tests run.

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <linux/serial_core.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver_reset.h"
#include "held_port.h"
#include "line_records.h"
#include "own_log.h"
#include "uartlink.h"

namespace {

const char* const kPort = [] {
  const char* v = getenv("UARTLINK_PL011_PORT");
  return v != nullptr && v[0] != '\0' ? v : "/dev/ttyAMA0";
}();

// The amba-pl011 driver divides its clock by 16: 24 MHz gives 1.5 Mbit/s.
constexpr int kStockBaudBase = 1500000;
// A clock of 1.8432 MHz (baud_base 115200): the stock clock of a PC's UART.
constexpr int kLowBaudBase = 115200;
// The modem-line word's loopback bit, which glibc does not name.
constexpr int kLoop = 0x8000;

// errno of TIOCSSERIAL, or 0. (The driver takes the clock from the clock
// framework again when the port is first opened.)
int set_baud_base(int base) {
  struct serial_struct ss;
  memset(&ss, 0, sizeof ss);
  if (ioctl(holder, TIOCGSERIAL, &ss) != 0) return errno;
  ss.baud_base = base;
  return ioctl(holder, TIOCSSERIAL, &ss) == 0 ? 0 : errno;
}

// Reads and drops what the far end still sends, until 300 ms pass without a
// byte: an answer follows 200 ms after the last byte of a frame.
size_t drain() {
  size_t dropped = 0;
  uint8_t buf[4096];
  for (;;) {
    struct pollfd p = {holder, POLLIN, 0};
    if (poll(&p, 1, 300) <= 0) return dropped;
    const ssize_t n = read(holder, buf, sizeof buf);
    if (n <= 0) return dropped;
    dropped += static_cast<size_t>(n);
  }
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The far end's answer to `frame`.
std::vector<uint8_t> answer_to(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> a = {0xA5};
  a.insert(a.end(), frame.rbegin(), frame.rend());
  return a;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A read through the driver, without limit, in a thread of its own; waits
// until the read sits in poll.
struct WaitingRead {
  int32_t result = 99;
  int32_t len = -5;
  int32_t status = -1;  // uartlink_last_status() of the reading thread
  std::atomic<pid_t> tid{0};
  std::thread thread;

  bool start() {
    thread = std::thread([this] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      static uint8_t buf[4096];
      len = sizeof buf;
      result = suartlinkDevice.read_data(&suartlinkDevice, buf, &len, -1);
      status = uartlink_last_status();
    });
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (tid != 0 && in_poll(tid)) return true;
    }
    return false;
  }
};

class Pl011 : public DriverOnUart {
 protected:
  void SetUp() override {
    ASSERT_GT(holder, 0);
    reset_driver_to_loaded();
    ASSERT_TRUE(reset_line());
    ASSERT_EQ(0, set_baud_base(kStockBaudBase));
    drain();
    clear_log();
  }
  void TearDown() override {
    reset_driver_to_loaded();
    set_baud_base(kStockBaudBase);
  }

  void open_driver() {
    ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
    ASSERT_EQ(0, suartlinkDevice.open_port(&suartlinkDevice, kPort));
    ASSERT_GT(uartlink.fd, 0) << log_dump();
  }
  // A frame out through the driver and the far end's answer back.
  void exchange(const std::vector<uint8_t>& frame) {
    ASSERT_EQ(static_cast<int32_t>(frame.size()), send(frame)) << log_dump();
    EXPECT_EQ(answer_to(frame), receive(frame.size() + 1));
  }
};

// ---------------------------------------------------------------------------
// Data to the host and back
// ---------------------------------------------------------------------------

TEST_F(Pl011, AllByteValuesCrossToTheHostAndBack) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200))) << log_dump();
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  exchange(all);
  EXPECT_EQ("", log_dump());
}

// Written by the test's own descriptor so the driver's write pause does not
// stretch the run; the answer read through the driver's default buffers.
TEST_F(Pl011, ABurstLongerThanTheBulkBufferArrivesWholeOverSeveralReads) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(921600))) << log_dump();
  const std::vector<uint8_t> burst = pattern(10000);
  ASSERT_TRUE(write_all(holder, burst));
  std::vector<int32_t> counts;
  const std::vector<uint8_t> expected = answer_to(burst);
  const std::vector<uint8_t> got = receive(expected.size(), &counts);
  EXPECT_EQ(4096, BulkRecv_Size);
  ASSERT_GE(counts.size(), 3u);
  for (int32_t c : counts) EXPECT_LE(c, 4096);
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got) << "bytes lost, repeated or reordered";
}

// ---------------------------------------------------------------------------
// Rates: the clock of 24 MHz divided by 16 gives 1.5 Mbit/s at most
// ---------------------------------------------------------------------------

struct Code {
  speed_t code;
  int64_t rate;
};
constexpr Code kCodes[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

// The kernel's own rate table, set on the holder: up to 1.5 M the line
// takes the rate. Above it tcsetattr succeeds all the same and the line
// keeps the rate it ran at before (so 3 M after 1.5 M reads back as 1.5 M):
// the rate is refused, not cut to the top the clock can divide to.
TEST_F(Pl011, TheKernelTakesEveryRateUpTo1500000AndKeepsTheOldRateForFasterOnes) {
  for (speed_t before : {speed_t{B9600}, speed_t{B1500000}}) {
    for (const Code& c : kCodes) {
      SCOPED_TRACE(testing::Message() << c.rate << " after speed code 0x" << std::hex << before);
      struct termios t = raw_termios();
      cfsetispeed(&t, before);
      cfsetospeed(&t, before);
      ASSERT_EQ(0, tcsetattr(holder, TCSANOW, &t));
      const struct termios was = raw_termios();
      ASSERT_EQ(cfgetospeed(&was), before);
      cfsetispeed(&t, c.code);
      cfsetospeed(&t, c.code);
      EXPECT_EQ(0, tcsetattr(holder, TCSANOW, &t)) << strerror(errno);
      const struct termios back = raw_termios();
      const speed_t expected = c.rate <= kStockBaudBase ? c.code : before;
      EXPECT_EQ(cfgetospeed(&back), expected);
      EXPECT_EQ(cfgetispeed(&back), expected);
    }
  }
}

TEST_F(Pl011, EveryRateOfTheDriverIsTakenAndReadBack) {
  constexpr int64_t kRates[] = {300,   1200,  2400,   4800,   9600,   19200,
                                38400, 57600, 115200, 230400, 460800, 921600};
  open_driver();
  for (int64_t rate : kRates) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(0, set(line_8n1(rate))) << log_dump();
    speed_t code = 0;
    for (const Code& c : kCodes) {
      if (c.rate == rate) code = c.code;
    }
    const struct termios t = raw_termios();
    EXPECT_EQ(cfgetospeed(&t), code);
    EXPECT_EQ(cfgetispeed(&t), code);
    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.baudRates, rate);
  }
  // The line still carries data at the top rate.
  exchange({0xA0, 0x03, 0xFE, 0x7F});
  EXPECT_EQ("", log_dump());
}

// With the clock lowered to 1.8432 MHz the line cannot run faster than
// 115200: tcsetattr succeeds, the kernel keeps the old rate, and the driver
// reports that the line did not take the rate asked for.
TEST_F(Pl011, ARateTheClockCannotReachIsReported) {
  if (const int err = set_baud_base(kLowBaudBase); err != 0) {
    GTEST_SKIP() << "the amba-pl011 driver refuses TIOCSSERIAL with baud_base " << kLowBaudBase << ": errno "
                 << err << " (" << strerror(err) << ")";
  }
  ASSERT_EQ(kLowBaudBase, baud_base());
  open_driver();
  ASSERT_EQ(0, set(line_8n1(9600))) << log_dump();
  for (int64_t rate : {int64_t{230400}, int64_t{921600}, int64_t{460800}}) {
    SCOPED_TRACE(rate);
    ASSERT_NO_FATAL_FAILURE(expect_rate_not_taken(rate));
  }
  // The top rate the clock allows is taken, and the line carries data.
  clear_log();
  EXPECT_EQ(0, set(line_8n1(115200)));
  const struct termios top = raw_termios();
  EXPECT_EQ(cfgetospeed(&top), speed_t{B115200});
  exchange({0x11, 0x22, 0x33});
  EXPECT_EQ("", log_dump());
}

// ---------------------------------------------------------------------------
// Line settings the driver keeps
// ---------------------------------------------------------------------------

TEST_F(Pl011, EveryDataBitsParityAndStopBitsCodeIsKept) {
  open_driver();
  expect_every_frame_code_kept();
}

// The PL011 keeps five and six data bits too, which no code names.
TEST_F(Pl011, FiveAndSixDataBitsAreKeptAndNotReported) {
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
  }
}

TEST_F(Pl011, FlowControlSwitchesAndCharactersAreKept) {
  open_driver();
  struct Case {
    int32_t rts, cts;
    bool crtscts;
  };
  for (Case c : {Case{1, 0, true}, Case{0, 0, false}, Case{0, 1, true}, Case{1, 1, true}}) {
    SCOPED_TRACE(testing::Message() << "hwRtsControls " << c.rts << " hwOutXCtsFlow " << c.cts);
    SerialSettings s = line_8n1(115200);
    s.hwRtsControls = c.rts;
    s.hwOutXCtsFlow = c.cts;
    ASSERT_EQ(0, set(s)) << log_dump();
    EXPECT_EQ((raw_termios().c_cflag & CRTSCTS) != 0, c.crtscts);
  }
  SerialSettings s = line_8n1(115200);
  s.swOutX = 1;
  s.swXOnChar = 0x105;  // only the low eight bits reach the line
  s.swXOffChar = 0x1206;
  ASSERT_EQ(0, set(s)) << log_dump();
  const struct termios t = raw_termios();
  EXPECT_EQ(t.c_iflag & (IXON | IXANY | IXOFF), tcflag_t{IXON | IXANY | IXOFF});
  EXPECT_EQ(t.c_cc[VSTART], 0x05);
  EXPECT_EQ(t.c_cc[VSTOP], 0x06);
  SerialSettings back = marked_record();
  ASSERT_EQ(0, get(&back));
  EXPECT_EQ(back.swOutX, 1);
  EXPECT_EQ(back.swXOnChar, 0x05);
  EXPECT_EQ(back.swXOffChar, 0x06);
  // The tty takes the custom start character out of what arrives.
  ASSERT_EQ(2, send({0x05, 0x41}));
  EXPECT_EQ((std::vector<uint8_t>{0xA5, 0x41}), receive(2));
}

// RTS and DTR are outputs the amba-pl011 driver keeps in its word; the
// driver reads CTS as the kernel reports it (the model's inputs read 0).
TEST_F(Pl011, ModemOutputsShowInTheWordAndCtsReadsAsTheKernelReportsIt) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  for (int32_t on : {1, 0, 1, 2}) {
    SCOPED_TRACE(on);
    ASSERT_EQ(0, suartlinkDevice.set_signal(&suartlinkDevice, 0, on));
    const int w = modem_word();
    EXPECT_EQ((w & TIOCM_RTS) != 0, on == 1);
    EXPECT_EQ(suartlinkDevice.get_signal(&suartlinkDevice, 0), on == 1 ? 1 : 0);
    EXPECT_EQ(suartlinkDevice.get_signal(&suartlinkDevice, 1), (w & TIOCM_CTS) != 0 ? 1 : 0);
  }
  for (int32_t dtr : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "hwDtrControls " << dtr);
    SerialSettings s = line_8n1(115200);
    s.hwDtrControls = dtr;
    ASSERT_EQ(0, set(s));
    const int w = modem_word();
    EXPECT_EQ((w & TIOCM_DTR) != 0, dtr == 1);
    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.hwDtrControls, dtr);
    EXPECT_EQ(back.hwOutXDsrFlow, (w & TIOCM_DSR) != 0 ? 1 : 0);
  }
  EXPECT_EQ("", log_dump());
}

// The whole line as the model carries it: every modem line in one word (RTS
// and DTR as driven; the inputs as the kernel reports them), the UART's
// counts of what crossed (the model checks no frame, so the error counts are
// not tried here), and a rate outside the table set by its number.
TEST_F(Pl011, TheModemWordAndTheCountsOfWhatCrossed) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  for (int32_t rts : {1, 0}) {
    for (int32_t dtr : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "RTS " << rts << " DTR " << dtr);
      ASSERT_EQ(0, set_rts(rts)) << log_dump();
      ASSERT_EQ(0, set_dtr(dtr)) << log_dump();
      const int32_t lines = get_modem_lines();
      ASSERT_GE(lines, 0) << log_dump();
      EXPECT_EQ(rts == 1, (lines & UARTLINK_MODEM_RTS) != 0);
      EXPECT_EQ(dtr == 1, (lines & UARTLINK_MODEM_DTR) != 0);
      EXPECT_EQ(modem_word() & UARTLINK_MODEM_WATCHED, lines & UARTLINK_MODEM_WATCHED);
    }
  }
  uartlink_line_counts_t before{};
  ASSERT_EQ(0, get_line_counts(&before)) << log_dump();
  const std::vector<uint8_t> frame = {0xA0, 0x04, 0x01, 0x89, 0xD2};
  exchange(frame);
  uartlink_line_counts_t after{};
  ASSERT_EQ(0, get_line_counts(&after));
  EXPECT_EQ(static_cast<int32_t>(frame.size()), after.tx - before.tx);
  EXPECT_EQ(static_cast<int32_t>(frame.size() + 1), after.rx - before.rx);
  EXPECT_EQ("", log_dump());
}

// A PL011 divides its clock in 64ths, and the kernel reports the rate it
// took: 250000 and 74880 are set by number and read back; 3 M is beyond the
// 1.5 M its clock makes, the kernel keeps the rate it had, and the driver
// refuses it with the rate the line runs at.
TEST_F(Pl011, RatesOutsideTheTableAreSetByNumber) {
  open_driver();
  for (int64_t rate : {int64_t{250000}, int64_t{74880}}) {
    SCOPED_TRACE(rate);
    int64_t took = -1;
    ASSERT_EQ(0, set_line_settings(line_8n1(rate), &took)) << log_dump();
    EXPECT_EQ(rate, took);
    int64_t now = 0;
    ASSERT_EQ(0, get_line_rate(&now, nullptr));
    EXPECT_EQ(rate, now);
    exchange({0x5A, 0x01, 0xFE});
  }
  int64_t took = -1;
  EXPECT_EQ(-1, set_line_settings(line_8n1(3000000), &took));
  EXPECT_EQ(74880, took);
  EXPECT_EQ(1, log_count("uartlink_line/set_line_settings : 3000000 bits/s asked, the UART runs at 74880 bits/s "
                         "(-97.50 % off, 3 % at most)"))
      << log_dump();
}

// ---------------------------------------------------------------------------
// Close, re-open, hang-up
// ---------------------------------------------------------------------------

TEST_F(Pl011, CloseWhileAReadWaitsReturnsPromptlyAndTheReopenedPortCarriesData) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  WaitingRead reader;
  EXPECT_TRUE(reader.start()) << "the reader never waited";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, suartlinkDevice.common.close(&suartlinkDevice));
  reader.thread.join();
  EXPECT_LT(seconds_since(start), 5.0);  // generous: the close pauses 20 ms
  EXPECT_EQ(-2, reader.result);
  EXPECT_EQ(0, reader.len);
  EXPECT_EQ(UARTLINK_STATUS_CLOSED, reader.status);
  EXPECT_EQ(-1, uartlink.fd);
  // Open again: the port carries data as before.
  open_driver();
  ASSERT_EQ(0, set(line_8n1(57600)));
  exchange({0xA0, 0x04, 0x01, 0x89, 0xD2});
}

// A hang-up of the tty (as when the session that owns it ends) wakes a read
// that waits without limit: it returns at once with nothing and says the
// line hung up, as on a pty whose far end closed; later transfers fail as a
// hang-up too, and a close and open of the driver bring the port back.
TEST_F(Pl011, AHangUpEndsAWaitingReadAndACloseAndOpenBringTheLineBack) {
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200)));
  WaitingRead reader;
  EXPECT_TRUE(reader.start()) << "the reader never waited";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, ioctl(holder, TIOCVHANGUP)) << strerror(errno);
  reader.thread.join();
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_EQ(1, reader.result) << log_dump();
  EXPECT_EQ(0, reader.len);
  EXPECT_EQ(UARTLINK_STATUS_HANGUP, reader.status);

  // The hung-up descriptor takes no more data and no settings; a read ends
  // at once.
  clear_log();
  EXPECT_EQ(-1, send({0x01, 0x02}, 500));
  EXPECT_EQ(UARTLINK_STATUS_HANGUP, uartlink_last_status());
  EXPECT_EQ(1, log_count(" Command write reported error! -1")) << log_dump();
  EXPECT_EQ(-1, set(line_8n1(115200)));
  EXPECT_EQ(1, log_count("uartlink_hw/set_serial_settings:error 5 from tcgetattr")) << log_dump();
  uint8_t buf[64];
  int32_t len = sizeof buf;
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(1, suartlinkDevice.read_data(&suartlinkDevice, buf, &len, 3000));
  EXPECT_EQ(0, len);
  EXPECT_EQ(UARTLINK_STATUS_HANGUP, uartlink_last_status());
  EXPECT_LT(seconds_since(again), 2.0);

  ASSERT_TRUE(open_holder(kPort)) << strerror(errno);
  ASSERT_EQ(0, suartlinkDevice.common.close(&suartlinkDevice));
  open_driver();
  ASSERT_EQ(0, set(line_8n1(115200))) << log_dump();
  exchange({0x5A, 0xA5, 0x00, 0xFF});
}

// ---------------------------------------------------------------------------
// What the model does not do: probed, printed, not asserted
// ---------------------------------------------------------------------------

// Microseconds since `t`.
long us_since(const struct timespec& t) {
  struct timespec n;
  clock_gettime(CLOCK_MONOTONIC, &n);
  return (n.tv_sec - t.tv_sec) * 1000000L + (n.tv_nsec - t.tv_nsec) / 1000L;
}

void set_line(speed_t code, tcflag_t set_bits, tcflag_t clear_bits) {
  struct termios t = raw_termios();
  t.c_cflag = (t.c_cflag & ~clear_bits) | set_bits;
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  tcsetattr(holder, TCSANOW, &t);
}

// Bytes that arrive within `ms`.
std::vector<uint8_t> collect(int ms) {
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const long left = ms - us_since(start) / 1000;
    if (left <= 0) break;
    struct pollfd p = {holder, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = read(holder, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

void probe_model() {
  reset_line();
  drain();
  // Pacing: 2048 bytes at 9600 bits/s take 2.1 s on a wire.
  set_line(B9600, 0, 0);
  const std::vector<uint8_t> block = pattern(2048);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  write_all(holder, block);
  tcdrain(holder);
  printf("pl011 model: 2048 bytes at 9600 bits/s drained in %ld ms (a wire takes 2133 ms)\n",
         us_since(start) / 1000);
  drain();

  // The frame: seven data bits with 0xC1 sent; the far end's answer shows
  // whether the top bit reached the host.
  set_line(B115200, CS7 | PARENB, CSIZE);
  const uint8_t c1 = 0xC1;
  write_all(holder, {c1});
  const std::vector<uint8_t> seven = collect(1000);
  printf("pl011 model: 0xC1 sent under 7E1 came back from the host as");
  for (uint8_t b : seven) printf(" 0x%02x", b);
  printf(" (a wire carries 0x41)\n");
  reset_line();
  drain();

  // Modem inputs with both outputs raised.
  int up = TIOCM_RTS | TIOCM_DTR;
  ioctl(holder, TIOCMBIS, &up);
  const int w = modem_word();
  printf("pl011 model: RTS and DTR raised, the word reads 0x%x: CTS %d DSR %d CD %d RI %d\n", w,
         (w & TIOCM_CTS) != 0, (w & TIOCM_DSR) != 0, (w & TIOCM_CD) != 0, (w & TIOCM_RI) != 0);

  // CRTSCTS with CTS low: does the transmitter hold?
  set_line(B115200, CRTSCTS, 0);
  clock_gettime(CLOCK_MONOTONIC, &start);
  write_all(holder, {0x31, 0x32});
  tcdrain(holder);
  const long drained_ms = us_since(start) / 1000;
  const std::vector<uint8_t> held = collect(1000);
  printf("pl011 model: CRTSCTS with CTS low: the write drained in %ld ms and the host answered %zu bytes"
         " (a held transmitter sends nothing)\n",
         drained_ms, held.size());
  reset_line();
  drain();

  // Loopback: the bit in the word, then bytes that would come straight back.
  int loop = kLoop;
  const int set_rc = ioctl(holder, TIOCMBIS, &loop);
  const int looped_word = modem_word();
  write_all(holder, {0x61, 0x62, 0x63});
  const std::vector<uint8_t> early = collect(100);  // the far end answers after 200 ms
  printf("pl011 model: TIOCM_LOOP set (ioctl %d), reads back %s; %zu bytes came back within 100 ms"
         " (internal loopback returns 3 at once)\n",
         set_rc, (looped_word & kLoop) != 0 ? "set" : "clear", early.size());
  int unloop = kLoop;
  ioctl(holder, TIOCMBIC, &unloop);
  reset_line();
  drain();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CountsForTheHost("pl011"));
  if (!open_holder(kPort)) {
    fprintf(stderr, "pl011: cannot open %s: %s\n", kPort, strerror(errno));
    return 1;
  }
  struct serial_struct ss;
  memset(&ss, 0, sizeof ss);
  ioctl(holder, TIOCGSERIAL, &ss);
  printf("pl011: %s is UART type %d (PORT_AMBA is %d), baud_base %d\n", kPort, ss.type, PORT_AMBA,
         ss.baud_base);
  if (ss.type != PORT_AMBA || ss.baud_base != kStockBaudBase) {
    fprintf(stderr, "pl011: %s is not a PL011 with a 24 MHz clock\n", kPort);
    return 1;
  }
  probe_model();
  fflush(stdout);
  return RUN_ALL_TESTS();
}
