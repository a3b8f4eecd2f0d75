// The pause after a write: never shorter than 1.5 ms for every requested
// byte, counted from the end of write(), whatever signals reach the thread;
// its other kinds (none, the wire time), the wire time itself, the write's
// time-out over a UART's output queue, and a close that ends any of them.

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"
#include "handle_port.h"
#include "line_records.h"
#include "pty_limits.h"
#include "uartlink_port.h"
#include "write_pause.h"

namespace {

using uartlink_detail::real_sys;
using uartlink_detail::sys;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
using std::chrono::milliseconds;
using uartlink_test::Bounded;

std::atomic<int64_t> g_write_end_ns{0};
std::atomic<int> g_signals{0};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void on_signal(int) { ++g_signals; }

std::atomic<int64_t> g_write_start_ns{0};

// The real write(), noting the moments it was called and returned.
ssize_t write_noting_its_end(int fd, const void* b, size_t n) {
  g_write_start_ns = now_ns();
  const ssize_t r = real_sys.write(fd, b, n);
  g_write_end_ns = now_ns();
  return r;
}

// The real sleep, noting that a pause has begun.
std::atomic<bool> g_pausing{false};
void sleep_noting_it(uint64_t us) {
  g_pausing = true;
  real_sys.sleep_us(us);
}

class WritePause : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    struct sigaction sa = {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a blocked call returns EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old_));
  }
  void TearDown() override {
    sigaction(SIGUSR1, &old_, nullptr);
    DriverTest::TearDown();
  }
  // The default port on the pty at `rate` 8N1, with the wire pause.
  void open_with_the_wire_pause(int64_t rate) {
    open_pty();
    ASSERT_EQ(0, set_serial_settings(&suartlinkDevice, line_8n1(rate)));
    ASSERT_EQ(0, set_write_pause(-1));
  }
  struct sigaction old_ = {};
};

