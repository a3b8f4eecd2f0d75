// Stress of the driver under load: closes and re-opens beside waiting and
// gathering reads, all kinds of calls at once, a long verified stream, and
// faults injected at random through the system-call table while data flows.
//
//   uartlink_stress SCENARIO [--cycles N] [--seconds S] [--mb N] [--high-fd] [--seed N]
//                   [--line-unset]   (stream: the driver does not set the line)
//
// Scenarios: close-wait, close-burst, reopen-wait, reopen-burst, mixed,
// stream, faults. Each prints what it did and ends with a line
// "<scenario>: PASS" or "<scenario>: FAIL"; the exit status says the same.
//
// The far ends are two pseudo-terminal pairs, ports 0 and 1. Every byte a far
// end sends carries its port and its place in that port's stream, and every
// byte is accounted for: at the end of each cycle what the far end sent has
// been read (through the driver or, for what it left behind, by the test
// through a descriptor of its own), and what the driver's writes reported
// has arrived. Every call that may block runs under a watchdog deadline.
//
// The driver's pauses (20 ms at close, 1.5 ms per byte written) are taken
// at a tenth of their length here, with the same locks held, so that the
// cycles count in thousands.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pty_limits.h"
#include "pty_pair.h"
#include "stress_support.h"
#include "uartlink.h"

