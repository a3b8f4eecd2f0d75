// Records the driver's system calls (as "name fd ..." strings) and forwards
// them to the real ones; tests may replace single entries of the table after
// the spy is in place. Restores the real table when it goes.
#ifndef UARTLINK_TESTS_SYS_SPY_H
#define UARTLINK_TESTS_SYS_SPY_H

#include <mutex>
#include <string>
#include <vector>

#include "uartlink.h"

class SysSpy {
 public:
  SysSpy() {
    self() = this;
    using uartlink_detail::real_sys;
    auto& s = uartlink_detail::sys;
    s.open = [](const char* p, int f) { return note("open " + std::string(p)), real_sys.open(p, f); };
    s.close = [](int fd) { return note("close " + std::to_string(fd)), real_sys.close(fd); };
    s.read = [](int fd, void* b, size_t n) {
      return note("read " + std::to_string(fd) + " " + std::to_string(n)), real_sys.read(fd, b, n);
    };
    s.write = [](int fd, const void* b, size_t n) {
      return note("write " + std::to_string(fd) + " " + std::to_string(n)), real_sys.write(fd, b, n);
    };
    s.poll = [](struct pollfd* f, nfds_t n, int t) {
      return note("poll " + std::to_string(f[0].fd) + " " + std::to_string(t)), real_sys.poll(f, n, t);
    };
    s.ioctl = [](int fd, unsigned long r, void* a) {
      return note("ioctl " + std::to_string(fd) + " " + std::to_string(r)), real_sys.ioctl(fd, r, a);
    };
    s.sleep_us = [](uint64_t us) { note("sleep " + std::to_string(us)); real_sys.sleep_us(us); };
  }
  ~SysSpy() {
    uartlink_detail::sys = uartlink_detail::real_sys;
    self() = nullptr;
  }
  SysSpy(const SysSpy&) = delete;
  SysSpy& operator=(const SysSpy&) = delete;

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    calls_.clear();
  }
  // Calls whose text starts with `prefix` ("close", "open /dev/x", "read 7").
  int count(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const std::string& c : calls_) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  std::string dump() const {
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    for (const std::string& c : calls_) out += c + "\n";
    return out;
  }

  static void note(const std::string& call) {
    SysSpy* s = self();
    if (s == nullptr) return;
    std::lock_guard<std::mutex> g(s->m_);
    s->calls_.push_back(call);
  }

 private:
  static SysSpy*& self() {
    static SysSpy* p = nullptr;
    return p;
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

#endif  // UARTLINK_TESTS_SYS_SPY_H
