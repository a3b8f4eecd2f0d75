// Several ports at once through the handle API: each keeps every byte in
// order while another one is closed and re-opened, hung up, resized or held
// in a slow close; settings, burst gap and status belong to their port; the
// descriptor limit met on one port leaves the others running; a close of a
// handle beside every kind of call on it. These also run under
// ThreadSanitizer.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"
#include "handle_port.h"
#include "line_records.h"
#include "uartlink_port.h"

namespace {

using uartlink_test::Bounded;
using uartlink_test::HandlePort;
using uartlink_test::Stream;
using std::chrono::milliseconds;

constexpr size_t kStreamBytes = 96 * 1024;

// `count` ptys, each with a handle open on it and a burst gap of 20 ms, so a
// stream's last burst ends soon after its last byte.
struct Ports {
  explicit Ports(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      ptys.push_back(std::make_unique<PtyPair>());
      handles.push_back(std::make_unique<HandlePort>(ptys.back()->slave_path()));
      if (handles.back()->ok()) uartlink_port_set_burst_gap(handles.back()->get(), 20);
    }
  }
  bool ok() const {
    for (size_t i = 0; i < ptys.size(); ++i) {
      if (!ptys[i]->ok() || !handles[i]->ok()) return false;
    }
    return true;
  }
  std::vector<std::unique_ptr<PtyPair>> ptys;
  std::vector<std::unique_ptr<HandlePort>> handles;
};

// What happens to one port while the others stream.
enum class Upset { closed_and_reopened, hung_up, resized, slow_close };

struct Case {
  size_t ports;
  Upset upset;
};

std::string name_of(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kNames[] = {"ClosedAndReopened", "HungUp", "Resized", "HeldInASlowClose"};
  return std::to_string(info.param.ports) + "Ports" + kNames[static_cast<int>(info.param.upset)];
}

// A kernel close that takes its time: the close of one descriptor waits
// until released, every other close goes through.
class SlowClose {
 public:
  explicit SlowClose(int fd) {
    fd_ = fd;
    released_ = false;
    entered_ = false;
    uartlink_detail::sys.close = [](int f) {
      if (f == fd_) {
        std::unique_lock<std::mutex> l(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [] { return released_; });
      }
      return uartlink_detail::real_sys.close(f);
    };
  }
  ~SlowClose() {
    release();
    uartlink_detail::sys.close = uartlink_detail::real_sys.close;
  }
  bool entered_within(milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static inline int fd_ = -1;
  static inline bool released_ = false;
  static inline bool entered_ = false;
  static inline std::mutex m_;
  static inline std::condition_variable cv_;
};

// Notes each poll as it is entered, by the descriptor it waits on first (a
// port's), so a test can wait until a read on a given port waits. Installed
// for the life of the object; it must outlive the threads that poll.
class PollWatch {
 public:
  PollWatch() : saved_(uartlink_detail::sys) {
    seen_.reserve(256);
    self_ = this;
    uartlink_detail::sys.poll = [](struct pollfd* f, nfds_t n, int t) {
      if (n > 0) self_->note(f[0].fd);
      return self_->saved_.poll(f, n, t);
    };
  }
  ~PollWatch() {
    uartlink_detail::sys.poll = saved_.poll;
    self_ = nullptr;
  }
  PollWatch(const PollWatch&) = delete;
  PollWatch& operator=(const PollWatch&) = delete;
  // True once a poll on each of `fds` was entered, within `limit`.
  bool wait_for(const std::vector<int>& fds, milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] {
      for (int fd : fds) {
        if (std::find(seen_.begin(), seen_.end(), fd) == seen_.end()) return false;
      }
      return true;
    });
  }

 private:
  // Each descriptor once, in room made beforehand: the threads that poll
  // allocate nothing (see the descriptor-limit test).
  void note(int fd) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (std::find(seen_.begin(), seen_.end(), fd) != seen_.end() || seen_.size() == seen_.capacity()) return;
      seen_.push_back(fd);
    }
    cv_.notify_all();
  }
  static inline PollWatch* self_ = nullptr;
  uartlink_detail::SysCalls saved_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

class ManyPorts : public DriverTest, public ::testing::WithParamInterface<Case> {};

