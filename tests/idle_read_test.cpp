// A read that waits without limit on a quiet line costs nothing: no wake-up
// and no CPU while it waits. cancel_read ends such a wait as a time-out,
// and touches nothing else: a read that starts later, a read whose bytes
// have come, a write that waits for room.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"
#include "line_records.h"
#include "pty_fill.h"
#include "sys_events.h"
#include "thread_cost.h"
#include "uartlink_port.h"

namespace {

using std::chrono::milliseconds;
using uartlink_test::Bounded;
using uartlink_test::Clock;
using uartlink_test::ms_since;
using uartlink_test::SysEvents;
using uartlink_test::ThreadCost;

// The measured window. The figures asked for are at most 5 wake-ups and 1 ms
// of CPU in 10 s; the benchmark measures the whole 10 s, this test a tenth of
// it, with the bounds in proportion (a wake-up in the window is allowed: the
// half of one the proportion gives cannot be counted).
constexpr milliseconds kWindow(1000);
constexpr long long kMaxWakeups = 1;
constexpr int64_t kMaxCpuNs = 100000;

// The port of the handle API's case.
uartlink_handle_t g_handle = 0;

struct IdleRead {
  const char* name;
  bool handle;  // a port of the handle API, else the default port
  // Reads without limit on the port; returns what the read returned
  // (as read_data does: 0 at a time-out) and sets *len.
  int32_t (*read)(int32_t* len);
};

const IdleRead kIdleReads[] = {
    {"read_data", false,
     [](int32_t* len) {
       static uint8_t dst[4096];
       *len = sizeof dst;
       return read_data(&suartlinkDevice, dst, len, -1);
     }},
    {"read_count", false,
     [](int32_t* len) {
       static uint8_t dst[20];
       return read_count(dst, 20, len, -1);
     }},
    {"uartlink_port_read", true,
     [](int32_t* len) {
       static uint8_t dst[4096];
       *len = uartlink_port_read(g_handle, dst, sizeof dst, -1);
       return *len > 0 ? 1 : *len;
     }},
    // The wait of UartLinkPort's frame reader for a first byte on a quiet line.
    {"uartlink_port_read_count", true,
     [](int32_t* len) {
       static uint8_t dst[1];
       *len = uartlink_port_read_count(g_handle, dst, 1, -1);
       return *len > 0 ? 1 : *len;
     }},
};

void PrintTo(const IdleRead& r, std::ostream* os) { *os << r.name; }

class IdleReadTest : public DriverTest, public ::testing::WithParamInterface<IdleRead> {};

TEST_P(IdleReadTest, CostsNothingWhileTheLineIsQuietAndACancelEndsItAsATimeOut) {
  const bool handle = GetParam().handle;
  const SerialSettings line = line_8n1(115200);
  if (handle) {
    g_handle = uartlink_port_open(pty.slave_path().c_str(), 0);
    ASSERT_GT(g_handle, 0);
    ASSERT_EQ(0, uartlink_port_set_settings(g_handle, &line));
  } else {
    open_pty();
    ASSERT_EQ(0, set_serial_settings(&suartlinkDevice, line));
  }
  struct Closed {
    ~Closed() {
      if (g_handle > 0) uartlink_port_close(g_handle);
      g_handle = 0;
    }
  } closed;
  SysEvents events;  // outlives the reader
  std::atomic<pid_t> tid{0};
  std::atomic<int32_t> rc{99}, len{99}, status{0};
  std::thread reader([&] {
    tid = uartlink_test::own_tid();
    int32_t n = 0;
    rc = GetParam().read(&n);
    len = n;
    status = uartlink_last_status();
  });
  // On a failed assertion the reader is freed by the close and joined.
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) {
        if (g_handle > 0) {
          uartlink_port_close(g_handle);
        } else {
          uartlink_device_close(&suartlinkDevice);
        }
        t.join();
      }
    }
  } joined{reader};
  ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited";
  // The poll is noted just before it is made: the window starts once the
  // thread sleeps in it.
  const auto asleep_by = Clock::now() + milliseconds(5000);
  while (!uartlink_test::thread_sleeping(tid) && Clock::now() < asleep_by) std::this_thread::yield();
  ASSERT_TRUE(uartlink_test::thread_sleeping(tid)) << "the reader never slept";
  const ThreadCost before = uartlink_test::thread_cost(tid, reader.native_handle());
  std::this_thread::sleep_for(kWindow);
  const ThreadCost after = uartlink_test::thread_cost(tid, reader.native_handle());
  ASSERT_GE(before.wakeups, 0);
  ASSERT_GE(before.cpu_ns, 0);
  EXPECT_LE(after.wakeups - before.wakeups, kMaxWakeups) << "woke while the line was quiet";
  EXPECT_LE(after.cpu_ns - before.cpu_ns, kMaxCpuNs) << "spent CPU while the line was quiet";

  log.clear();
  const auto t0 = Clock::now();
  EXPECT_EQ(0, handle ? uartlink_port_cancel_read(g_handle) : cancel_read());
  reader.join();
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_EQ(0, rc.load());
  EXPECT_EQ(0, len.load());
  EXPECT_EQ(UARTLINK_STATUS_TIMEOUT, status.load());
  // The default port logs its time-out lines; the handle API logs no time-out.
  EXPECT_EQ(handle ? 0 : 1,
            log.driver_errors("===== uartlink : no readable fd  : got Timeout or other Error happen ====="))
      << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Reads, IdleReadTest, ::testing::ValuesIn(kIdleReads),
                         [](const ::testing::TestParamInfo<IdleRead>& i) { return std::string(i.param.name); });

class CancelRead : public DriverTest {};

// A cancel meets only the waits in progress: a read that starts after it
// waits its whole time, and bytes that are there are read.
TEST_F(CancelRead, LeavesLaterReadsAndQueuedBytesAlone) {
  open_pty();
  ASSERT_EQ(0, set_serial_settings(&suartlinkDevice, line_8n1(115200)));
  ASSERT_EQ(0, cancel_read());
  uint8_t dst[64];
  int32_t len = sizeof dst;
  const auto t0 = Clock::now();
  EXPECT_EQ(0, read_data(&suartlinkDevice, dst, &len, 200));
  EXPECT_GE(ms_since(t0), 200);
  ASSERT_TRUE(pty.send({1, 2, 3}));
  ASSERT_EQ(0, cancel_read());
  len = sizeof dst;
  EXPECT_EQ(1, read_count(dst, 3, &len, 1000));
  EXPECT_EQ(3, len);
}

TEST_F(CancelRead, LeavesAWriteThatWaitsForRoomWaiting) {
  open_pty();
  const uartlink_test::PtyFill fill = uartlink_test::fill_until_unwritable(pty.slave_path());
  ASSERT_TRUE(fill.full) << fill.why;
  SysEvents events;  // outlives the writer
  std::atomic<int32_t> result{99};
  Bounded writer([&] {
    const uint8_t b[16] = {};
    result = send_data(&suartlinkDevice, b, sizeof b, 3000);
  });
  ASSERT_TRUE(events.wait_for_poll(POLLOUT, 0, milliseconds(5000))) << "the write never waited for room";
  ASSERT_EQ(0, cancel_read());
  EXPECT_FALSE(writer.finished_within(milliseconds(300))) << "the cancel ended a write";
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  writer.join();
  EXPECT_EQ(-2, result.load());
}

}  // namespace
