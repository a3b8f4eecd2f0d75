// A process at its descriptor limit when the driver first needs its wake-up
// descriptors (the close's and the re-open's eventfds, the pause timer).
// Each case runs in a child process of its own (this program started again
// with --limit-child CASE), whose first call into the driver meets the
// limit set with setrlimit(RLIMIT_NOFILE): the driver has never made its
// descriptors there. The child reports "key value" lines; the test checks
// them, and a child that hangs is killed and fails its case.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_reset.h"
#include "log_capture.h"
#include "pty_pair.h"
#include "uartlink.h"

namespace {

const char kMissingLine[] =
    "uartlink : wake-up descriptor not made, errno = 24: a close or re-open is seen within 100 ms";

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// --- The child ---------------------------------------------------------------

// Set by the poll stand-in once a wait without limit is in poll.
std::atomic<bool> g_waiting{false};

int noting_poll(struct pollfd* f, nfds_t n, int t) {
  if (t != 0) g_waiting = true;
  return uartlink_detail::real_sys.poll(f, n, t);
}

// The lowest free descriptor number: a limit of that many leaves no room,
// one more leaves room for exactly one descriptor.
rlim_t lowest_free() {
  const int fd = dup(0);
  ::close(fd);
  return static_cast<rlim_t>(fd);
}

bool set_limit(rlim_t n) {
  struct rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

void report(const char* key, long long value) {
  std::printf("%s %lld\n", key, value);
  std::fflush(stdout);
}

struct Reader {
  int32_t rc = 99;
  int32_t len = 0;
  uint8_t dst[256] = {};
  std::atomic<bool> done{false};
  std::thread t;
  void start() {
    t = std::thread([this] {
      len = sizeof dst;
      rc = read_data(&suartlinkDevice, dst, &len, -1);
      done = true;
    });
  }
  bool wait_until_waiting() {
    const auto t0 = Clock::now();
    while (!g_waiting && ms_since(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_waiting;
  }
  bool finished_within(long long ms) {
    const auto t0 = Clock::now();
    while (!done && ms_since(t0) < ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done;
  }
};

int child(const std::string& name) {
  LogCapture log;
  PtyPair a, b;
  if (!a.ok() || !b.ok()) return 10;
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  const rlim_t full = lowest_free();
  uartlink_detail::sys.poll = noting_poll;

  // The first call into the driver, with no descriptor to be had.
  if (!set_limit(full)) return 11;
  uartlink_device_open(&suartlinkDevice);
  if (name == "LimitAtTheFirstOpenOnly") {
    set_limit(saved.rlim_cur);  // room again from the port's open on
  } else {
    set_limit(full + 1);  // room for the port's descriptor only
  }
  open_port(&suartlinkDevice, a.slave_path().c_str());
  report("port_open", uartlink.fd > 0);
  if (name == "TimeOutWhileMissing") {
    // Nothing comes: the wait, made in slices, still lasts its whole time-out.
    uint8_t dst[16];
    int32_t len = sizeof dst;
    const auto t0 = Clock::now();
    report("read_rc", read_data(&suartlinkDevice, dst, &len, 1500));
    report("read_ms", ms_since(t0));
    report("missing_lines", log.driver_errors(kMissingLine));
    std::fflush(stdout);
    _exit(0);
  }

  // From here the reader's thread runs: a child that gives up leaves with
  // _exit, so its exit code is not lost to std::terminate on a joinable thread.
  const auto give_up = [](int code) {
    std::fflush(stdout);
    _exit(code);
  };
  Reader reader;
  reader.start();
  if (!reader.wait_until_waiting()) give_up(12);
  if (name == "ReopenWhileMissing") {
    // Another port, with room for its descriptor only; bytes wait there.
    uartlink_device_open(&suartlinkDevice);
    set_limit(full + 2);
    open_port(&suartlinkDevice, b.slave_path().c_str());
    report("reopened", uartlink.fd > 0);
    const auto t0 = Clock::now();
    b.send({1, 2, 3, 4, 5});
    if (!reader.finished_within(10000)) give_up(13);
    report("moved_ms", ms_since(t0));
  } else {
    const auto t0 = Clock::now();
    uartlink_device_close(&suartlinkDevice);
    report("close_ms", ms_since(t0));
    if (!reader.finished_within(10000)) give_up(13);
  }
  reader.t.join();
  report("read_rc", reader.rc);
  report("read_len", reader.len);
  report("missing_lines", log.driver_errors(kMissingLine));
  std::fflush(stdout);
  _exit(0);
}

// --- The test ------------------------------------------------------------------

struct Child {
  bool hung = false;
  int status = -1;
  std::map<std::string, long long> values;
  std::string out;
};

// Runs this program as the child of `name`; kills it after 15 s.
Child run_child(const std::string& name) {
  Child c;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return c;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    execl("/proc/self/exe", "descriptor_limit_test", "--limit-child", name.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pipe_fds[1]);
  const auto t0 = Clock::now();
  char buf[512];
  for (;;) {
    struct pollfd p = {pipe_fds[0], POLLIN, 0};
    const long long left = 15000 - ms_since(t0);
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      c.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    c.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  waitpid(pid, &c.status, 0);
  std::istringstream lines(c.out);
  std::string key;
  long long value;
  while (lines >> key >> value) c.values[key] = value;
  return c;
}

struct Bound {
  const char* key;
  long long min, max;
};

struct LimitCase {
  const char* name;
  std::vector<Bound> bounds;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class DescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DescriptorLimit, WaitsStillEndAtACloseMoveToAReopenedPortAndKeepTheirTimeOut) {
  const LimitCase& c = GetParam();
  const Child child = run_child(c.name);
  ASSERT_FALSE(child.hung) << "the child hung; it said:\n" << child.out;
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
      << (WIFEXITED(child.status) ? "exit code " + std::to_string(WEXITSTATUS(child.status))
                                  : "killed by signal " + std::to_string(WTERMSIG(child.status)))
      << "; it said:\n" << child.out;
  for (const Bound& b : c.bounds) {
    SCOPED_TRACE(b.key);
    const auto it = child.values.find(b.key);
    ASSERT_NE(child.values.end(), it) << child.out;
    EXPECT_GE(it->second, b.min) << child.out;
    EXPECT_LE(it->second, b.max) << child.out;
  }
}

// The close's promise (-2 at once) holds once the descriptors can be made
// again; while they cannot, it holds with the delay of one slice (100 ms)
// plus the close's pause. Either way the failure is logged exactly once. A
// wait made in slices ends at its time-out, to the millisecond below a
// second too (1500 ms, not 1000).
const LimitCase kCases[] = {
    {"LimitAtTheFirstOpenOnly",
     {{"port_open", 1, 1}, {"close_ms", 0, 400}, {"read_rc", -2, -2}, {"missing_lines", 1, 1}}},
    {"LimitStays", {{"port_open", 1, 1}, {"close_ms", 0, 1000}, {"read_rc", -2, -2}, {"missing_lines", 1, 1}}},
    {"ReopenWhileMissing",
     {{"port_open", 1, 1},
      {"reopened", 1, 1},
      {"moved_ms", 0, 1000},
      {"read_rc", 1, 1},
      {"read_len", 5, 5},
      {"missing_lines", 1, 1}}},
    {"TimeOutWhileMissing", {{"port_open", 1, 1}, {"read_rc", 0, 0}, {"read_ms", 1450, 2400}, {"missing_lines", 1, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorLimit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--limit-child") == 0) return child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
