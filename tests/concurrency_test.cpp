// Close, re-open and resize beside running transfers: nothing hangs behind a
// waiting transfer, nothing uses a closed descriptor or a freed buffer, and
// two lazy opens never both open. These also run under ThreadSanitizer.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"
#include "pty_fill.h"
#include "sys_events.h"
#include "sys_spy.h"

namespace {

using uartlink_test::BackgroundRead;
using uartlink_test::Bounded;
using uartlink_test::Clock;
using uartlink_test::EndlessFarEnd;
using uartlink_test::ms_since;
using uartlink_test::SysEvents;
using std::chrono::milliseconds;

// Runs `fn` on its own thread and waits at most `limit` for it. A call that
// hangs cannot be recovered from, so the process ends with a failure message
// rather than hanging the whole suite.
void must_finish_within(milliseconds limit, const char* what, std::function<void()> fn) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread([state, fn] {
    fn();
    std::lock_guard<std::mutex> g(state->m);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(state->m);
  if (!state->cv.wait_for(l, limit, [&] { return state->done; })) {
    std::fprintf(stderr, "FATAL: %s did not return within %lld ms\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
}

class Concurrency : public DriverTest {};

TEST_F(Concurrency, CloseWakesAReadThatWaitsWithoutLimit) {
  for (int round = 0; round < 10; ++round) {
    open_pty();
    SysEvents events;  // outlives the reader
    BackgroundRead reader(-1, 4096, 99);  // a room of 99 bytes handed in
    ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited";
    must_finish_within(milliseconds(5000), "close beside a waiting read",
                       [] { uartlink_device_close(&suartlinkDevice); });
    reader.join();
    EXPECT_TRUE(reader.finished());
    EXPECT_EQ(-2, reader.rc()) << log.dump();
    EXPECT_EQ(0, reader.len());
    EXPECT_EQ(-1, uartlink.fd);
    EXPECT_EQ(1, uartlink.block_open);
  }
  EXPECT_GE(log.driver_errors("wait_for_data:uartlink_device_close() was called"), 10);
}

TEST_F(Concurrency, CloseWakesAWriteThatWaitsForRoom) {
  open_pty();
  // Nobody reads the master: the port stays unwritable.
  const uartlink_test::PtyFill fill = uartlink_test::fill_until_unwritable(pty.slave_path());
  ASSERT_TRUE(fill.full) << fill.why;
  SysEvents events;  // outlives the writer
  int32_t result = 99;
  std::thread writer([&] {
    const uint8_t b[16] = {};
    result = send_data(&suartlinkDevice, b, sizeof b, -1);
  });
  // On failure the close below still frees the writer, so it can be joined.
  EXPECT_TRUE(events.wait_for_poll(POLLOUT, 0, milliseconds(5000))) << "the write never waited for room";
  must_finish_within(milliseconds(5000), "close beside a waiting write",
                     [] { uartlink_device_close(&suartlinkDevice); });
  writer.join();
  EXPECT_EQ(-2, result);
  EXPECT_EQ(1, log.driver_errors("Fail : ret != fd_writeable")) << log.dump();
}

// A far end that never falls silent (16 bytes every 20 ms), a bulk buffer far
// larger than what arrives: without the close the read would gather for
// minutes. Between two chunks the gather waits for at most the burst gap, or
// without one the line's silence (the fixture's pty was never made raw by the
// driver); the close ends the gather there, without sitting out that wait.
struct EndlessBurst {
  const char* name;
  int32_t gap_ms;            // 0: none
  int32_t wait_ms;           // the wait between chunks: the gap, or the line's silence
  long long close_within_ms;  // less than that wait
};

void PrintTo(const EndlessBurst& c, std::ostream* os) { *os << c.name; }

class ConcurrencyEndlessBurst : public Concurrency, public ::testing::WithParamInterface<EndlessBurst> {};

TEST_P(ConcurrencyEndlessBurst, CloseEndsTheGatherBetweenChunks) {
  const EndlessBurst& c = GetParam();
  ASSERT_EQ(0, set_burst_gap(c.gap_ms));
  open_pty();
  ASSERT_EQ(1, set_buf_size(&suartlinkDevice, 64, 1 << 20));
  SysEvents events;  // outlives the reader
  EndlessFarEnd far_end(pty);
  BackgroundRead reader(-1, 1 << 20, 0);  // room 0: up to the bulk size
  // Still gathering after longer than one wait between chunks: the far end
  // takes at least 20 ms for each further 16 bytes.
  const size_t bytes = 16 * static_cast<size_t>(c.wait_ms / 20 + 2);
  ASSERT_TRUE(events.wait_for_poll(POLLIN, bytes, milliseconds(10000)))
      << "read " << events.bytes_read() << " bytes";
  EXPECT_FALSE(reader.finished());
  const auto t0 = Clock::now();
  must_finish_within(milliseconds(5000), "close during a burst",
                     [] { uartlink_device_close(&suartlinkDevice); });
  const long long took = ms_since(t0);
  reader.join();
  far_end.stop();
  EXPECT_LT(took, c.close_within_ms) << "the close waited for the wait between chunks";
  EXPECT_EQ(1, reader.rc());
  EXPECT_GE(reader.len(), static_cast<int32_t>(bytes));
  const std::vector<uint8_t> got = reader.bytes();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(0x42, got[i]) << "byte " << i;
}

const EndlessBurst kEndlessBursts[] = {
    {"LineSilence", 0, 500, 400},
    {"BurstGap", 300, 300, 250},
};

INSTANTIATE_TEST_SUITE_P(Waits, ConcurrencyEndlessBurst, ::testing::ValuesIn(kEndlessBursts),
                         [](const ::testing::TestParamInfo<EndlessBurst>& i) { return std::string(i.param.name); });

// Each short port call holds the close gate for a moment only, but sixteen
// threads making them back to back always leave one of them in it: a close
// gets in only because callers that come while it is pending wait for it.
TEST_F(Concurrency, ShortCallsBackToBackDoNotHoldOffAClose) {
  open_pty();
  // Once the port is closed each returns a negative result, which ends its
  // caller's loop; but the modem line's, which reads as off, ends at `stop`.
  int32_t (*const calls[])(SerialSettings*) = {
      [](SerialSettings*) { return bytes_available(); },
      [](SerialSettings*) { return flush_port(1); },  // the output queue: nothing of the far end's is lost
      [](SerialSettings*) { return get_signal(&suartlinkDevice, 0); },
      [](SerialSettings* s) { return get_serial_settings(&suartlinkDevice, s); },
  };
  constexpr int kCallers = 16;
  std::atomic<bool> stop{false};
  std::atomic<long> made[kCallers] = {};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      SerialSettings s{};
      while (!stop && calls[i % 4](&s) >= 0) ++made[i];
    });
  }
  const auto going = Clock::now();
  for (int i = 0; i < kCallers; ++i) {
    while (made[i] < 20 && ms_since(going) < 5000) std::this_thread::yield();
  }
  const auto t0 = Clock::now();
  Bounded closer([] { uartlink_device_close(&suartlinkDevice); });
  const bool closed = closer.finished_within(milliseconds(2000));
  const long long took = ms_since(t0);
  stop = true;  // frees a close that is still kept out
  for (std::thread& t : callers) t.join();
  closer.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_GE(made[i].load(), 20) << "caller " << i << " never got going";
  EXPECT_TRUE(closed) << "the close still waited after " << took << " ms behind " << kCallers << " threads of short calls";
}

TEST_F(Concurrency, CloseDoesNotWaitForTheWritePause) {
  open_pty();
  const std::vector<uint8_t> bytes = pattern(2000);  // 3 s of pause
  Bounded writer([&] { EXPECT_EQ(2000, send_data(&suartlinkDevice, bytes.data(), 2000, 1000)); });
  EXPECT_EQ(bytes, pty.receive(2000, 2000));  // written; the pause is running
  const auto t0 = Clock::now();
  must_finish_within(milliseconds(2500), "close during a write pause",
                     [] { uartlink_device_close(&suartlinkDevice); });
  // The close did not sit out the pause, and it ended the pause: the writer
  // is back with its count long before the pause's 3 s.
  EXPECT_TRUE(writer.finished_within(milliseconds(1500)))
      << "still pausing " << std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count()
      << " ms after the close began";
  writer.join();
}

TEST_F(Concurrency, ReopenAndResizeDoNotWaitForAReadThatWaitsWithoutLimit) {
  open_pty();
  SysEvents events;  // outlives the reader
  BackgroundRead reader(-1, 4096, 0);  // room 0: up to the bulk size
  ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited";
  must_finish_within(milliseconds(5000), "set_buf_size beside a waiting read",
                     [] { EXPECT_EQ(1, set_buf_size(&suartlinkDevice, 128, 1024)); });
  const int held = uartlink.fd;
  must_finish_within(milliseconds(5000), "re-open beside a waiting read", [this] {
    EXPECT_EQ(0, uartlink_device_open(&suartlinkDevice));
    EXPECT_EQ(0, open_port(&suartlinkDevice, pty.slave_path().c_str()));
  });
  EXPECT_FALSE(reader.finished());
  // The far end speaks: the waiting read wakes and reads it through whatever
  // descriptor the port holds now.
  ASSERT_TRUE(pty.send({1, 2, 3}));
  ASSERT_TRUE(reader.finished_within(milliseconds(5000)));
  reader.join();
  EXPECT_EQ(1, reader.rc());
  EXPECT_EQ(3, reader.len());
  ::close(held);  // forgotten by the re-open, as intended
}

TEST_F(Concurrency, TwoLazyOpensAtOnceOpenOnce) {
  for (int round = 0; round < 30; ++round) {
    // A stored path and no descriptor, as after an open that failed.
    ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
    snprintf(uartlink.path, sizeof uartlink.path, "%s", pty.slave_path().c_str());
    ASSERT_EQ(-1, uartlink.fd);

    SysSpy spy;
    std::atomic<int> go{0};
    std::thread writer([&] {
      const uint8_t b = 7;
      ++go;
      while (go < 2) {
      }
      EXPECT_EQ(1, send_data(&suartlinkDevice, &b, 1, 1000));
    });
    std::thread reader([&] {
      uint8_t dst[4096];
      int32_t len = 0;
      ++go;
      while (go < 2) {
      }
      read_data(&suartlinkDevice, dst, &len, 0);
    });
    writer.join();
    reader.join();
    EXPECT_EQ(1, spy.count("open " + pty.slave_path())) << spy.dump();
    pty.receive(1, 100);
    ::close(uartlink.fd);
    uartlink.fd = -1;
  }
}

// Writers, readers, closes, re-opens and resizes at random for a while. What
// is checked: each call returns one of its results, bytes that arrive are
// bytes that were sent, and the sanitizers see no misuse.
TEST_F(Concurrency, MixedTrafficWithClosesReopensAndResizes) {
  open_pty();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, writes{0}, closes{0};
  std::thread far_end([&] {
    uint8_t buf[512];
    while (!stop) {
      struct pollfd p = {pty.master(), POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = ::read(pty.master(), buf, sizeof buf);
        if (n > 0) pty.send(std::vector<uint8_t>(buf, buf + n));  // echo
      }
    }
  });
  std::thread writer([&] {
    const std::vector<uint8_t> b(8, 0x61);
    while (!stop) {
      const int32_t r = send_data(&suartlinkDevice, b.data(), 8, 20);
      EXPECT_TRUE(r == 8 || r == 0 || r == -1 || r == -2) << r;
      ++writes;
    }
  });
  std::thread reader([&] {
    std::vector<uint8_t> dst(4096);
    std::mt19937 rng(54321);
    while (!stop) {
      // The echo never falls silent, so a burst ends when the room is used
      // up; small rooms keep each read (and a resize behind it) short.
      const int32_t room = static_cast<int32_t>(64 + rng() % 960);
      int32_t len = room;
      const int32_t r = read_data(&suartlinkDevice, dst.data(), &len, 30);
      EXPECT_TRUE(r == 1 || r == 0 || r == -1 || r == -2) << r;
      if (r == 1) {
        EXPECT_LE(len, room);
        for (int i = 0; i < len; ++i) ASSERT_EQ(0x61, dst[static_cast<size_t>(i)]);
      }
      ++reads;
    }
  });
  std::thread manager([&] {
    std::mt19937 rng(12345);
    while (!stop) {
      switch (rng() % 4) {
        case 0:
          uartlink_device_close(&suartlinkDevice);
          ++closes;
          break;
        case 1: {
          // Re-open: the descriptor held is forgotten; close it first so the
          // test does not leak one per round.
          uartlink_device_close(&suartlinkDevice);
          uartlink_device_open(&suartlinkDevice);
          open_port(&suartlinkDevice, pty.slave_path().c_str());
          break;
        }
        case 2:
          set_buf_size(&suartlinkDevice, static_cast<int32_t>(16 + rng() % 512),
                       static_cast<int32_t>(rng() % 3 == 0 ? 0 : 64 + rng() % 4096));
          break;
        default:
          get_FD(&suartlinkDevice);
          break;
      }
      std::this_thread::sleep_for(milliseconds(rng() % 40));
    }
  });
  std::this_thread::sleep_for(milliseconds(2500));
  stop = true;
  must_finish_within(milliseconds(10000), "the mixed-traffic threads", [&] {
    writer.join();
    reader.join();
    manager.join();
    far_end.join();
  });
  EXPECT_GT(writes.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(closes.load(), 0);
}

}  // namespace
