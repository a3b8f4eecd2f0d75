// read_count on a pseudo-terminal: a read that ends at a count of bytes, at
// its time-out, at the burst gap, at a close or a hang-up, and leaves what
// it does not take for the next read. These also run under ThreadSanitizer.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"
#include "fake_modem.h"
#include "sys_counter.h"
#include "sys_events.h"
#include "sys_spy.h"

namespace {

using uartlink_test::Bounded;
using uartlink_test::Clock;
using uartlink_test::ms_since;
using std::chrono::milliseconds;

struct CountRead {
  int32_t rc = 99;
  int32_t len = -7;
  std::vector<uint8_t> bytes;
  int32_t status = -1;
  long long took_ms = 0;
};

// One read_count into a buffer of exactly `count` bytes, guarded on both
// sides, so a read past the count shows.
CountRead count_read(int32_t count, int32_t timeout_ms) {
  constexpr uint8_t kGuard = 0xEE;
  std::vector<uint8_t> buf(static_cast<size_t>(count) + 64, kGuard);
  CountRead r;
  const auto t0 = Clock::now();
  r.rc = read_count(buf.data() + 32, count, &r.len, timeout_ms);
  r.took_ms = ms_since(t0);
  r.status = uartlink_last_status();
  if (r.len > 0) r.bytes.assign(buf.begin() + 32, buf.begin() + 32 + r.len);
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(kGuard, buf[i]) << "written before the buffer";
    EXPECT_EQ(kGuard, buf[buf.size() - 1 - i]) << "written past the count";
  }
  return r;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

// read_count on a thread of its own, for a close or a hang-up beside it.
// waits(n) is true once it waits for bytes with n bytes read (0: the wait
// for the first byte; after a first chunk, the wait for the next).
class BackgroundCount {
 public:
  BackgroundCount(int32_t count, int32_t timeout_ms)
      : task_([this, count, timeout_ms] { result_ = count_read(count, timeout_ms); }) {}
  ~BackgroundCount() { task_.join(); }  // before events_ goes
  bool waits(size_t bytes_read = 0) { return events_.wait_for_poll(POLLIN, bytes_read, milliseconds(5000)); }
  bool finished_within(milliseconds limit) const { return task_.finished_within(limit); }
  const CountRead& result() {
    task_.join();
    return result_;
  }