TEST_F(WritePause, NeverShorterThanTheLengthFromTheEndOfWriteUnderSignals) {
  open_pty();
  sys.write = write_noting_its_end;
  for (int32_t len : {1, 16, 100}) {
    SCOPED_TRACE("length " + std::to_string(len));
    g_write_end_ns = 0;
    g_signals = 0;
    std::atomic<int64_t> returned_ns{0};
    const std::vector<uint8_t> out = pattern(static_cast<size_t>(len), 50);
    std::thread writer([&] {
      EXPECT_EQ(len, send_data(&suartlinkDevice, out.data(), len, 1000));
      returned_ns = now_ns();
    });
    // Signals from the end of write() on (a signal during the wait for
    // room would end the wait with an error, as documented), until the
    // write returns.
    while (g_write_end_ns == 0 && returned_ns == 0) std::this_thread::yield();
    while (returned_ns == 0) {
      pthread_kill(writer.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.join();
    EXPECT_EQ(out, pty.receive(out.size(), 1000));
    const int64_t pause_ns = returned_ns - g_write_end_ns;
    const int64_t due_ns = 1500000LL * len;
    EXPECT_GE(pause_ns, due_ns) << "woke " << (due_ns - pause_ns) << " ns early after " << g_signals
                                << " signals";
    EXPECT_LT(pause_ns, due_ns + 1000000000LL);
    if (len >= 16) {
      EXPECT_GT(g_signals.load(), 0) << "no signal reached the pause";
    }
  }
}

// A close that comes while a write pauses ends the pause: the write returns
// its count at once; the close's own 20 ms pause is still whole.
TEST_F(WritePause, ACloseEndsTheWritePauseAndKeepsItsOwn) {
  open_pty();
  sys.write = write_noting_its_end;
  g_write_end_ns = 0;
  std::atomic<int64_t> returned_ns{0};
  const std::vector<uint8_t> out = pattern(400, 51);  // 600 ms
  std::thread writer([&] {
    EXPECT_EQ(400, send_data(&suartlinkDevice, out.data(), 400, 1000));
    returned_ns = now_ns();
  });
  while (g_write_end_ns == 0) std::this_thread::yield();
  const int64_t close_start = now_ns();
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  const int64_t close_took = now_ns() - close_start;
  writer.join();
  EXPECT_GE(close_took, 20000000LL);
  EXPECT_LT(returned_ns - g_write_end_ns, 600000000LL) << "the write sat out its pause";
  EXPECT_LE(returned_ns.load(), close_start + close_took) << "the write returned after the close";
}

// A close fires the pause timer to end a write's pause; a sleep no close is
// to end (here a close's own 20 ms, while a second close comes) sleeps on.
std::atomic<int64_t> g_slept_ns{0};
void sleep_timing_it(uint64_t us) {
  g_pausing = true;
  const int64_t t0 = now_ns();
  real_sys.sleep_us(us);
  g_slept_ns = now_ns() - t0;
}

TEST_F(WritePause, ASecondCloseLeavesTheFirstClosesPauseWhole) {
  open_pty();
  g_pausing = false;
  g_slept_ns = 0;
  sys.sleep_us = sleep_timing_it;
  Bounded first([] { uartlink_device_close(&suartlinkDevice); });
  ASSERT_TRUE(uartlink_test::wait_for_flag(g_pausing, milliseconds(5000)));
  EXPECT_EQ(0, uartlink_device_close(&suartlinkDevice));
  first.join();
  EXPECT_GE(g_slept_ns.load(), 20000000LL);
}

// ---------------------------------------------------------------------------
// The wire time
// ---------------------------------------------------------------------------

// The kernel's BOTHER ("rate by number" in CBAUD), which glibc's header lacks.
constexpr tcflag_t kBother = 0010000;

struct termios line(speed_t speed, tcflag_t cflag) {
  struct termios t = {};
  t.c_cflag = cflag;
  cfsetospeed(&t, speed);
  cfsetispeed(&t, speed);
  return t;
}

struct Frame {
  const char* name;
  speed_t speed;
  tcflag_t cflag;
  int64_t rate;  // the line's, as the wire pause reads it
  int32_t half_bits;
  uint64_t bytes;
  uint64_t us;  // rounded up
};

constexpr Frame kFrames[] = {
    {"8N1 115200, 4 KiB", B115200, CS8, 115200, 20, 4096, 355556},
    {"8N1 921600, 64 KiB", B921600, CS8, 921600, 20, 65536, 711112},
    {"8O1 921600, 64 KiB", B921600, CS8 | PARENB | PARODD, 921600, 22, 65536, 782223},
    {"7E2 9600, 1 B", B9600, CS7 | PARENB | CSTOPB, 9600, 22, 1, 1146},
    {"8 mark 1 300", B300, CS8 | PARENB | PARODD | CMSPAR, 300, 22, 3, 110000},
    {"6N1 1200", B1200, CS6, 1200, 16, 10, 66667},
    {"5N2: one and a half stop bits", B300, CS5 | CSTOPB, 300, 15, 2, 50000},
    {"8N1 300, the most bytes a write takes", B300, CS8, 300, 20, 2147483647, 71582788233334},
    {"8N1 250000 by number, 5000 B", kBother, CS8, 250000, 20, 5000, 200000},
    {"8N2 74880 by number, 1500 B", kBother, CS8 | CSTOPB, 74880, 22, 1500, 220353},
    {"no rate: no time", B0, CS8, 0, 20, 100, 0},
};

class WireTime : public ::testing::TestWithParam<Frame> {};

TEST_P(WireTime, IsTheFramesBitsAtTheLinesRate) {
  const Frame& f = GetParam();
  const struct termios t = line(f.speed, f.cflag);
  EXPECT_EQ(f.half_bits, uartlink_detail::frame_half_bits(t));
  EXPECT_EQ(f.us, uartlink_detail::wire_time_us(f.rate, uartlink_detail::frame_half_bits(t), f.bytes));
}

INSTANTIATE_TEST_SUITE_P(Frames, WireTime, ::testing::ValuesIn(kFrames), [](const ::testing::TestParamInfo<Frame>& i) {
  std::string n;
  for (const char* c = i.param.name; *c != '\0'; ++c) n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
});

// ---------------------------------------------------------------------------
// The setting and its kinds
// ---------------------------------------------------------------------------

TEST_F(WritePause, TheSettingTakesMinusOneAndUpAndRefusesTheRestWithALogLine) {
  struct Case {
    int32_t value;
    int32_t result;
  };
  for (const Case& c : {Case{-1, 0}, Case{0, 0}, Case{1500, 0}, Case{INT32_MAX, 0}, Case{-2, -1},
                        Case{INT32_MIN, -1}}) {
    SCOPED_TRACE("value " + std::to_string(c.value));
    log.clear();
    EXPECT_EQ(c.result, set_write_pause(c.value));
    const std::string refused = "set_write_pause : " + std::to_string(c.value) +
                                " refused, -1 the wire time, 0 or more microseconds a byte";
    EXPECT_EQ(c.result == 0 ? 0 : 1, log.driver_errors(refused)) << log.dump();
  }
}

// Each kind on a pty, timed from the start of write() to the return; a
// refused value leaves the kind that was set.
TEST_F(WritePause, EachKindPausesItsTime) {
  open_pty();
  ASSERT_EQ(0, set_serial_settings(&suartlinkDevice, line_8n1(9600)));
  sys.write = write_noting_its_end;
  struct Kind {
    const char* name;
    int32_t setting;  // set before the write, then -2 (refused)
    int32_t len;
    int64_t at_least_ns;  // from the start of write()
    int64_t below_ns;
  };
  const Kind kinds[] = {
      {"the classic pause", 1500, 200, 300000000LL, 1300000000LL},
      {"none", 0, 2000, 0, 500000000LL},  // the classic pause would take 3 s
      {"the wire time, 9600 8N1", -1, 480, 500000000LL, 1500000000LL},  // 1.5 ms a byte would be 720 ms
      {"a fixed time a byte", 100000, 3, 300000000LL, 1300000000LL},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(0, set_write_pause(k.setting));
    ASSERT_EQ(-1, set_write_pause(-2));
    const std::vector<uint8_t> out = pattern(static_cast<size_t>(k.len), 60);
    EXPECT_EQ(k.len, send_data(&suartlinkDevice, out.data(), k.len, 1000));
    const int64_t took = now_ns() - g_write_start_ns;
    EXPECT_EQ(out, pty.receive(out.size(), 500));
    EXPECT_GE(took, k.at_least_ns);
    EXPECT_LT(took, k.below_ns);
  }
}

// A close while a write pauses 10 s: the close takes its usual time, and the
// write returns the count it wrote at once, whatever the kind.
TEST_F(WritePause, ACloseDuringATenSecondPauseEndsItForEveryKind) {
  struct Kind {
    const char* name;
    int32_t setting;
    int64_t rate;
    int32_t len;
  };
  const Kind kinds[] = {
      {"the classic pause, 6667 bytes", 1500, 9600, 6667},
      {"a second a byte, 10 bytes", 1000000, 9600, 10},
      {"the wire time, 300 bytes at 300 8N1", -1, 300, 300},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    open_pty();
    ASSERT_EQ(0, set_serial_settings(&suartlinkDevice, line_8n1(k.rate)));
    ASSERT_EQ(0, set_write_pause(k.setting));
    g_pausing = false;
    sys.sleep_us = sleep_noting_it;
    const std::vector<uint8_t> out = pattern(static_cast<size_t>(k.len), 61);
    std::atomic<int32_t> wrote{0};
    Bounded writer([&] { wrote = send_data(&suartlinkDevice, out.data(), k.len, 1000); });
    ASSERT_TRUE(uartlink_test::wait_for_flag(g_pausing, milliseconds(5000)));
    EXPECT_EQ(out, pty.receive(out.size(), 500));
    const auto t0 = Clock::now();
    ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
    EXPECT_LT(uartlink_test::ms_since(t0), 2000) << "the close waited for the pause";
    EXPECT_TRUE(writer.finished_within(milliseconds(2000))) << "the write sat out its pause";
    writer.join();
    EXPECT_EQ(k.len, wrote.load());
    sys.sleep_us = real_sys.sleep_us;
  }
}

// The wire pause on a UART whose output queue does not empty (flow control
// holding it): after the bytes' time it waits for the queue until the
// write's time-out, not beyond; with a time-out of 0 only for their time;
// without a limit until a close. The queue is a stand-in: a pty has none.
std::atomic<int> g_queued{0};
int ioctl_with_a_queue(int fd, unsigned long request, void* arg) {
  if (request == TIOCOUTQ) {
    *static_cast<int*>(arg) = g_queued.load();
    return 0;
  }
  return real_sys.ioctl(fd, request, arg);
}

TEST_F(WritePause, TheWirePauseWaitsForTheOutputQueueUntilTheTimeOut) {
  open_with_the_wire_pause(115200);
  if (HasFatalFailure()) return;
  sys.ioctl = ioctl_with_a_queue;
  sys.write = write_noting_its_end;
  const std::vector<uint8_t> out = pattern(100, 62);  // 8.7 ms on the wire
  struct Case {
    int32_t timeout_ms;
    int64_t at_least_ns;
    int64_t below_ns;
  };
  g_queued = 16;
  for (const Case& c : {Case{300, 300000000LL, 1300000000LL}, Case{0, 8680000LL, 500000000LL}}) {
    SCOPED_TRACE("time-out " + std::to_string(c.timeout_ms));
    const int64_t call = now_ns();
    EXPECT_EQ(100, send_data(&suartlinkDevice, out.data(), 100, c.timeout_ms));
    const int64_t returned = now_ns();
    EXPECT_EQ(out, pty.receive(out.size(), 500));
    EXPECT_GE(returned - (c.timeout_ms > 0 ? call : g_write_start_ns.load()), c.at_least_ns);
    EXPECT_LT(returned - call, c.below_ns);
  }
  // A queue that empties ends the pause; one that never does, a close.
  g_queued = 0;
  const int64_t call = now_ns();
  EXPECT_EQ(100, send_data(&suartlinkDevice, out.data(), 100, -1));
  EXPECT_LT(now_ns() - call, 500000000LL);
  EXPECT_EQ(out, pty.receive(out.size(), 500));
  g_queued = 16;
  g_pausing = false;
  sys.sleep_us = sleep_noting_it;
  std::atomic<int32_t> wrote{0};
  Bounded writer([&] { wrote = send_data(&suartlinkDevice, out.data(), 100, -1); });
  ASSERT_TRUE(uartlink_test::wait_for_flag(g_pausing, milliseconds(5000)));
  EXPECT_FALSE(writer.finished_within(milliseconds(200))) << "the queue was not waited for";
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  EXPECT_TRUE(writer.finished_within(milliseconds(2000)));
  writer.join();
  EXPECT_EQ(100, wrote.load());
}

// A rate outside the table, set by number on a port of the handle API: the
// wire pause takes the bytes' time at that rate and frame, on a pty whose
// empty output queue tells nothing. Timed from the call: a short write is
// continued, and each part pauses its own time.
TEST_F(WritePause, TheWirePauseTakesARateSetByNumber) {
  if (const std::string why = pty_limits::tcgets2_missing(); !why.empty()) GTEST_SKIP() << why;
  uartlink_test::HandlePort port(pty.slave_path());
  ASSERT_TRUE(port.ok());
  ASSERT_EQ(0, uartlink_port_set_write_pause(port.get(), -1));
  struct Case {
    const char* name;
    int64_t rate;
    int32_t stop_bits;  // 0 one, 1 two
    int32_t len;
    int64_t due_ns;
  };
  const Case cases[] = {
      {"250000 8N1", 250000, 0, 5000, 200000000LL},
      {"74880 8N2", 74880, 1, 1500, 220352564LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialSettings s = line_8n1(c.rate);
    s.stopBits = c.stop_bits;
    ASSERT_EQ(0, uartlink_port_set_settings(port.get(), &s));
    const std::vector<uint8_t> out = pattern(static_cast<size_t>(c.len), 65);
    const int64_t call = now_ns();
    EXPECT_EQ(c.len, uartlink_port_write(port.get(), out.data(), c.len, 1000));
    const int64_t took = now_ns() - call;
    EXPECT_EQ(out, pty.receive(out.size(), 500));
    EXPECT_GE(took, c.due_ns);
    EXPECT_LT(took, c.due_ns + 1000000000LL);
  }
}

// Where no rate can be read at all (a line set by number on a system without
// termios2, whose TCGETS2 answers ENOSYS, as under qemu-user), the wire pause
// is the output queue's wait alone: none for an empty queue, up to the
// write's time-out for one that stays. The line runs at 9600, which its
// terminal here does not say.
int tcgetattr_by_number(int fd, struct termios* t) {
  const int r = real_sys.tcgetattr(fd, t);
  if (r == 0) t->c_cflag = (t->c_cflag & ~static_cast<tcflag_t>(CBAUD)) | kBother;
  return r;
}
int ioctl_without_termios2(int fd, unsigned long request, void* arg) {
  // TCGETS2 of the kernel's <asm/ioctls.h>, which clashes with <termios.h>.
  if (_IOC_TYPE(request) == 'T' && _IOC_NR(request) == 0x2A) {
    errno = ENOSYS;
    return -1;
  }
  return ioctl_with_a_queue(fd, request, arg);
}

TEST_F(WritePause, WithoutARateTheWirePauseIsTheQueuesAlone) {
  open_with_the_wire_pause(9600);
  if (HasFatalFailure()) return;
  sys.tcgetattr = tcgetattr_by_number;
  sys.ioctl = ioctl_without_termios2;
  const std::vector<uint8_t> out = pattern(960, 66);  // 1 s at 9600 8N1
  struct Case {
    int queued;
    int64_t at_least_ns;
    int64_t below_ns;
  };
  for (const Case& c : {Case{0, 0, 500000000LL}, Case{16, 300000000LL, 1300000000LL}}) {
    SCOPED_TRACE("queued " + std::to_string(c.queued));
    g_queued = c.queued;
    const int64_t call = now_ns();
    EXPECT_EQ(960, send_data(&suartlinkDevice, out.data(), 960, 300));
    const int64_t took = now_ns() - call;
    EXPECT_EQ(out, pty.receive(out.size(), 500));
    EXPECT_GE(took, c.at_least_ns);
    EXPECT_LT(took, c.below_ns);
  }
}

// A port of the handle API has a pause of its own: set apart from the
// default port's, refused below -1, and ended by the handle's close.
TEST_F(WritePause, AHandlesPauseIsItsOwnAndItsCloseEndsIt) {
  const uartlink_handle_t h = uartlink_port_open(pty.slave_path().c_str(), 0);
  ASSERT_GT(h, 0);
  struct Closed {
    uartlink_handle_t h;
    ~Closed() { uartlink_port_close(h); }
  } closed{h};
  const SerialSettings line = line_8n1(9600);
  ASSERT_EQ(0, uartlink_port_set_settings(h, &line));
  ASSERT_EQ(0, set_write_pause(0));  // the default port's: not the handle's
  EXPECT_EQ(UARTLINK_PORT_INVALID, uartlink_port_set_write_pause(h, -2));
  EXPECT_EQ(UARTLINK_STATUS_INVALID, uartlink_last_status());
  struct Kind {
    int32_t setting;  // 0: left at the handle's default, the classic pause
    int32_t len;
    int64_t at_least_ns;
  };
  for (const Kind& k : {Kind{0, 200, 300000000LL}, Kind{-1, 480, 500000000LL}}) {
    SCOPED_TRACE("setting " + std::to_string(k.setting));
    if (k.setting != 0) {
      ASSERT_EQ(0, uartlink_port_set_write_pause(h, k.setting));
    }
    const std::vector<uint8_t> out = pattern(static_cast<size_t>(k.len), 63);
    const int64_t t0 = now_ns();
    EXPECT_EQ(k.len, uartlink_port_write(h, out.data(), k.len, 1000));
    const int64_t took = now_ns() - t0;
    EXPECT_EQ(out, pty.receive(out.size(), 500));
    EXPECT_GE(took, k.at_least_ns);
    EXPECT_LT(took, k.at_least_ns + 1000000000LL);
  }
  ASSERT_EQ(0, uartlink_port_set_write_pause(h, 1000000));  // 10 s for 10 bytes
  g_pausing = false;
  sys.sleep_us = sleep_noting_it;
  const std::vector<uint8_t> ten = pattern(10, 64);
  std::atomic<int32_t> wrote{0};
  Bounded writer([&] { wrote = uartlink_port_write(h, ten.data(), 10, 1000); });
  ASSERT_TRUE(uartlink_test::wait_for_flag(g_pausing, milliseconds(5000)));
  EXPECT_EQ(ten, pty.receive(ten.size(), 500));
  const auto t0 = Clock::now();
  EXPECT_EQ(0, uartlink_port_close(h));
  EXPECT_LT(uartlink_test::ms_since(t0), 2000);
  EXPECT_TRUE(writer.finished_within(milliseconds(2000))) << "the write sat out its pause";
  writer.join();
  EXPECT_EQ(10, wrote.load());
}

}  // namespace
