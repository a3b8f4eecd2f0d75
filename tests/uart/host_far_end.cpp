// The host's end of a guest UART: QEMU connects that UART to a
// pseudo-terminal on the host (its path is given here) or to a Unix socket
// it listens on (given as unix:PATH). Every frame that arrives (bytes until
// 200 ms of silence) is answered with 0xA5 followed by the frame's bytes in
// reverse order, so the guest can tell the answer came from the host and not
// from its own loopback. Runs until QEMU closes its end or a signal ends it.
//
// It never stops reading: QEMU writes each byte the guest transmits with a
// blocking write under its main lock, so a far end blocked in its own write
// (which QEMU reads only as the guest's UART takes bytes) would stop the
// guest for good. Answers are written without blocking, as far as the
// descriptor takes them, between reads.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr long kSilenceMs = 200;

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A connected stream socket to unix:PATH, or a pty opened raw.
int open_far_end(const std::string& where) {
  if (where.rfind("unix:", 0) == 0) {
    const std::string path = where.substr(5);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    // QEMU makes the socket file before it listens on it: a refused or
    // missing socket is tried again for a few seconds.
    for (int attempt = 0;; ++attempt) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      if (connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0) return fd;
      const int err = errno;
      close(fd);
      errno = err;
      if ((err != ECONNREFUSED && err != ENOENT) || attempt == 50) return -1;
      usleep(100000);
    }
  }
  const int fd = open(where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PTY|unix:SOCKET\n", argv[0]);
    return 2;
  }
  const int fd = open_far_end(argv[1]);
  if (fd < 0) {
    fprintf(stderr, "far end: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    fprintf(stderr, "far end: %s: cannot make it non-blocking: %s\n", argv[1], strerror(errno));
    return 1;
  }
  std::vector<unsigned char> frame;    // received, not answered yet
  std::vector<unsigned char> pending;  // answers not written yet
  size_t pending_at = 0;
  long last_rx = 0;
  unsigned char buf[4096];
  size_t frames = 0;
  for (;;) {
    if (!frame.empty() && now_ms() - last_rx >= kSilenceMs) {
      pending.push_back(0xA5);
      pending.insert(pending.end(), frame.rbegin(), frame.rend());
      ++frames;
      frame.clear();
    }
    const bool writing = pending_at < pending.size();
    struct pollfd p = {fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    long wait = -1;
    if (!frame.empty()) wait = std::max(0L, kSilenceMs - (now_ms() - last_rx));
    const int r = poll(&p, 1, static_cast<int>(wait));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    if (p.revents & POLLIN) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        frame.insert(frame.end(), buf, buf + n);
        last_rx = now_ms();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;  // QEMU closed its end
      }
    } else if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      break;
    }
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t w = write(fd, pending.data() + pending_at, pending.size() - pending_at);
      if (w > 0) pending_at += static_cast<size_t>(w);
      else if (w < 0 && errno != EINTR && errno != EAGAIN) break;
      if (pending_at == pending.size()) {
        pending.clear();
        pending_at = 0;
      }
    }
  }
  fprintf(stderr, "far end: answered %zu frames\n", frames);
  return 0;
}