 private:
  uartlink_test::SysEvents events_;  // first: in place before the thread starts
  CountRead result_;
  Bounded task_;  // last: the thread starts once the rest is in place
};

class ReadCount : public DriverTest {};

// ---------------------------------------------------------------------------
// Where it ends
// ---------------------------------------------------------------------------

TEST_F(ReadCount, CountMetAtOnceReturnsThatManyAndLeavesTheRest) {
  open_pty();
  const std::vector<uint8_t> sent = pattern(30, 1);
  ASSERT_TRUE(pty.send(sent));
  const CountRead r = count_read(20, 2000);
  EXPECT_EQ(1, r.rc) << log.dump();
  EXPECT_EQ(slice(sent, 0, 20), r.bytes);
  EXPECT_EQ(UARTLINK_STATUS_OK, r.status);
  EXPECT_LT(r.took_ms, 300) << "waited for the line's silence";
  EXPECT_EQ(10, bytes_available());
}

// The far end answers in pieces, with pauses longer than the line's half
// second of silence: neither ends the read, only the count does.
TEST_F(ReadCount, CountMetOverSeveralChunks) {
  struct Case {
    int pieces;
    int pause_ms;
  };
  for (const Case& c : {Case{4, 30}, Case{2, 700}}) {
    SCOPED_TRACE(std::to_string(c.pieces) + " pieces " + std::to_string(c.pause_ms) + " ms apart");
    open_pty();
    const size_t piece = 24 / static_cast<size_t>(c.pieces);
    const std::vector<uint8_t> sent = pattern(24, 2);
    std::atomic<long long> last_sent_ms{0};
    const auto t0 = Clock::now();
    std::thread far_end([&] {
      for (int i = 0; i < c.pieces; ++i) {
        std::this_thread::sleep_for(milliseconds(c.pause_ms));
        if (i == c.pieces - 1) last_sent_ms = ms_since(t0);
        pty.send(slice(sent, static_cast<size_t>(i) * piece, piece));
      }
    });
    const CountRead r = count_read(24, 10000);
    const long long returned_ms = ms_since(t0);
    far_end.join();
    EXPECT_EQ(1, r.rc) << log.dump();
    EXPECT_EQ(sent, r.bytes);
    EXPECT_LT(returned_ms - last_sent_ms, 300) << "did not return at the count";
  }
}

TEST_F(ReadCount, CountNotMetByTheTimeOut) {
  open_pty();
  struct Case {
    size_t sent;
    int32_t timeout_ms;
    int32_t rc;
    int32_t status;
  };
  // Fewer bytes than the count by the time-out is a time-out, with the bytes.
  for (const Case& c : {Case{7, 300, 1, UARTLINK_STATUS_TIMEOUT}, Case{0, 300, 0, UARTLINK_STATUS_TIMEOUT},
                        Case{5, 0, 1, UARTLINK_STATUS_TIMEOUT}, Case{0, 0, 0, UARTLINK_STATUS_TIMEOUT}}) {
    SCOPED_TRACE(std::to_string(c.sent) + " bytes, time-out " + std::to_string(c.timeout_ms));
    const std::vector<uint8_t> sent = pattern(c.sent, 3);
    ASSERT_TRUE(pty.send(sent));
    // A zero time-out takes only what is queued: wait until the pty has it.
    for (int i = 0; i < 500 && bytes_available() < static_cast<int32_t>(c.sent); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    const CountRead r = count_read(20, c.timeout_ms);
    EXPECT_EQ(c.rc, r.rc) << log.dump();
    EXPECT_EQ(sent, r.bytes);
    EXPECT_EQ(static_cast<int32_t>(c.sent), r.len);
    EXPECT_EQ(c.status, r.status);
    EXPECT_GE(r.took_ms, c.timeout_ms - 10);
    EXPECT_LT(r.took_ms, c.timeout_ms + 1500);
  }
}

// The time-out counts from the call: the wait for another reader to finish
// is part of it.
TEST_F(ReadCount, TheTimeOutCountsFromTheCall) {
  open_pty();
  BackgroundCount other(20, 400);  // holds the read lock while it waits
  ASSERT_TRUE(other.waits());
  const CountRead r = count_read(20, 600);
  EXPECT_EQ(0, other.result().rc);
  EXPECT_EQ(0, r.rc);
  EXPECT_GE(r.took_ms, 590);
  EXPECT_LT(r.took_ms, 900) << "the time-out started after the other read";
}

TEST_F(ReadCount, TheBurstGapEndsIt) {
  open_pty();
  ASSERT_EQ(0, set_burst_gap(20));
  const std::vector<uint8_t> first = pattern(5, 4);
  const std::vector<uint8_t> second = pattern(5, 5);
  std::thread far_end([&] {
    pty.send(first);
    std::this_thread::sleep_for(milliseconds(400));
    pty.send(second);
  });
  const CountRead r = count_read(20, 5000);
  const CountRead next = count_read(20, 5000);
  far_end.join();
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(first, r.bytes);
  EXPECT_EQ(UARTLINK_STATUS_OK, r.status) << "the gap, not the time-out, ended it";
  EXPECT_LT(r.took_ms, 300);
  EXPECT_EQ(second, next.bytes) << "the second piece was lost";
}

// ---------------------------------------------------------------------------
// A close or a hang-up during the wait
// ---------------------------------------------------------------------------

TEST_F(ReadCount, CloseDuringTheWait) {
  for (size_t before : {size_t{0}, size_t{6}}) {
    SCOPED_TRACE(std::to_string(before) + " bytes before the close");
    open_pty();
    const std::vector<uint8_t> sent = pattern(before, 6);
    ASSERT_TRUE(pty.send(sent));
    BackgroundCount reader(20, -1);
    ASSERT_TRUE(reader.waits(before));  // with bytes: in the wait for more
    const auto t0 = Clock::now();
    ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
    EXPECT_LT(ms_since(t0), 300) << "the close waited for the read";
    ASSERT_TRUE(reader.finished_within(milliseconds(2000)));
    const CountRead& r = reader.result();
    if (before == 0) {
      EXPECT_EQ(-2, r.rc);
      EXPECT_EQ(0, r.len);
      EXPECT_EQ(UARTLINK_STATUS_CLOSED, r.status);
    } else {
      EXPECT_EQ(1, r.rc);
      EXPECT_EQ(sent, r.bytes);
      EXPECT_EQ(UARTLINK_STATUS_OK, r.status);
    }
  }
}

TEST_F(ReadCount, HangUpDuringTheWait) {
  for (size_t before : {size_t{0}, size_t{6}}) {
    SCOPED_TRACE(std::to_string(before) + " bytes before the hang-up");
    PtyPair line;
    ASSERT_TRUE(line.ok());
    open_driver(line.slave_path());
    ASSERT_GT(uartlink.fd, 0);
    const std::vector<uint8_t> sent = pattern(before, 7);
    ASSERT_TRUE(line.send(sent));
    BackgroundCount reader(20, -1);
    ASSERT_TRUE(reader.waits(before));
    line.close_master();
    ASSERT_TRUE(reader.finished_within(milliseconds(2000))) << "the hang-up did not end the read";
    const CountRead& r = reader.result();
    EXPECT_EQ(sent, r.bytes);
    EXPECT_EQ(before == 0 ? UARTLINK_STATUS_HANGUP : UARTLINK_STATUS_OK, r.status);
    reset_driver_to_loaded();
  }
}

// A re-open ends a read between two chunks within a slice of the line's
// silence time, with the bytes it has; it reads nothing of the new port.
TEST_F(ReadCount, AReopenEndsTheGatherWithTheBytesItHas) {
  open_pty();
  const int old_fd = uartlink.fd;
  PtyPair other;
  ASSERT_TRUE(other.ok());
  const std::vector<uint8_t> sent = pattern(6, 8);
  ASSERT_TRUE(pty.send(sent));
  BackgroundCount reader(20, -1);
  ASSERT_TRUE(reader.waits(sent.size()));  // the bytes taken, in the wait for more
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  ASSERT_EQ(0, open_port(&suartlinkDevice, other.slave_path().c_str()));
  ASSERT_TRUE(reader.finished_within(milliseconds(2000)));
  const CountRead& r = reader.result();
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(sent, r.bytes);
  ::close(old_fd);
}

// ---------------------------------------------------------------------------
// Nothing lost between calls
// ---------------------------------------------------------------------------

TEST_F(ReadCount, BytesLeftGoToTheNextReadOfEitherKind) {
  open_pty();
  const std::vector<uint8_t> sent = pattern(75, 9);
  ASSERT_TRUE(pty.send(sent));
  const CountRead a = count_read(20, 1000);
  std::vector<uint8_t> dst(4096);
  int32_t room = 15;  // read_data into a smaller room takes no more than fits
  ASSERT_EQ(1, read_data(&suartlinkDevice, dst.data(), &room, 1000));
  const std::vector<uint8_t> b(dst.begin(), dst.begin() + room);
  const CountRead c = count_read(25, 1000);
  int32_t len = 4096;
  ASSERT_EQ(1, read_data(&suartlinkDevice, dst.data(), &len, 1000));
  const std::vector<uint8_t> d(dst.begin(), dst.begin() + len);
  EXPECT_EQ(slice(sent, 0, 20), a.bytes);
  EXPECT_EQ(slice(sent, 20, 15), b);
  EXPECT_EQ(slice(sent, 35, 25), c.bytes);
  EXPECT_EQ(slice(sent, 60, 15), d);
}

// Each read() asks for no more than the count still open, whatever the
// chunks the far end sends: on a line the driver made raw exactly that, on
// any other no more than is waiting either.
std::mutex g_reads_mutex;
std::vector<std::pair<size_t, ssize_t>> g_reads;  // asked, returned

TEST_F(ReadCount, NeverAsksTheTtyForMoreThanTheCountLeft) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "a line the driver made raw" : "a line of unknown mode");
    open_pty();
    if (raw) {
      uartlink_test::FakeModem modem;  // a pty has no modem lines
      SerialSettings s{};
      s.baudRates = 115200;
      s.dataBits = 1;
      ASSERT_EQ(0, set_serial_settings(&suartlinkDevice, s)) << log.dump();
    }
    {
      std::lock_guard<std::mutex> g(g_reads_mutex);
      g_reads.clear();
    }
    uartlink_detail::sys.read = [](int fd, void* b, size_t n) {
      const ssize_t got = uartlink_detail::real_sys.read(fd, b, n);
      std::lock_guard<std::mutex> g(g_reads_mutex);
      g_reads.emplace_back(n, got);
      return got;
    };
    const std::vector<uint8_t> sent = pattern(26, 10);
    std::thread far_end([&] {
      for (size_t i = 0; i < 26; i += 5) {
        std::this_thread::sleep_for(milliseconds(20));
        pty.send(slice(sent, i, std::min<size_t>(5, 26 - i)));
      }
    });
    const CountRead r = count_read(20, 5000);
    far_end.join();
    uartlink_detail::sys.read = uartlink_detail::real_sys.read;
    EXPECT_EQ(slice(sent, 0, 20), r.bytes);
    {
      std::lock_guard<std::mutex> g(g_reads_mutex);
      ASSERT_GE(g_reads.size(), 2u) << "the far end's pieces came in one chunk";
      ssize_t got = 0;
      for (const auto& read : g_reads) {
        if (raw) {
          EXPECT_EQ(static_cast<size_t>(20 - got), read.first);
        } else {
          EXPECT_LE(read.first, static_cast<size_t>(20 - got));
        }
        got += std::max<ssize_t>(read.second, 0);
      }
      EXPECT_EQ(20, got);
    }
    for (int i = 0; i < 500 && bytes_available() < 6; ++i) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(6, bytes_available());
    ASSERT_EQ(0, flush_port(0));  // the next round starts from an empty line
    reset_driver_to_loaded();
  }
}

