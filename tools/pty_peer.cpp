// pty_peer: a pseudo-terminal whose far end answers every burst it receives
// with the same bytes, standing in for a module when no device is given.
// Prints the slave's path on the first line of stdout, then serves until it
// is sent SIGTERM or SIGINT, or its stdin reaches end of file.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

bool write_all(int fd, const unsigned char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, static_cast<size_t>(n));
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

int main() {
  int master = -1, slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    perror("pty_peer: openpty");
    return 1;
  }
  // Raw until the port sets its own line; no echo of what the port sends.
  struct termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);

  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  printf("%s\n", name);
  fflush(stdout);

  unsigned char buf[4096];
  struct pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (!stop) {
    if (poll(fds, 2, 200) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    if (fds[0].revents & POLLIN) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0 && !write_all(master, buf, n)) break;
    }
  }
  close(slave);
  close(master);
  return 0;
}
