// Counts every call that the driver makes through its system-call table.
//
// For the life of the object each entry of uartlink_detail::sys is wrapped by
// one that counts and then calls the entry that was installed before (the
// real call, or another stand-in such as FakeModem installed earlier).
// Single-threaded use only; one counter at a time.
#ifndef UARTLINK_TESTS_SYS_COUNTER_H
#define UARTLINK_TESTS_SYS_COUNTER_H

#include "uartlink.h"

namespace uartlink_test {

class SysCounter {
 public:
  SysCounter() : saved_(uartlink_detail::sys) {
    inner_ = &saved_;
    count_ = 0;
    uartlink_detail::SysCalls& s = uartlink_detail::sys;
    s.open = [](const char* p, int f) { ++count_; return inner_->open(p, f); };
    s.close = [](int fd) { ++count_; return inner_->close(fd); };
    s.read = [](int fd, void* b, size_t n) { ++count_; return inner_->read(fd, b, n); };
    s.write = [](int fd, const void* b, size_t n) { ++count_; return inner_->write(fd, b, n); };
    s.poll = [](struct pollfd* f, nfds_t n, int t) { ++count_; return inner_->poll(f, n, t); };
    s.ioctl = [](int fd, unsigned long r, void* a) { ++count_; return inner_->ioctl(fd, r, a); };
    s.dup_above = [](int fd, int low) { ++count_; return inner_->dup_above(fd, low); };
    s.fcntl = [](int fd, int cmd, int arg) { ++count_; return inner_->fcntl(fd, cmd, arg); };
    s.tcgetattr = [](int fd, struct termios* t) { ++count_; return inner_->tcgetattr(fd, t); };
    s.tcsetattr = [](int fd, int a, const struct termios* t) {
      ++count_;
      return inner_->tcsetattr(fd, a, t);
    };
    s.tcflush = [](int fd, int q) { ++count_; return inner_->tcflush(fd, q); };
    s.malloc = [](size_t n) { ++count_; return inner_->malloc(n); };
    s.sleep_us = [](uint64_t us) { ++count_; inner_->sleep_us(us); };
  }
  ~SysCounter() { uartlink_detail::sys = saved_; }
  SysCounter(const SysCounter&) = delete;
  SysCounter& operator=(const SysCounter&) = delete;

  int calls() const { return count_; }

 private:
  static inline const uartlink_detail::SysCalls* inner_ = nullptr;
  static inline int count_ = 0;
  uartlink_detail::SysCalls saved_;
};

}  // namespace uartlink_test

#endif  // UARTLINK_TESTS_SYS_COUNTER_H