// A count beyond the read buffers' size is gathered whole, in one call.
TEST_F(ReadCount, ACountBeyondTheBulkBufferIsGatheredWhole) {
  open_pty();
  const std::vector<uint8_t> sent = pattern(20000, 11);
  std::thread far_end([&] { pty.send(sent); });
  const CountRead r = count_read(20000, 10000);
  far_end.join();
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(20000, r.len);
  EXPECT_TRUE(sent == r.bytes) << "bytes lost, repeated or reordered";
  EXPECT_EQ(4096, BulkRecv_Size);
}

// ---------------------------------------------------------------------------
// Refused arguments, no port
// ---------------------------------------------------------------------------

TEST_F(ReadCount, BadArgumentsAreRefusedWithoutASystemCall) {
  open_pty();
  const std::vector<uint8_t> sent = pattern(5, 12);
  ASSERT_TRUE(pty.send(sent));
  uint8_t buf[16];
  int32_t len = 99;
  struct Case {
    uint8_t* dst;
    int32_t count;
    int32_t* len;
    int32_t timeout_ms;
    const char* line;
  };
  const Case cases[] = {
      {buf, 0, &len, 100, "read_count : count 0 outside 1 to 65536 refused"},
      {buf, -1, &len, 100, "read_count : count -1 outside 1 to 65536 refused"},
      {buf, 65537, &len, 100, "read_count : count 65537 outside 1 to 65536 refused"},
      {buf, INT32_MIN, &len, 100, "read_count : count -2147483648 outside 1 to 65536 refused"},
      {buf, INT32_MAX, &len, 100, "read_count : count 2147483647 outside 1 to 65536 refused"},
      {buf, 4, &len, -2, "read_count : time-out -2 refused"},
      {buf, 4, &len, INT32_MIN, "read_count : time-out -2147483648 refused"},
      {nullptr, 4, &len, 100, "read_count : no buffer to read into"},
      {buf, 4, nullptr, 100, "read_count : no buffer to read into"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    len = 99;
    uartlink_test::SysCounter counter;
    EXPECT_EQ(-1, read_count(c.dst, c.count, c.len, c.timeout_ms));
    EXPECT_EQ(0, counter.calls());
    EXPECT_EQ(UARTLINK_STATUS_INVALID, uartlink_last_status());
    EXPECT_EQ(1, log.driver_errors(c.line)) << log.dump();
    if (c.len != nullptr) {
      EXPECT_EQ(0, len);
    }
  }
  // The bytes are all still there, and the edges of the range are taken.
  const CountRead one = count_read(1, 1000);
  EXPECT_EQ(slice(sent, 0, 1), one.bytes);
  const CountRead most = count_read(65536, 300);
  EXPECT_EQ(slice(sent, 1, 4), most.bytes);
}

TEST_F(ReadCount, BeforeTheFirstOpenAndAfterAClose) {
  CountRead r = count_read(4, 100);
  EXPECT_EQ(-1, r.rc);
  EXPECT_EQ(0, r.len);
  EXPECT_EQ(UARTLINK_STATUS_CLOSED, r.status);
  EXPECT_EQ(1, log.driver_errors("read_count : uart link device did not exist")) << log.dump();

  open_pty();
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  ASSERT_TRUE(pty.send({1, 2, 3}));
  log.clear();
  r = count_read(4, 100);
  EXPECT_EQ(-2, r.rc);
  EXPECT_EQ(0, r.len);
  EXPECT_EQ(UARTLINK_STATUS_CLOSED, r.status);
  EXPECT_EQ(1, log.driver_errors("read_count : open_uartlink_internal fail")) << log.dump();
}

}  // namespace