// Port 0 is upset; ports 1 ... N-1 each stream a pattern of their own, and
// each gets it whole and in order. The resized port streams too and keeps
// its bytes; the port in a slow close keeps its close waiting until every
// other stream is done, which they could not be if they waited for it.
TEST_P(ManyPorts, EveryByteInOrderOnEachWhileOneIsUpset) {
  const Case c = GetParam();
  Ports ports(c.ports);
  ASSERT_TRUE(ports.ok()) << log.dump();
  const uartlink_handle_t victim = ports.handles[0]->get();
  std::unique_ptr<SlowClose> slow;
  if (c.upset == Upset::slow_close) slow = std::make_unique<SlowClose>(uartlink_port_fd(victim));

  std::vector<std::unique_ptr<Stream>> streams;
  for (size_t i = 1; i < c.ports; ++i) {
    streams.push_back(std::make_unique<Stream>(*ports.ptys[i], ports.handles[i]->get(), kStreamBytes,
                                               static_cast<uint32_t>(i)));
  }
  switch (c.upset) {
    case Upset::closed_and_reopened:
      for (int round = 0; round < 20; ++round) {
        std::atomic<int32_t> ended{1};
        const uartlink_handle_t h = ports.handles[0]->get();
        Bounded reader([&ended, h] {
          uint8_t b[64];
          ended = uartlink_port_read(h, b, sizeof b, -1);
        });
        ASSERT_EQ(0, ports.handles[0]->close());
        ASSERT_TRUE(reader.finished_within(milliseconds(5000))) << "a close did not end its own read";
        EXPECT_EQ(UARTLINK_PORT_CLOSED, ended.load());
        ports.handles[0] = std::make_unique<HandlePort>(ports.ptys[0]->slave_path());
        ASSERT_TRUE(ports.handles[0]->ok()) << log.dump();
      }
      break;
    case Upset::hung_up: {
      ports.ptys[0]->close_master();
      uint8_t b[64];
      EXPECT_EQ(UARTLINK_PORT_HANGUP, uartlink_port_read(victim, b, sizeof b, -1));
      EXPECT_EQ(UARTLINK_STATUS_HANGUP, uartlink_port_last_status());
      break;
    }
    case Upset::resized: {
      Stream own(*ports.ptys[0], victim, kStreamBytes, 99, 100);
      for (int round = 0; round < 200 && own.progress() < kStreamBytes; ++round) {
        EXPECT_EQ(0, uartlink_port_set_buffers(victim, 1 + round % 600, 600 + round * 7));
        std::this_thread::yield();
      }
      own.join();
      EXPECT_EQ(own.expected(), own.got()) << "the resized port lost or reordered bytes";
      break;
    }
    case Upset::slow_close: {
      Bounded closer([&] { ports.handles[0]->close(); });
      ASSERT_TRUE(slow->entered_within(milliseconds(5000)));
      // Another port may be opened while the close is held in the kernel.
      PtyPair extra;
      HandlePort opened(extra.slave_path());
      EXPECT_TRUE(opened.ok()) << log.dump();
      for (auto& s : streams) s->join();
      EXPECT_FALSE(closer.finished());
      slow->release();
      EXPECT_TRUE(closer.finished_within(milliseconds(5000)));
      break;
    }
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    streams[i]->join();
    EXPECT_EQ(0, streams[i]->end_result()) << "port " << i + 1;
    EXPECT_TRUE(streams[i]->expected() == streams[i]->got())
        << "port " << i + 1 << ": " << streams[i]->got().size() << " of " << streams[i]->expected().size()
        << " bytes, or not in order";
  }
}

INSTANTIATE_TEST_SUITE_P(Upsets, ManyPorts,
                         ::testing::Values(Case{2, Upset::closed_and_reopened}, Case{8, Upset::closed_and_reopened},
                                           Case{2, Upset::hung_up}, Case{8, Upset::hung_up},
                                           Case{2, Upset::resized}, Case{8, Upset::resized},
                                           Case{2, Upset::slow_close}, Case{8, Upset::slow_close}),
                         name_of);

class TwoPorts : public DriverTest {};

