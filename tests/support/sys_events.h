// Lets a test wait for a point inside a transfer that runs on another thread,
// instead of sleeping and hoping the thread got there.
//
// For the life of the object the read and poll entries of the system-call
// table are wrapped by ones that note the call and then make the call that
// was installed before (the real one, or a stand-in installed earlier). Each
// poll is noted as it is entered, with the events it waits for on its first
// descriptor (the port) and the bytes that reads had returned by then: so a
// test can wait until a read is waiting for its first byte, or has read its
// first chunk and waits for the next, or a write waits for room. A poll is
// noted just before it is made. One object at a time; the table it found is
// put back when it goes, so it must outlive the threads that use it.
#ifndef UARTLINK_TESTS_SYS_EVENTS_H
#define UARTLINK_TESTS_SYS_EVENTS_H

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "uartlink.h"

namespace uartlink_test {

class SysEvents {
 public:
  SysEvents() : saved_(uartlink_detail::sys) {
    self_ = this;
    uartlink_detail::SysCalls& s = uartlink_detail::sys;
    s.read = [](int fd, void* b, size_t n) {
      const ssize_t r = self_->saved_.read(fd, b, n);
      if (r > 0) self_->note_read(static_cast<size_t>(r));
      return r;
    };
    s.poll = [](struct pollfd* f, nfds_t n, int t) {
      self_->note_poll(n > 0 ? f[0].events : 0);
      return self_->saved_.poll(f, n, t);
    };
  }
  ~SysEvents() {
    uartlink_detail::sys = saved_;
    self_ = nullptr;
  }
  SysEvents(const SysEvents&) = delete;
  SysEvents& operator=(const SysEvents&) = delete;

  // Waits until a poll for `events` (POLLIN, POLLOUT) has been entered once
  // reads had returned at least `bytes_read` bytes in all; true when one was
  // within `limit`.
  bool wait_for_poll(short events, size_t bytes_read, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] {
      for (const Poll& p : polls_) {
        if ((p.events & events) == events && p.bytes_read >= bytes_read) return true;
      }
      return false;
    });
  }

  // The bytes reads have returned so far.
  size_t bytes_read() const {
    std::lock_guard<std::mutex> g(m_);
    return bytes_read_;
  }

 private:
  struct Poll {
    short events;
    size_t bytes_read;
  };
  void note_read(size_t n) {
    std::lock_guard<std::mutex> g(m_);
    bytes_read_ += n;
  }
  void note_poll(short events) {
    {
      std::lock_guard<std::mutex> g(m_);
      polls_.push_back({events, bytes_read_});
    }
    cv_.notify_all();
  }

  static inline SysEvents* self_ = nullptr;
  uartlink_detail::SysCalls saved_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Poll> polls_;
  size_t bytes_read_ = 0;
};

}  // namespace uartlink_test

#endif  // UARTLINK_TESTS_SYS_EVENTS_H
