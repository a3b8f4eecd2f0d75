// The host's end of the guest's third UART: QEMU connects that UART to a
// pseudo-terminal on the host, whose path is given here. Every frame that
// arrives (bytes until 200 ms of silence) is answered with 0xA5 followed by
// the frame's bytes in reverse order, so the guest can tell the answer came
// from the host and not from its own loopback. Runs until the pty hangs up
// (QEMU exits) or a signal ends it.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PTY\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    fprintf(stderr, "far end: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  std::vector<unsigned char> frame;
  unsigned char buf[4096];
  size_t frames = 0;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) {
      if (!frame.empty()) {
        std::vector<unsigned char> answer{0xA5};
        answer.insert(answer.end(), frame.rbegin(), frame.rend());
        if (!write_all(fd, answer.data(), answer.size())) break;
        ++frames;
        frame.clear();
      }
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // QEMU closed its end
    frame.insert(frame.end(), buf, buf + n);
  }
  fprintf(stderr, "far end: answered %zu frames\n", frames);
  return 0;
}
