// The pause after a write: never shorter than 1.5 ms for every requested
// byte, counted from the end of write(), whatever signals reach the thread.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"

namespace {

using uartlink_detail::real_sys;
using uartlink_detail::sys;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

std::atomic<int64_t> g_write_end_ns{0};
std::atomic<int> g_signals{0};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void on_signal(int) { ++g_signals; }

// The real write(), noting the moment it returned.
ssize_t write_noting_its_end(int fd, const void* b, size_t n) {
  const ssize_t r = real_sys.write(fd, b, n);
  g_write_end_ns = now_ns();
  return r;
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

// A close that pauses at the same moment takes the other sleep; both are
// still whole.
TEST_F(WritePause, CloseBesideAWritePauseBothSleepTheirTime) {
  open_pty();
  sys.write = write_noting_its_end;
  g_write_end_ns = 0;
  std::atomic<int64_t> returned_ns{0};
  const std::vector<uint8_t> out = pattern(40, 51);  // 60 ms
  std::thread writer([&] {
    EXPECT_EQ(40, send_data(&suartlinkDevice, out.data(), 40, 1000));
    returned_ns = now_ns();
  });
  while (g_write_end_ns == 0) std::this_thread::yield();
  const int64_t close_start = now_ns();
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  const int64_t close_took = now_ns() - close_start;
  writer.join();
  EXPECT_GE(close_took, 20000000LL);
  EXPECT_GE(returned_ns - g_write_end_ns, 60000000LL);
}

}  // namespace
