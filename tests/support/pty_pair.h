// A pseudo-terminal pair as the far end of the port: the test holds the
// master, the driver opens the slave by its path. The slave is put into the
// raw mode the driver's line settings use (VMIN 0, VTIME 5), and one slave
// descriptor is kept open so the slave's settings live as long as the pair.
#ifndef UARTLINK_TESTS_PTY_PAIR_H
#define UARTLINK_TESTS_PTY_PAIR_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class PtyPair {
 public:
  PtyPair() {
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    path_ = name;
    make_raw();
  }
  ~PtyPair() { close_master(); if (slave_ >= 0) ::close(slave_); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0 && !path_.empty(); }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slave_path() const { return path_; }

  // Raw, 8 bits, no echo; a read with nothing pending returns after 0.5 s.
  void make_raw() {
    struct termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    tcsetattr(slave_, TCSANOW, &t);
  }

  struct termios slave_termios() const {
    struct termios t;
    std::memset(&t, 0, sizeof t);
    tcgetattr(slave_, &t);
    return t;
  }

  // Writes all bytes to the master (the far end sends them to the port).
  bool send(const std::vector<uint8_t>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // What the port sent: reads until `max` bytes arrived or the master has
  // been silent for `quiet_ms`.
  std::vector<uint8_t> receive(size_t max, int quiet_ms) const {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    while (out.size() < max) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      ssize_t n = ::read(master_, buf, std::min(sizeof buf, max - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A pattern that shows lost, repeated or reordered bytes.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

#endif  // UARTLINK_TESTS_PTY_PAIR_H