namespace {

using namespace stress;
using uartlink_detail::real_sys;
using uartlink_detail::sys;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct Options {
  std::string scenario;
  long cycles = 500;
  double seconds = 5;
  double mb = 10;
  bool high_fd = false;
  bool line_unset = false;  // stream: leave the line as the pty set it, not set by the driver
  uint64_t seed = 1;
};
Options opt;

// The far end's receiving side: feeds what the driver wrote to `out` until
// `stop` is set and the line has then been quiet for three polls of 20 ms.
void drain_far_end(int master, const std::atomic<bool>& stop, CounterChecker& out) {
  uint8_t buf[4096];
  int quiet = 0;
  while (!stop || quiet < 3) {
    struct pollfd f = {master, POLLIN, 0};
    if (poll(&f, 1, 20) <= 0) {
      ++quiet;
      continue;
    }
    quiet = 0;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) out.feed(buf, static_cast<size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// The system-call table of the run: shortened pauses, a count of waits
// begun, descriptors moved above 1023 on request, and injected faults.
// ---------------------------------------------------------------------------
std::atomic<uint64_t> poll_entries{0};
std::atomic<bool> high_fd{false};

struct FaultPlan {
  std::atomic<bool> on{false};
  // One in N calls fails; 0 never.
  std::atomic<uint32_t> read_fail{0}, poll_fail{0}, malloc_fail{0}, write_fail{0}, write_short{0};
};
FaultPlan faults;
std::atomic<uint64_t> injected_read{0}, injected_poll_eintr{0}, injected_poll_fail{0}, injected_malloc{0},
    injected_write_fail{0}, injected_write_short{0};

Rng& thread_rng() {
  static std::atomic<uint64_t> seeds{0};
  thread_local Rng rng(opt.seed * 1000003 + ++seeds);
  return rng;
}
bool roll(const std::atomic<uint32_t>& one_in) {
  const uint32_t n = one_in.load(std::memory_order_relaxed);
  return faults.on.load(std::memory_order_relaxed) && n != 0 && thread_rng().one_in(n);
}

int stress_open(const char* path, int flags) {
  int fd = real_sys.open(path, flags);
  if (fd >= 0 && high_fd.load()) {
    const int moved = fcntl(fd, F_DUPFD, 1024);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fd = moved;
  }
  return fd;
}
int stress_poll(struct pollfd* fds, nfds_t n, int timeout_ms) {
  ++poll_entries;
  if (roll(faults.poll_fail)) {
    if (thread_rng().one_in(2)) {
      ++injected_poll_eintr;
      errno = EINTR;
    } else {
      ++injected_poll_fail;
      errno = ENOMEM;
    }
    return -1;
  }
  return real_sys.poll(fds, n, timeout_ms);
}
ssize_t stress_read(int fd, void* buf, size_t n) {
  if (roll(faults.read_fail)) {
    ++injected_read;
    errno = thread_rng().one_in(2) ? EINTR : EIO;
    return -1;
  }
  return real_sys.read(fd, buf, n);
}
ssize_t stress_write(int fd, const void* buf, size_t n) {
  if (roll(faults.write_fail)) {
    ++injected_write_fail;
    errno = EIO;
    return -1;
  }
  if (n > 1 && roll(faults.write_short)) {
    ++injected_write_short;
    n = 1 + thread_rng().below(static_cast<uint32_t>(n - 1));
  }
  return real_sys.write(fd, buf, n);
}
void* stress_malloc(size_t n) {
  if (roll(faults.malloc_fail)) {
    ++injected_malloc;
    return nullptr;
  }
  return real_sys.malloc(n);
}
void stress_sleep(uint64_t us) { real_sys.sleep_us(us / 10); }

void install_sys() {
  sys.open = stress_open;
  sys.poll = stress_poll;
  sys.read = stress_read;
  sys.write = stress_write;
  sys.malloc = stress_malloc;
  sys.sleep_us = stress_sleep;
}

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------
struct Port {
  int id = 0;
  PtyPair pty;
  std::atomic<uint64_t> sent{0};  // bytes of the port's stream its far end sent
  uint64_t consumed = 0;          // of those, bytes read back (one reader at a time)
  uint64_t received = 0;          // bytes the far end received from the driver
};
Port ports[2];

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The far end sends `n` more bytes of the port's stream.
void far_send(Port& p, uint64_t n) {
  Bounded b("far end sending", 10000);
  uint8_t buf[4096];
  while (n > 0) {
    const uint64_t at = p.sent.load();
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    for (size_t i = 0; i < k; ++i) buf[i] = port_byte(p.id, at + i);
    const ssize_t w = ::write(p.pty.master(), buf, k);
    if (w > 0) {
      p.sent += static_cast<uint64_t>(w);
      n -= static_cast<uint64_t>(w);
    } else {
      struct pollfd f = {p.pty.master(), POLLOUT, 0};
      poll(&f, 1, 10);
    }
  }
}

// A far end that sends its port's stream until stopped.
class Streamer {
 public:
  explicit Streamer(Port& p) : port_(p), thread_([this] { run(); }) {}
  ~Streamer() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    uint8_t buf[1024];
    while (!stop_) {
      const uint64_t at = port_.sent.load();
      for (size_t i = 0; i < sizeof buf; ++i) buf[i] = port_byte(port_.id, at + i);
      const ssize_t w = ::write(port_.pty.master(), buf, sizeof buf);
      if (w > 0) {
        port_.sent += static_cast<uint64_t>(w);
      } else {
        struct pollfd f = {port_.pty.master(), POLLOUT, 0};
        poll(&f, 1, 5);
      }
    }
  }
  Port& port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Takes bytes that a read returned: all of one port, and exactly the next
// bytes of that port's stream. `allowed` is a mask of the ports they may
// come from.
bool take(const uint8_t* b, int32_t n, unsigned allowed, const char* what) {
  if (n <= 0) return true;
  const int p = b[0] >> 7;
  if ((allowed & (1u << p)) == 0) {
    fail("%s: %d bytes of port %d, which is not the current port", what, n, p);
    return false;
  }
  Port& port = ports[p];
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t want = port_byte(p, port.consumed + static_cast<uint64_t>(i));
    if (b[i] != want) {
      fail("%s: byte %d of %d is %02x, expected %02x (port %d, stream offset %llu)%s", what, i, n, b[i], want, p,
           static_cast<unsigned long long>(port.consumed + static_cast<uint64_t>(i)),
           (b[i] >> 7) != p ? ": a byte of the other port" : "");
      return false;
    }
  }
  // (Whether more was read than sent is settled when the port is drained:
  // the far end counts its bytes only after write() returned.)
  port.consumed += static_cast<uint64_t>(n);
  return true;
}

// What the far end left unread, read by the test through its own slave
// descriptor, so that every byte sent is accounted for.
void drain_slave(Port& p) {
  Bounded b("draining a port", 10000);
  uint8_t buf[4096];
  const int64_t end = now_ms() + 3000 * kSlack;
  while (p.consumed < p.sent.load() && now_ms() < end) {
    struct pollfd f = {p.pty.slave(), POLLIN, 0};
    if (poll(&f, 1, 50) <= 0) continue;
    const ssize_t n = ::read(p.pty.slave(), buf, sizeof buf);
    if (n > 0 && !take(buf, static_cast<int32_t>(n), 1u << p.id, "bytes left on the port")) return;
  }
  STRESS_CHECK(p.consumed == p.sent.load(), "port %d: %llu bytes sent, %llu read: bytes lost", p.id,
               static_cast<unsigned long long>(p.sent.load()), static_cast<unsigned long long>(p.consumed));
}

// What the driver wrote to a port, received by its far end until it is quiet.
uint64_t drain_master(Port& p, int quiet_ms = 10) {
  Bounded b("draining what the driver wrote", 10000);
  uint8_t buf[4096];
  uint64_t got = 0;
  for (;;) {
    struct pollfd f = {p.pty.master(), POLLIN, 0};
    if (poll(&f, 1, quiet_ms) <= 0) break;
    const ssize_t n = ::read(p.pty.master(), buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  p.received += got;
  return got;
}

// Closes the descriptors of the ports' slaves that a re-open made the driver
// forget. Called only when no transfer runs.
int close_forgotten() {
  int closed = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  std::vector<int> fds;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    fds.push_back(atoi(e->d_name));
  }
  closedir(d);
  const int current = get_FD(&suartlinkDevice);
  for (int fd : fds) {
    if (fd == current || fd == ports[0].pty.slave() || fd == ports[1].pty.slave()) continue;
    char name[128];
    if (!isatty(fd) || ttyname_r(fd, name, sizeof name) != 0) continue;
    if (name == ports[0].pty.slave_path() || name == ports[1].pty.slave_path()) {
      ::close(fd);
      ++closed;
    }
  }
  return closed;
}

SerialSettings raw_8n1() {
  SerialSettings s{};
  s.baudRates = 115200;
  s.dataBits = 1;
  return s;
}

void check_high_fd(const char* when) {
  if (!opt.high_fd) return;
  const int fd = get_FD(&suartlinkDevice);
  STRESS_CHECK(fd > 1023, "%s: the port's descriptor is %d, not above 1023", when, fd);
}

// native_open as the bridge does it, then the line set raw, as an app does
// before its first read.
void open_port_of(Port& p) {
  Bounded b("native_open", 5000);
  STRESS_CHECK(uartlink_device_open(&suartlinkDevice) == 0, "uartlink_device_open");
  STRESS_CHECK(open_port(&suartlinkDevice, p.pty.slave_path().c_str()) == 0, "open_port");
  STRESS_CHECK(get_FD(&suartlinkDevice) > 0, "port %d did not open", p.id);
  if (!opt.line_unset) {
    STRESS_CHECK(set_serial_settings(&suartlinkDevice, raw_8n1()) == 0, "set_serial_settings on port %d", p.id);
  }
  check_high_fd("after an open");
}

// A re-open without a close: native_open of the other port.
void reopen_to(Port& p) {
  Bounded b("re-open without a close", 5000);
  uartlink_device_open(&suartlinkDevice);
  open_port(&suartlinkDevice, p.pty.slave_path().c_str());
}

uint64_t transfers_verified = 0;

// The transfer after every cycle: a write whose count arrives whole, and a
// read of bytes the far end sent, on the port now open.
void verified_transfer(Port& p, uint32_t seed) {
  Bounded b("the transfer after a cycle", 10000);
  uint8_t out[24];
  for (size_t i = 0; i < sizeof out; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  const int32_t w = send_data(&suartlinkDevice, out, sizeof out, 2000);
  STRESS_CHECK(w == static_cast<int32_t>(sizeof out), "write after the cycle on port %d returned %d", p.id, w);
  if (w > 0) {
    // Exactly the count, and nothing more: a byte beyond it would be read as
    // the first byte of the next cycle's write and fail its comparison.
    std::vector<uint8_t> got = p.pty.receive(static_cast<size_t>(w), 1000 * kSlack);
    std::vector<uint8_t> more = p.pty.receive(1, 0);
    got.insert(got.end(), more.begin(), more.end());
    p.received += got.size();
    STRESS_CHECK(got.size() == static_cast<size_t>(w) && memcmp(got.data(), out, got.size()) == 0,
                 "write after the cycle: returned %d, far end received %zu bytes%s", w, got.size(),
                 got.size() == static_cast<size_t>(w) ? " that differ" : "");
  }
  const uint64_t want = 40;
  const uint64_t start = p.consumed;
  const uint64_t goal = p.sent.load() + want;
  far_send(p, want);
  uint8_t dst[64];
  for (int attempt = 0; attempt < 20 && p.consumed < goal; ++attempt) {
    int32_t len = static_cast<int32_t>(goal - p.consumed);  // capacity: what is still due
    const int32_t r = read_data(&suartlinkDevice, dst, &len, 2000);
    STRESS_CHECK(r == 1, "read after the cycle on port %d returned %d", p.id, r);
    if (r != 1 || !take(dst, len, 1u << p.id, "read after the cycle")) break;
  }
  STRESS_CHECK(p.consumed == goal, "read after the cycle: %llu of %llu bytes arrived",
               static_cast<unsigned long long>(p.consumed >= start ? p.consumed - start : 0),
               static_cast<unsigned long long>(goal - start));
  ++transfers_verified;
}

// Waits until the reader has begun a wait in poll (or a little while).
void until_waiting(uint64_t polls_before) {
  const int64_t end = now_ms() + 2000 * kSlack;
  while (poll_entries.load() == polls_before && now_ms() < end) std::this_thread::yield();
}

void short_random_pause(Rng& rng, uint32_t max_us) {
  const uint32_t us = rng.below(max_us + 1);
  if (us > 0) std::this_thread::sleep_for(microseconds(us));
}

std::map<int32_t, long> results;  // result -> count, of the calls the cycles were about
void count_result(int32_t r) { ++results[r]; }

// ---------------------------------------------------------------------------
// Scenarios
// ---------------------------------------------------------------------------

// A close while a read waits without limit for its first byte.
void close_wait() {
  Rng rng(opt.seed);
  open_port_of(ports[0]);
  for (long c = 0; c < opt.cycles && failures() == 0; ++c) {
    current_cycle() = c;
    Port& next = ports[(c + 1) % 2];
    const uint64_t polls = poll_entries.load();
    int32_t r = 99, len = 77;
    std::thread reader([&] {
      Bounded b("a read waiting without limit while a close runs", 5000);
      uint8_t dst[4096];
      r = read_data(&suartlinkDevice, dst, &len, -1);
    });
    if (rng.below(4) != 0) until_waiting(polls);
    short_random_pause(rng, 300);
    {
      Bounded b("close beside a waiting read", 3000);
      STRESS_CHECK(uartlink_device_close(&suartlinkDevice) == 0, "close");
    }
    reader.join();
    count_result(r);
    // -2: the close woke the wait; -1: the close came first and the lazy
    // open refused. Nothing was stored either way: the length says 0.
    STRESS_CHECK((r == -2 || r == -1) && len == 0, "waiting read ended with %d, length %d", r, len);
    STRESS_CHECK(get_FD(&suartlinkDevice) == -1 && __atomic_load_n(&uartlink.block_open, __ATOMIC_ACQUIRE) == 1,
                 "after the close: fd %d, block_open %d", get_FD(&suartlinkDevice), uartlink.block_open);
    const uint8_t b1 = 1;
    STRESS_CHECK(send_data(&suartlinkDevice, &b1, 1, 0) == -1, "a write after the close did not fail");
    open_port_of(next);
    verified_transfer(next, static_cast<uint32_t>(c));
  }
}

// A close while a read gathers a burst that does not end.
void close_burst() {
  Rng rng(opt.seed);
  open_port_of(ports[0]);
  std::vector<uint8_t> dst(1 << 16);
  for (long c = 0; c < opt.cycles && failures() == 0; ++c) {
    current_cycle() = c;
    Port& p = ports[c % 2];
    Port& next = ports[(c + 1) % 2];
    STRESS_CHECK(set_buf_size(&suartlinkDevice, static_cast<int32_t>(64 + rng.below(449)), 1 << 16) == 1,
                 "set_buf_size");
    int32_t last = 99;
    long reads = 0;
    {
      Streamer far_end(p);
      std::thread reader([&] {
        for (;;) {
          Bounded b("a read gathering a burst while a close runs", 5000);
          int32_t len = static_cast<int32_t>(dst.size());
          last = read_data(&suartlinkDevice, dst.data(), &len, 2000);
          if (last != 1) break;
          ++reads;
          if (!take(dst.data(), len, 1u << p.id, "read during a burst")) break;
        }
      });
      short_random_pause(rng, 3000);
      {
        Bounded b("close during a burst", 3000);
        uartlink_device_close(&suartlinkDevice);
      }
      reader.join();
    }
    count_result(last);
    STRESS_CHECK(last == -2 || last == -1, "the read after the close returned %d", last);
    drain_slave(p);
    open_port_of(next);
    verified_transfer(next, static_cast<uint32_t>(c));
  }
}

// A re-open of the other port while a read waits for its first byte: the
// read must not stay on the forgotten descriptor, and must never return
// what the old port sends afterwards.
void reopen_wait() {
  Rng rng(opt.seed);
  open_port_of(ports[0]);
  int cur = 0;
  for (long c = 0; c < opt.cycles && failures() == 0; ++c) {
    current_cycle() = c;
    Port& p = ports[cur];
    Port& q = ports[1 - cur];
    const uint64_t polls = poll_entries.load();
    std::atomic<bool> reopened{false};
    const uint64_t goal = q.consumed + 32;
    int32_t timeouts = 0, first = 99;
    std::thread reader([&] {
      uint8_t dst[4096];
      for (int attempt = 0; attempt < 1000 && q.consumed < goal; ++attempt) {
        Bounded b("a read waiting across a re-open", 12000);
        // The room is what is still due, so the read ends once it has it: the
        // new descriptor was not set raw by the driver, and a read on it that
        // wanted more would wait out the line's silence time.
        int32_t len = static_cast<int32_t>(goal - q.consumed);
        const bool after = reopened.load();
        const int32_t r = read_data(&suartlinkDevice, dst, &len, 4000 * kSlack);
        if (first == 99) first = r;
        if (r == 0) ++timeouts;
        if (r == 1 && !take(dst, len, after ? (1u << q.id) : 3u, "read across a re-open")) return;
        if (r == 0) return;
      }
    });
    until_waiting(polls);
    short_random_pause(rng, 200);
    reopen_to(q);
    reopened = true;
    if (rng.one_in(2)) far_send(p, 8);  // the old port speaks: never to be read
    far_send(q, 32);
    reader.join();
    count_result(first);
    STRESS_CHECK(timeouts == 0,
                 "a read that was waiting when port %d was re-opened as port %d timed out: it stayed on the "
                 "forgotten descriptor",
                 p.id, q.id);
    STRESS_CHECK(q.consumed == goal, "port %d: %llu of 32 bytes read after the re-open", q.id,
                 static_cast<unsigned long long>(32 - (goal - q.consumed)));
    close_forgotten();
    drain_slave(p);
    drain_slave(q);
    STRESS_CHECK(set_serial_settings(&suartlinkDevice, raw_8n1()) == 0, "set_serial_settings after re-open");
    verified_transfer(q, static_cast<uint32_t>(c));
    cur = 1 - cur;
  }
}

// A re-open of the other port while a read gathers a burst from the first
// and a writer writes: every read delivers bytes of one port only, reads
// begun after the re-open only bytes of the new port, and the writes'
// counts add up to what the far ends received.
void reopen_burst() {
  Rng rng(opt.seed);
  open_port_of(ports[0]);
  int cur = 0;
  std::vector<uint8_t> dst(1 << 16);
  uint64_t written = 0;
  for (long c = 0; c < opt.cycles && failures() == 0; ++c) {
    current_cycle() = c;
    Port& p = ports[cur];
    Port& q = ports[1 - cur];
    set_buf_size(&suartlinkDevice, static_cast<int32_t>(64 + rng.below(449)), 1 << 15);
    std::atomic<bool> reopened{false}, stop{false};
    uint64_t cycle_written = 0;
    {
      Streamer far_p(p), far_q(q);
      std::thread reader([&] {
        while (!stop) {
          Bounded b("a read gathering a burst across a re-open", 5000);
          int32_t len = 1 << 15;
          const bool after = reopened.load();
          const int32_t r = read_data(&suartlinkDevice, dst.data(), &len, 1000);
          STRESS_CHECK(r == 1 || r == -1 || r == 0, "read across a re-open returned %d", r);
          if (r == 1 && !take(dst.data(), len, after ? (1u << q.id) : 3u, "read across a re-open")) return;
        }
      });
      std::thread writer([&] {
        const uint8_t bytes[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                   0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
        while (!stop) {
          Bounded b("a write across a re-open", 5000);
          const int32_t r = send_data(&suartlinkDevice, bytes, sizeof bytes, 200);
          STRESS_CHECK(r <= 16 && r >= -2, "a write of 16 bytes returned %d", r);
          if (r > 0) cycle_written += static_cast<uint64_t>(r);
        }
      });
      short_random_pause(rng, 3000);
      reopen_to(q);
      reopened = true;
      std::this_thread::sleep_for(milliseconds(2));
      stop = true;
      reader.join();
      writer.join();
    }
    written += cycle_written;
    close_forgotten();
    drain_slave(p);
    drain_slave(q);
    const uint64_t arrived = drain_master(p) + drain_master(q);
    STRESS_CHECK(arrived == cycle_written, "writes reported %llu bytes written, the far ends received %llu",
                 static_cast<unsigned long long>(cycle_written), static_cast<unsigned long long>(arrived));
    STRESS_CHECK(set_serial_settings(&suartlinkDevice, raw_8n1()) == 0, "set_serial_settings after re-open");
    verified_transfer(q, static_cast<uint32_t>(c));
    cur = 1 - cur;
  }
  printf("reopen-burst: %llu bytes written across re-opens, all received\n", static_cast<unsigned long long>(written));
}

// One writer, one reader, one thread changing the line settings and one
// driving the modem lines, all at once on one port, for a while; beside them
// the receive buffers are resized and the burst gap changed now and then.
void mixed() {
  Port& p = ports[0];
  open_port_of(p);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flushes{0}, settings_calls{0}, modem_calls{0}, writes{0}, reads{0};
  std::atomic<uint64_t> far_sent{0}, written{0};
  CounterChecker in("bytes read"), out("bytes the far end received");

  // The far end: sends a counter stream toward the port, about 2 MB/s ...
  std::thread far_tx([&] {
    uint8_t buf[4096];
    uint64_t at = 0;
    while (!stop) {
      for (size_t i = 0; i < sizeof buf; ++i) buf[i] = counter_byte(at + i);
      const ssize_t w = ::write(p.pty.master(), buf, sizeof buf);
      if (w > 0) {
        at += static_cast<uint64_t>(w);
        far_sent = at;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  // ... and checks what the driver writes.
  std::thread far_rx([&] { drain_far_end(p.pty.master(), stop, out); });
  std::thread writer([&] {
    Rng rng(opt.seed + 1);
    std::vector<uint8_t> buf(512);
    uint64_t at = 0;
    while (!stop) {
      const int32_t n = static_cast<int32_t>(1 + rng.below(256));
      for (int32_t i = 0; i < n; ++i) buf[static_cast<size_t>(i)] = counter_byte(at + static_cast<uint64_t>(i));
      Bounded b("a write beside settings and modem calls", 5000);
      const int32_t r = send_data(&suartlinkDevice, buf.data(), n, 500);
      STRESS_CHECK(r >= 0 && r <= n, "a write of %d bytes returned %d", n, r);
      if (r > 0) {
        at += static_cast<uint64_t>(r);
        written = at;
      }
      ++writes;
    }
  });
  std::thread reader([&] {
    Rng rng(opt.seed + 2);
    std::vector<uint8_t> dst(4096);
    while (!stop) {
      int32_t len = static_cast<int32_t>(rng.one_in(4) ? 4096 : 1 + rng.below(4096));
      Bounded b("a read beside settings and modem calls", 5000);
      const int32_t r = read_data(&suartlinkDevice, dst.data(), &len, 200);
      STRESS_CHECK(r == 1 || r == 0, "a read returned %d", r);
      if (r == 1) in.feed(dst.data(), static_cast<size_t>(len));
      ++reads;
    }
  });
  // Only rates this pty keeps: under a user-mode emulator the highest is read
  // back as B0, which the driver rightly reports as a rate not taken.
  struct RateCode {
    int64_t rate;
    speed_t code;
  };
  static const RateCode kRates[] = {{9600, B9600},     {19200, B19200},   {57600, B57600},
                                    {115200, B115200}, {230400, B230400}, {921600, B921600}};
  std::vector<int64_t> rates;
  for (const RateCode& r : kRates) {
    const std::string why = pty_limits::speed_not_kept(r.code);
    if (why.empty()) {
      rates.push_back(r.rate);
    } else {
      printf("mixed: %lld bits/s left out: %s\n", static_cast<long long>(r.rate), why.c_str());
    }
  }
  std::thread settings([&] {
    Rng rng(opt.seed + 3);
    while (!stop) {
      SerialSettings s = raw_8n1();
      s.baudRates = rates[rng.below(static_cast<uint32_t>(rates.size()))];
      s.stopBits = static_cast<int32_t>(rng.below(3));
      s.hwRtsControls = static_cast<int32_t>(rng.below(2));
      s.hwDtrControls = static_cast<int32_t>(rng.below(2));
      Bounded b("set_serial_settings and get_serial_settings beside transfers", 5000);
      ++flushes;  // counted before: the discard of unread input may happen any time in the call
      const int32_t r = set_serial_settings(&suartlinkDevice, s);
      STRESS_CHECK(r == 0, "set_serial_settings returned %d", r);
      SerialSettings back{};
      const int32_t g = get_serial_settings(&suartlinkDevice, &back);
      STRESS_CHECK(g == 0 && back.baudRates == s.baudRates && back.dataBits == 1 &&
                       back.stopBits == (s.stopBits == 0 ? 0 : 2),
                   "get_serial_settings returned %d, rate %lld", g, static_cast<long long>(back.baudRates));
      settings_calls += 2;
      std::this_thread::sleep_for(milliseconds(1 + rng.below(10)));
    }
  });
  std::thread modem([&] {
    Rng rng(opt.seed + 4);
    while (!stop) {
      Bounded b("modem-line calls beside transfers", 5000);
      const int32_t line = static_cast<int32_t>(rng.below(2));
      // A pty has no modem lines: setting goes through (nothing to drive),
      // every line reads as off, line numbers outside the table are refused.
      STRESS_CHECK(set_signal(&suartlinkDevice, line, static_cast<int32_t>(rng.below(2))) == 0, "set_signal");
      STRESS_CHECK(get_signal(&suartlinkDevice, line) == 0, "get_signal on a pty");
      STRESS_CHECK(set_signal(&suartlinkDevice, 2 + static_cast<int32_t>(rng.below(5)), 1) == -1,
                   "set_signal of an unknown line");
      STRESS_CHECK(get_signal(&suartlinkDevice, -1) == 0, "get_signal of an unknown line");
      modem_calls += 4;
      check_high_fd("during the run");
      std::this_thread::sleep_for(microseconds(rng.below(2000)));
    }
  });
  // And the receive buffers resized, and the burst gap changed, now and then.
  std::atomic<uint64_t> resizes{0};
  std::thread resizer([&] {
    Rng rng(opt.seed + 6);
    while (!stop) {
      const int32_t per = rng.one_in(8) ? 0 : static_cast<int32_t>(16 + rng.below(1024));
      const int32_t bulk = rng.one_in(8) ? 0 : static_cast<int32_t>(64 + rng.below(8192));
      Bounded b("set_buf_size beside transfers", 5000);
      const int32_t r = set_buf_size(&suartlinkDevice, per, bulk);
      STRESS_CHECK(r == ((per > 0 && bulk > 0) ? 1 : -12), "set_buf_size(%d, %d) returned %d", per, bulk, r);
      STRESS_CHECK(set_burst_gap(static_cast<int32_t>(rng.below(6))) == 0, "set_burst_gap");
      ++resizes;
      std::this_thread::sleep_for(milliseconds(5 + rng.below(20)));
    }
  });
  std::this_thread::sleep_for(milliseconds(static_cast<long>(opt.seconds * 1000)));
  stop = true;
  {
    Bounded b("the threads of the mixed run ending", 10000);
    resizer.join();
    writer.join();
    reader.join();
    settings.join();
    modem.join();
    far_tx.join();
    far_rx.join();
  }
  STRESS_CHECK(out.bytes() == written.load() && out.gaps() == 0 && !out.bad(),
               "writes reported %llu bytes, the far end received %llu (%llu gaps)",
               static_cast<unsigned long long>(written.load()), static_cast<unsigned long long>(out.bytes()),
               static_cast<unsigned long long>(out.gaps()));
  STRESS_CHECK(in.gaps() <= flushes.load() && !in.bad(), "reads: %llu gaps in the stream, only %llu discards",
               static_cast<unsigned long long>(in.gaps()), static_cast<unsigned long long>(flushes.load()));
  STRESS_CHECK(in.bytes() > 0 && out.bytes() > 0, "no data moved");
  printf("mixed: %.1f s, descriptor %d; %llu writes, %llu bytes written and received in order; %llu reads, "
         "%llu bytes of %llu sent read in order (%llu stretches discarded by %llu settings changes); "
         "%llu settings calls, %llu modem-line calls, %llu resizes\n",
         opt.seconds, get_FD(&suartlinkDevice), static_cast<unsigned long long>(writes.load()),
         static_cast<unsigned long long>(written.load()), static_cast<unsigned long long>(reads.load()),
         static_cast<unsigned long long>(in.bytes()), static_cast<unsigned long long>(far_sent.load()),
         static_cast<unsigned long long>(in.gaps()), static_cast<unsigned long long>(flushes.load()),
         static_cast<unsigned long long>(settings_calls.load()), static_cast<unsigned long long>(modem_calls.load()),
         static_cast<unsigned long long>(resizes.load()));
  set_burst_gap(0);
}

// A long stream through read_data, every byte checked, with buffer sizes,
// capacities and the burst gap changing between reads; with `with_faults`, reads, waits and
// allocations fail at random and a writer's writes fail or come up short,
// and still no byte is lost or invented.
void stream(bool with_faults) {
  Port& p = ports[0];
  open_port_of(p);
  const uint64_t total = static_cast<uint64_t>(opt.mb * 1000 * 1000);
  std::atomic<uint64_t> sent{0};
  const int64_t pace_us =
      with_faults ? static_cast<int64_t>(opt.seconds * 1e6 / std::max<double>(1.0, static_cast<double>(total) / 8192))
                  : 0;
  std::thread far_end([&] {
    Bounded b("the far end sending the stream", 600000);
    std::vector<uint8_t> buf(8192);
    uint64_t at = 0;
    while (at < total) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - at));
      for (size_t i = 0; i < k; ++i) buf[i] = full_byte(at + i);
      size_t done = 0;
      while (done < k) {
        const ssize_t w = ::write(p.pty.master(), buf.data() + done, k - done);
        if (w > 0) {
          done += static_cast<size_t>(w);
        } else {
          struct pollfd f = {p.pty.master(), POLLOUT, 0};
          poll(&f, 1, 50);
        }
      }
      at += k;
      sent = at;
      // With faults, the stream is spread over the run's seconds, so that the
      // writer beside it (paced by the driver) gets its share of faults too.
      if (pace_us > 0) std::this_thread::sleep_for(microseconds(pace_us));
    }
  });
  std::atomic<bool> stop_writer{false};
  std::atomic<uint64_t> written{0}, write_calls{0};
  CounterChecker out("bytes the far end received");
  std::thread far_rx, writer;
  if (with_faults) {
    far_rx = std::thread([&] { drain_far_end(p.pty.master(), stop_writer, out); });
    writer = std::thread([&] {
      Rng rng(opt.seed + 9);
      std::vector<uint8_t> buf(256);
      uint64_t at = 0;
      while (!stop_writer) {
        const int32_t n = static_cast<int32_t>(1 + rng.below(256));
        for (int32_t i = 0; i < n; ++i) buf[static_cast<size_t>(i)] = counter_byte(at + static_cast<uint64_t>(i));
        Bounded b("a write while faults are injected", 5000);
        const int32_t r = send_data(&suartlinkDevice, buf.data(), n, 500);
        STRESS_CHECK(r == -1 || (r >= 1 && r <= n), "a write of %d bytes returned %d", n, r);
        if (r > 0) at += static_cast<uint64_t>(r);
        written = at;
        ++write_calls;
      }
    });
    faults.read_fail = 40;
    faults.poll_fail = 30;
    faults.malloc_fail = 3;
    faults.write_fail = 8;
    faults.write_short = 4;
    faults.on = true;
  }

  struct Sizes {
    int32_t per_read, bulk;
  };
  static const Sizes kSizes[] = {{512, 4096}, {256, 2048}, {4096, 65536}, {1000, 3000}, {64, 8192}, {8192, 1024}};
  static const int32_t kCaps[] = {0, 100, 1500, 4096, 65536, 7};
  Rng rng(opt.seed + 5);
  std::vector<uint8_t> dst(65536 + 64);
  uint64_t got = 0, reads = 0, r_minus12 = 0, r_minus1 = 0;
  int32_t bulk_now = 4096;
  const auto t0 = Clock::now();
  while (got < total && failures() == 0) {
    current_cycle() = static_cast<long>(reads);
    if (rng.one_in(50)) {
      const Sizes s = kSizes[rng.below(6)];
      const int32_t r = set_buf_size(&suartlinkDevice, s.per_read, s.bulk);
      STRESS_CHECK(r == 1 || (with_faults && r == -12), "set_buf_size returned %d", r);
      bulk_now = r == 1 ? s.bulk : 4096;
    }
    if (rng.one_in(60)) {
      // A burst gap changes only where a burst ends: no byte may be lost.
      const int32_t gap = rng.one_in(3) ? 0 : static_cast<int32_t>(1 + rng.below(20));
      STRESS_CHECK(set_burst_gap(gap) == 0, "set_burst_gap(%d)", gap);
    }
    int32_t cap = kCaps[rng.below(6)];
    // A capacity of 0 means the destination holds the driver's bulk size.
    const size_t room = cap > 0 ? static_cast<size_t>(cap) : static_cast<size_t>(std::max(bulk_now, 4096));
    memset(dst.data() + room, 0xA5, 64);
    int32_t len = cap;
    Bounded b("a read of the stream", 10000);
    const int32_t r = read_data(&suartlinkDevice, dst.data(), &len, 2000);
    ++reads;
    if (r == -12 && with_faults) {
      ++r_minus12;
      continue;
    }
    if (r == -1 && with_faults) {
      ++r_minus1;
      continue;
    }
    STRESS_CHECK(r == 1, "a read of the stream returned %d after %llu bytes", r, static_cast<unsigned long long>(got));
    if (r != 1) break;
    STRESS_CHECK(len >= 0 && static_cast<size_t>(len) <= room, "a read stored %d bytes in a room of %zu", len, room);
    for (size_t i = room; i < room + 64; ++i) {
      if (dst[i] != 0xA5) {
        fail("a read wrote past its destination of %zu bytes", room);
        break;
      }
    }
    for (int32_t i = 0; i < len; ++i) {
      if (dst[static_cast<size_t>(i)] != full_byte(got + static_cast<uint64_t>(i))) {
        fail("stream byte %llu is %02x, expected %02x", static_cast<unsigned long long>(got + static_cast<uint64_t>(i)),
             dst[static_cast<size_t>(i)], full_byte(got + static_cast<uint64_t>(i)));
        break;
      }
    }
    got += static_cast<uint64_t>(len);
    STRESS_CHECK(got <= total, "more bytes read than sent");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  set_burst_gap(0);
  far_end.join();
  if (with_faults) {
    faults.on = false;
    stop_writer = true;
    writer.join();
    far_rx.join();
    STRESS_CHECK(out.bytes() == written.load() && out.gaps() == 0 && !out.bad(),
                 "writes reported %llu bytes, the far end received %llu",
                 static_cast<unsigned long long>(written.load()), static_cast<unsigned long long>(out.bytes()));
  }
  STRESS_CHECK(got == total, "%llu of %llu bytes read", static_cast<unsigned long long>(got),
               static_cast<unsigned long long>(total));
  printf("%s: %llu bytes read and checked in %llu reads, %.1f s (%.1f MB/s)\n", with_faults ? "faults" : "stream",
         static_cast<unsigned long long>(got), static_cast<unsigned long long>(reads), secs, got / secs / 1e6);
  if (with_faults) {
    const uint64_t total_faults = injected_read + injected_poll_eintr + injected_poll_fail + injected_malloc +
                                  injected_write_fail + injected_write_short;
    printf("faults: %llu faults injected: read failing mid-burst %llu, poll interrupted %llu, poll failing %llu, "
           "malloc refused %llu, write failing %llu, write short %llu; reads that gave -1: %llu, -12: %llu\n",
           static_cast<unsigned long long>(total_faults), static_cast<unsigned long long>(injected_read.load()),
           static_cast<unsigned long long>(injected_poll_eintr.load()),
           static_cast<unsigned long long>(injected_poll_fail.load()),
           static_cast<unsigned long long>(injected_malloc.load()),
           static_cast<unsigned long long>(injected_write_fail.load()),
           static_cast<unsigned long long>(injected_write_short.load()), static_cast<unsigned long long>(r_minus1),
           static_cast<unsigned long long>(r_minus12));
    printf("faults: %llu writes, %llu bytes written and received in order\n",
           static_cast<unsigned long long>(write_calls.load()), static_cast<unsigned long long>(written.load()));
    STRESS_CHECK(total_faults > 0, "no fault was injected");
  }
}

int usage() {
  fprintf(stderr,
          "usage: uartlink_stress close-wait|close-burst|reopen-wait|reopen-burst|mixed|stream|faults\n"
          "       [--cycles N] [--seconds S] [--mb N] [--high-fd] [--seed N] [--line-unset]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  opt.scenario = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--cycles" && has_value) {
      opt.cycles = atol(argv[++i]);
    } else if (a == "--seconds" && has_value) {
      opt.seconds = atof(argv[++i]);
    } else if (a == "--mb" && has_value) {
      opt.mb = atof(argv[++i]);
    } else if (a == "--seed" && has_value) {
      opt.seed = strtoull(argv[++i], nullptr, 10);
    } else if (a == "--high-fd") {
      opt.high_fd = true;
    } else if (a == "--line-unset") {
      opt.line_unset = true;
    } else {
      return usage();
    }
  }
  const std::map<std::string, std::function<void()>> scenarios = {
      {"close-wait", close_wait},   {"close-burst", close_burst}, {"reopen-wait", reopen_wait},
      {"reopen-burst", reopen_burst}, {"mixed", mixed},           {"stream", [] { stream(false); }},
      {"faults", [] { stream(true); }},
  };
  const auto it = scenarios.find(opt.scenario);
  if (it == scenarios.end()) return usage();

  for (Port& p : ports) {
    if (!p.pty.ok()) {
      fprintf(stderr, "cannot open a pseudo-terminal pair\n");
      return 2;
    }
    set_nonblocking(p.pty.master());
  }
  ports[1].id = 1;
  if (opt.high_fd) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 4096) {
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
      setrlimit(RLIMIT_NOFILE, &rl);
      getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur <= 1100) {
      fprintf(stderr, "RLIMIT_NOFILE cannot be raised above 1100\n");
      return 2;
    }
    high_fd = true;
  }
  LogCounter::get().install();
  install_sys();
  Watchdog::get().start();

  const auto t0 = Clock::now();
  it->second();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  if (opt.scenario.compare(0, 5, "close") == 0 || opt.scenario.compare(0, 6, "reopen") == 0) {
    printf("%s: %ld cycles, each followed by a verified transfer (%llu verified)\n", opt.scenario.c_str(),
           current_cycle().load() + 1, static_cast<unsigned long long>(transfers_verified));
    std::string rs;
    for (const auto& kv : results) rs += " " + std::to_string(kv.first) + ":" + std::to_string(kv.second);
    if (!rs.empty()) printf("%s: results of the interrupted calls:%s\n", opt.scenario.c_str(), rs.c_str());
    unsigned long long sent = 0, consumed = 0, received = 0;
    for (const Port& p : ports) {
      sent += p.sent.load();
      consumed += p.consumed;
      received += p.received;
    }
    printf("%s: far ends sent %llu bytes, %llu read back%s; driver writes received: %llu bytes\n",
           opt.scenario.c_str(), sent, consumed, sent == consumed ? " (none lost)" : "", received);
  }
  printf("%s: %ld log lines", opt.scenario.c_str(), LogCounter::get().total());
  int shown = 0;
  for (const auto& kv : LogCounter::get().counts()) {
    if (shown++ < 6) printf("%s %ld x %s", shown == 1 ? ":" : ";", kv.second, kv.first.c_str());
  }
  printf("\n%s: %.1f s, %d failures\n", opt.scenario.c_str(), secs, failures().load());
  const bool ok = failures() == 0;
  printf("%s: %s\n", opt.scenario.c_str(), ok ? "PASS" : "FAIL");
  fflush(stdout);
  // A normal exit, so that the sanitizers' own checks at exit (leaks, the
  // exit status of ThreadSanitizer reports) still apply.
  return ok ? 0 : 1;
}