// Settings, burst gap and the calling thread's status: each port its own.
TEST_F(TwoPorts, SettingsBurstGapAndStatusBelongToTheirPort) {
  Ports ports(2);
  ASSERT_TRUE(ports.ok());
  const uartlink_handle_t a = ports.handles[0]->get();
  const uartlink_handle_t b = ports.handles[1]->get();
  SerialSettings slow = line_8n1(9600);
  SerialSettings fast = line_8n1(115200);
  ASSERT_EQ(0, uartlink_port_set_settings(a, &slow));
  ASSERT_EQ(0, uartlink_port_set_settings(b, &fast));
  SerialSettings back = {};
  ASSERT_EQ(0, uartlink_port_get_settings(a, &back));
  EXPECT_EQ(9600, back.baudRates);
  ASSERT_EQ(0, uartlink_port_get_settings(b, &back));
  EXPECT_EQ(115200, back.baudRates);

  // A gap of 30 ms on a, none on b (the line's silence time, 500 ms): a byte,
  // 150 ms of silence, a byte. a's burst ends after the first, b's takes both.
  ASSERT_EQ(0, uartlink_port_set_burst_gap(a, 30));
  ASSERT_EQ(0, uartlink_port_set_burst_gap(b, 0));
  std::vector<uint8_t> got_a, got_b;
  {
    // Room for more than one chunk: a read with less stops after its first.
    Bounded ra([&] {
      std::vector<uint8_t> buf(4096);
      const int32_t n = uartlink_port_read(a, buf.data(), 4096, 5000);
      if (n > 0) got_a.assign(buf.begin(), buf.begin() + n);
    });
    Bounded rb([&] {
      std::vector<uint8_t> buf(4096);
      const int32_t n = uartlink_port_read(b, buf.data(), 4096, 5000);
      if (n > 0) got_b.assign(buf.begin(), buf.begin() + n);
    });
    ASSERT_TRUE(ports.ptys[0]->send({1}));
    ASSERT_TRUE(ports.ptys[1]->send({1}));
    std::this_thread::sleep_for(milliseconds(150));
    ASSERT_TRUE(ports.ptys[0]->send({2}));
    ASSERT_TRUE(ports.ptys[1]->send({2}));
  }
  EXPECT_EQ(std::vector<uint8_t>{1}, got_a);
  EXPECT_EQ((std::vector<uint8_t>{1, 2}), got_b);
  uint8_t rest[4];
  EXPECT_EQ(1, uartlink_port_read(a, rest, sizeof rest, 1000));  // a's second burst

  // One thread's hang-up on b, another's time-out on a: each keeps its own.
  ports.ptys[1]->close_master();
  int32_t status_a = 0, status_b = 0;
  {
    Bounded ta([&] {
      uint8_t buf[4];
      uartlink_port_read(a, buf, sizeof buf, 300);
      status_a = uartlink_port_last_status();
    });
    Bounded tb([&] {
      uint8_t buf[4];
      uartlink_port_read(b, buf, sizeof buf, -1);
      status_b = uartlink_port_last_status();
    });
  }
  EXPECT_EQ(UARTLINK_STATUS_TIMEOUT, status_a);
  EXPECT_EQ(UARTLINK_STATUS_HANGUP, status_b);
}

TEST_F(TwoPorts, ACloseWakesOnlyTheWaitsOfItsOwnPort) {
  Ports ports(2);
  ASSERT_TRUE(ports.ok());
  std::atomic<int32_t> result_a{1}, result_b{1};
  std::vector<uint8_t> got_b;
  PollWatch polls;
  Bounded ra([&] {
    uint8_t buf[16];
    result_a = uartlink_port_read(ports.handles[0]->get(), buf, sizeof buf, -1);
  });
  Bounded rb([&] {
    uint8_t buf[16];
    const int32_t n = uartlink_port_read(ports.handles[1]->get(), buf, sizeof buf, -1);
    if (n > 0) got_b.assign(buf, buf + n);
    result_b = n;
  });
  // Both wait for their first byte.
  ASSERT_TRUE(polls.wait_for({uartlink_port_fd(ports.handles[0]->get()), uartlink_port_fd(ports.handles[1]->get())},
                             milliseconds(5000)));
  ASSERT_EQ(0, ports.handles[0]->close());
  ASSERT_TRUE(ra.finished_within(milliseconds(5000)));
  EXPECT_EQ(UARTLINK_PORT_CLOSED, result_a.load());
  EXPECT_FALSE(rb.finished()) << "a close woke a read on another port";
  ASSERT_TRUE(ports.ptys[1]->send({4, 2}));
  ASSERT_TRUE(rb.finished_within(milliseconds(5000)));
  EXPECT_EQ(2, result_b.load());
  EXPECT_EQ((std::vector<uint8_t>{4, 2}), got_b);
}

