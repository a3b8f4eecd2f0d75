// flush_port, bytes_available, set_dtr and send_break on a pseudo-terminal:
// what each asks of the tty, the arguments refused before any system call,
// no port, failing system calls, and a close during a long break. What a pty
// cannot show (a break on the wire, DTR on DSR, a held output queue) is
// tested in the 8250 guest (tests/uart). The tables of calls without a port
// and of refused arguments hold the calls of tests/line_test.cpp too.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"
#include "fake_modem.h"
#include "sys_counter.h"
#include "sys_spy.h"

namespace {

using uartlink_detail::real_sys;
using uartlink_detail::sys;
using uartlink_test::Bounded;
using uartlink_test::Clock;
using uartlink_test::FakeModem;
using uartlink_test::ms_since;
using std::chrono::milliseconds;

class PortCalls : public DriverTest {
 protected:
  // Until the pty has `n` bytes for the port, or two seconds passed.
  void wait_available(int32_t n) {
    for (int i = 0; i < 2000 && bytes_available() < n; ++i) std::this_thread::sleep_for(milliseconds(1));
  }
};

// ---------------------------------------------------------------------------
// No port, and arguments refused: a shared shape
// ---------------------------------------------------------------------------

struct Call {
  const char* name;
  std::function<int32_t()> call;
  const char* no_port_line;  // the driver's log line without a port
};

const Call kCalls[] = {
    {"flush_port", [] { return flush_port(2); }, "flush_port error : no port open"},
    {"bytes_available", [] { return bytes_available(); }, "bytes_available error : no port open"},
    {"set_dtr", [] { return set_dtr(1); }, "uartlink_hw/set_dtr error : no port open"},
    {"send_break", [] { return send_break(5); }, "uartlink_hw/send_break error : no port open"},
    {"get_modem_lines", [] { return get_modem_lines(); }, "uartlink_line/get_modem_lines error : no port open"},
    {"set_rts", [] { return set_rts(1); }, "uartlink_hw/set_rts error : no port open"},
    {"get_line_counts", [] {
       uartlink_line_counts_t c;
       return get_line_counts(&c);
     }, "uartlink_line/get_line_counts error : no port open"},
    {"set_line_settings", [] {
       SerialSettings s{};
       s.baudRates = 250000;
       return set_line_settings(s, nullptr);
     }, "uartlink_line/set_line_settings error : no port open"},
    {"get_line_settings", [] {
       SerialSettings s{};
       return get_line_settings(&s);
     }, "uartlink_line/get_line_settings error : no port open"},
    {"get_line_rate", [] {
       int64_t r = 0;
       return get_line_rate(&r, nullptr);
     }, "uartlink_line/get_line_rate error : no port open"},
};

TEST_F(PortCalls, BeforeTheFirstOpenAndAfterAClose) {
  for (bool after_close : {false, true}) {
    if (after_close) {
      open_pty();
      ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
    }
    for (const Call& c : kCalls) {
      SCOPED_TRACE(std::string(c.name) + (after_close ? " after a close" : " before the first open"));
      log.clear();
      const std::string line = c.no_port_line;
      uartlink_test::SysCounter counter;
      EXPECT_EQ(-1, c.call());
      EXPECT_EQ(0, counter.calls());
      EXPECT_EQ(UARTLINK_STATUS_CLOSED, uartlink_last_status());
      EXPECT_EQ(1, log.driver_errors(line)) << log.dump();
    }
  }
}

SerialSettings line_at(int64_t rate) {
  SerialSettings s{};
  s.baudRates = rate;
  return s;
}

TEST_F(PortCalls, BadArgumentsAreRefusedWithoutASystemCall) {
  open_pty();
  struct Case {
    std::function<int32_t()> call;
    const char* line;
  };
  const Case cases[] = {
      {[] { return flush_port(-1); }, "flush_port : queues -1 refused, 0 input, 1 output, 2 both"},
      {[] { return flush_port(3); }, "flush_port : queues 3 refused, 0 input, 1 output, 2 both"},
      {[] { return flush_port(INT32_MIN); }, "flush_port : queues -2147483648 refused, 0 input, 1 output, 2 both"},
      {[] { return set_dtr(2); }, "uartlink_hw/set_dtr : 2 refused, 1 raises and 0 drops DTR"},
      {[] { return set_dtr(-1); }, "uartlink_hw/set_dtr : -1 refused, 1 raises and 0 drops DTR"},
      {[] { return send_break(0); }, "uartlink_hw/send_break : 0 ms refused, 1 to 10000"},
      {[] { return send_break(-5); }, "uartlink_hw/send_break : -5 ms refused, 1 to 10000"},
      {[] { return send_break(10001); }, "uartlink_hw/send_break : 10001 ms refused, 1 to 10000"},
      {[] { return send_break(INT32_MAX); }, "uartlink_hw/send_break : 2147483647 ms refused, 1 to 10000"},
      {[] { return set_rts(2); }, "uartlink_hw/set_rts : 2 refused, 1 raises and 0 drops RTS"},
      {[] { return set_rts(-1); }, "uartlink_hw/set_rts : -1 refused, 1 raises and 0 drops RTS"},
      {[] { return get_line_counts(nullptr); }, "uartlink_line/get_line_counts : no record to fill"},
      {[] { return get_line_settings(nullptr); }, "uartlink_line/get_line_settings : no record to fill"},
      {[] { return get_line_rate(nullptr, nullptr); }, "uartlink_line/get_line_rate : no place for the rate"},
      {[] { return wait_line_change(nullptr, 10); }, "uartlink_line/wait_line_change : refused (no record)"},
      {[] {
         uartlink_line_watch_t w{};
         return wait_line_change(&w, -2);
       }, "uartlink_line/wait_line_change : refused (a time-out below -1)"},
      {[] { return set_line_settings(line_at(0), nullptr); },
       "uartlink_line/set_line_settings : rate 0 refused, 1 to 2147483647 bits/s"},
      {[] { return set_line_settings(line_at(-9600), nullptr); },
       "uartlink_line/set_line_settings : rate -9600 refused, 1 to 2147483647 bits/s"},
      {[] { return set_line_settings(line_at(int64_t{INT32_MAX} + 1), nullptr); },
       "uartlink_line/set_line_settings : rate 2147483648 refused, 1 to 2147483647 bits/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    uartlink_test::SysCounter counter;
    EXPECT_EQ(-1, c.call());
    EXPECT_EQ(0, counter.calls());
    EXPECT_EQ(UARTLINK_STATUS_INVALID, uartlink_last_status());
    EXPECT_EQ(1, log.driver_errors(c.line)) << log.dump();
  }
}

// ---------------------------------------------------------------------------
// flush_port and bytes_available
// ---------------------------------------------------------------------------

int g_flushed_fd = -1;
int g_flushed_queue = -1;

TEST_F(PortCalls, FlushSelectsTheQueues) {
  open_pty();
  struct Case {
    int32_t queues;
    int selector;
  };
  for (const Case& c : {Case{0, TCIFLUSH}, Case{1, TCOFLUSH}, Case{2, TCIOFLUSH}}) {
    SCOPED_TRACE(c.queues);
    g_flushed_fd = g_flushed_queue = -1;
    sys.tcflush = [](int fd, int queue) {
      g_flushed_fd = fd;
      g_flushed_queue = queue;
      return real_sys.tcflush(fd, queue);
    };
    EXPECT_EQ(0, flush_port(c.queues));
    EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
    EXPECT_EQ(uartlink.fd, g_flushed_fd);
    EXPECT_EQ(c.selector, g_flushed_queue);
  }
}

TEST_F(PortCalls, AvailableCountsWhatIsQueuedAndFlushingInputDiscardsIt) {
  open_pty();
  EXPECT_EQ(0, bytes_available());
  EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
  ASSERT_TRUE(pty.send(pattern(37, 1)));
  wait_available(37);
  EXPECT_EQ(37, bytes_available());
  // Flushing output leaves the input alone; flushing input empties it.
  EXPECT_EQ(0, flush_port(1));
  EXPECT_EQ(37, bytes_available());
  EXPECT_EQ(0, flush_port(0));
  EXPECT_EQ(0, bytes_available());
  // What comes after the flush is read as usual.
  const std::vector<uint8_t> after = pattern(9, 2);
  ASSERT_TRUE(pty.send(after));
  std::vector<uint8_t> dst(64);
  int32_t len = 64;
  ASSERT_EQ(1, read_count(dst.data(), 9, &len, 1000));
  EXPECT_EQ(after, std::vector<uint8_t>(dst.begin(), dst.begin() + len));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A failing call says its errno; EIO, which a hung-up tty answers to every
// call, says the line hung up, as a read or a write after the hang-up does.
std::atomic<int> injected_errno{0};

TEST_F(PortCalls, FailingSystemCallsAreReportedWithTheirErrno) {
  open_pty();
  sys.tcflush = [](int, int) {
    errno = injected_errno;
    return -1;
  };
  sys.ioctl = [](int, unsigned long, void*) {
    errno = injected_errno;
    return -1;
  };
  struct Case {
    std::function<int32_t()> call;
    const char* line;  // before and after the errno: "error N from"
    const char* hangup_line;  // the line with EIO, when it differs
  };
  const Case cases[] = {
      {[] { return flush_port(0); }, "flush_port : error | from tcflush", nullptr},
      {[] { return bytes_available(); }, "bytes_available : error | from FIONREAD",
       "bytes_available : the line hung up (error 5 from FIONREAD)"},
      {[] { return set_dtr(1); }, "uartlink_hw/set_dtr : error | from TIOCMBIS", nullptr},
      {[] { return set_dtr(0); }, "uartlink_hw/set_dtr : error | from TIOCMBIC", nullptr},
      {[] { return send_break(5); }, "uartlink_hw/send_break : error | from TIOCSBRK", nullptr},
  };
  for (int err : {EINVAL, EIO}) {
    injected_errno = err;
    for (const Case& c : cases) {
      std::string line = c.line;
      line.replace(line.find('|'), 1, std::to_string(err));
      if (err == EIO && c.hangup_line != nullptr) line = c.hangup_line;
      SCOPED_TRACE(line);
      log.clear();
      EXPECT_EQ(-1, c.call());
      EXPECT_EQ(err == EIO ? UARTLINK_STATUS_HANGUP : UARTLINK_STATUS_FAILED, uartlink_last_status());
      EXPECT_EQ(err == EIO ? 0 : err, uartlink_last_errno());
      EXPECT_EQ(1, log.driver_errors(line)) << log.dump();
    }
  }
}

// ---------------------------------------------------------------------------
// set_dtr
// ---------------------------------------------------------------------------

TEST_F(PortCalls, SetDtrMovesDtrAloneWithoutRewritingTheWord) {
  open_pty();
  FakeModem modem;
  const int fd = uartlink.fd;
  modem.preset_outputs(fd, TIOCM_RTS | uartlink_test::kModemOut2);
  for (int32_t on : {1, 0, 1}) {
    SCOPED_TRACE(on);
    ASSERT_EQ(0, set_dtr(on)) << log.dump();
    EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
    const uint32_t w = modem.word(fd);
    EXPECT_EQ(on == 1, (w & TIOCM_DTR) != 0);
    EXPECT_NE(0u, w & TIOCM_RTS) << "RTS changed";
    EXPECT_NE(0u, w & uartlink_test::kModemOut2) << "OUT2 changed";
  }
  EXPECT_EQ(2, modem.calls(TIOCMBIS));
  EXPECT_EQ(1, modem.calls(TIOCMBIC));
  EXPECT_EQ(0, modem.calls(TIOCMSET));
  EXPECT_EQ(0, modem.calls(TIOCMGET));
}

TEST_F(PortCalls, SetDtrOnATtyWithoutModemLinesFails) {
  open_pty();  // a pty refuses the modem-line requests
  EXPECT_EQ(-1, set_dtr(1));
  EXPECT_EQ(UARTLINK_STATUS_FAILED, uartlink_last_status());
  EXPECT_EQ(ENOTTY, uartlink_last_errno());
}

// ---------------------------------------------------------------------------
// send_break
// ---------------------------------------------------------------------------

constexpr unsigned long kSetBreak = TIOCSBRK;
constexpr unsigned long kClearBreak = TIOCCBRK;

// The break requests answered here (and noted by the spy, installed first),
// the rest passed on: a pty takes them and does nothing, and a user-mode
// emulator refuses them; what the break does on a UART is tested in the
// guest (tests/uart).
void answer_break_requests() {
  sys.ioctl = [](int fd, unsigned long r, void* a) {
    SysSpy::note("ioctl " + std::to_string(fd) + " " + std::to_string(r));
    if (r == kSetBreak || r == kClearBreak) return 0;
    return real_sys.ioctl(fd, r, a);
  };
}

TEST_F(PortCalls, BreakIsHeldForItsTimeThenReleased) {
  open_pty();
  const std::string fd = std::to_string(uartlink.fd);
  for (int32_t ms : {1, 35}) {
    SCOPED_TRACE(ms);
    SysSpy spy;
    answer_break_requests();
    const auto t0 = Clock::now();
    ASSERT_EQ(0, send_break(ms)) << log.dump();
    const long long took = ms_since(t0);
    EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_last_status());
    const std::vector<std::string> calls = spy.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ("ioctl " + fd + " " + std::to_string(kSetBreak), calls.front());
    EXPECT_EQ("ioctl " + fd + " " + std::to_string(kClearBreak), calls.back());
    uint64_t slept = 0;
    for (size_t i = 1; i + 1 < calls.size(); ++i) {
      ASSERT_EQ(0u, calls[i].rfind("sleep ", 0)) << spy.dump();
      slept += std::stoull(calls[i].substr(6));
    }
    EXPECT_EQ(static_cast<uint64_t>(ms) * 1000u, slept);
    EXPECT_GE(took, ms);
  }
}

// Signals to the breaking thread do not shorten the break, nor skip the release.
std::atomic<int> g_signals{0};
void on_signal(int) { ++g_signals; }

// Sends SIGUSR1 to the thread that made it every 7 ms, until it goes.
class Signaller {
 public:
  Signaller() : target_(pthread_self()), thread_([this] {
    while (running_) {
      pthread_kill(target_, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(7));
    }
  }) {}
  ~Signaller() {
    running_ = false;
    thread_.join();
  }
  Signaller(const Signaller&) = delete;
  Signaller& operator=(const Signaller&) = delete;

 private:
  const pthread_t target_;
  std::atomic<bool> running_{true};
  std::thread thread_;  // last: starts once the rest is in place
};

TEST_F(PortCalls, SignalsDuringTheBreakNeitherShortenItNorSkipTheRelease) {
  open_pty();
  struct sigaction sa = {};
  sa.sa_handler = on_signal;  // no SA_RESTART: every blocking call sees EINTR
  struct sigaction old = {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
  SysSpy spy;
  answer_break_requests();
  int32_t rc;
  long long took;
  {
    Signaller signaller;
    const auto t0 = Clock::now();
    rc = send_break(200);
    took = ms_since(t0);
  }
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(0, rc) << log.dump();
  EXPECT_GT(g_signals.load(), 5);
  EXPECT_GE(took, 200);
  EXPECT_EQ(1, spy.count("ioctl " + std::to_string(uartlink.fd) + " " + std::to_string(kClearBreak)))
      << spy.dump();
}

// An app's handler (SIGCHLD, a timer) interrupting a wait does not fail it:
// with SA_RESTART or without (poll is never restarted), each wait goes on
// for the time left and ends as a plain time-out.
TEST_F(PortCalls, SignalsDuringAWaitDoNotFailIt) {
  open_pty();
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"read_data",
       [] {
         uint8_t dst[64];
         int32_t len = sizeof dst;
         return read_data(&suartlinkDevice, dst, &len, 200);
       }},
      {"read_count",
       [] {
         uint8_t dst[8];
         int32_t len = 0;
         return read_count(dst, 8, &len, 200);
       }},
      {"wait_for_data", [] { return wait_for_data(0, 200); }},
  };
  for (int flags : {SA_RESTART, 0}) {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_flags = flags;
    struct sigaction old = {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? " with SA_RESTART" : " without SA_RESTART"));
      g_signals = 0;
      int32_t rc;
      int32_t status;
      long long took;
      {
        Signaller signaller;
        const auto t0 = Clock::now();
        rc = c.call();
        took = ms_since(t0);
        status = uartlink_last_status();
      }
      EXPECT_EQ(0, rc) << log.dump();
      EXPECT_EQ(UARTLINK_STATUS_TIMEOUT, status) << "errno " << uartlink_last_errno();
      EXPECT_GT(g_signals.load(), 1);
      EXPECT_GE(took, 190);
    }
    sigaction(SIGUSR1, &old, nullptr);
  }
}

