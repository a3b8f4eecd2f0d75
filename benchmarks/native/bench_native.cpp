// Native side of the benchmarks: the stream feeder, the C and C++ streaming
// readers (the driver's read_data, bare select + read() loops, libserialport),
// the system-call count per burst through the driver's system-call table, and
// a paced responder used when the module simulator is not built.
//
//   bench_native feed FD                       endless verified stream into FD
//   bench_native stream MODE PATH WARM BYTES FAULT
//        MODE: read_data | bare512 | bare4096 | sp; FAULT: none | drop | dup | swap
//        prints one line "RESULT reader=... bytes=... cpu_ns=... proc_cpu_ns=... wall_ns=... calls=..."
//   bench_native syscalls                      calls per burst of 1, 100, 4000 bytes
//   bench_native peer FD RATE                  answers each 5-byte command with 20 bytes
//   bench_native idle_handle PATH SECONDS      a handle's reader waiting without limit on a quiet
//        line: prints "IDLE who=handle seconds=... wakeups=... cpu_ns=... stop_ns=..."
//   bench_native ports N WARM BYTES            N ports streaming at once through the handle API
//        prints one line "PORTS ports=N bytes=... wall_ns=... reader_cpu_ns=... verify_ns=... calls=..."
//   bench_native ports_exchange PATH STREAMS ROUNDS
//        ROUNDS exchanges (5 bytes out, 20 back, read by a thread waiting
//        meanwhile) on PATH while STREAMS other ports stream; one line
//        "PORTEX streams=S round=I ns=... got=..." each
#include <errno.h>
#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream.h"
#include "thread_cost.h"
#include "uartlink.h"
#include "uartlink_port.h"

