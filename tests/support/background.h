// Work on a thread of its own beside the test: a call that may get stuck, a
// read_data whose result the test inspects once it returned, and a far end
// that never falls silent. Each joins its thread when it goes.
#ifndef UARTLINK_TESTS_BACKGROUND_H
#define UARTLINK_TESTS_BACKGROUND_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "uartlink.h"

namespace uartlink_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

// Sleeps until `flag` is set or the limit passes; true when it was set.
inline bool wait_for_flag(const std::atomic<bool>& flag, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!flag.load() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(2));
  return flag.load();
}

// Runs `fn` on a thread of its own. finished_within() tells whether it
// returned within a limit; a call that is stuck can then be freed by the test
// (more bytes from the far end, a released stand-in) before join().
class Bounded {
 public:
  explicit Bounded(std::function<void()> fn)
      : thread_([this, fn] {
          fn();
          done_ = true;
        }) {}
  ~Bounded() { join(); }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  bool finished() const { return done_.load(); }
  bool finished_within(milliseconds limit) const { return wait_for_flag(done_, limit); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// read_data(&suartlinkDevice, ...) with `timeout_ms` on a thread of its own,
// into a buffer of `size` bytes whose room (*len on the call) is the whole
// buffer, or `room` where a test hands in another. rc(), len(), bytes() and
// took_ms() are for after join() or once finished() is true. A read still
// running 10 s after the object goes (a test that stopped at a failed
// assertion with the read still waiting) ends the process with a message
// rather than hanging the suite.
class BackgroundRead {
 public:
  explicit BackgroundRead(int32_t timeout_ms, size_t size = 4096)
      : BackgroundRead(timeout_ms, size, static_cast<int32_t>(size)) {}
  BackgroundRead(int32_t timeout_ms, size_t size, int32_t room)
      : dst_(size), len_(room), task_([this, timeout_ms] {
          started_ = true;
          const auto t0 = Clock::now();
          rc_ = read_data(&suartlinkDevice, dst_.data(), &len_, timeout_ms);
          took_ms_ = ms_since(t0);
        }) {}
  ~BackgroundRead() {
    if (!task_.finished_within(milliseconds(10000))) {
      std::fprintf(stderr, "FATAL: a background read_data did not return within 10 s of its end\n");
      std::fflush(stderr);
      std::_Exit(3);
    }
  }
  BackgroundRead(const BackgroundRead&) = delete;
  BackgroundRead& operator=(const BackgroundRead&) = delete;

  // The thread is about to call read_data.
  bool started_within(milliseconds limit) const { return wait_for_flag(started_, limit); }
  bool finished() const { return task_.finished(); }
  bool finished_within(milliseconds limit) const { return task_.finished_within(limit); }
  void join() { task_.join(); }

  int32_t rc() const { return rc_; }
  int32_t len() const { return len_; }
  // The first len() bytes of the buffer (none for a negative len()).
  std::vector<uint8_t> bytes() const {
    return std::vector<uint8_t>(dst_.begin(), dst_.begin() + std::max(len_, 0));
  }
  // The whole buffer, whatever len() says.
  const std::vector<uint8_t>& buffer() const { return dst_; }
  // How long read_data took.
  long long took_ms() const { return took_ms_; }

 private:
  std::vector<uint8_t> dst_;
  int32_t rc_ = 99;
  int32_t len_;
  long long took_ms_ = 0;
  std::atomic<bool> started_{false};
  Bounded task_;  // last: the thread starts once the rest is in place
};

// A far end that sends 16 bytes of 0x42 every 20 ms until stop(): it never
// falls silent for as long as a burst gap or the line's silence time.
class EndlessFarEnd {
 public:
  explicit EndlessFarEnd(const PtyPair& pty)
      : thread_([this, &pty] {
          const std::vector<uint8_t> chunk(16, 0x42);
          while (!stop_) {
            pty.send(chunk);
            std::this_thread::sleep_for(milliseconds(20));
          }
        }) {}
  ~EndlessFarEnd() { stop(); }
  EndlessFarEnd(const EndlessFarEnd&) = delete;
  EndlessFarEnd& operator=(const EndlessFarEnd&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace uartlink_test

#endif  // UARTLINK_TESTS_BACKGROUND_H
