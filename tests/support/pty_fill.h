// Fills a pty toward its far end, which nobody reads, until it stays full.
//
// A write the kernel refuses does not mean the pty is full for good: the
// kernel goes on moving what was written toward the master's read queue, and
// the slave takes more a moment later; and a small write still finds room in
// buffers the kernel keeps for reuse after a large one was refused. So the
// fill writes large chunks and then single bytes until refused, waits for
// room, and writes again, until poll has reported the slave not writable for
// `quiet` in a row and a further byte is refused; it gives up after `limit`.
// It writes through
// a non-blocking descriptor of its own, so the status flags of every other
// descriptor of the tty stay as they are. Plain C++ without GoogleTest: the
// Java test support fills with it too.
#ifndef UARTLINK_TESTS_PTY_FILL_H
#define UARTLINK_TESTS_PTY_FILL_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace uartlink_test {

struct PtyFill {
  bool full = false;  // stayed unwritable for the quiet time
  size_t bytes = 0;   // what the pty took
  std::string why;    // why it is not full
};

inline PtyFill fill_until_unwritable(const std::string& slave_path,
                                     std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  PtyFill out;
  const int fd = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    out.why = "open " + slave_path + ": " + strerror(errno);
    return out;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  static const char chunk[1024] = {};
  for (;;) {
    ssize_t n = 0;
    for (const size_t size : {sizeof chunk, size_t{1}}) {
      while ((n = ::write(fd, chunk, size)) > 0) out.bytes += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      out.why = std::string("write: ") + strerror(errno);
      break;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(quiet.count()));
    if (r == 0) {
      n = ::write(fd, chunk, 1);
      if (n < 0 && errno == EAGAIN) {
        out.full = true;
        break;
      }
      if (n > 0) out.bytes += static_cast<size_t>(n);
    }
    if (r < 0 && errno != EINTR) {
      out.why = std::string("poll: ") + strerror(errno);
      break;
    }
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      out.why = "poll reported the pty hung up or in error";
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      out.why = "still writable after " + std::to_string(limit.count()) + " ms and " +
                std::to_string(out.bytes) + " bytes";
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace uartlink_test

#endif  // UARTLINK_TESTS_PTY_FILL_H