namespace {

int64_t now_ns(clockid_t c) {
  struct timespec t;
  clock_gettime(c, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t proc_cpu_ns() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
         (static_cast<int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

void make_raw(int fd) {
  struct termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  tcsetattr(fd, TCSANOW, &t);
}

int cmd_feed(int fd) {
  const std::vector<uint8_t> block = bench::make_block();
  std::vector<uint8_t> twice(block);
  twice.insert(twice.end(), block.begin(), block.end());
  size_t off = 0;
  for (;;) {
    const ssize_t n = write(fd, twice.data() + off, 65536);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    off = (off + static_cast<size_t>(n)) % bench::kBlock;
  }
}

// One reader: next() returns the count stored in buf (0 or less: nothing).
struct Reader {
  virtual ~Reader() = default;
  virtual bool open(const char* path) = 0;
  virtual ssize_t next(uint8_t* buf, size_t cap) = 0;
};

// The line as an app sets it before reading: 115200 8N1, raw (the driver's
// reads rely on the raw mode its own line settings make).
bool set_line() {
  SerialSettings s = {};
  s.baudRates = 115200;
  s.dataBits = 1;
  return suartlinkDevice.set_serial_settings(&suartlinkDevice, s) == 0;
}

struct DriverReader : Reader {
  bool open(const char* path) override {
    uartlink_device_open(&suartlinkDevice);
    open_port(&suartlinkDevice, path);
    return get_FD(&suartlinkDevice) > 0 && set_line();
  }
  ssize_t next(uint8_t* buf, size_t cap) override {
    int32_t len = static_cast<int32_t>(cap);
    const int32_t r = suartlinkDevice.read_data(&suartlinkDevice, buf, &len, 1000);
    return r > 0 ? len : -1;
  }
};

// select, then read(chunk) into the bulk buffer until it is nearly full or a
// read returns nothing: the pattern of the driver's default path, bare.
struct BareReader : Reader {
  explicit BareReader(size_t chunk, bool gather) : chunk_(chunk), gather_(gather) {}
  bool open(const char* path) override {
    fd_ = ::open(path, O_RDWR | O_NOCTTY);
    return fd_ >= 0;
  }
  ssize_t next(uint8_t* buf, size_t cap) override {
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd_, &rs);
    struct timeval tv = {1, 0};
    if (select(fd_ + 1, &rs, nullptr, nullptr, &tv) != 1) return -1;
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf + got, std::min(chunk_, cap - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (!gather_ || got + chunk_ >= cap) break;  // the driver's rule: stop while a chunk still fits
    }
    return static_cast<ssize_t>(got);
  }
  size_t chunk_;
  bool gather_;
  int fd_ = -1;
};

// libserialport refuses a pseudo-terminal by name; inside a mount namespace of
// its own the slave is bind-mounted over /dev/ttyS0, whose sysfs entry it
// looks up. The modem-line ioctls that sp_open makes are answered by the
// preloaded stand-in (libbench_preload.so, BENCH_FAKE_MODEM=1).
struct SpReader : Reader {
  bool open(const char* path) override {
    const char* dev = "/dev/ttyS0";
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path, dev, nullptr, MS_BIND, nullptr) != 0) {
      fprintf(stderr, "sp: cannot bind %s over %s: %s\n", path, dev, strerror(errno));
      return false;
    }
    if (sp_get_port_by_name(dev, &port_) != SP_OK) {
      fprintf(stderr, "sp_get_port_by_name: %s\n", sp_last_error_message());
      return false;
    }
    if (sp_open(port_, SP_MODE_READ_WRITE) != SP_OK) {
      fprintf(stderr, "sp_open: %s\n", sp_last_error_message());
      return false;
    }
    return true;
  }
  ssize_t next(uint8_t* buf, size_t cap) override {
    const int r = sp_blocking_read(port_, buf, cap, 1000);
    return r;
  }
  struct sp_port* port_ = nullptr;
};

int cmd_stream(const std::string& mode, const char* path, uint64_t warm, uint64_t bytes,
               const std::string& fault) {
  Reader* r = nullptr;
  size_t cap = 4096;
  if (mode == "read_data") r = new DriverReader;
  if (mode == "bare512") r = new BareReader(512, true);
  if (mode == "bare4096") r = new BareReader(4096, false);
  if (mode == "sp") r = new SpReader;
  if (r == nullptr) {
    fprintf(stderr, "unknown reader %s\n", mode.c_str());
    return 2;
  }
  if (!r->open(path)) {
    fprintf(stderr, "%s: cannot open %s\n", mode.c_str(), path);
    return 2;
  }
  bench::Verifier v(fault);
  std::vector<uint8_t> buf(cap);
  printf("READY\n");  // the feeder starts from the first byte of the stream now
  fflush(stdout);
  uint64_t total = 0, calls = 0;
  int64_t c0 = 0, p0 = 0, w0 = 0, verify_ns = 0;
  bool started = false;
  while (total < warm + bytes) {
    if (!started && total >= warm) {
      started = true;
      calls = 0;
      verify_ns = 0;
      c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
      p0 = proc_cpu_ns();
      w0 = now_ns(CLOCK_MONOTONIC);
    }
    const ssize_t n = r->next(buf.data(), cap);
    ++calls;
    if (n <= 0) {
      fprintf(stderr, "%s: stream stopped after %llu bytes\n", mode.c_str(),
              static_cast<unsigned long long>(total));
      return 4;
    }
    const int64_t v0 = now_ns(CLOCK_MONOTONIC);
    const bool good = v.feed(buf.data(), static_cast<size_t>(n));
    verify_ns += now_ns(CLOCK_MONOTONIC) - v0;
    if (!good) {
      printf("VERIFY FAIL reader=%s offset=%llu\n", mode.c_str(), static_cast<unsigned long long>(v.pos()));
      return 3;
    }
    total += static_cast<uint64_t>(n);
  }
  const int64_t c1 = now_ns(CLOCK_THREAD_CPUTIME_ID), p1 = proc_cpu_ns(), w1 = now_ns(CLOCK_MONOTONIC);
  printf("RESULT reader=%s bytes=%llu cpu_ns=%lld proc_cpu_ns=%lld wall_ns=%lld calls=%llu verify_ns=%lld\n",
         mode.c_str(),
         static_cast<unsigned long long>(total - warm), static_cast<long long>(c1 - c0),
         static_cast<long long>(p1 - p0), static_cast<long long>(w1 - w0),
         static_cast<unsigned long long>(calls), static_cast<long long>(verify_ns));
  return 0;
}

// --- System calls per burst -----------------------------------------------------
// The driver's system-call table is wrapped by one that counts waits, reads and
// everything else; a burst of n bytes is sent from the master and read back with
// read_data until all of it arrived.
struct Counts {
  int waits = 0, reads = 0, other = 0;
};
Counts counts;
uartlink_detail::SysCalls saved;

void install_counter() {
  saved = uartlink_detail::sys;
  uartlink_detail::SysCalls& s = uartlink_detail::sys;
  s.read = [](int fd, void* b, size_t n) { ++counts.reads; return saved.read(fd, b, n); };
  s.poll = [](struct pollfd* f, nfds_t n, int t) { ++counts.waits; return saved.poll(f, n, t); };
  s.open = [](const char* p, int f) { ++counts.other; return saved.open(p, f); };
  s.close = [](int fd) { ++counts.other; return saved.close(fd); };
  s.write = [](int fd, const void* b, size_t n) { ++counts.other; return saved.write(fd, b, n); };
  s.ioctl = [](int fd, unsigned long r, void* a) { ++counts.other; return saved.ioctl(fd, r, a); };
  s.tcgetattr = [](int fd, struct termios* t) { ++counts.other; return saved.tcgetattr(fd, t); };
  s.tcsetattr = [](int fd, int a, const struct termios* t) { ++counts.other; return saved.tcsetattr(fd, a, t); };
  s.tcflush = [](int fd, int q) { ++counts.other; return saved.tcflush(fd, q); };
  s.malloc = [](size_t n) { ++counts.other; return saved.malloc(n); };
}

extern "C" int32_t set_burst_gap(int32_t gap_ms) __attribute__((weak));

int cmd_syscalls(int gap_ms) {
  if (gap_ms != 0) {
    if (set_burst_gap == nullptr) return 0;
    set_burst_gap(gap_ms);
  }
  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 2;
  make_raw(slave);
  uartlink_device_open(&suartlinkDevice);
  open_port(&suartlinkDevice, name);
  if (!set_line()) return 2;
  int32_t per = 512, bulk = 4096;
  std::vector<uint8_t> dst(static_cast<size_t>(bulk));
  const std::vector<uint8_t> block = bench::make_block();
  for (int n : {1, 100, 4000}) {
    // First read of the port installs the buffers; not counted.
    int32_t len = bulk;
    suartlinkDevice.read_data(&suartlinkDevice, dst.data(), &len, 0);
    install_counter();
    counts = Counts{};
    std::thread feeder([&] {
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        const ssize_t w = write(master, block.data() + done, static_cast<size_t>(n) - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    });
    int got = 0, calls = 0;
    while (got < n) {
      len = bulk;
      if (suartlinkDevice.read_data(&suartlinkDevice, dst.data(), &len, 2000) <= 0) break;
      got += len;
      ++calls;
    }
    feeder.join();
    uartlink_detail::sys = saved;
    // Floor: one wait per read call, ceil(n / chunk) reads, plus one read that
    // finds the line silent. With a gap, one more wait per chunk after the first
    // (the wait that ends the burst takes the place of the silent read).
    const int chunks = (n + per - 1) / per;
    const int floor_reads = gap_ms == 0 ? chunks + 1 : chunks;
    printf("SYSCALLS gap=%d burst=%d got=%d calls=%d waits=%d reads=%d other=%d floor_waits=%d floor_reads=%d\n",
           gap_ms, n, got, calls, counts.waits, counts.reads, counts.other, gap_ms == 0 ? calls : calls + chunks,
           floor_reads);
  }
  return 0;
}

// --- Paced responder ----------------------------------------------------------------
// Stands in for the module simulator: each 5-byte command is answered, 2 ms
// after its last byte, by 20 bytes sent one at a time at the line's pace.
int cmd_peer(int fd, int rate) {
  const int64_t char_ns = 10LL * 1000000000 / rate;
  uint8_t cmd[5];
  for (;;) {
    size_t got = 0;
    while (got < sizeof cmd) {
      const ssize_t n = read(fd, cmd + got, sizeof cmd - got);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return 0;
      }
      got += static_cast<size_t>(n);
    }
    int64_t t = now_ns(CLOCK_MONOTONIC) + 2000000;
    for (int i = 0; i < 20; ++i) {
      struct timespec ts = {static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      const uint8_t b = static_cast<uint8_t>(0xA0 + i);
      if (write(fd, &b, 1) != 1) return 0;
      t += char_ns;
    }
  }
}

// --- Several ports at once ----------------------------------------------------------
// Each port is a pty of its own: a feeder thread writes the verified stream
// into the master (without blocking, so it stops when told), a reader thread
// reads the slave through a handle (uartlink_port_read, the default buffers,
// the line set raw) and checks every byte. The readers' own CPU time counts,
// without the check; the feeders' does not.
struct StreamingPort {
  int master = -1;
  int slave = -1;
  uartlink_handle_t handle = 0;
  std::thread feeder;
  std::thread reader;
  bool failed = false;  // a byte lost, repeated or out of order
  bool ended = false;   // a read gave nothing
  uint64_t bytes = 0, calls = 0;
  int64_t t0 = 0, t1 = 0, cpu_ns = 0, verify_ns = 0;

  bool open() {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    make_raw(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    handle = uartlink_port_open(name, 0);
    SerialSettings s = {};
    s.baudRates = 115200;
    s.dataBits = 1;
    return handle > 0 && uartlink_port_set_settings(handle, &s) == 0;
  }
  void start(const std::atomic<bool>& stop, uint64_t warm, uint64_t measured) {
    feeder = std::thread([this, &stop] {
      const std::vector<uint8_t> block = bench::make_block();
      std::vector<uint8_t> twice(block);
      twice.insert(twice.end(), block.begin(), block.end());
      size_t off = 0;
      while (!stop) {
        struct pollfd p = {master, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = write(master, twice.data() + off, 65536);
        if (n > 0) off = (off + static_cast<size_t>(n)) % bench::kBlock;
      }
    });
    reader = std::thread([this, warm, measured] {
      bench::Verifier v("none");
      std::vector<uint8_t> buf(4096);
      uint64_t total = 0;
      int64_t c0 = 0;
      bool started = false;
      while (total < warm + measured) {
        if (!started && total >= warm) {
          started = true;
          t0 = now_ns(CLOCK_MONOTONIC);
          c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        }
        const int32_t n = uartlink_port_read(handle, buf.data(), static_cast<int32_t>(buf.size()), 1000);
        if (started) ++calls;
        if (n <= 0) {  // a stream ends only at its port's close
          ended = true;
          return;
        }
        const int64_t v0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        if (!v.feed(buf.data(), static_cast<size_t>(n))) {
          failed = true;
          return;
        }
        if (started) verify_ns += now_ns(CLOCK_THREAD_CPUTIME_ID) - v0;
        total += static_cast<uint64_t>(n);
      }
      t1 = now_ns(CLOCK_MONOTONIC);
      cpu_ns = now_ns(CLOCK_THREAD_CPUTIME_ID) - c0 - verify_ns;
      bytes = total - warm;
    });
  }
  void join() {
    if (reader.joinable()) reader.join();
  }
  void end() {
    if (feeder.joinable()) feeder.join();
    if (handle > 0) uartlink_port_close(handle);
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// Opens n streaming ports and starts them; null when one cannot be opened.
std::vector<std::unique_ptr<StreamingPort>> start_ports(int n, const std::atomic<bool>& stop, uint64_t warm,
                                                        uint64_t measured) {
  std::vector<std::unique_ptr<StreamingPort>> ports;
  for (int i = 0; i < n; ++i) {
    ports.push_back(std::make_unique<StreamingPort>());
    if (!ports.back()->open()) {
      fprintf(stderr, "ports: cannot open port %d\n", i);
      for (auto& p : ports) p->end();
      return {};
    }
  }
  for (auto& p : ports) p->start(stop, warm, measured);
  return ports;
}

int cmd_ports(int n, uint64_t warm, uint64_t measured) {
  std::atomic<bool> stop{false};
  auto ports = start_ports(n, stop, warm, measured);
  if (ports.empty()) return 2;
  for (auto& p : ports) p->join();
  stop = true;
  uint64_t bytes = 0, calls = 0;
  int64_t t0 = INT64_MAX, t1 = 0, cpu = 0, verify = 0;
  bool failed = false;
  for (auto& p : ports) {
    p->end();
    failed = failed || p->failed || p->ended;
    bytes += p->bytes;
    calls += p->calls;
    t0 = std::min(t0, p->t0);
    t1 = std::max(t1, p->t1);
    cpu += p->cpu_ns;
    verify += p->verify_ns;
  }
  if (failed) {
    printf("VERIFY FAIL ports=%d\n", n);
    return 3;
  }
  printf("PORTS ports=%d bytes=%llu wall_ns=%lld reader_cpu_ns=%lld verify_ns=%lld calls=%llu\n", n,
         static_cast<unsigned long long>(bytes), static_cast<long long>(t1 - t0), static_cast<long long>(cpu),
         static_cast<long long>(verify), static_cast<unsigned long long>(calls));
  return 0;
}

// The exchange of the exchange part on a handle: the 5-byte command, then a
// counted read of the 20-byte answer, beside `streams` streaming ports.
int cmd_ports_exchange(const char* path, int streams, int rounds) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<StreamingPort>> ports;
  if (streams > 0) {
    ports = start_ports(streams, stop, 0, UINT64_MAX / 2);
    if (ports.empty()) return 2;
  }
  const uartlink_handle_t h = uartlink_port_open(path, 0);
  SerialSettings s = {};
  s.baudRates = 115200;
  s.dataBits = 1;
  if (h <= 0 || uartlink_port_set_settings(h, &s) != 0) {
    fprintf(stderr, "ports_exchange: cannot open %s\n", path);
    return 2;
  }
  // The answer is read on a thread of its own, waiting while this one writes:
  // the time from the write to the answer's last byte, not the write's pause.
  const uint8_t cmd[5] = {0xa0, 0x03, 0x01, 0x89, 0xd3};
  for (int r = 0; r < rounds; ++r) {
    uint8_t answer[20];
    std::atomic<bool> waiting{false};
    int32_t got = 0;
    int64_t t1 = 0;
    std::thread reader([&] {
      waiting = true;
      got = uartlink_port_read_count(h, answer, sizeof answer, 1000);
      t1 = now_ns(CLOCK_MONOTONIC);
    });
    while (!waiting) sched_yield();
    const int64_t t0 = now_ns(CLOCK_MONOTONIC);
    const bool sent = uartlink_port_write(h, cmd, sizeof cmd, 1000) == 5;
    reader.join();
    printf("PORTEX streams=%d round=%d ns=%lld got=%d\n", streams, r, static_cast<long long>(t1 - t0),
           sent ? got : -1);
  }
  uartlink_port_close(h);
  // The streams were never meant to end: each reader is told by its port's close.
  stop = true;
  bool failed = false;
  for (auto& p : ports) {
    uartlink_port_close(p->handle);
    p->join();
    p->handle = 0;
    p->end();
    failed = failed || p->failed;
  }
  return failed ? 3 : 0;
}

// A reader of a port of the handle API in uartlink_port_read(-1) on a quiet
// line for `seconds`: what its thread costs, and how long the cancel takes
// to end it.
int cmd_idle_handle(const char* path, int seconds) {
  const uartlink_handle_t h = uartlink_port_open(path, 0);
  if (h <= 0) return 3;
  SerialSettings line{};
  line.baudRates = 115200;
  line.dataBits = 1;
  if (uartlink_port_set_settings(h, &line) != 0) return 3;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = uartlink_test::own_tid();
    uint8_t buf[4096];
    while (!stop) uartlink_port_read(h, buf, sizeof buf, -1);
  });
  const int64_t give_up = now_ns(CLOCK_MONOTONIC) + 5000000000LL;
  while ((tid == 0 || !uartlink_test::thread_sleeping(tid)) && now_ns(CLOCK_MONOTONIC) < give_up) sched_yield();
  const uartlink_test::ThreadCost a = uartlink_test::thread_cost(tid, reader.native_handle());
  sleep(static_cast<unsigned>(seconds));
  const uartlink_test::ThreadCost b = uartlink_test::thread_cost(tid, reader.native_handle());
  const int64_t t = now_ns(CLOCK_MONOTONIC);
  stop = true;
  uartlink_port_cancel_read(h);
  reader.join();
  const int64_t stop_ns = now_ns(CLOCK_MONOTONIC) - t;
  uartlink_port_close(h);
  printf("IDLE who=handle seconds=%d wakeups=%lld cpu_ns=%lld stop_ns=%lld\n", seconds, b.wakeups - a.wakeups,
         static_cast<long long>(b.cpu_ns - a.cpu_ns), static_cast<long long>(stop_ns));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "feed" && argc == 3) return cmd_feed(atoi(argv[2]));
  if (cmd == "stream" && argc == 7)
    return cmd_stream(argv[2], argv[3], strtoull(argv[4], nullptr, 10), strtoull(argv[5], nullptr, 10), argv[6]);
  if (cmd == "syscalls") return cmd_syscalls(argc > 2 ? atoi(argv[2]) : 0);
  if (cmd == "peer" && argc == 4) return cmd_peer(atoi(argv[2]), atoi(argv[3]));
  if (cmd == "idle_handle" && argc == 4) return cmd_idle_handle(argv[2], atoi(argv[3]));
  if (cmd == "ports" && argc == 5)
    return cmd_ports(atoi(argv[2]), strtoull(argv[3], nullptr, 10), strtoull(argv[4], nullptr, 10));
  if (cmd == "ports_exchange" && argc == 5) return cmd_ports_exchange(argv[2], atoi(argv[3]), atoi(argv[4]));
  fprintf(stderr,
          "usage: bench_native feed FD | stream MODE PATH WARM BYTES FAULT | syscalls | peer FD RATE | "
          "ports N WARM BYTES | ports_exchange PATH STREAMS ROUNDS | idle_handle PATH SECONDS\n");
  return 2;
}
