// Where threads meet the port: a re-open beside a write or a waiting read, a
// close beside a read on a line the driver never made raw, an open that would
// wait for carrier, a close whose pause overlaps a re-open and a resize, and
// the bridge's settings record read beside a resize. These also run under
// ThreadSanitizer.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../bridge/bridge.h"
#include "background.h"
#include "driver_fixture.h"
#include "fake_modem.h"
#include "pty_fill.h"
#include "sys_events.h"
#include "sys_spy.h"

extern "C" jint UARTLINK_JNI_NAME(native_1set_1buf_1size)(JNIEnv*, jobject, jint, jint) noexcept;

namespace {

using uartlink_detail::real_sys;
using uartlink_detail::sys;
using uartlink_test::BackgroundRead;
using uartlink_test::Bounded;
using uartlink_test::Clock;
using uartlink_test::ms_since;
using uartlink_test::SysEvents;
using std::chrono::milliseconds;

class Reliability : public DriverTest {};

// ---------------------------------------------------------------------------
// A write's count is a count of bytes, never a descriptor number.
// ---------------------------------------------------------------------------

// The port's descriptor, handed out by a stand-in open, so that thousands of
// re-opens need no new descriptors.
int g_port_fd = -1;

TEST_F(Reliability, WriteBesideReopensNeverReportsADescriptorAsItsCount) {
  g_port_fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GT(g_port_fd, 1);
  sys.open = [](const char*, int) { return g_port_fd; };
  // Takes every byte without sending it, and no pause: the writes are as
  // quick as the driver lets them be.
  sys.write = [](int, const void*, size_t n) { return static_cast<ssize_t>(n); };
  sys.sleep_us = [](uint64_t) {};
  open_driver(pty.slave_path());
  ASSERT_EQ(g_port_fd, uartlink.fd);

  std::atomic<bool> stop{false};
  std::atomic<long> writes{0}, reopens{0}, wrong{0};
  std::atomic<int32_t> first_wrong{0};
  std::thread reopener([&] {
    const std::string path = pty.slave_path();
    while (!stop) {
      uartlink_device_open(&suartlinkDevice);
      open_port(&suartlinkDevice, path.c_str());
      ++reopens;
    }
  });
  std::thread writer([&] {
    const uint8_t b = 0x33;
    const auto t0 = Clock::now();
    while (ms_since(t0) < 1500 && wrong == 0) {
      const int32_t r = send_data(&suartlinkDevice, &b, 1, 100);
      if (r > 1) {
        if (wrong++ == 0) first_wrong = r;
      }
      ++writes;
    }
    stop = true;
  });
  writer.join();
  reopener.join();
  EXPECT_EQ(0, wrong.load()) << "a write of 1 byte returned " << first_wrong.load() << " (descriptor "
                             << g_port_fd << ") in " << writes.load() << " writes beside " << reopens.load()
                             << " re-opens";
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(0, log.driver_errors("send_data : uart link device did not exist \n"));
  uartlink.fd = -1;  // the fixture must not close it twice
  ::close(g_port_fd);
}

// ---------------------------------------------------------------------------
// A re-open wakes a waiting read, which then waits on the new port.
// ---------------------------------------------------------------------------

TEST_F(Reliability, ReadWaitingBeforeAReopenReadsOnlyTheNewPort) {
  open_pty();
  const int old_fd = uartlink.fd;
  PtyPair other;
  ASSERT_TRUE(other.ok());

  SysEvents events;  // outlives the reader
  BackgroundRead reader(-1);
  ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited on the first port";
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  ASSERT_EQ(0, open_port(&suartlinkDevice, other.slave_path().c_str()));
  ASSERT_GT(uartlink.fd, 0);
  ASSERT_NE(old_fd, uartlink.fd);

  const std::vector<uint8_t> on_new = pattern(20, 21);
  ASSERT_TRUE(other.send(on_new));
  const bool woke = reader.finished_within(milliseconds(3000));
  EXPECT_TRUE(woke) << "bytes on the new port did not wake the read";
  if (!woke) {
    // Free a read stuck on the forgotten port.
    const std::vector<uint8_t> on_old = pattern(20, 22);
    pty.send(on_old);
    ASSERT_TRUE(reader.finished_within(milliseconds(5000)));
  }
  reader.join();
  EXPECT_EQ(1, reader.rc());
  EXPECT_EQ(on_new, reader.bytes());
  ::close(old_fd);
}

TEST_F(Reliability, ReadWaitingBeforeAReopenIgnoresTheForgottenPort) {
  open_pty();
  const int old_fd = uartlink.fd;
  PtyPair other;
  ASSERT_TRUE(other.ok());
  SysEvents events;  // outlives the reader
  BackgroundRead reader(-1);
  ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited on the first port";
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  ASSERT_EQ(0, open_port(&suartlinkDevice, other.slave_path().c_str()));
  // The forgotten port speaks: that is no business of the read any more.
  // The new port stays silent for longer than the line's silence time, time
  // in which a read still watching the forgotten port would take its bytes.
  ASSERT_TRUE(pty.send(pattern(10, 23)));
  std::this_thread::sleep_for(milliseconds(1000));
  const std::vector<uint8_t> on_new = pattern(15, 24);
  ASSERT_TRUE(other.send(on_new));
  ASSERT_TRUE(reader.finished_within(milliseconds(5000)));
  reader.join();
  EXPECT_EQ(1, reader.rc());
  EXPECT_EQ(on_new, reader.bytes());
  ::close(old_fd);
}

TEST_F(Reliability, ReadWaitingBeforeAReopenKeepsItsTimeOut) {
  open_pty();
  const int old_fd = uartlink.fd;
  PtyPair other;
  ASSERT_TRUE(other.ok());
  SysEvents events;  // outlives the reader
  // A time-out with a part below a second: a deadline that took those
  // milliseconds for microseconds would end the woken wait at 1 s.
  BackgroundRead reader(1500);
  ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited on the first port";
  // Half-way through its time-out: a re-open that started it again would
  // make the read take 2.25 s.
  std::this_thread::sleep_for(milliseconds(750));
  ASSERT_FALSE(reader.finished());
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  ASSERT_EQ(0, open_port(&suartlinkDevice, other.slave_path().c_str()));
  reader.join();
  EXPECT_EQ(0, reader.rc()) << log.dump();
  EXPECT_EQ(0, reader.len());
  EXPECT_GE(reader.took_ms(), 1450) << "the woken wait ended before its time-out";
  EXPECT_LT(reader.took_ms(), 2200) << "the time-out started again at the re-open";
  ::close(old_fd);
}

TEST_F(Reliability, WriteWaitingBeforeAReopenGoesToTheNewPort) {
  open_pty();
  const int old_fd = uartlink.fd;
  // Nobody reads the first pty: it stays full.
  const uartlink_test::PtyFill fill = uartlink_test::fill_until_unwritable(pty.slave_path());
  ASSERT_TRUE(fill.full) << fill.why;
  PtyPair other;
  ASSERT_TRUE(other.ok());

  int32_t wrote = 99;
  const std::vector<uint8_t> out = pattern(12, 27);
  SysEvents events;  // outlives the writer
  Bounded writer([&] { wrote = send_data(&suartlinkDevice, out.data(), 12, 4000); });
  ASSERT_TRUE(events.wait_for_poll(POLLOUT, 0, milliseconds(5000))) << "the write never waited for room";
  EXPECT_FALSE(writer.finished());
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  ASSERT_EQ(0, open_port(&suartlinkDevice, other.slave_path().c_str()));
  const std::vector<uint8_t> arrived = other.receive(12, 2000);
  writer.join();
  EXPECT_EQ(12, wrote) << log.dump();
  EXPECT_EQ(out, arrived) << "the waiting write did not move to the new port";
  ::close(old_fd);
}

// ---------------------------------------------------------------------------
// A close never waits behind a read on a line the driver did not make raw.
// ---------------------------------------------------------------------------

struct LineMode {
  const char* name;
  bool canonical;
  cc_t vmin, vtime;
  std::vector<uint8_t> first;  // what one read() returns at once
  std::vector<uint8_t> rest;   // what a second read() would wait on
  int trickle_ms;              // > 0: then one more byte every trickle_ms, until the test ends
};

void PrintTo(const LineMode& m, std::ostream* os) { *os << m.name; }

class ReliabilityLineMode : public Reliability, public ::testing::WithParamInterface<LineMode> {};

TEST_P(ReliabilityLineMode, CloseDuringABurstReturnsPromptly) {
  const LineMode& m = GetParam();
  open_pty();
  struct termios t = pty.slave_termios();
  cfmakeraw(&t);
  if (m.canonical) t.c_lflag |= ICANON;
  t.c_cc[VMIN] = m.vmin;
  t.c_cc[VTIME] = m.vtime;
  ASSERT_EQ(0, tcsetattr(pty.slave(), TCSANOW, &t));
  // A trickle ends a read() blocked in the kernel after a while (on this
  // machine's kernel once 64 bytes are in, about 2.8 s), within the 3 s
  // allowed below. A read() of 512 bytes on a second pty in the same mode,
  // fed the same bytes, shows beside the driver's read how long one that
  // blocks takes there.
  PtyPair blocked;
  ASSERT_TRUE(blocked.ok());
  ASSERT_EQ(0, tcsetattr(blocked.slave(), TCSANOW, &t));

  std::vector<uint8_t> both = m.first;
  both.insert(both.end(), m.rest.begin(), m.rest.end());
  ASSERT_TRUE(pty.send(both));
  ASSERT_TRUE(blocked.send(both));
  std::atomic<bool> stop_trickle{false};
  std::thread trickle([&] {
    while (m.trickle_ms > 0 && !stop_trickle) {
      std::this_thread::sleep_for(milliseconds(m.trickle_ms));
      pty.send({0x7E});
      blocked.send({0x7E});
    }
  });
  const auto start = Clock::now();
  std::atomic<long long> blocked_ms{-1};
  Bounded blocked_read([&] {
    if (m.trickle_ms == 0) return;
    uint8_t buf[512];
    if (::read(blocked.slave(), buf, sizeof buf) >= 0) blocked_ms = ms_since(start);
  });
  SysEvents events;  // outlives the reader
  BackgroundRead reader(1000);
  // The read takes what was waiting and waits for more in poll; a read()
  // that asked for more than was there would block in the kernel instead.
  EXPECT_TRUE(events.wait_for_poll(POLLIN, m.first.size(), milliseconds(3000)))
      << "the read never came back to wait after taking the " << m.first.size() << " bytes";
  const auto t0 = Clock::now();
  Bounded closer([] { uartlink_device_close(&suartlinkDevice); });
  const bool closed = closer.finished_within(milliseconds(3000));
  EXPECT_TRUE(closed) << "the close waited behind a read() blocked in the kernel";
  if (!closed) {
    pty.send(std::vector<uint8_t>(256, '\n'));  // frees the read()
    ASSERT_TRUE(closer.finished_within(milliseconds(15000)));
    ADD_FAILURE() << "the close took " << ms_since(t0) << " ms";
  } else {
    EXPECT_LT(ms_since(t0), 2000);
  }
  if (m.trickle_ms > 0) {
    // The two reads started together. The one blocked in the kernel is
    // still blocked at twice the time the close took to return from then:
    // the close did not wait for a read() of that kind.
    const long long closed_after = ms_since(start);
    EXPECT_FALSE(blocked_read.finished_within(milliseconds(closed_after)))
        << "the close came " << closed_after << " ms after the reads started; a read() blocked in the kernel "
        << "returned after " << blocked_ms.load() << " ms";
    blocked.send(std::vector<uint8_t>(256, 0x7E));  // frees it, if it is still blocked
  }
  stop_trickle = true;
  trickle.join();
  ASSERT_TRUE(reader.finished_within(milliseconds(5000)));
  EXPECT_EQ(1, reader.rc());
  ASSERT_GE(reader.len(), static_cast<int32_t>(m.first.size()));
  EXPECT_EQ(m.first, std::vector<uint8_t>(reader.buffer().begin(),
                                          reader.buffer().begin() + static_cast<long>(m.first.size())));
}

const LineMode kLineModes[] = {
    {"Canonical", true, 1, 0, {'o', 'k', '\n'}, {'p', 'a', 'r'}, 0},
    {"VminOne", false, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {}, 0},
    // read() waits for 200 bytes, or 10 s after the last one: a trickle
    // stretches that without end.
    {"Vmin200Vtime100Trickle", false, 200, 100, {1, 2, 3, 4, 5, 6, 7, 8}, {}, 50},
};

INSTANTIATE_TEST_SUITE_P(Modes, ReliabilityLineMode, ::testing::ValuesIn(kLineModes),
                         [](const ::testing::TestParamInfo<LineMode>& i) { return std::string(i.param.name); });

// The 115200 8N1 line of the module, without flow control.
SerialSettings line_8n1() {
  SerialSettings s{};
  s.baudRates = 115200;
  s.dataBits = 1;
  return s;
}

// A burst of 2000 bytes, at the default sizes: four chunks of at most 512.
// Where read() returns within the line's silence time by itself (a line that
// set_serial_settings made raw on this descriptor, and no burst gap), the
// gather needs nothing but its reads after the wait for the first byte (the
// last read returns 0 after the line's silence). Anywhere else each further
// chunk is first waited for, for at most the burst gap or, without one, the
// line's silence (500 ms): no read() there comes without a wait before it.
// The burst gap applies to any line. (How many reads a burst takes is not the
// point: what arrives in one chunk is the kernel's business.)
struct ChunkCase {
  const char* name;
  bool set_raw;
  bool reopen_after;          // a re-open to the same tty after the line was set
  std::vector<int32_t> gaps;  // burst gaps set in turn, before the burst
  int32_t chunk_wait_ms;      // the wait before each further chunk; -1: none
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ReliabilityChunks : public Reliability, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ReliabilityChunks, WaitsBeforeEachFurtherChunk) {
  const ChunkCase& c = GetParam();
  open_pty();
  const int first_fd = uartlink.fd;
  if (c.set_raw) {
    uartlink_test::FakeModem modem;  // a pty has no modem lines
    ASSERT_EQ(0, set_serial_settings(&suartlinkDevice, line_8n1())) << log.dump();
  }
  if (c.reopen_after) {
    ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
    ASSERT_EQ(0, open_port(&suartlinkDevice, pty.slave_path().c_str()));
    ASSERT_NE(first_fd, uartlink.fd);
  }
  for (const int32_t gap : c.gaps) ASSERT_EQ(0, set_burst_gap(gap));
  const std::vector<uint8_t> sent = pattern(2000, 26);
  ASSERT_TRUE(pty.send(sent));
  SysSpy spy;
  std::vector<uint8_t> dst(4096);
  int32_t len = 4096;
  EXPECT_EQ(1, read_data(&suartlinkDevice, dst.data(), &len, 1000));
  ASSERT_EQ(2000, len);
  EXPECT_EQ(sent, std::vector<uint8_t>(dst.begin(), dst.begin() + len));

  const std::vector<std::string> calls = spy.calls();
  const std::string port = std::to_string(uartlink.fd);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("poll " + port + " 1000", calls[0]) << "the wait for the first byte\n" << spy.dump();
  int reads = 0;
  bool waited = true;  // the wait for the first byte
  for (size_t i = 1; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    if (call.compare(0, 5, "read ") == 0) {
      EXPECT_EQ(0u, call.compare(0, 6 + port.size(), "read " + port + " ")) << call;
      if (c.chunk_wait_ms >= 0) {
        EXPECT_TRUE(waited) << "read() " << reads + 1 << " without a wait before it\n" << spy.dump();
      }
      waited = false;
      ++reads;
    } else if (c.chunk_wait_ms < 0) {
      ADD_FAILURE() << "a call beside the reads of a raw line: " << call << "\n" << spy.dump();
    } else if (call.compare(0, 5, "poll ") == 0) {
      EXPECT_EQ("poll " + port + " " + std::to_string(c.chunk_wait_ms), call) << spy.dump();
      waited = true;
    }
  }
  EXPECT_GE(reads, 4) << "a chunk is at most 512 bytes\n" << spy.dump();
  if (c.reopen_after) ::close(first_fd);
}

const ChunkCase kChunkCases[] = {
    {"RawLineSetByTheDriver", true, false, {}, -1},
    {"LineOfUnknownMode", false, false, {}, 500},
    {"RawLineThenReopened", true, true, {}, 500},
    {"RawLineWithABurstGap", true, false, {5}, 5},
    {"LineOfUnknownModeWithABurstGap", false, false, {5}, 5},
    {"RawLineWithTheBurstGapCleared", true, false, {5, 0}, -1},
};

INSTANTIATE_TEST_SUITE_P(Lines, ReliabilityChunks, ::testing::ValuesIn(kChunkCases),
                         [](const ::testing::TestParamInfo<ChunkCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The open never waits for carrier.
// ---------------------------------------------------------------------------

// A stand-in for a UART whose CLOCAL is off and whose carrier is down: open()
// without O_NONBLOCK waits until the test raises the carrier.
struct Carrier {
  std::mutex m;
  std::condition_variable cv;
  bool up = false;
  bool entered = false;  // an open() has been made
  int flags_seen = -1;
};
Carrier* g_carrier = nullptr;

TEST_F(Reliability, LazyOpenOnALineWithoutCarrierDoesNotStopTheOthers) {
  Carrier carrier;
  g_carrier = &carrier;
  sys.open = [](const char* p, int f) {
    {
      std::unique_lock<std::mutex> l(g_carrier->m);
      g_carrier->flags_seen = f;
      g_carrier->entered = true;
      g_carrier->cv.notify_all();
      if ((f & O_NONBLOCK) == 0) {
        g_carrier->cv.wait_for(l, std::chrono::seconds(20), [] { return g_carrier->up; });
      }
    }
    return real_sys.open(p, f);
  };
  // A stored path and no descriptor yet, as after an open that failed.
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  snprintf(uartlink.path, sizeof uartlink.path, "%s", pty.slave_path().c_str());

  int32_t wrote = 99;
  Bounded writer([&] {
    const uint8_t b[3] = {1, 2, 3};
    wrote = send_data(&suartlinkDevice, b, 3, 1000);
  });
  {
    // The write's lazy open has reached open().
    std::unique_lock<std::mutex> l(carrier.m);
    ASSERT_TRUE(carrier.cv.wait_for(l, std::chrono::seconds(5), [&] { return carrier.entered; }))
        << "the write never opened the port";
  }
  Bounded others([&] {
    get_signal(&suartlinkDevice, 0);
    uartlink_device_close(&suartlinkDevice);
  });
  const bool free_to_go = others.finished_within(milliseconds(3000));
  EXPECT_TRUE(free_to_go) << "an open waiting for carrier held up the modem lines and the close";
  {
    std::lock_guard<std::mutex> g(carrier.m);
    carrier.up = true;
  }
  carrier.cv.notify_all();
  ASSERT_TRUE(others.finished_within(milliseconds(25000)));
  ASSERT_TRUE(writer.finished_within(milliseconds(25000)));
  EXPECT_NE(0, carrier.flags_seen & O_NONBLOCK);
  EXPECT_EQ(3, wrote) << log.dump();
  EXPECT_EQ(std::vector<uint8_t>({1, 2, 3}), pty.receive(3, 1000));
}

TEST_F(Reliability, OpenedDescriptorBlocksAsBefore) {
  SysSpy spy;
  int flags_seen = -1;
  static int* seen = nullptr;
  seen = &flags_seen;
  sys.open = [](const char* p, int f) {
    *seen = f;
    return real_sys.open(p, f);
  };
  open_pty();
  EXPECT_EQ(O_RDWR | O_NOCTTY | O_NONBLOCK, flags_seen & (O_ACCMODE | O_NOCTTY | O_NONBLOCK));
  const int fl = fcntl(uartlink.fd, F_GETFL);
  ASSERT_NE(-1, fl);
  EXPECT_EQ(0, fl & O_NONBLOCK) << "reads and writes must block as before";
}

TEST_F(Reliability, OpenWhoseBlockingModeCannotBeRestoredFails) {
  SysSpy spy;
  sys.fcntl = [](int fd, int cmd, int arg) {
    if (cmd == F_SETFL) {
      errno = EINVAL;
      return -1;
    }
    return real_sys.fcntl(fd, cmd, arg);
  };
  open_driver(pty.slave_path());
  EXPECT_EQ(-1, uartlink.fd);
  EXPECT_EQ(1, log.driver_errors("uartlink : open_uartlink_internal: failed, check permissions! errno = 22)"))
      << log.dump();
  EXPECT_EQ(1, spy.count("close ")) << "the descriptor left non-blocking is not kept: " << spy.dump();
  // The next transfer tries again, and works once the flag can be cleared.
  sys.fcntl = real_sys.fcntl;
  const uint8_t b = 0x44;
  EXPECT_EQ(1, send_data(&suartlinkDevice, &b, 1, 1000));
  EXPECT_GT(uartlink.fd, 0);
  EXPECT_EQ(std::vector<uint8_t>({0x44}), pty.receive(1, 1000));
}

// ---------------------------------------------------------------------------
// A resize that returned 1 stands, even beside a close's pause.
// ---------------------------------------------------------------------------

struct Pause {
  std::mutex m;
  std::condition_variable cv;
  bool in = false, go = false;
};
Pause* g_pause = nullptr;

TEST_F(Reliability, ResizeDuringTheClosePauseStands) {
  open_pty();
  ASSERT_EQ(1, set_buf_size(&suartlinkDevice, 128, 1024));
  Pause pause;
  g_pause = &pause;
  sys.sleep_us = [](uint64_t) {
    std::unique_lock<std::mutex> l(g_pause->m);
    g_pause->in = true;
    g_pause->cv.notify_all();
    g_pause->cv.wait_for(l, std::chrono::seconds(10), [] { return g_pause->go; });
  };
  std::thread closer([] { uartlink_device_close(&suartlinkDevice); });
  {
    std::unique_lock<std::mutex> l(pause.m);
    ASSERT_TRUE(pause.cv.wait_for(l, std::chrono::seconds(5), [&] { return pause.in; }));
  }
  // native_open and native_set_buf_size while the close pauses.
  EXPECT_EQ(0, uartlink_device_open(&suartlinkDevice));
  EXPECT_EQ(0, open_port(&suartlinkDevice, pty.slave_path().c_str()));
  EXPECT_EQ(1, set_buf_size(&suartlinkDevice, 256, 2048));
  {
    std::lock_guard<std::mutex> g(pause.m);
    pause.go = true;
  }
  pause.cv.notify_all();
  closer.join();
  sys.sleep_us = real_sys.sleep_us;

  EXPECT_EQ(2048, BulkRecv_Size);
  EXPECT_EQ(256, PerRead_Size);
  EXPECT_NE(nullptr, BulkRecvBuf);
  EXPECT_NE(nullptr, PerReadBuf);
  SysSpy spy;
  ASSERT_TRUE(pty.send(pattern(300, 25)));
  int32_t len = 4096;
  std::vector<uint8_t> dst(4096);
  EXPECT_EQ(1, read_data(&suartlinkDevice, dst.data(), &len, 1000));
  EXPECT_EQ(300, len);
  // Chunks of the new size: 256, then the 44 that wait (the line is not known raw).
  EXPECT_EQ(1, spy.count("read " + std::to_string(uartlink.fd) + " 256")) << spy.dump();
  EXPECT_EQ(1, spy.count("read " + std::to_string(uartlink.fd) + " 44")) << spy.dump();
}

// ---------------------------------------------------------------------------
// The kernel's close(), which may wait for output to drain (up to a UART's
// closing time), holds up neither an open nor a resize; transfers wait.
// ---------------------------------------------------------------------------

struct SlowClose {
  std::mutex m;
  std::condition_variable cv;
  int fd = -1;
  bool in = false, go = false;
};
SlowClose* g_slow_close = nullptr;

struct BesideSlowClose {
  const char* name;
  bool waits;  // true: held until the close is done
  std::function<void(const PtyPair& other)> call;
  std::function<void(const PtyPair& other)> check;  // after the close returned
};

void PrintTo(const BesideSlowClose& c, std::ostream* os) { *os << c.name; }

class ReliabilitySlowClose : public Reliability, public ::testing::WithParamInterface<BesideSlowClose> {};

TEST_P(ReliabilitySlowClose, OnlyTransfersWaitForTheKernelsClose) {
  const BesideSlowClose& c = GetParam();
  open_pty();
  PtyPair other;
  ASSERT_TRUE(other.ok());
  SlowClose slow;
  slow.fd = uartlink.fd;
  g_slow_close = &slow;
  sys.close = [](int fd) {
    if (fd == g_slow_close->fd) {
      std::unique_lock<std::mutex> l(g_slow_close->m);
      g_slow_close->in = true;
      g_slow_close->cv.notify_all();
      g_slow_close->cv.wait_for(l, std::chrono::seconds(10), [] { return g_slow_close->go; });
    }
    return real_sys.close(fd);
  };
  Bounded closer([] { uartlink_device_close(&suartlinkDevice); });
  {
    std::unique_lock<std::mutex> l(slow.m);
    ASSERT_TRUE(slow.cv.wait_for(l, std::chrono::seconds(5), [&] { return slow.in; }));
  }
  Bounded caller([&] { c.call(other); });
  if (c.waits) {
    EXPECT_FALSE(caller.finished_within(milliseconds(300))) << "a transfer ran beside the close";
  } else {
    EXPECT_TRUE(caller.finished_within(milliseconds(1500))) << "waited behind the kernel's close";
  }
  {
    std::lock_guard<std::mutex> g(slow.m);
    slow.go = true;
  }
  slow.cv.notify_all();
  ASSERT_TRUE(closer.finished_within(milliseconds(5000)));
  ASSERT_TRUE(caller.finished_within(milliseconds(5000)));
  sys.close = real_sys.close;
  c.check(other);
}

const BesideSlowClose kBesideSlowClose[] = {
    {"DeviceOpen", false, [](const PtyPair&) { uartlink_device_open(&suartlinkDevice); },
     [](const PtyPair&) {
       EXPECT_EQ(0, uartlink.block_open) << "the close undid the open that came during it";
       EXPECT_EQ(-1, uartlink.fd);
     }},
    {"NativeOpenOfAnotherTty", false,
     [](const PtyPair& other) {
       uartlink_device_open(&suartlinkDevice);
       open_port(&suartlinkDevice, other.slave_path().c_str());
     },
     [](const PtyPair& other) {
       ASSERT_GT(uartlink.fd, 0) << "the close closed the port opened during it";
       const uint8_t b = 0x5C;
       EXPECT_EQ(1, send_data(&suartlinkDevice, &b, 1, 1000));
       EXPECT_EQ(std::vector<uint8_t>({0x5C}), other.receive(1, 1000));
     }},
    {"Resize", false, [](const PtyPair&) { EXPECT_EQ(1, set_buf_size(&suartlinkDevice, 200, 3000)); },
     [](const PtyPair&) {
       EXPECT_EQ(3000, BulkRecv_Size);
       EXPECT_EQ(200, PerRead_Size);
       EXPECT_NE(nullptr, BulkRecvBuf) << "the close freed the buffers made during it";
       EXPECT_NE(nullptr, PerReadBuf);
     }},
    {"Read", true,
     [](const PtyPair&) {
       uint8_t dst[16];
       int32_t len = sizeof dst;
       EXPECT_EQ(-1, read_data(&suartlinkDevice, dst, &len, 1000));
     },
     [](const PtyPair&) {}},
    {"LineSettings", true,
     [](const PtyPair&) {
       SerialSettings s{};
       EXPECT_EQ(-1, get_serial_settings(&suartlinkDevice, &s));
     },
     [](const PtyPair&) {}},
};

INSTANTIATE_TEST_SUITE_P(Callers, ReliabilitySlowClose, ::testing::ValuesIn(kBesideSlowClose),
                         [](const ::testing::TestParamInfo<BesideSlowClose>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The bridge's settings record, read beside a resize.
// ---------------------------------------------------------------------------

TEST_F(Reliability, SettingsSnapshotBesideResizesSeesWholeSizes) {
  std::atomic<bool> stop{false};
  std::thread resizer([&] {
    int32_t i = 0;
    while (!stop) {
      // The record is still empty, so the native stores the sizes and
      // refuses without reaching the driver.
      UARTLINK_JNI_NAME(native_1set_1buf_1size)(nullptr, nullptr, 100 + (i & 1), 2000 + (i & 1));
      ++i;
    }
  });
  long bad = 0;
  for (int i = 0; i < 20000; ++i) {
    const SerialSettings s = uartlink_bridge::bridge_settings_snapshot();
    bad += !(s.perReadSize == 0 || s.perReadSize == 100 || s.perReadSize == 101);
    bad += !(s.bulkRecvSize == 0 || s.bulkRecvSize == 2000 || s.bulkRecvSize == 2001);
    bad += s.baudRates != 0 || s.swXOffChar != 0;
  }
  stop = true;
  resizer.join();
  EXPECT_EQ(0, bad);
}

}  // namespace