// A close during a long break waits for at most one slice of it: the break is
// released on the descriptor before the close closes it.
TEST_F(PortCalls, CloseDuringALongBreakEndsItAndReleasesTheLineFirst) {
  open_pty();
  const std::string fd = std::to_string(uartlink.fd);
  SysSpy spy;
  answer_break_requests();
  std::atomic<int32_t> rc{99};
  std::atomic<int32_t> status{-1};
  Bounded breaker([&] {
    rc = send_break(10000);
    status = uartlink_last_status();
  });
  const std::string set_call = "ioctl " + fd + " " + std::to_string(kSetBreak);
  for (int i = 0; i < 2000 && spy.count("sleep") == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(1, spy.count(set_call)) << spy.dump();
  const auto t0 = Clock::now();
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  const long long took = ms_since(t0);
  ASSERT_TRUE(breaker.finished_within(milliseconds(2000)));
  breaker.join();
  EXPECT_LT(took, 500) << "the close waited for the break";
  EXPECT_EQ(-1, rc.load());
  EXPECT_EQ(UARTLINK_STATUS_CLOSED, status.load());
  EXPECT_EQ(1, log.driver_errors("uartlink_hw/send_break : cut short by uartlink_device_close()")) << log.dump();
  // The release came before the close of the descriptor.
  const std::vector<std::string> calls = spy.calls();
  size_t released = calls.size(), closed = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == "ioctl " + fd + " " + std::to_string(kClearBreak) && released == calls.size()) released = i;
    if (calls[i] == "close " + fd && closed == calls.size()) closed = i;
  }
  ASSERT_LT(released, calls.size()) << spy.dump();
  ASSERT_LT(closed, calls.size()) << spy.dump();
  EXPECT_LT(released, closed) << spy.dump();
}

}  // namespace
