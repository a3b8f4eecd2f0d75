// The data path on a pseudo-terminal: the readiness wait, writes and their
// pause, burst reads into the receive buffers, and resizing those buffers.
//
// The test holds the master; the driver opens the slave, which is raw with
// VMIN 0 / VTIME 5, so a burst ends after half a second of silence. Stand-ins
// in the system-call table record the pause instead of taking it, shorten or
// fail a write, make a read find nothing, and refuse allocations.

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "sys_spy.h"

namespace {

using uartlink_detail::real_sys;
using uartlink_detail::sys;

const char kSocketError[] = "===socket error happen===";
const char kClosed[] = "wait_for_data:uartlink_device_close() was called";
const char kNotWritable[] = "Fail : ret != fd_writeable";
const char kWriteError[] = " Command write reported error! -1";
const char kNoReadable[] = "===== uartlink : no readable fd  : got Timeout or other Error happen =====";

using Clock = std::chrono::steady_clock;

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
long long ms_since(Clock::time_point from) { return ms_between(from, Clock::now()); }

bool all_zero(const uint8_t* p, int32_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The byte counts that read() was asked for, in order.
std::vector<size_t> read_requests(const SysSpy& spy) {
  std::vector<size_t> out;
  for (const std::string& c : spy.calls()) {
    if (c.compare(0, 5, "read ") == 0) out.push_back(std::stoul(c.substr(c.rfind(' ') + 1)));
  }
  return out;
}

// Stand-ins, installed after a SysSpy so that they still leave a record.
void record_pause_only() {
  sys.sleep_us = [](uint64_t us) { SysSpy::note("sleep " + std::to_string(us)); };
}

// Allocations through the driver's table come back full of garbage, so that
// a missing zero-fill shows; the n-th of them (counted from 1) is refused.
class MallocSeam {
 public:
  explicit MallocSeam(int refuse_nth) {
    refuse_ = refuse_nth;
    calls_ = 0;
    sys.malloc = [](size_t n) -> void* {
      if (++calls_ == refuse_) return nullptr;
      void* p = real_sys.malloc(n);
      if (p != nullptr) memset(p, 0xCD, n);
      return p;
    };
  }
  ~MallocSeam() { sys.malloc = real_sys.malloc; }
  MallocSeam(const MallocSeam&) = delete;
  MallocSeam& operator=(const MallocSeam&) = delete;

 private:
  static inline int refuse_ = 0;
  static inline int calls_ = 0;
};

// What one read_data call gave back.
struct Received {
  int32_t rc = 0;
  int32_t len = 0;
  std::vector<uint8_t> bytes;
};

class Transfer : public DriverTest {
 protected:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kUntouched = 0xA5;

  // One read_data into a destination of `room` bytes followed by a guard,
  // with *len entering as `capacity`. Nothing past the stored length may
  // change, and the length may not exceed the room.
  Received read_port(int32_t timeout_ms, int32_t capacity = 0, size_t room = 4096) {
    std::vector<uint8_t> dst(room + kGuard, kUntouched);
    Received r;
    r.len = capacity;
    r.rc = suartlinkDevice.read_data(&suartlinkDevice, dst.data(), &r.len, timeout_ms);
    const size_t stored = std::min(static_cast<size_t>(std::max(r.len, 0)), room);
    EXPECT_LE(r.len, static_cast<int32_t>(room)) << "more bytes than the destination holds";
    for (size_t i = stored; i < dst.size(); ++i) {
      if (dst[i] != kUntouched) {
        ADD_FAILURE() << "byte " << i << " written past the stored length " << r.len;
        break;
      }
    }
    r.bytes.assign(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(stored));
    return r;
  }

  int32_t write_port(const std::vector<uint8_t>& bytes, int32_t timeout_ms) {
    return suartlinkDevice.send_data(&suartlinkDevice, bytes.data(), static_cast<int32_t>(bytes.size()),
                                     timeout_ms);
  }
};

// ---------------------------------------------------------------------------
// The readiness wait
// ---------------------------------------------------------------------------
using TransferWait = Transfer;

TEST_F(TransferWait, ReadyPortIsReportedAndTheTimeOutReachesPollInMilliseconds) {
  open_pty();
  ASSERT_TRUE(pty.send({0x42}));  // readable; a pty with room is writable
  SysSpy spy;
  const std::string poll_of_port = "poll " + std::to_string(uartlink.fd) + " ";
  for (int32_t t : {-1, 0, 1, 1500, INT32_MAX}) {
    SCOPED_TRACE("time-out " + std::to_string(t));
    spy.clear();
    EXPECT_EQ(1, wait_for_data(0, t));
    EXPECT_EQ(fd_writeable, wait_for_data(1, t));
    EXPECT_EQ(2, spy.count(poll_of_port + std::to_string(t))) << spy.dump();
  }
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(TransferWait, NothingReadyEndsWithZeroAfterTheTimeOut) {
  open_pty();
  auto t0 = Clock::now();
  EXPECT_EQ(0, wait_for_data(0, 0));
  EXPECT_LT(ms_since(t0), 5000);

  t0 = Clock::now();
  EXPECT_EQ(0, wait_for_data(0, 1500));
  const long long waited = ms_since(t0);
  EXPECT_GE(waited, 1200);
  EXPECT_LT(waited, 10000);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(TransferWait, NoLimitSeesDataThatArrivesLater) {
  open_pty();
  const auto t0 = Clock::now();
  std::thread far_end([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pty.send({1, 2, 3});
  });
  const int32_t r = wait_for_data(0, -1);
  const long long waited = ms_since(t0);
  far_end.join();
  EXPECT_EQ(1, r);
  EXPECT_GE(waited, 240);
}

TEST_F(TransferWait, NegativeTimeOutOtherThanNoLimitIsAnError) {
  open_pty();
  // Both directions are ready, so a wait that went ahead would not give -1.
  ASSERT_TRUE(pty.send({0x42}));
  int expected_lines = 0;
  for (int32_t t : {-2, -5, -1000, INT32_MIN}) {
    for (uint8_t direction : {0, 1}) {
      SCOPED_TRACE("time-out " + std::to_string(t) + ", direction " + std::to_string(direction));
      EXPECT_EQ(-1, wait_for_data(direction, t));
      EXPECT_EQ(++expected_lines, log.driver_errors(kSocketError)) << log.dump();
    }
  }
}

TEST_F(TransferWait, ClosedPortGivesMinusTwoWhateverTheTimeOut) {
  open_pty();
  ASSERT_TRUE(pty.send({0x42}));
  uartlink.block_open = 1;
  int expected_lines = 0;
  for (int32_t t : {-1, 0, 1500, -5}) {
    for (uint8_t direction : {0, 1}) {
      SCOPED_TRACE("time-out " + std::to_string(t) + ", direction " + std::to_string(direction));
      EXPECT_EQ(-2, wait_for_data(direction, t));
      EXPECT_EQ(++expected_lines, log.driver_errors(kClosed)) << log.dump();
    }
  }
  EXPECT_EQ(0, log.driver_errors(kSocketError));
}

// ---------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------
using TransferWrite = Transfer;

TEST_F(TransferWrite, BytesArriveIntactAfterOneWriteAndThePause) {
  open_pty();
  SysSpy spy;
  const std::vector<uint8_t> out = pattern(200, 3);
  const auto t0 = Clock::now();
  EXPECT_EQ(200, write_port(out, 1000));
  const long long took = ms_since(t0);

  EXPECT_EQ(out, pty.receive(out.size() + 1, 1000));
  EXPECT_EQ(1, spy.count("write " + std::to_string(uartlink.fd) + " 200")) << spy.dump();
  EXPECT_EQ(1, spy.count("write"));
  EXPECT_EQ(1, spy.count("sleep 300000"));
  EXPECT_GE(took, 240);  // 1.5 ms for each of the 200 bytes
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(TransferWrite, ShortCountIsReturnedAndThePauseIsForTheRequestedLength) {
  open_pty();
  SysSpy spy;
  record_pause_only();
  sys.write = [](int fd, const void* b, size_t n) -> ssize_t {
    SysSpy::note("write " + std::to_string(fd) + " " + std::to_string(n));
    return real_sys.write(fd, b, std::min<size_t>(n, 4));
  };
  const std::vector<uint8_t> out = pattern(10, 4);

  EXPECT_EQ(4, write_port(out, 1000));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), pty.receive(10, 500));
  EXPECT_EQ(1, spy.count("write " + std::to_string(uartlink.fd) + " 10")) << spy.dump();
  EXPECT_EQ(1, spy.count("sleep 15000")) << spy.dump();
  EXPECT_EQ(1, spy.count("sleep"));
}

TEST_F(TransferWrite, PauseOfAHugeLengthDoesNotOverflow) {
  open_pty();
  SysSpy spy;
  record_pause_only();
  // Takes a few bytes and never looks at them, so a tiny buffer can stand for
  // a huge one.
  sys.write = [](int fd, const void*, size_t n) -> ssize_t {
    SysSpy::note("write " + std::to_string(fd) + " " + std::to_string(n));
    return 7;
  };
  const uint8_t bytes[8] = {};
  // 2 863 312 is the first length whose pause no longer fits in 32 bits.
  for (int32_t len : {2863312, INT32_MAX}) {
    SCOPED_TRACE("length " + std::to_string(len));
    spy.clear();
    EXPECT_EQ(7, send_data(&suartlinkDevice, bytes, len, 1000));
    EXPECT_EQ(1, spy.count("write " + std::to_string(uartlink.fd) + " " + std::to_string(len))) << spy.dump();
    EXPECT_EQ(1, spy.count("sleep " + std::to_string(1500ull * static_cast<uint64_t>(len)))) << spy.dump();
  }
}

TEST_F(TransferWrite, FailedWriteIsReportedWithoutAPauseAndThePortStaysUsable) {
  open_pty();
  SysSpy spy;
  sys.write = [](int, const void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  const std::vector<uint8_t> out = pattern(10, 5);
  EXPECT_EQ(-1, write_port(out, 1000));
  EXPECT_EQ(1, log.driver_errors(kWriteError)) << log.dump();
  EXPECT_EQ(0, spy.count("sleep")) << spy.dump();

  sys.write = real_sys.write;
  EXPECT_EQ(10, write_port(out, 1000));
  EXPECT_EQ(out, pty.receive(11, 1000));
}

TEST_F(TransferWrite, WritesThatNeverReachTheSystemFail) {
  open_pty();
  const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    const char* what;
    const uint8_t* data;
    int32_t len;
    int32_t timeout_ms;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {"no bytes", nullptr, 10, 1000, {kWriteError}},
      {"negative length", bytes, -1, 1000, {kWriteError}},
      {"most negative length", bytes, INT32_MIN, 1000, {kWriteError}},
      {"the wait fails", bytes, 10, -5, {kSocketError, kNotWritable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    SysSpy spy;
    record_pause_only();
    EXPECT_EQ(-1, send_data(&suartlinkDevice, c.data, c.len, c.timeout_ms));
    EXPECT_EQ(0, spy.count("write")) << spy.dump();
    EXPECT_EQ(0, spy.count("sleep"));
    EXPECT_EQ(c.lines.size(), log.lines().size()) << log.dump();
    for (const char* line : c.lines) EXPECT_EQ(1, log.driver_errors(line)) << log.dump();
  }
  EXPECT_TRUE(pty.receive(1, 200).empty());
}

// Drains the master if the test is still running after `limit`, so that a
// write blocked in the kernel fails the test instead of hanging the suite.
class Unblocker {
 public:
  Unblocker(const PtyPair& pty, std::chrono::seconds limit)
      : thread_([this, &pty, limit] {
          std::unique_lock<std::mutex> l(m_);
          if (cv_.wait_for(l, limit, [this] { return done_; })) return;
          fired_ = true;
          l.unlock();
          pty.receive(SIZE_MAX, 500);
        }) {}
  ~Unblocker() { stop(); }
  Unblocker(const Unblocker&) = delete;
  Unblocker& operator=(const Unblocker&) = delete;
  // Ends the watch; true when it had to drain.
  bool stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

TEST_F(TransferWrite, FullTtyTimesOutAndRecoversOnceDrained) {
  open_pty();
  // Nobody reads the master: fill the slave's output a byte at a time through
  // a non-blocking descriptor of its own, until it takes no more.
  const int filler = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  size_t filled = 0;
  const uint8_t b = 0x5A;
  while (filled < (1u << 20) && ::write(filler, &b, 1) == 1) ++filled;
  const int fill_errno = errno;
  ::close(filler);
  ASSERT_EQ(EAGAIN, fill_errno) << "after " << filled << " bytes";

  SysSpy spy;
  record_pause_only();
  const std::vector<uint8_t> out = pattern(16, 6);
  Unblocker unblocker(pty, std::chrono::seconds(10));
  const auto t0 = Clock::now();
  const int32_t r = write_port(out, 300);
  const long long took = ms_since(t0);
  ASSERT_FALSE(unblocker.stop()) << "the write blocked on a full tty";

  EXPECT_GE(r, 0);
  EXPECT_LT(r, 16);
  if (r == 0) {
    EXPECT_EQ(1, log.driver_errors(kNotWritable)) << log.dump();
    EXPECT_GE(took, 240);
    EXPECT_EQ(0, spy.count("write")) << spy.dump();
  }

  // Drained, the same port takes the next write.
  const std::vector<uint8_t> drained = pty.receive(SIZE_MAX, 300);
  EXPECT_GE(drained.size(), filled);
  EXPECT_EQ(16, write_port(out, 1000));
  EXPECT_EQ(out, pty.receive(17, 1000));
}

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------
using TransferRead = Transfer;

TEST_F(TransferRead, NothingReadableGivesTheWaitResultWithLengthZero) {
  open_pty();
  struct Case {
    int32_t timeout_ms;
    int32_t rc;
    long long min_ms;
    int socket_errors;
  };
  const Case cases[] = {{300, 0, 240, 0}, {0, 0, 0, 0}, {-5, -1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("time-out " + std::to_string(c.timeout_ms));
    log.clear();
    const auto t0 = Clock::now();
    const Received r = read_port(c.timeout_ms, 4096);
    const long long took = ms_since(t0);
    EXPECT_EQ(c.rc, r.rc);
    EXPECT_EQ(0, r.len);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(1, log.driver_errors(kNoReadable)) << log.dump();
    EXPECT_EQ(c.socket_errors, log.driver_errors(kSocketError));
    EXPECT_EQ(1u + c.socket_errors, log.lines().size()) << log.dump();
  }
}

TEST_F(TransferRead, BurstInPiecesIsReturnedWholeOnceTheLineFallsSilent) {
  open_pty();
  const std::vector<uint8_t> burst = pattern(100, 9);
  std::atomic<long long> last_piece_ms{0};
  const auto t0 = Clock::now();
  // Five pieces of 20 bytes, 100 ms apart: far closer than the half second
  // of silence that ends a burst. The read's own time-out only bounds the
  // wait for the first byte.
  std::thread far_end([&] {
    for (size_t i = 0; i < burst.size(); i += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pty.send(std::vector<uint8_t>(burst.begin() + static_cast<std::ptrdiff_t>(i),
                                    burst.begin() + static_cast<std::ptrdiff_t>(i + 20)));
      last_piece_ms = ms_since(t0);
    }
  });
  const Received r = read_port(250);
  const long long returned_ms = ms_since(t0);
  far_end.join();

  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(100, r.len);
  EXPECT_EQ(burst, r.bytes);
  EXPECT_GE(returned_ms - last_piece_ms, 400);  // half a second of silence, with slack
  EXPECT_LT(returned_ms, 10000);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(TransferRead, ReadableButNothingReadGivesOneWithLengthZero) {
  open_pty();
  const std::vector<uint8_t> in = pattern(5, 10);
  ASSERT_TRUE(pty.send(in));
  sys.read = [](int, void*, size_t) -> ssize_t { return 0; };
  const Received empty = read_port(1000);
  EXPECT_EQ(1, empty.rc);
  EXPECT_EQ(0, empty.len);
  EXPECT_TRUE(log.lines().empty()) << log.dump();

  sys.read = real_sys.read;  // the bytes are still queued
  const Received r = read_port(1000);
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(in, r.bytes);
}

TEST_F(TransferRead, HungUpFarEndCountsAsReadableWithNothingRead) {
  open_pty();
  pty.close_master();  // the module went away
  const auto t0 = Clock::now();
  const Received r = read_port(-1);
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(0, r.len);
  EXPECT_LT(ms_since(t0), 5000);
}

TEST_F(TransferRead, MissingLengthOrDestinationIsRefusedAndNothingIsConsumed) {
  open_pty();
  const std::vector<uint8_t> in = pattern(5, 11);
  ASSERT_TRUE(pty.send(in));
  uint8_t dst[4096];
  EXPECT_EQ(-1, read_data(&suartlinkDevice, dst, nullptr, 1000));
  int32_t len = 55;
  EXPECT_EQ(-1, read_data(&suartlinkDevice, nullptr, &len, 1000));
  EXPECT_EQ(0, len);

  const Received r = read_port(1000);
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(in, r.bytes);
}

// A burst gathered over several reads with given buffer sizes and capacity.
struct BurstCase {
  const char* name;
  int32_t per_read, bulk;  // given to set_buf_size; 0 and 0: the defaults
  int32_t capacity;        // *len on entry
  size_t room;             // what the destination really holds
  size_t burst;            // bytes sent by the far end
  size_t ask;              // what the first read() asks for; none asks more
  int32_t first_min, first_max;
  int32_t max_len;         // no read delivers more
  size_t min_reads;
};

// Named in test output by the row's name.
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class TransferBurst : public Transfer, public ::testing::WithParamInterface<BurstCase> {
 protected:
  void check_burst(const BurstCase& c);
};

TEST_P(TransferBurst, ComesBackInOrderWithinTheLimits) { check_burst(GetParam()); }

// The same bursts, ended by a burst gap instead of the line's silence.
using TransferBurstWithGap = TransferBurst;

TEST_P(TransferBurstWithGap, ComesBackInOrderWithinTheLimits) {
  ASSERT_EQ(0, set_burst_gap(50));
  check_burst(GetParam());
}

void TransferBurst::check_burst(const BurstCase& c) {
  open_pty();
  if (c.bulk != 0) {
    ASSERT_EQ(1, set_buf_size(&suartlinkDevice, c.per_read, c.bulk));
  }
  SysSpy spy;
  const std::vector<uint8_t> sent = pattern(c.burst, 12);
  std::thread far_end([&] { pty.send(sent); });

  std::vector<std::vector<uint8_t>> parts;
  std::vector<int32_t> lens;
  for (int i = 0; i < 100; ++i) {
    const Received r = read_port(1000, c.capacity, c.room);
    if (r.rc != 1 || r.len == 0) break;
    lens.push_back(r.len);
    parts.push_back(r.bytes);
  }
  far_end.join();

  ASSERT_GE(lens.size(), c.min_reads);
  EXPECT_GE(lens[0], c.first_min);
  EXPECT_LE(lens[0], c.first_max);
  for (int32_t n : lens) EXPECT_LE(n, c.max_len);
  EXPECT_EQ(sent, concat(parts)) << "bytes lost, repeated or reordered";

  const std::vector<size_t> asked = read_requests(spy);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(c.ask, asked[0]);
  for (size_t n : asked) EXPECT_LE(n, c.ask);
}

const BurstCase kBursts[] = {
    // Longer than the bulk buffer: the first read stops once it holds 4096
    // less 512 bytes or more; the rest stays queued for the next reads.
    {"Defaults", 0, 0, 0, 4096, 10000, 512, 3584, 4095, 4095, 3},
    {"NegativeLengthMeansTheBulkSize", 0, 0, -1, 4096, 5000, 512, 3584, 4095, 4095, 2},
    {"Sized256And2048", 256, 2048, 0, 2048, 5000, 256, 1792, 2047, 2047, 3},
    // A per-read size above the bulk size asks for no more than the room left.
    {"PerReadAboveBulk", 4096, 1024, 0, 1024, 3000, 1024, 1, 1024, 1024, 3},
    // The destination's capacity bounds the read; what does not fit stays queued.
    {"Capacity100", 0, 0, 100, 100, 300, 100, 1, 100, 100, 3},
    {"Capacity2048WithDefaultBuffers", 0, 0, 2048, 2048, 5000, 512, 1, 2048, 2048, 3},
};

INSTANTIATE_TEST_SUITE_P(Cases, TransferBurst, ::testing::ValuesIn(kBursts),
                         [](const ::testing::TestParamInfo<BurstCase>& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, TransferBurstWithGap, ::testing::ValuesIn(kBursts),
                         [](const ::testing::TestParamInfo<BurstCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Receive buffers
// ---------------------------------------------------------------------------
using TransferBuffers = Transfer;

TEST_F(TransferBuffers, StatesAcrossReadsResizesCloseAndReopen) {
  open_pty();
  SysSpy spy;
  // Absent, as after loading: the first read installs the defaults, zeroed.
  ASSERT_EQ(nullptr, BulkRecvBuf);
  ASSERT_EQ(0, BulkRecv_Size);
  {
    MallocSeam garbage(0);
    EXPECT_EQ(0, read_port(0).rc);
  }
  EXPECT_EQ(4096, BulkRecv_Size);
  EXPECT_EQ(512, PerRead_Size);
  ASSERT_NE(nullptr, BulkRecvBuf);
  ASSERT_NE(nullptr, PerReadBuf);
  EXPECT_TRUE(all_zero(BulkRecvBuf, 4096));
  EXPECT_TRUE(all_zero(PerReadBuf, 512));

  // Sized: reads use the buffers as they are, zeroed afresh each time.
  ASSERT_EQ(1, set_buf_size(&suartlinkDevice, 256, 2048));
  uint8_t* const bulk = BulkRecvBuf;
  uint8_t* const per = PerReadBuf;
  EXPECT_EQ(1, SetDefaultBufSize());
  EXPECT_EQ(bulk, BulkRecvBuf);
  EXPECT_EQ(2048, BulkRecv_Size);
  memset(BulkRecvBuf, 0xEE, 2048);
  const std::vector<uint8_t> in = pattern(10, 13);
  ASSERT_TRUE(pty.send(in));
  spy.clear();
  const Received r = read_port(1000);
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(in, r.bytes);
  EXPECT_EQ(bulk, BulkRecvBuf);
  EXPECT_EQ(per, PerReadBuf);
  EXPECT_EQ(2048, BulkRecv_Size);
  EXPECT_EQ(256, PerRead_Size);
  EXPECT_TRUE(all_zero(BulkRecvBuf + 10, 2048 - 10));
  // One chunk; the driver never made this line raw, so it asks for no more
  // than the 10 bytes waiting (within the chunk of 256), and the burst ends
  // on a wait of the line's silence time before the next chunk.
  EXPECT_EQ(std::vector<size_t>({10}), read_requests(spy)) << spy.dump();
  EXPECT_EQ(1, spy.count("poll " + std::to_string(uartlink.fd) + " 500")) << spy.dump();

  // Close: Absent again; the sizes stay.
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  EXPECT_EQ(nullptr, BulkRecvBuf);
  EXPECT_EQ(nullptr, PerReadBuf);
  EXPECT_EQ(2048, BulkRecv_Size);
  EXPECT_EQ(256, PerRead_Size);

  // A new open: the first read works with 4096 and 512 again.
  open_pty();
  ASSERT_TRUE(pty.send(pattern(600, 14)));
  spy.clear();
  const Received again = read_port(1000);
  EXPECT_EQ(1, again.rc);
  EXPECT_EQ(pattern(600, 14), again.bytes);
  EXPECT_EQ(4096, BulkRecv_Size);
  EXPECT_EQ(512, PerRead_Size);
  const std::vector<size_t> asked = read_requests(spy);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(512u, asked[0]);
}

TEST_F(TransferBuffers, DefaultsThatCannotBeHadFailTheReadAndKeepTheBytes) {
  open_pty();
  const std::vector<uint8_t> in = pattern(5, 15);
  ASSERT_TRUE(pty.send(in));
  struct Case {
    int refuse_nth;
    const char* line;
  };
  const Case cases[] = {
      {1, "ERROR: SetDefaultBufSize\xEF\xBC\x9A" "fail to alloc RecvSizePerBulk_def 4096 bytes"},
      {2, "ERROR: SetDefaultBufSize\xEF\xBC\x9A" "fail to alloc RecvSizePerRead_def 512 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Incomplete, with the bulk buffer still held: the defaults replace it.
    ASSERT_EQ(-12, set_buf_size(&suartlinkDevice, 0, 2048));
    ASSERT_NE(nullptr, BulkRecvBuf);
    log.clear();
    {
      MallocSeam refuse(c.refuse_nth);
      const Received r = read_port(1000, 4096);
      EXPECT_EQ(-12, r.rc);
      EXPECT_EQ(0, r.len);
    }
    EXPECT_EQ(1, log.driver_errors(c.line)) << log.dump();
    EXPECT_TRUE(BulkRecvBuf == nullptr || PerReadBuf == nullptr);
  }
  // With memory to be had again, the next read installs the defaults and
  // gets the bytes that waited meanwhile.
  const Received r = read_port(1000);
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(in, r.bytes);
  EXPECT_EQ(4096, BulkRecv_Size);
  EXPECT_EQ(512, PerRead_Size);
}

struct BufCase {
  const char* name;
  int32_t per_read, bulk;
  int refuse_nth;  // which allocation of the call is refused; 0 none
  int32_t result;
  const char* line;  // the one line logged; null for none
  bool bulk_held, per_read_held;
};

void PrintTo(const BufCase& c, std::ostream* os) { *os << c.name; }

class TransferSetBufSize : public Transfer, public ::testing::WithParamInterface<BufCase> {};

TEST_P(TransferSetBufSize, ResultStateAndTheNextRead) {
  const BufCase& c = GetParam();
  open_pty();
  ASSERT_EQ(0, read_port(0).rc);  // Default buffers held, to be replaced
  log.clear();
  {
    MallocSeam seam(c.refuse_nth);
    EXPECT_EQ(c.result, set_buf_size(&suartlinkDevice, c.per_read, c.bulk));
  }
  // The sizes are stored even when a later step fails.
  EXPECT_EQ(c.bulk, BulkRecv_Size);
  EXPECT_EQ(c.per_read, PerRead_Size);
  EXPECT_EQ(c.bulk_held, BulkRecvBuf != nullptr);
  EXPECT_EQ(c.per_read_held, PerReadBuf != nullptr);
  if (c.bulk_held) {
    EXPECT_TRUE(all_zero(BulkRecvBuf, c.bulk));
  }
  if (c.per_read_held) {
    EXPECT_TRUE(all_zero(PerReadBuf, c.per_read));
  }
  if (c.line != nullptr) {
    EXPECT_EQ(1, log.driver_errors(c.line)) << log.dump();
    EXPECT_EQ(1u, log.lines().size()) << log.dump();
  } else {
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }

  // Sized stays as it is; Incomplete gets the defaults.
  uint8_t* const bulk = BulkRecvBuf;
  const std::vector<uint8_t> in = pattern(40, 16);
  ASSERT_TRUE(pty.send(in));
  const Received r = read_port(1000);
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(in, r.bytes);
  if (c.result == 1) {
    EXPECT_EQ(bulk, BulkRecvBuf);
    EXPECT_EQ(c.bulk, BulkRecv_Size);
    EXPECT_EQ(c.per_read, PerRead_Size);
  } else {
    EXPECT_EQ(4096, BulkRecv_Size);
    EXPECT_EQ(512, PerRead_Size);
    EXPECT_NE(nullptr, BulkRecvBuf);
    EXPECT_NE(nullptr, PerReadBuf);
  }
}

const BufCase kBufCases[] = {
    {"Sized", 256, 2048, 0, 1, nullptr, true, true},
    {"PerReadNotSmallerThanBulk", 4096, 1024, 0, 1, nullptr, true, true},
    {"BulkZero", 512, 0, 0, -12, "ERROR: invalid BulkRecv_Size 0 bytes", false, false},
    {"PerReadZero", 0, 2048, 0, -12, "ERROR: invalid PerReadBuf 0 bytes", true, false},
    {"BulkNegative", 512, -7, 0, -12, "ERROR: fail to alloc BulkRecvBuf -7 bytes", false, false},
    {"PerReadNegative", -5, 2048, 0, -12, "ERROR: fail to alloc PerReadBuf -5 bytes", true, false},
    {"BulkRefused", 256, 2048, 1, -12, "ERROR: fail to alloc BulkRecvBuf 2048 bytes", false, false},
    {"PerReadRefused", 256, 2048, 2, -12, "ERROR: fail to alloc PerReadBuf 256 bytes", true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, TransferSetBufSize, ::testing::ValuesIn(kBufCases),
                         [](const ::testing::TestParamInfo<BufCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A descriptor number above what an fd_set holds
// ---------------------------------------------------------------------------
using TransferHighFd = Transfer;

TEST_F(TransferHighFd, PortAbove1023WritesAndReadsWithTheSameResults) {
  constexpr int kHigh = 1500;
  struct rlimit rl;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  if (rl.rlim_cur <= kHigh) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur <= kHigh) GTEST_SKIP() << "RLIMIT_NOFILE cannot be raised above " << kHigh;

  open_pty();
  ASSERT_EQ(-1, fcntl(kHigh, F_GETFD)) << "descriptor " << kHigh << " already in use";
  ASSERT_EQ(kHigh, dup2(uartlink.fd, kHigh));
  ::close(uartlink.fd);
  uartlink.fd = kHigh;
  SysSpy spy;
  record_pause_only();
  const std::string high = std::to_string(kHigh);

  EXPECT_EQ(fd_writeable, wait_for_data(1, 0));
  const std::vector<uint8_t> out = pattern(10, 17);
  EXPECT_EQ(10, write_port(out, 1000));
  EXPECT_EQ(out, pty.receive(11, 1000));
  EXPECT_EQ(1, spy.count("write " + high + " 10")) << spy.dump();
  EXPECT_EQ(1, spy.count("sleep 15000"));

  const auto t0 = Clock::now();
  const Received idle = read_port(300);
  EXPECT_EQ(0, idle.rc);
  EXPECT_EQ(0, idle.len);
  EXPECT_GE(ms_since(t0), 240);
  EXPECT_EQ(1, log.driver_errors(kNoReadable)) << log.dump();

  const std::vector<uint8_t> in = pattern(50, 18);
  ASSERT_TRUE(pty.send(in));
  const Received r = read_port(1000);
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ(in, r.bytes);
  EXPECT_GE(spy.count("read " + high + " "), 1) << spy.dump();

  EXPECT_EQ(-1, wait_for_data(0, -5));
  EXPECT_EQ(1, log.driver_errors(kSocketError)) << log.dump();
  EXPECT_GE(spy.count("poll " + high + " "), 4) << spy.dump();
}

}  // namespace
