// The whole line on a pseudo-terminal: every modem line at once, RTS alone,
// the UART's counts, the wait for a change of the inputs, settings at any
// rate and their read-back.
//
// A pty carries rates set through termios2 (TCSETS2 with BOTHER) and the
// terminal's flags, but no modem lines and no counts (ENOTTY): those are
// stood in for here by a fake line (below), and shown on a real UART in the
// 8250 guest (tests/uart).

#include <errno.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "driver_fixture.h"
#include "sys_counter.h"
#include "uartlink_port.h"

namespace {

using uartlink_detail::sys;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The type a PL011 reports (PORT_AMBA of the kernel's serial core).
constexpr int kPortAmba = 32;

// The kernel's BOTHER ("rate by number" in CBAUD), which glibc's header lacks.
constexpr tcflag_t kBother = 0010000;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// A UART's modem lines, counts and serial information, for a pty that has
// none. Installed into sys.ioctl for its life; safe to drive from another
// thread while the driver waits. TIOCMGET reports `outputs | inputs`;
// TIOCMBIS/TIOCMBIC change the outputs; TIOCGICOUNT reports the counts;
// TIOCGSERIAL reports `serial` when `has_serial`. With `refuse_unknown` every
// other request fails with ENOSYS, as under qemu-user (TCGETS2, TCSETS2);
// otherwise it reaches the real ioctl.
struct FakeLine {
  static inline std::atomic<int> inputs{0};
  static inline std::atomic<int> outputs{0};
  static inline std::atomic<int> brk{0};
  static inline std::atomic<int> cts_changes{0};
  static inline std::atomic<bool> counted{true};
  static inline std::atomic<bool> refuse_unknown{false};
  static inline struct serial_icounter_struct counts {};
  static inline struct serial_struct serial {};
  static inline bool has_serial = false;
  static inline std::atomic<int> mget_calls{0};

  FakeLine() : saved_(sys.ioctl) {
    inputs = outputs = brk = cts_changes = mget_calls = 0;
    counted = true;
    refuse_unknown = false;
    counts = serial_icounter_struct{};
    serial = serial_struct{};
    has_serial = false;
    next_ = saved_;
    sys.ioctl = &FakeLine::ioctl;
  }
  ~FakeLine() { sys.ioctl = saved_; }
  FakeLine(const FakeLine&) = delete;
  FakeLine& operator=(const FakeLine&) = delete;

  static int ioctl(int fd, unsigned long request, void* arg) {
    int* word = static_cast<int*>(arg);
    switch (request) {
      case TIOCMGET:
        ++mget_calls;
        *word = outputs | inputs;
        return 0;
      case TIOCMBIS:
        outputs |= *word & (TIOCM_RTS | TIOCM_DTR);
        return 0;
      case TIOCMBIC:
        outputs &= ~*word;
        return 0;
      case TIOCMSET:
        outputs = *word & (TIOCM_RTS | TIOCM_DTR);
        return 0;
      case TIOCGICOUNT: {
        if (!counted) {
          errno = ENOTTY;
          return -1;
        }
        struct serial_icounter_struct c = counts;
        c.brk = brk;
        c.cts = cts_changes;
        memcpy(arg, &c, sizeof c);
        return 0;
      }
      case TIOCGSERIAL:
        if (!has_serial) break;
        memcpy(arg, &serial, sizeof serial);
        return 0;
      default:
        break;
    }
    if (refuse_unknown && request != TIOCNXCL && request != FIONREAD) {
      errno = ENOSYS;
      return -1;
    }
    return next_(fd, request, arg);
  }

  int (*saved_)(int, unsigned long, void*);
  static inline int (*next_)(int, unsigned long, void*) = nullptr;
};

class Line : public DriverTest {
 protected:
  SerialSettings line_8n1(int64_t rate) {
    SerialSettings s{};
    s.baudRates = rate;
    s.dataBits = 1;
    s.swXOnChar = 0x11;
    s.swXOffChar = 0x13;
    return s;
  }
  // Under qemu-user there is no termios2 (TCGETS2 and TCSETS2 answer ENOSYS),
  // so no rate outside the table can be set there. After open_pty.
  bool no_termios2() {
    if (set_line_settings(line_8n1(250000), nullptr) == 0) return false;
    const bool missing = uartlink_last_errno() == ENOSYS;
    log.clear();
    return missing;
  }
  int64_t rate_now() {
    int64_t r = -1;
    EXPECT_EQ(0, get_line_rate(&r, nullptr)) << log.dump();
    return r;
  }
};

// ---------------------------------------------------------------------------
// No port, bad arguments, and a pty's refusals
// ---------------------------------------------------------------------------

uartlink_line_counts_t g_counts;
uartlink_line_watch_t g_watch;

// Without a port the wait says "closed" with -2, as the transfers do, and
// logs nothing. (The other calls without a port, and their refused
// arguments, are in port_calls_test's tables.)
TEST_F(Line, WithoutAPortTheWaitSaysClosed) {
  for (bool after_close : {false, true}) {
    if (after_close) {
      open_pty();
      ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
    }
    uartlink_line_watch_t w{};
    log.clear();
    EXPECT_EQ(-2, wait_line_change(&w, -1));
    EXPECT_EQ(UARTLINK_STATUS_CLOSED, uartlink_last_status());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
}

// A pty has no modem lines and keeps no counts: each call says so (ENOTTY),
// a record given to be filled is left as it was, never zeroed, and asking is
// not logged as a failure; driving a line it lacks is.
TEST_F(Line, APtyHasNoModemLinesAndKeepsNoCounts) {
  open_pty();
  struct Case {
    std::function<int32_t()> call;
    const char* line;
  };
  const Case cases[] = {
      {[] { return get_modem_lines(); }, nullptr},
      {[] { return get_line_counts(&g_counts); }, nullptr},
      {[] { return wait_line_change(&g_watch, 0); }, nullptr},
      {[] { return set_rts(1); }, "uartlink_hw/set_rts : error 25 from TIOCMBIS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "a question");
    log.clear();
    memset(&g_counts, 0x5A, sizeof g_counts);
    g_watch = uartlink_line_watch_t{};
    EXPECT_EQ(-1, c.call());
    EXPECT_EQ(UARTLINK_STATUS_FAILED, uartlink_last_status());
    EXPECT_EQ(ENOTTY, uartlink_last_errno());
    if (c.line != nullptr) {
      EXPECT_EQ(1, log.driver_errors(c.line)) << log.dump();
    } else {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    EXPECT_EQ(0x5A5A5A5A, g_counts.frame) << "the counts were written";
    EXPECT_EQ(0, g_watch.valid);
  }
}

// ---------------------------------------------------------------------------
// Modem lines and counts, through the fake line
// ---------------------------------------------------------------------------

TEST_F(Line, EveryModemLineInOneCallAndRtsAlone) {
  open_pty();
  FakeLine fake;
  struct Case {
    int word;      // what TIOCMGET gives (other bits too: OUT1, OUT2, LOOP)
    int32_t lines;  // what get_modem_lines reports
  };
  const Case cases[] = {
      {0, 0},
      {TIOCM_CTS, UARTLINK_MODEM_CTS},
      {TIOCM_DSR, UARTLINK_MODEM_DSR},
      {TIOCM_CAR, UARTLINK_MODEM_CD},
      {TIOCM_RNG, UARTLINK_MODEM_RI},
      {TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG | 0x2000 | 0x4000 | 0x8000, UARTLINK_MODEM_WATCHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    FakeLine::inputs = c.word;
    FakeLine::mget_calls = 0;
    for (int32_t rts : {0, 1}) {
      for (int32_t dtr : {0, 1}) {
        ASSERT_EQ(0, set_rts(rts)) << log.dump();
        ASSERT_EQ(0, set_dtr(dtr)) << log.dump();
        const int32_t want = c.lines | (rts ? UARTLINK_MODEM_RTS : 0) | (dtr ? UARTLINK_MODEM_DTR : 0);
        EXPECT_EQ(want, get_modem_lines());
        EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
      }
    }
    // One TIOCMGET a call; set_rts and set_dtr never read the word.
    EXPECT_EQ(4, FakeLine::mget_calls);
  }
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(Line, CountsComeFieldByField) {
  open_pty();
  FakeLine fake;
  FakeLine::counts.dsr = 3;
  FakeLine::counts.rng = 4;
  FakeLine::counts.dcd = 5;
  FakeLine::counts.rx = 6;
  FakeLine::counts.tx = 7;
  FakeLine::counts.frame = 8;
  FakeLine::counts.parity = 9;
  FakeLine::counts.overrun = 10;
  FakeLine::counts.buf_overrun = 11;
  FakeLine::cts_changes = 2;
  FakeLine::brk = 12;
  uartlink_line_counts_t c{};
  ASSERT_EQ(0, get_line_counts(&c)) << log.dump();
  EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
  const int32_t got[] = {c.cts, c.dsr, c.ri, c.cd, c.rx, c.tx, c.frame, c.parity, c.overrun, c.buf_overrun, c.brk};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(i + 2, got[i]) << "field " << i;
}

// ---------------------------------------------------------------------------
// The wait for a change
// ---------------------------------------------------------------------------

TEST_F(Line, AWaitReportsEachInputAndABreakButNotTheOutputs) {
  open_pty();
  FakeLine fake;
  uartlink_line_watch_t seen{};
  ASSERT_EQ(1, wait_line_change(&seen, -1)) << "the first look fills the record at once";
  EXPECT_EQ(1, seen.valid);
  EXPECT_EQ(0, seen.lines);
  EXPECT_EQ(1, seen.counted);

  struct Case {
    const char* what;
    std::function<void()> change;
    bool reported;
  };
  const Case cases[] = {
      {"CTS up", [] { FakeLine::inputs |= TIOCM_CTS; }, true},
      {"DSR up", [] { FakeLine::inputs |= TIOCM_DSR; }, true},
      {"CD up", [] { FakeLine::inputs |= TIOCM_CAR; }, true},
      {"RI up", [] { FakeLine::inputs |= TIOCM_RNG; }, true},
      {"all down", [] { FakeLine::inputs = 0; }, true},
      {"a CTS pulse the UART counted", [] { FakeLine::cts_changes += 2; }, true},
      {"a break", [] { ++FakeLine::brk; }, true},
      {"RTS up", [] { FakeLine::outputs |= TIOCM_RTS; }, false},
      {"DTR up", [] { FakeLine::outputs |= TIOCM_DTR; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uartlink_line_watch_t before = seen;
    // The change comes while the wait runs.
    std::thread far_end([&] {
      std::this_thread::sleep_for(milliseconds(30));
      c.change();
    });
    const auto t0 = Clock::now();
    const int32_t r = wait_line_change(&seen, c.reported ? 5000 : 300);
    const long long took = ms_since(t0);
    far_end.join();
    if (c.reported) {
      ASSERT_EQ(1, r) << log.dump();
      EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
      EXPECT_EQ(seen.lines, (FakeLine::outputs | FakeLine::inputs) & UARTLINK_MODEM_ALL);
      EXPECT_EQ(seen.counts.brk, FakeLine::brk.load());
      EXPECT_EQ(seen.counts.cts, FakeLine::cts_changes.load());
      EXPECT_GE(took, 25);
      EXPECT_LT(took, 2000) << "seen late";
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(UARTLINK_STATUS_TIMEOUT, uartlink_last_status());
      EXPECT_EQ(0, memcmp(&before, &seen, sizeof seen)) << "a time-out changed the record";
      EXPECT_GE(took, 290);
      // The output changed: the next picture shows it, reported with the next input.
      seen.lines = (FakeLine::outputs | FakeLine::inputs) & UARTLINK_MODEM_ALL;
    }
  }
  // A line that has modem lines but keeps no counts is watched by its states.
  FakeLine::counted = false;
  seen.valid = 0;
  ASSERT_EQ(1, wait_line_change(&seen, 0));
  EXPECT_EQ(0, seen.counted);
  FakeLine::inputs |= TIOCM_DSR;
  EXPECT_EQ(1, wait_line_change(&seen, 1000));
  EXPECT_NE(0, seen.lines & UARTLINK_MODEM_DSR);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A close ends a wait without limit at once, and does not wait for it.
TEST_F(Line, ACloseEndsAWaitAtOnce) {
  open_pty();
  FakeLine fake;
  uartlink_line_watch_t seen{};
  ASSERT_EQ(1, wait_line_change(&seen, 0));
  std::atomic<int32_t> result{99};
  std::atomic<int32_t> status{0};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    uartlink_line_watch_t mine = seen;
    started = true;
    result = wait_line_change(&mine, -1);
    status = uartlink_last_status();
  });
  while (!started) std::this_thread::yield();
  // Give the wait time to be in its sleep between two looks.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(99, result.load()) << "the wait ended by itself";
  const auto t0 = Clock::now();
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  const long long close_ms = ms_since(t0);
  waiter.join();
  EXPECT_EQ(-2, result.load());
  EXPECT_EQ(UARTLINK_STATUS_CLOSED, status.load());
  EXPECT_LT(close_ms, 1000) << "the close waited for the wait";
}

// ---------------------------------------------------------------------------
// Any rate
// ---------------------------------------------------------------------------

// Rates outside the table go to the pty by number and read back; rates of
// the table go by their speed code, which the settings natives read.
TEST_F(Line, EveryRateIsSetAndReadBack) {
  open_pty();
  if (no_termios2()) GTEST_SKIP() << "this system has no termios2 (TCSETS2: ENOSYS, as under qemu-user): no rate outside the table";
  struct Case {
    int64_t rate;
    bool coded;
  };
  const Case cases[] = {{250000, false}, {74880, false},  {31250, false},  {1, false},
                        {4000000, false}, {115200, true}, {9600, true},    {921600, true},
                        {2147483647, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    log.clear();
    int64_t took = -1;
    ASSERT_EQ(0, set_line_settings(line_8n1(c.rate), &took)) << log.dump();
    EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
    EXPECT_EQ(c.rate, took);
    EXPECT_EQ(c.rate, rate_now());
    const struct termios t = pty.slave_termios();
    SerialSettings classic{};
    ASSERT_EQ(0, get_serial_settings(&suartlinkDevice, &classic));
    if (c.coded) {
      EXPECT_EQ(uartlink_detail::baud_to_speed(c.rate), cfgetospeed(&t));
      EXPECT_EQ(c.rate, classic.baudRates);
    } else {
      EXPECT_EQ(kBother, t.c_cflag & CBAUD);
      EXPECT_EQ(0, classic.baudRates) << "the settings natives know no such rate";
    }
    // The rest of the settings as set_serial_settings makes them: raw, 8N1.
    EXPECT_EQ(0u, t.c_lflag);
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(5, t.c_cc[VTIME]);
    EXPECT_EQ(tcflag_t{CS8}, t.c_cflag & CSIZE);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  // Bytes still cross at a rate outside the table.
  ASSERT_EQ(0, set_line_settings(line_8n1(250000), nullptr));
  ASSERT_TRUE(pty.send({0xA0, 0x03, 0x01}));
  uint8_t buf[8];
  int32_t len = 0;
  ASSERT_EQ(1, read_count(buf, 3, &len, 2000));
  EXPECT_EQ(3, len);
}

// A 16550 on an I/O port divides its clock by a whole number: the rate its
// divisor makes is the one checked, against 3 %. Any other UART's rate is the
// kernel's. The serial information is stood in for; the pty keeps the rate.
TEST_F(Line, TheRateTheDivisorMakesIsCheckedAgainstThreePerCent) {
  open_pty();
  if (no_termios2()) GTEST_SKIP() << "this system has no termios2 (TCSETS2: ENOSYS, as under qemu-user): no rate outside the table";
  FakeLine fake;
  struct Case {
    int type, io_type, baud_base;
    int64_t asked, took;
    bool ok;
    const char* line;  // the log line when refused
  };
  const Case cases[] = {
      {PORT_16550A, SERIAL_IO_PORT, 115200, 38400, 38400, true, nullptr},
      {PORT_16550A, SERIAL_IO_PORT, 115200, 57600, 57600, true, nullptr},
      {PORT_16550A, SERIAL_IO_PORT, 921600, 74880, 76800, true, nullptr},
      {PORT_16550A, SERIAL_IO_PORT, 921600, 31250, 31779, true, nullptr},
      {PORT_16550A, SERIAL_IO_PORT, 921600, 250000, 230400, false,
       "uartlink_line/set_line_settings : 250000 bits/s asked, the UART runs at 230400 bits/s (-7.84 % off, 3 % at most)"},
      {PORT_16550, SERIAL_IO_PORT, 115200, 100000, 115200, false,
       "uartlink_line/set_line_settings : 100000 bits/s asked, the UART runs at 115200 bits/s (+15.20 % off, 3 % at most)"},
      // A SoC's 16550 (memory-mapped) and a PL011 set their clocks themselves.
      {PORT_16550A, SERIAL_IO_MEM32, 115200, 100000, 100000, true, nullptr},
      {kPortAmba, SERIAL_IO_MEM, 1500000, 250000, 250000, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.asked << " with baud_base " << c.baud_base);
    FakeLine::has_serial = true;
    FakeLine::serial.type = c.type;
    FakeLine::serial.io_type = static_cast<char>(c.io_type);
    FakeLine::serial.baud_base = c.baud_base;
    log.clear();
    int64_t took = -1;
    const int32_t r = set_line_settings(line_8n1(c.asked), &took);
    const int32_t status = uartlink_last_status();
    const int32_t err = uartlink_last_errno();
    EXPECT_EQ(c.took, took);
    int64_t kernel = 0, made = 0;
    ASSERT_EQ(0, get_line_rate(&kernel, &made));
    EXPECT_EQ(c.asked, kernel) << "the kernel keeps the rate asked for";
    EXPECT_EQ(c.took, made) << "the rate read back is not the one set_line_settings checked";
    if (c.ok) {
      EXPECT_EQ(0, r);
      EXPECT_EQ(UARTLINK_STATUS_OK, status);
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
      EXPECT_EQ(-1, r);
      EXPECT_EQ(UARTLINK_STATUS_FAILED, status);
      EXPECT_EQ(ERANGE, err);
      EXPECT_EQ(1, log.driver_errors(c.line)) << log.dump();
    }
  }
}

// Without termios2 (qemu-user answers ENOSYS) a rate of the table is still
// set and read back by its speed code; any other fails and says why.
TEST_F(Line, WithoutTermios2OnlyTheTableIsLeft) {
  open_pty();
  FakeLine fake;
  FakeLine::refuse_unknown = true;
  int64_t took = -1;
  ASSERT_EQ(0, set_line_settings(line_8n1(57600), &took)) << log.dump();
  EXPECT_EQ(57600, took);
  EXPECT_EQ(57600, rate_now());
  log.clear();
  EXPECT_EQ(-1, set_line_settings(line_8n1(250000), &took));
  EXPECT_EQ(UARTLINK_STATUS_FAILED, uartlink_last_status());
  EXPECT_EQ(ENOSYS, uartlink_last_errno());
  EXPECT_EQ(1, log.driver_errors("uartlink_line/set_line_settings : error 38 from TCSETS2")) << log.dump();
  EXPECT_EQ(57600, rate_now()) << "the line keeps its rate";
}

// ---------------------------------------------------------------------------
// Settings that read back as they were set
// ---------------------------------------------------------------------------

// Whatever the settings, reading them and writing them back changes nothing:
// neither the terminal nor the modem lines. The classic read-back reports
// the line states in the four switches, so writing it back turns RTS/CTS flow
// control on whenever CTS is up; this one reports the flow control.
TEST_F(Line, SettingsReadBackAndWrittenAgainChangeNothing) {
  open_pty();
  if (no_termios2()) GTEST_SKIP() << "this system has no termios2 (TCSETS2: ENOSYS, as under qemu-user): no rate outside the table";
  FakeLine fake;
  struct Case {
    const char* what;
    int64_t rate;
    int32_t rts, cts_flow, dtr, soft;
    int inputs;
  };
  const Case cases[] = {
      {"plain, CTS up", 115200, 0, 0, 0, 0, TIOCM_CTS | TIOCM_DSR},
      {"RTS/CTS with RTS up", 250000, 1, 0, 1, 0, TIOCM_CTS},
      {"RTS/CTS with RTS held down", 9600, 0, 1, 0, 0, 0},
      {"XON/XOFF and DTR", 74880, 0, 0, 1, 1, TIOCM_CAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLine::inputs = c.inputs;
    SerialSettings s = line_8n1(c.rate);
    s.hwRtsControls = c.rts;
    s.hwOutXCtsFlow = c.cts_flow;
    s.hwDtrControls = c.dtr;
    s.swOutX = c.soft;
    ASSERT_EQ(0, set_line_settings(s, nullptr)) << log.dump();
    const struct termios before = pty.slave_termios();
    const int lines_before = FakeLine::outputs;

    SerialSettings back{};
    ASSERT_EQ(0, get_line_settings(&back)) << log.dump();
    EXPECT_EQ(c.rate, back.baudRates);
    EXPECT_EQ((c.rts | c.cts_flow) == 1, back.hwOutXCtsFlow == 1);
    EXPECT_EQ(c.rts, back.hwRtsControls);
    EXPECT_EQ(c.dtr, back.hwDtrControls);
    EXPECT_EQ(0, back.hwOutXDsrFlow);
    EXPECT_EQ(c.soft, back.swOutX);

    ASSERT_EQ(0, set_line_settings(back, nullptr)) << log.dump();
    const struct termios after = pty.slave_termios();
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(0, memcmp(before.c_cc, after.c_cc, sizeof before.c_cc));
    EXPECT_EQ(lines_before, FakeLine::outputs.load());
    EXPECT_EQ(c.rate, rate_now());
  }
  // The classic read-back, unchanged: CTS up reads as hwOutXCtsFlow.
  FakeLine::inputs = TIOCM_CTS;
  ASSERT_EQ(0, set_line_settings(line_8n1(115200), nullptr));
  SerialSettings classic{};
  ASSERT_EQ(0, get_serial_settings(&suartlinkDevice, &classic));
  EXPECT_EQ(1, classic.hwOutXCtsFlow);
  EXPECT_EQ(0u, pty.slave_termios().c_cflag & CRTSCTS);
}

// ---------------------------------------------------------------------------
// A port of the handle API
// ---------------------------------------------------------------------------

// The same calls on a port of its own: results as the handle API gives them,
// the settings at any rate read back as they were set, and a close of the
// handle ending a wait at once.
TEST_F(Line, APortOfTheHandleApiHasTheWholeLineToo) {
  const uartlink_handle_t h = uartlink_port_open(pty.slave_path().c_str(), 0);
  ASSERT_GT(h, 0) << log.dump();
  struct Closer {
    uartlink_handle_t h;
    ~Closer() { uartlink_port_close(h); }
  } closer{h};
  {
    // A pty: no lines, no counts.
    uartlink_line_counts_t c{};
    EXPECT_EQ(UARTLINK_PORT_FAILED, uartlink_port_modem_lines(h));
    EXPECT_EQ(ENOTTY, uartlink_port_last_errno());
    EXPECT_EQ(UARTLINK_PORT_FAILED, uartlink_port_line_counts(h, &c));
    EXPECT_EQ(UARTLINK_PORT_INVALID, uartlink_port_set_rts(h, 2));
    EXPECT_EQ(UARTLINK_PORT_INVALID, uartlink_port_wait_line_change(h, nullptr, 0));
  }
  SerialSettings s = line_8n1(74880);
  s.hwOutXCtsFlow = 1;
  const bool termios2 = uartlink_port_set_settings(h, &s) == 0;
  if (termios2) {
    SerialSettings back{};
    ASSERT_EQ(0, uartlink_port_get_settings(h, &back)) << log.dump();
    EXPECT_EQ(74880, back.baudRates);
    EXPECT_EQ(1, back.hwOutXCtsFlow);
    int64_t rate = 0;
    ASSERT_EQ(0, uartlink_port_line_rate(h, &rate, nullptr));
    EXPECT_EQ(74880, rate);
  } else {
    EXPECT_EQ(ENOSYS, uartlink_port_last_errno()) << "only a system without termios2 refuses the rate";
  }

  FakeLine fake;
  FakeLine::inputs = TIOCM_DSR;
  ASSERT_EQ(0, uartlink_port_set_rts(h, 1));
  EXPECT_EQ(UARTLINK_MODEM_RTS | UARTLINK_MODEM_DSR, uartlink_port_modem_lines(h));
  uartlink_line_counts_t c{};
  FakeLine::brk = 4;
  ASSERT_EQ(0, uartlink_port_line_counts(h, &c));
  EXPECT_EQ(4, c.brk);
  uartlink_line_watch_t seen{};
  ASSERT_EQ(1, uartlink_port_wait_line_change(h, &seen, 0));
  EXPECT_EQ(0, uartlink_port_wait_line_change(h, &seen, 30));
  FakeLine::inputs = TIOCM_DSR | TIOCM_RNG;
  ASSERT_EQ(1, uartlink_port_wait_line_change(h, &seen, 1000));
  EXPECT_NE(0, seen.lines & UARTLINK_MODEM_RI);

  std::atomic<int32_t> result{99};
  std::thread waiter([&] {
    uartlink_line_watch_t mine = seen;
    result = uartlink_port_wait_line_change(h, &mine, -1);
  });
  std::this_thread::sleep_for(milliseconds(50));
  const auto t0 = Clock::now();
  EXPECT_EQ(0, uartlink_port_close(h));
  waiter.join();
  EXPECT_LT(ms_since(t0), 1000);
  EXPECT_EQ(UARTLINK_PORT_CLOSED, result.load());
  EXPECT_EQ(UARTLINK_PORT_CLOSED, uartlink_port_modem_lines(h));
}

}  // namespace