// The process at its descriptor limit: a port opened there gets its tty but
// no wake-ups (logged once) and still sees its close within its slices, the
// next open fails with EMFILE, and the ports that stream meanwhile get every
// byte.
TEST_F(TwoPorts, TheDescriptorLimitMetOnOnePortLeavesTheOthersRunning) {
  // The streaming threads allocate nothing while the limit holds: freeing
  // memory in a thread's own heap makes the C library open a file of its own
  // once (/proc/sys/vm/overcommit_memory), which would take the one free
  // descriptor at the wrong moment.
  Ports ports(2);
  ASSERT_TRUE(ports.ok());
  PtyPair limited_pty, spare_pty;
  ASSERT_TRUE(limited_pty.ok() && spare_pty.ok());
  PollWatch polls;
  std::vector<std::unique_ptr<Stream>> streams;
  for (size_t i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Stream>(*ports.ptys[i], ports.handles[i]->get(), kStreamBytes,
                                               static_cast<uint32_t>(i + 10)));
  }
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  // Every descriptor number below the limit taken but one.
  int top = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) top = fd;
  }
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(top + 8);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> fillers;
  for (int fd; (fd = dup(2)) >= 0;) fillers.push_back(fd);
  auto unlimit = [&] {
    for (int fd : fillers) close(fd);
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
  };
  ASSERT_FALSE(fillers.empty());
  close(fillers.back());
  fillers.pop_back();

  log.clear();
  const uartlink_handle_t limited = uartlink_port_open(limited_pty.slave_path().c_str(), 0);
  const uartlink_handle_t next = uartlink_port_open(spare_pty.slave_path().c_str(), 0);
  const int32_t next_errno = uartlink_port_last_errno();
  if (next > 0) uartlink_port_close(next);
  if (limited <= 0) unlimit();
  ASSERT_GT(limited, 0) << log.dump();
  EXPECT_EQ(UARTLINK_PORT_FAILED, next);
  EXPECT_EQ(EMFILE, next_errno);
  EXPECT_EQ(1, log.driver_errors("uartlink : wake-up descriptor not made, errno = 24: a close or re-open is seen "
                                 "within 100 ms"))
      << log.dump();

  // Still at the limit, so no wake-up is made: its read waits in slices and
  // ends at its close all the same.
  std::atomic<int32_t> ended{1};
  Bounded reader([&] {
    uint8_t b[8];
    ended = uartlink_port_read(limited, b, sizeof b, -1);
  });
  EXPECT_TRUE(polls.wait_for({uartlink_port_fd(limited)}, milliseconds(5000)));
  EXPECT_EQ(0, uartlink_port_close(limited));
  const bool ended_in_time = reader.finished_within(milliseconds(5000));
  unlimit();
  ASSERT_TRUE(ended_in_time);
  EXPECT_EQ(UARTLINK_PORT_CLOSED, ended.load());
  for (size_t i = 0; i < streams.size(); ++i) {
    streams[i]->join();
    EXPECT_TRUE(streams[i]->expected() == streams[i]->got()) << "port " << i;
  }
}

// A close of a handle while other threads make every kind of call on it:
// each call either did its work or answers "closed", none touches the port
// after it was freed (AddressSanitizer), none races (ThreadSanitizer), and a
// stale handle never reaches the port opened next on the same tty.
TEST_F(TwoPorts, ACloseBesideEveryKindOfCallOnTheSameHandle) {
  for (int round = 0; round < 20; ++round) {
    HandlePort port(pty.slave_path());
    ASSERT_TRUE(port.ok()) << log.dump();
    const uartlink_handle_t h = port.get();
    std::atomic<bool> closed{false};
    std::atomic<int> wrong{0};
    // Nothing is ever sent to the port: a read that gives bytes is wrong too
    // (a read the close meets gives none, whatever room it had).
    auto hammer = [&](std::function<int32_t()> call, bool reads = false) {
      return [&, call, reads] {
        for (int i = 0; i < 100000; ++i) {
          const bool after = closed.load();
          const int32_t r = call();
          if ((after && r != UARTLINK_PORT_CLOSED) || (reads && r > 0)) ++wrong;
          if (after) break;
        }
      };
    };
    uint8_t wbuf[4] = {1, 2, 3, 4};
    SerialSettings s = line_8n1(115200);
    std::vector<std::unique_ptr<Bounded>> callers;
    callers.push_back(std::make_unique<Bounded>(hammer([&] {
      uint8_t b[32];
      return uartlink_port_read(h, b, sizeof b, 5);
    }, true)));
    callers.push_back(std::make_unique<Bounded>(hammer([&] {
      uint8_t b[8];
      return uartlink_port_read_count(h, b, 8, 5);
    }, true)));
    callers.push_back(std::make_unique<Bounded>(hammer([&] { return uartlink_port_write(h, wbuf, 0, 5); })));
    callers.push_back(std::make_unique<Bounded>(hammer([&] { return uartlink_port_available(h); })));
    callers.push_back(std::make_unique<Bounded>(hammer([&] { return uartlink_port_set_settings(h, &s); })));
    callers.push_back(std::make_unique<Bounded>(hammer([&] { return uartlink_port_set_buffers(h, 64, 256); })));
    callers.push_back(std::make_unique<Bounded>(hammer([&] { return uartlink_port_fd(h); })));
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(0, port.close());
    closed = true;
    for (auto& c : callers) ASSERT_TRUE(c->finished_within(milliseconds(5000)));
    EXPECT_EQ(0, wrong.load()) << "a call made after the close did not answer closed, or a read gave bytes";
  }
}

}  // namespace
