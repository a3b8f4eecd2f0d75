// Tests of uartlinkctl, the bring-up tool, run as a program the way a person
// runs it: against the module simulator as the far end (the bytes it was told
// to send must arrive, whole and in order), and against a bare
// pseudo-terminal for what needs no traffic (arguments, missing devices,
// settings, modem lines, which a pty lacks).

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exit_codes.h"
#include "pty_pair.h"

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// --- A child process with its stdout and stderr captured ---------------------------

struct Outcome {
  bool exited = false;      // exited by itself (not killed by a signal)
  int code = -1;            // its exit code
  int signal = 0;           // the signal that ended it, if one did
  bool timed_out = false;   // killed by the test after its time was up
  std::string out, err;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "exit " << o.code << " signal " << o.signal << (o.timed_out ? " TIMED OUT" : "")
            << "\n--- stdout\n" << o.out << "--- stderr\n" << o.err;
}

class Child {
 public:
  // keep_stdin: give the child a pipe it can wait on (the simulator serves
  // until its stdin ends); otherwise its stdin is /dev/null.
  // as_user: run under this user id (0: as the test runs); env: NAME=VALUE
  // settings added to the child's environment.
  Child(const std::vector<std::string>& argv, bool keep_stdin, uid_t as_user = 0,
        const std::vector<std::string>& env = {}) {
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    if (keep_stdin && pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int null_fd = open("/dev/null", O_RDONLY);
      dup2(keep_stdin ? in[0] : null_fd, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // The test's own pty descriptors must not reach the child.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      // Another user may not enter the folder the test runs in.
      if (as_user != 0 && (chdir("/") != 0 || setgid(as_user) != 0 || setuid(as_user) != 0)) _exit(126);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (keep_stdin) {
      close(in[0]);
      in_fd_ = in[1];
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      finish(5);
    }
    for (int fd : {out_fd_, err_fd_, in_fd_}) {
      if (fd >= 0) close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send_signal(int sig) const { kill(pid_, sig); }
  const std::string& out() const { return o_.out; }

  // Collects output until stdout holds `needle` (true) or the time is up.
  // Waits until stdout has n whole lines.
  bool wait_for_lines(size_t n, double timeout_s) {
    const double end = now_s() + timeout_s;
    while (static_cast<size_t>(std::count(o_.out.begin(), o_.out.end(), '\n')) < n) {
      const double left = end - now_s();
      if (left <= 0 || !pump(static_cast<int>(left * 1000) + 1)) return false;
    }
    return true;
  }

  bool wait_for_stdout(const std::string& needle, double timeout_s) {
    const double end = now_s() + timeout_s;
    while (o_.out.find(needle) == std::string::npos) {
      const double left = end - now_s();
      if (left <= 0 || !pump(static_cast<int>(left * 1000) + 1)) {
        return o_.out.find(needle) != std::string::npos;
      }
    }
    return true;
  }

  // Waits for the child to end by itself; kills it when the time is up.
  Outcome finish(double timeout_s) {
    const double end = now_s() + timeout_s;
    for (;;) {
      const double left = end - now_s();
      if (left <= 0) break;
      if (!pump(static_cast<int>(left * 1000) + 1)) break;  // both pipes at end
    }
    int status = 0;
    // The pipes end as the child exits, a moment before it can be reaped.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    while (done == 0 && now_s() < end) {
      usleep(2000);
      done = waitpid(pid_, &status, WNOHANG);
    }
    if (done == 0) {
      o_.timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    o_.exited = WIFEXITED(status);
    o_.code = o_.exited ? WEXITSTATUS(status) : -1;
    o_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return o_;
  }

 private:
  // Reads what is there; false when both pipes are at their end.
  bool pump(int timeout_ms) {
    struct pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    if (poll(p, 2, timeout_ms) <= 0) return true;
    int* fds[2] = {&out_fd_, &err_fd_};
    std::string* bufs[2] = {&o_.out, &o_.err};
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = read(*fds[i], buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  bool reaped_ = false;
  Outcome o_;
};

// Waits until the process blocks SIGINT: from then on the tool takes it as a
// request to stop rather than dying of it.
bool wait_until_sigint_blocked(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
      if (line.compare(0, 7, "SigBlk:") == 0 &&
          (strtoull(line.c_str() + 7, nullptr, 16) & (1ull << (SIGINT - 1))) != 0) {
        return true;
      }
    }
    usleep(10000);
  }
  return false;
}

// Waits (10 s at most) until a thread of the process is blocked in poll:
// /proc/PID/task/TID/syscall names the system call a blocked thread is in.
// The tool's own poll never waits (its time-out is 0), so a thread found
// there waits in the library's wait for the port.
bool wait_until_waiting_in_poll(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int i = 0; i < 1000; ++i) {
    if (DIR* d = opendir(tasks.c_str())) {
      bool found = false;
      while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(tasks + "/" + e->d_name + "/syscall");
        long nr = -1;
        if (!(f >> nr)) continue;
#ifdef SYS_poll
        found = found || nr == SYS_poll;
#endif
        found = found || nr == SYS_ppoll;
      }
      closedir(d);
      if (found) return true;
    }
    usleep(10000);
  }
  return false;
}

// Runs the tool to its end (15 s at most: a hang is a failure, not a stall).
Outcome tool(std::vector<std::string> args, double timeout_s = 15) {
  args.insert(args.begin(), UARTLINKCTL_PATH);
  Child c(args, false);
  if (!c.started()) return Outcome{};
  return c.finish(timeout_s);
}

std::vector<std::string> tool_argv(std::vector<std::string> args) {
  args.insert(args.begin(), UARTLINKCTL_PATH);
  return args;
}

// The tool copied for another user to run: the build may lie in a folder
// that user cannot enter (a checkout in root's home, mode 0700). The copy
// sits in a folder of its own under /tmp that everyone may enter, removed
// with it.
class ToolCopy {
 public:
  ToolCopy() {
    char dir[] = "/tmp/bringup_tool.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string to = dir_ + "/uartlinkctl";
    std::ifstream in(UARTLINKCTL_PATH, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (in && out && chmod(to.c_str(), 0755) == 0 && chmod(dir_.c_str(), 0755) == 0) path_ = to;
  }
  ~ToolCopy() {
    unlink((dir_ + "/uartlinkctl").c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  ToolCopy(const ToolCopy&) = delete;
  ToolCopy& operator=(const ToolCopy&) = delete;

  // Empty when the copy failed.
  const std::string& path() const { return path_; }
  // The tool run as user `uid` to its end.
  Outcome run_as(uid_t uid, std::vector<std::string> args) const {
    args.insert(args.begin(), path_);
    Child c(args, false, uid);
    return c.finish(15);
  }

 private:
  std::string dir_, path_;
};

// --- The simulator as the far end ------------------------------------------------

class Simulator {
 public:
  // With several --rules files, one pty each: their paths in paths().
  explicit Simulator(std::vector<std::string> args, size_t ptys = 1) {
    char dir[] = "/tmp/bringup_test.XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
    transcript_ = dir_ + "/transcript";
    args.insert(args.begin(), {UARTLINK_SIM_PATH, "--transcript", transcript_});
    child_.reset(new Child(args, true));
    if (child_->wait_for_lines(ptys, 10)) {
      std::istringstream lines(child_->out());
      for (std::string line; paths_.size() < ptys && std::getline(lines, line);) paths_.push_back(line);
      path_ = paths_[0];
    }
  }
  ~Simulator() {
    child_->send_signal(SIGTERM);
    child_->finish(5);
    unlink(transcript_.c_str());
    rmdir(dir_.c_str());
  }

  const std::string& path() const { return path_; }
  const std::vector<std::string>& paths() const { return paths_; }
  std::string transcript() const {
    std::ifstream f(transcript_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::unique_ptr<Child> child_;
  std::string dir_, transcript_, path_;
  std::vector<std::string> paths_;
};

// --- Reading the tool's output -----------------------------------------------------

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof b, "%s%02x", s.empty() ? "" : " ", v);
    s += b;
  }
  return s;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The bursts that the tool printed: a header line ("read N bytes, first byte
// at ..." from read and send --read, "... burst K: N bytes" from watch) starts a burst, the hex
// dump lines under it ("0000  a0 04 ...  |...|") give its bytes. Each
// header's count is checked against its dump.
std::vector<std::vector<uint8_t>> bursts_in(const std::string& out) {
  std::vector<std::vector<uint8_t>> bursts;
  std::vector<size_t> counts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t count = 0;
    const size_t burst_at = line.find(" burst ");
    if (line.compare(0, 5, "read ") == 0 && sscanf(line.c_str(), "read %zu byte", &count) == 1) {
      bursts.emplace_back();
      counts.push_back(count);
      continue;
    }
    if (burst_at != std::string::npos) {
      const size_t colon = line.find(": ", burst_at);
      if (colon != std::string::npos && sscanf(line.c_str() + colon + 2, "%zu bytes", &count) == 1) {
        bursts.emplace_back();
        counts.push_back(count);
      }
      continue;
    }
    // A dump line: an offset of hex digits, two spaces, bytes, "  |".
    size_t i = 0;
    while (i < line.size() && is_hex_digit(line[i])) ++i;
    const size_t bar = line.find("  |");
    if (i < 4 || line.compare(i, 2, "  ") != 0 || bar == std::string::npos || bursts.empty()) {
      continue;
    }
    std::istringstream bytes(line.substr(i, bar - i));
    std::string b;
    while (bytes >> b) bursts.back().push_back(static_cast<uint8_t>(strtoul(b.c_str(), nullptr, 16)));
  }
  for (size_t k = 0; k < bursts.size(); ++k) {
    EXPECT_EQ(bursts[k].size(), counts[k]) << "burst " << k << " header and dump disagree\n" << out;
  }
  return bursts;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& bursts) {
  std::vector<uint8_t> all;
  for (const auto& b : bursts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using namespace uartlink_tools::exit_codes;

}  // namespace

// --- Arguments and devices -------------------------------------------------------------

// Every bad command line ends in a usage line and exit 2, before the device
// is touched; nothing crashes.
TEST(BringupArgs, BadArgumentsGiveUsageAndExit2) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string dev = pty.slave_path();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frob", dev},
      {"show"},
      {"show", dev, "extra"},
      {"read", dev, "--timeout", "soon"},
      {"read", dev, "--timeout", "-2"},
      {"read", dev, "--timeout"},
      {"read", dev, "--frob"},
      {"read", dev, "-t", "5"},
      {"read", dev, "--buffer", "1024", "--per-read", "2048"},
      {"read", dev, "--buffer", "0"},
      {"send", dev},
      {"send", dev, "zz"},
      {"send", dev, "a0", "4"},
      {"send", dev, "a0", "??"},
      {"set", dev, "--rate", "0"},
      {"set", dev, "--rate", "-115200"},
      {"set", dev, "--data", "9"},
      {"set", dev, "--parity", "mark", "--data", "7"},
      {"set", dev, "--parity", "sometimes"},
      {"set", dev, "--stop", "3"},
      {"set", dev, "--flow", "sideways"},
      {"set", dev, "--xon", "256"},
      {"set", dev, "--dtr", "maybe"},
      {"watch", dev, "--count", "0"},
      {"watch", dev, "--send", "abc"},
      {"signal", dev},
      {"signal", dev, "dtr"},
      {"signal", dev, "rts", "maybe"},
      {"signal", dev, "rts", "on", "now"},
      {"read", dev, "-x"},
      {"-x", dev},
      {"set", dev, "--rate", "2147483648"},
      {"read", dev, "--buf", "512"},
      {"read", dev, "--buf", "x,4096"},
      {"read", dev, "--buf", "4096,1024"},
      {"read", dev, "--buf", "512,4096", "--buffer", "8192"},
      {"watch", dev, "--gap", "10001"},
      {"watch", dev, "--gap", "-1"},
      {"term", dev, "--eol", "sometimes"},
      {"term", dev, "extra"},
      {"send", dev, "a0", "--gap", "5"},
      {"list", "--bogus"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const Outcome o = tool(args);
    EXPECT_TRUE(o.exited) << o;
    EXPECT_EQ(o.code, kUsage) << o;
    EXPECT_TRUE(contains(o.err, "usage: uartlinkctl")) << o;
    EXPECT_EQ(o.out, "") << o;
  }
  // Nothing was sent to the far end.
  EXPECT_TRUE(pty.receive(1, 50).empty());
}

// The reason names the option, and the half of a pair that is wrong, with
// the rules the demo uses too.
TEST(BringupArgs, ReasonsNameTheOptionAndTheHalfOfAPair) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string dev = pty.slave_path();
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"set", dev, "--rate", "0"}, "--rate: 0 is out of range 1..2147483647"},
      {{"read", dev, "--buf", "x,4096"}, "--buf: PER: 'x' is not an integer"},
      {{"read", dev, "--buf", "512,1"}, "--buf: BULK: 1 is out of range 2..67108864"},
      {{"read", dev, "--per-read", "4096", "--buffer", "1024"},
       "--per-read (4096) must be smaller than --buffer (1024)"},
      {{"read", dev, "-x"}, "unknown option '-x' (options are long: --name)"},
      {{"watch", dev, "--send", "a0 4"}, "--send: odd number of hex digits in '4'"},
      {{"watch", dev, "--gap", "10001"}, "--gap: 10001 is out of range 0..10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const Outcome o = tool(c.args);
    EXPECT_EQ(o.code, kUsage) << o;
    EXPECT_EQ(o.err.rfind(std::string("uartlinkctl: ") + c.reason, 0), 0u) << o;
  }
  // The frame takes colons, commas and 0x as the demo does.
  const Outcome s = tool({"send", dev, "0xa0,04:01"});
  EXPECT_EQ(s.code, 0) << s;
  EXPECT_EQ(pty.receive(3, 2000), (std::vector<uint8_t>{0xa0, 0x04, 0x01}));
}

TEST(BringupArgs, HelpGoesToStdoutWithTheExitCodes) {
  const Outcome o = tool({"--help"});
  EXPECT_EQ(o.code, 0) << o;
  EXPECT_TRUE(contains(o.out, "exit codes:")) << o;
  EXPECT_TRUE(contains(o.out, "11 the line hung up")) << o;
  const Outcome r = tool({"read", "--help"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(contains(r.out, "--timeout MS")) << r;
  // The buffer sizes as everywhere, and what the gap changes.
  EXPECT_TRUE(contains(r.out, "(default 512,4096: 512 per read, 4096 per burst)")) << r;
  EXPECT_TRUE(contains(r.out, "each burst returns sooner")) << r;
  EXPECT_TRUE(contains(r.out, "exit codes:")) << r;
  const Outcome t = tool({"term", "--help"});
  EXPECT_EQ(t.code, 0) << t;
  EXPECT_TRUE(contains(t.out, "--gap MS")) << t;
  EXPECT_TRUE(contains(t.out, "keys: Ctrl-A then")) << t;
  EXPECT_FALSE(contains(t.out, "half a second")) << t;
  // With no command at all the usage goes to stderr, exit codes included.
  const Outcome n = tool({});
  EXPECT_EQ(n.code, kUsage) << n;
  EXPECT_TRUE(contains(n.err, "exit codes:")) << n;
}

// A device that is not there: exit 3 with the reason; the library's own log
// line goes to stderr and nothing to stdout.
TEST(BringupDevice, MissingDeviceExits3WithTheReason) {
  for (const char* cmd : {"show", "read", "watch", "set"}) {
    SCOPED_TRACE(cmd);
    const Outcome o = tool({cmd, "/dev/no-such-tty-here"});
    EXPECT_EQ(o.code, kNoDevice) << o;
    EXPECT_TRUE(contains(o.err, "cannot open /dev/no-such-tty-here: No such file or directory")) << o;
    EXPECT_TRUE(contains(o.err, "RFIDUARTLINK_C")) << o;
    EXPECT_EQ(o.out, "") << o;
  }
  const Outcome s = tool({"send", "/dev/no-such-tty-here", "a0"});
  EXPECT_EQ(s.code, kNoDevice) << s;
}

// A tty the user may not open: exit 4, with the tty's owner, group and mode
// and what to do about it.
TEST(BringupDevice, PermissionDeniedExits4WithOwnerAndMode) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(chmod(pty.slave_path().c_str(), 0600), 0);
  const ToolCopy copy;
  ASSERT_FALSE(copy.path().empty()) << "the tool could not be copied for user nobody";
  const Outcome o = copy.run_as(65534, {"show", pty.slave_path()});
  EXPECT_EQ(o.code, kPermission) << o;
  EXPECT_TRUE(contains(o.err, "cannot open " + pty.slave_path() + ": Permission denied (owner root, group "))
      << o;
  // A pty's group is root or tty (as devpts is mounted), neither of which a
  // user joins for a serial port: the hint says so.
  struct stat st;
  ASSERT_EQ(stat(pty.slave_path().c_str(), &st), 0);
  const struct group* gr = getgrgid(st.st_gid);
  ASSERT_NE(gr, nullptr);
  const std::string group = gr->gr_name;
  ASSERT_TRUE(group == "root" || group == "tty") << group;
  EXPECT_TRUE(contains(o.err, "mode 0600). Serial ports belong to group dialout (Debian, Ubuntu) or uucp (Arch, "
                              "Fedora); this one's group is " + group + ": a udev rule can give it to dialout"))
      << o;
  EXPECT_TRUE(contains(o.err, "check permissions! errno = 13")) << o;
}

// A path that exists but cannot be opened for another reason (a socket:
// ENXIO): exit 6, with the system's reason.
TEST(BringupDevice, AnOpenFailingOtherwiseExits6) {
  char dir[] = "/tmp/uartlinkctl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/sock";
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  const Outcome o = tool({"show", path});
  close(s);
  unlink(path.c_str());
  rmdir(dir);
  EXPECT_EQ(o.code, kOpenFailed) << o;
  EXPECT_TRUE(contains(o.err, "cannot open " + path + ": No such device or address")) << o;
}

// What opens but is not a tty, and a directory, which does not open: exit 5.
TEST(BringupDevice, WhatIsNotATtyExits5) {
  const Outcome o = tool({"read", "/dev/null", "--timeout", "100"});
  EXPECT_EQ(o.code, kNotATty) << o;
  EXPECT_TRUE(contains(o.err, "/dev/null is not a tty")) << o;
  const Outcome d = tool({"show", "/dev"});
  EXPECT_EQ(d.code, kNotATty) << d;
  EXPECT_TRUE(contains(d.err, "/dev is a directory, not a tty")) << d;
}

// --- Settings on a pty ------------------------------------------------------------------

// What set applies is what the tty holds (seen from the test's own
// descriptor), and show reads it back.
TEST(BringupSettings, SetAppliesTheLineAndShowReadsItBack) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const Outcome o = tool({"set", pty.slave_path(), "--rate", "9600", "--stop", "2", "--flow",
                          "both", "--xon", "0x12", "--xoff", "0x14"});
  ASSERT_EQ(o.code, 0) << o;
  const struct termios t = pty.slave_termios();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(t.c_iflag & IXON, 0u);
  EXPECT_EQ(t.c_cc[VSTART], 0x12);
  EXPECT_EQ(t.c_cc[VSTOP], 0x14);
  EXPECT_EQ(t.c_lflag & ICANON, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 5);

  const Outcome s = tool({"show", pty.slave_path()});
  ASSERT_EQ(s.code, 0) << s;
  for (const char* line : {"rate        9600 bits/s\n", "stop bits   2\n", "rts/cts     on\n",
                           "xon/xoff    on (XON 0x12, XOFF 0x14)\n",
                           "input       raw, a burst ends after 500 ms of silence"}) {
    EXPECT_TRUE(contains(s.out, line)) << line << "\n" << s;
  }

  // And back: the defaults, 115200 8N1 without flow control.
  ASSERT_EQ(tool({"set", pty.slave_path()}).code, 0);
  const struct termios d = pty.slave_termios();
  EXPECT_EQ(cfgetospeed(&d), static_cast<speed_t>(B115200));
  EXPECT_EQ(d.c_cflag & (CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(d.c_iflag & (IXON | IXOFF), 0u);
}

// A pty keeps neither 7 data bits nor parity: the tool says so, exit 7.
TEST(BringupSettings, SettingsTheTtyDoesNotKeepExit7) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--data", "7"}, std::vector<std::string>{"--parity", "even"}}) {
    std::vector<std::string> args = {"set", pty.slave_path()};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(extra[0]);
    const Outcome o = tool(args);
    EXPECT_EQ(o.code, kSettings) << o;
    EXPECT_TRUE(contains(o.err, "uartlinkctl: ")) << o;
  }
}

// A tty left in canonical mode would make a read wait for a whole line in
// the kernel: read and watch refuse it at once, and read it fine once line
// options make it raw.
TEST(BringupSettings, ReadOnACookedLineIsRefusedNotHung) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  struct termios t = pty.slave_termios();
  t.c_lflag |= ICANON;
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);
  for (const char* cmd : {"read", "watch"}) {
    SCOPED_TRACE(cmd);
    const Outcome o = tool({cmd, pty.slave_path(), "--timeout", "-1"}, 10);
    EXPECT_FALSE(o.timed_out) << o;
    EXPECT_EQ(o.code, kSettings) << o;
    EXPECT_TRUE(contains(o.err, "not raw")) << o;
  }
  Child c(tool_argv({"read", pty.slave_path(), "--rate", "115200", "--timeout", "5000"}), false);
  // Written once the tool has applied the line (which discards pending input).
  for (int i = 0; i < 100 && (pty.slave_termios().c_lflag & ICANON) != 0; ++i) usleep(20000);
  const std::vector<uint8_t> sent = random_bytes(40, 7);
  ASSERT_TRUE(pty.send(sent));
  const Outcome r = c.finish(10);
  EXPECT_EQ(r.code, 0) << r;
  const auto bursts = bursts_in(r.out);
  ASSERT_EQ(bursts.size(), 1u) << r;
  EXPECT_EQ(bursts[0], sent);
}

TEST(BringupSettings, NothingInTimeExits9) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const Outcome o = tool({"read", pty.slave_path(), "--timeout", "200"});
  EXPECT_EQ(o.code, kNoAnswer) << o;
  EXPECT_TRUE(contains(o.err, "no data within 200 ms")) << o;
  EXPECT_EQ(o.out, "") << o;
}

// --- Modem lines -------------------------------------------------------------------------

// A pty has no modem lines. The driver would read RTS back as off and report
// success for a drop; the tool says plainly that the line is not there.
// The tool's environment with modem lines for its pty: the modem-line ioctls
// answered by a preloaded stand-in, starting from `word`.
std::vector<std::string> modem_env(const char* word) {
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* old = getenv("ASAN_OPTIONS")) asan += std::string(":") + old;
  return {std::string("LD_PRELOAD=") + UARTLINK_MODEM_PRELOAD,
          std::string("UARTLINK_TEST_MODEM=") + word, asan};
}

Outcome tool_with_modem(const char* word, std::vector<std::string> args) {
  Child c(tool_argv(std::move(args)), false, 0, modem_env(word));
  return c.finish(15);
}

// On a tty with modem lines, signal drives RTS and reads RTS and CTS back;
// CTS is an input, and setting it is reported as not taken.
TEST(BringupModem, LinesAreDrivenAndReadBack) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  struct Case {
    const char* word;  // modem lines at the start
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"0", {"rts", "on"}, 0, "rts on\n", ""},
      {"126", {"rts", "off"}, 0, "rts off\n", ""},
      {"0", {"0", "1"}, 0, "rts on\n", ""},
      {"4", {"rts"}, 0, "rts on\n", ""},
      {"0", {"rts"}, 0, "rts off\n", ""},
      {"20", {"cts"}, 0, "cts on\n", ""},
      {"4", {"1"}, 0, "cts off\n", ""},
      {"0", {"cts", "on"}, kModemLine, "cts off\n", "CTS is an input"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = {"signal", pty.slave_path()};
    args.insert(args.end(), k.args.begin(), k.args.end());
    SCOPED_TRACE(std::string(k.word) + " " + k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : ""));
    const Outcome o = tool_with_modem(k.word, args);
    EXPECT_EQ(o.code, k.code) << o;
    EXPECT_EQ(o.out, k.out) << o;
    EXPECT_TRUE(contains(o.err, k.err)) << o;
  }
}

// A line raised with --hold stays so while the tool keeps the port open,
// until SIGINT; without it the tool warns that HUPCL drops RTS at the close.
TEST(BringupModem, HoldKeepsThePortOpenUntilSigint) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  for (bool hupcl : {false, true}) {
    SCOPED_TRACE(hupcl ? "HUPCL" : "no HUPCL");
    struct termios t = pty.slave_termios();
    t.c_cflag = hupcl ? (t.c_cflag | HUPCL) : (t.c_cflag & ~static_cast<tcflag_t>(HUPCL));
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);
    const Outcome once = tool_with_modem("0", {"signal", pty.slave_path(), "rts", "on"});
    EXPECT_EQ(once.code, 0) << once;
    EXPECT_EQ(contains(once.err, "HUPCL is set, so RTS and DTR drop when the port closes"), hupcl)
        << once;
  }

  Child c(tool_argv({"signal", pty.slave_path(), "rts", "on", "--hold"}), false, 0, modem_env("0"));
  ASSERT_TRUE(c.wait_for_stdout("holding rts", 10)) << c.out();
  c.send_signal(SIGINT);
  const Outcome o = c.finish(10);
  EXPECT_FALSE(o.timed_out) << o;
  EXPECT_EQ(o.code, 0) << o;
  EXPECT_EQ(o.out, "rts on\nholding rts; stop with Ctrl-C\n") << o;
  EXPECT_TRUE(contains(o.err, "stopped by SIGINT")) << o;
}

// show and set report the four lines; RTS/CTS flow control raises RTS, and
// the CTS input stays as the far end holds it.
TEST(BringupModem, ShowAndSetReportTheLines) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const Outcome s = tool_with_modem("124", {"show", pty.slave_path()});
  ASSERT_EQ(s.code, 0) << s;
  EXPECT_TRUE(contains(s.out, "rts         on\ncts         on\ndtr         off\ndsr         on\n")) << s;

  const Outcome f = tool_with_modem("0", {"set", pty.slave_path(), "--flow", "rtscts", "--dtr", "on"});
  ASSERT_EQ(f.code, 0) << f;
  EXPECT_TRUE(contains(f.out, "rts/cts     on\n")) << f;
  EXPECT_TRUE(contains(f.out, "rts         on\ncts         off\ndtr         on\ndsr         off\n")) << f;

  // Without flow control the line settings drop RTS.
  const Outcome n = tool_with_modem("4", {"set", pty.slave_path()});
  ASSERT_EQ(n.code, 0) << n;
  EXPECT_TRUE(contains(n.out, "rts         off\n")) << n;
}

TEST(BringupModem, APtyHasNoModemLinesAndTheToolSaysSo) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::vector<std::vector<std::string>> cases = {
      {"rts", "on"}, {"rts", "off"}, {"rts"}, {"cts"}, {"0", "on"}, {"1"}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"signal", pty.slave_path()};
    args.insert(args.end(), c.begin(), c.end());
    SCOPED_TRACE(args.back());
    const Outcome o = tool(args);
    EXPECT_EQ(o.code, kModemLine) << o;
    EXPECT_TRUE(contains(o.err, "this tty has no modem lines")) << o;
  }
  const Outcome s = tool({"show", pty.slave_path()});
  EXPECT_EQ(s.code, 0) << s;
  EXPECT_TRUE(contains(s.out, "modem lines none on this tty")) << s;
}

// Any rate: one outside the table is set by its number and read back; a pty
// keeps it. What a pty lacks, lines says: no modem lines, no counts.
TEST(BringupLine, AnyRateAndWhatAPtyLacks) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const Outcome set = tool({"set", pty.slave_path(), "--rate", "250000"});
  ASSERT_EQ(set.code, 0) << set;
  EXPECT_TRUE(contains(set.out, "rate        250000 bits/s\n")) << set;
  const Outcome show = tool({"show", pty.slave_path()});
  ASSERT_EQ(show.code, 0) << show;
  EXPECT_TRUE(contains(show.out, "rate        250000 bits/s\n")) << show;
  EXPECT_TRUE(contains(show.out, "errors      not counted: this tty keeps no counts")) << show;
  EXPECT_EQ(show.err, "") << show;

  const Outcome lines = tool({"lines", pty.slave_path()});
  EXPECT_EQ(lines.code, kModemLine) << lines;
  EXPECT_TRUE(contains(lines.out, "modem lines none on this tty")) << lines;
  EXPECT_TRUE(contains(lines.err, "this tty has no modem lines")) << lines;
  const Outcome watch = tool({"lines", pty.slave_path(), "--watch"});
  EXPECT_EQ(watch.code, kModemLine) << watch;
  EXPECT_TRUE(contains(watch.err, "the line cannot be watched: this tty has neither modem lines nor counts")) << watch;
}

// lines shows all six and, with --watch, each change of an input as the far
// end makes it (the preload's inputs read from a file), until stopped.
TEST(BringupLine, LinesShowsAllSixAndWatchesTheirChanges) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const Outcome all = tool_with_modem("1e6", {"lines", pty.slave_path()});
  ASSERT_EQ(all.code, 0) << all;
  EXPECT_TRUE(contains(all.out, "rts on  dtr on  cts on  dsr on  cd on  ri on\n")) << all;

  char dir[] = "/tmp/uartlink-lines-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/inputs";
  struct Cleanup {
    std::string file, dir;
    ~Cleanup() {
      unlink(file.c_str());
      unlink((file + ".new").c_str());
      rmdir(dir.c_str());
    }
  } cleanup{file, dir};
  auto set_inputs = [&](const char* word) {
    const std::string tmp = file + ".new";
    FILE* f = fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(word, f);
    fclose(f);
    ASSERT_EQ(rename(tmp.c_str(), file.c_str()), 0);
  };
  set_inputs("0");
  std::vector<std::string> env = modem_env("0");
  env.push_back("UARTLINK_TEST_MODEM_FILE=" + file);
  Child c(tool_argv({"lines", pty.slave_path(), "--watch"}), false, 0, env);
  ASSERT_TRUE(c.wait_for_stdout("stop with Ctrl-C", 10)) << c.out();
  set_inputs("20");  // CTS
  ASSERT_TRUE(c.wait_for_stdout("cts on*", 10)) << c.out();
  set_inputs("120");  // and DSR
  ASSERT_TRUE(c.wait_for_stdout("dsr on*", 10)) << c.out();
  c.send_signal(SIGINT);
  const Outcome o = c.finish(10);
  EXPECT_FALSE(o.timed_out) << o;
  EXPECT_EQ(o.code, 0) << o;
  EXPECT_TRUE(contains(o.out, "(by their states: this tty keeps no counts)")) << o;
  EXPECT_TRUE(contains(o.out, "cts on*  dsr off  cd off  ri off\n")) << o;
  EXPECT_TRUE(contains(o.out, "cts on  dsr on*  cd off  ri off\n")) << o;
  EXPECT_TRUE(contains(o.err, "stopped by SIGINT")) << o;
}

// --- Against the simulator ------------------------------------------------------------------

// The line options most runs against the simulator give, as a bring-up
// session would (the line as the app sets it).
const std::vector<std::string> kLine = {"--rate", "115200"};

// The simulator leaves its slave in plain raw mode (VMIN 1, VTIME 0): read
// and watch take that line as it is, with no line options, and show says how
// a burst ends there.
TEST(BringupSim, TheSimulatorsOwnLineIsReadAsItIs) {
  const std::vector<uint8_t> report = random_bytes(12, 43);
  Simulator sim({"--report", hex(report), "--every", "700"});
  ASSERT_FALSE(sim.path().empty());
  const Outcome s = tool({"show", sim.path()});
  EXPECT_EQ(s.code, 0) << s;
  EXPECT_TRUE(contains(s.out, "input       raw, a burst ends after 500 ms of silence (VMIN 1")) << s;
  for (const char* cmd : {"read", "watch"}) {
    SCOPED_TRACE(cmd);
    std::vector<std::string> args = {cmd, sim.path(), "--timeout", "3000"};
    if (std::string(cmd) == "watch") args.insert(args.end(), {"--count", "1"});
    const Outcome o = tool(args);
    ASSERT_EQ(o.code, 0) << o;
    const auto bursts = bursts_in(o.out);
    ASSERT_FALSE(bursts.empty()) << o;
    EXPECT_EQ(bursts.back(), report) << o;
  }
}

std::vector<std::string> with_line(std::vector<std::string> args) {
  args.insert(args.end(), kLine.begin(), kLine.end());
  return args;
}

// A frame goes out, the far end's answer comes back: what the simulator
// received is the frame, what the tool printed is the answer it was given.
TEST(BringupSim, SendThenReadRoundTrip) {
  const std::vector<uint8_t> request = {0xa0, 0x04, 0x01, 0x89, 0xd2};
  const std::vector<uint8_t> answer = random_bytes(37, 11);
  Simulator sim({"--rule", hex(request) + " => " + hex(answer)});
  ASSERT_FALSE(sim.path().empty());
  const Outcome o = tool(with_line({"send", sim.path(), "a0 04 01", "89d2", "--read"}));
  ASSERT_EQ(o.code, 0) << o;
  EXPECT_TRUE(contains(o.out, "sent 5 bytes in ")) << o;
  const auto bursts = bursts_in(o.out);
  ASSERT_EQ(bursts.size(), 1u) << o;
  EXPECT_EQ(bursts[0], answer) << o;
  EXPECT_TRUE(contains(sim.transcript(), "rx 5 " + hex(request))) << sim.transcript();
}

// An answer with a pause longer than the half-second silence inside it
// arrives as two bursts, each whole.
TEST(BringupSim, ALongGapSplitsAResponseIntoTwoBurstsInWatch) {
  const std::vector<uint8_t> first = random_bytes(20, 21), second = random_bytes(9, 22);
  Simulator sim({"--rule", "01 02 => " + hex(first) + " +900 " + hex(second)});
  ASSERT_FALSE(sim.path().empty());
  const Outcome o = tool(with_line({"watch", sim.path(), "--send", "0102", "--timeout", "1500"}));
  ASSERT_EQ(o.code, 0) << o;
  const auto bursts = bursts_in(o.out);
  ASSERT_EQ(bursts.size(), 2u) << o;
  EXPECT_EQ(bursts[0], first);
  EXPECT_EQ(bursts[1], second);
  EXPECT_TRUE(contains(o.out, "2 bursts, 29 bytes")) << o;
}

// An answer longer than the read buffer comes over several reads, none
// larger than the buffer, and nothing is lost, doubled or reordered.
TEST(BringupSim, AResponseLongerThanTheBufferArrivesWholeOverSeveralReads) {
  const std::vector<uint8_t> answer = random_bytes(5000, 31);
  Simulator sim({"--rule", "07 => " + hex(answer), "--no-pacing"});
  ASSERT_FALSE(sim.path().empty());
  const Outcome o = tool(with_line({"watch", sim.path(), "--send", "07", "--timeout", "1500",
                                    "--buffer", "1024", "--per-read", "256"}));
  ASSERT_EQ(o.code, 0) << o;
  const auto bursts = bursts_in(o.out);
  EXPECT_GE(bursts.size(), 5u) << o;
  for (const auto& b : bursts) EXPECT_LT(b.size(), 1024u);
  EXPECT_EQ(joined(bursts), answer);

  // One read of a long answer takes what fits and leaves the rest queued.
  Simulator sim2({"--rule", "07 => " + hex(answer), "--no-pacing"});
  const Outcome r = tool(with_line({"send", sim2.path(), "07", "--read"}));
  ASSERT_EQ(r.code, 0) << r;
  const auto one = bursts_in(r.out);
  ASSERT_EQ(one.size(), 1u) << r;
  ASSERT_GE(one[0].size(), 4096u - 512u);
  ASSERT_LT(one[0].size(), 4096u);
  EXPECT_EQ(one[0], std::vector<uint8_t>(answer.begin(), answer.begin() + static_cast<long>(one[0].size())));
}

// Unsolicited reports arrive as they are sent, each its own burst.
TEST(BringupSim, UnsolicitedReportsArriveInWatch) {
  const std::vector<uint8_t> report = random_bytes(12, 41);
  Simulator sim({"--report", hex(report), "--every", "700"});
  ASSERT_FALSE(sim.path().empty());
  const Outcome o = tool(with_line({"watch", sim.path(), "--count", "2"}));
  ASSERT_EQ(o.code, 0) << o;
  const auto bursts = bursts_in(o.out);
  ASSERT_EQ(bursts.size(), 2u) << o;
  EXPECT_EQ(bursts[0], report);
  EXPECT_EQ(bursts[1], report);
}

// The far end hangs up in the middle of an answer: the tool shows what came,
// says the line hung up (exit 11) and does not wait on.
TEST(BringupSim, AHangUpMidReadGivesAClearResultAndNoHang) {
  const std::vector<uint8_t> part = random_bytes(10, 51);
  const std::vector<std::vector<std::string>> runs = {
      {"send", "", "55", "--read", "--timeout", "-1"},
      {"watch", "", "--send", "55"},
  };
  for (auto args : runs) {
    SCOPED_TRACE(args[0]);
    Simulator sim({"--rule", "55 => " + hex(part) + " +100 hangup"});
    ASSERT_FALSE(sim.path().empty());
    args[1] = sim.path();
    const double t0 = now_s();
    const Outcome o = tool(with_line(args), 10);
    EXPECT_FALSE(o.timed_out) << o;
    EXPECT_LT(now_s() - t0, 5.0) << o;
    EXPECT_EQ(o.code, kHungUp) << o;
    EXPECT_TRUE(contains(o.err, "the line hung up")) << o;
    EXPECT_EQ(joined(bursts_in(o.out)), part) << o;
  }
}

// SIGINT or SIGTERM ends a watch at once and cleanly (exit 0, a summary):
// while it waits for a first byte without limit, between bursts, and in the
// middle of a burst that never falls silent (a report every 150 ms).
TEST(BringupSim, WatchStopsCleanlyOnSigintAndSigterm) {
  const std::vector<uint8_t> report = random_bytes(6, 61);
  struct Case {
    const char* name;
    const char* every;  // nullptr: no traffic
    const char* wait_for;
  };
  const Case cases[] = {{"idle", nullptr, "watching"},
                        {"between bursts", "700", "burst 2: 6 bytes"},
                        {"mid-burst", "150", "watching"}};
  for (int sig : {SIGINT, SIGTERM}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT " : "SIGTERM ") + k.name);
      std::vector<std::string> sim_args;
      if (k.every != nullptr) sim_args = {"--report", hex(report), "--every", k.every};
      Simulator sim(sim_args);
      ASSERT_FALSE(sim.path().empty());
      Child c(tool_argv(with_line({"watch", sim.path()})), false);
      ASSERT_TRUE(c.wait_for_stdout(k.wait_for, 10)) << c.out();
      if (k.every != nullptr && strcmp(k.every, "150") == 0) usleep(800000);
      const double t0 = now_s();
      c.send_signal(sig);
      const Outcome o = c.finish(10);
      EXPECT_FALSE(o.timed_out) << o;
      EXPECT_LT(now_s() - t0, 3.0) << o;
      EXPECT_TRUE(o.exited) << o;
      EXPECT_EQ(o.code, 0) << o;
      EXPECT_TRUE(contains(o.err, sig == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM")) << o;
      EXPECT_TRUE(contains(o.out, " bursts, ") || contains(o.out, "\n1 burst, ")) << o;
      // Whatever came is the reports, back to back, from the first byte on.
      const std::vector<uint8_t> got = joined(bursts_in(o.out));
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], report[i % report.size()]) << "byte " << i << "\n" << o;
      }
      if (k.every != nullptr) {
        EXPECT_GE(got.size(), report.size()) << o;
      }
    }
  }
}

// read, given a time-out, gets the bytes the far end sends; a read
// interrupted before anything came says so.
TEST(BringupSim, ReadGetsAReportAndAnInterruptedReadSaysSo) {
  const std::vector<uint8_t> report = random_bytes(25, 71);
  Simulator sim({"--report", hex(report), "--every", "600"});
  ASSERT_FALSE(sim.path().empty());
  const Outcome o = tool(with_line({"read", sim.path(), "--timeout", "3000"}));
  ASSERT_EQ(o.code, 0) << o;
  const auto bursts = bursts_in(o.out);
  ASSERT_EQ(bursts.size(), 1u) << o;
  EXPECT_EQ(bursts[0], report);

  Simulator quiet({});
  Child c(tool_argv(with_line({"read", quiet.path(), "--timeout", "-1"})), false);
  ASSERT_TRUE(wait_until_sigint_blocked(c.pid()));
  ASSERT_TRUE(wait_until_waiting_in_poll(c.pid())) << "the read never waited for a first byte";
  c.send_signal(SIGINT);
  const Outcome r = c.finish(10);
  EXPECT_FALSE(r.timed_out) << r;
  EXPECT_EQ(r.code, kInterrupted) << r;
  EXPECT_TRUE(contains(r.err, "interrupted by SIGINT")) << r;
}

// --- The interactive terminal, driven through a pseudo-terminal -------------------------------

namespace {

// uartlinkctl term run on a terminal of its own: the test holds the
// terminal's master (what the user types goes in there, the screen comes out
// of it) and one descriptor of its slave, to see the terminal's modes.
class TermSession {
 public:
  explicit TermSession(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    // A terminal as a shell leaves it: canonical, echoing, signals on.
    struct termios t;
    tcgetattr(slave_, &t);
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_iflag |= ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    tcsetattr(slave_, TCSANOW, &t);
    before_ = t;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), {UARTLINKCTL_PATH, "term"});
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(err[1], 2);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(err[1]);
    err_fd_ = err[0];
  }
  ~TermSession() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, err_fd_}) {
      if (fd >= 0) close(fd);
    }
  }
  TermSession(const TermSession&) = delete;
  TermSession& operator=(const TermSession&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Everything the program wrote to its terminal so far, CRs taken out.
  std::string screen() const {
    std::string s;
    for (char c : screen_) {
      if (c != '\r') s += c;
    }
    return s;
  }
  const std::string& err() const { return err_; }

  // Collects the screen until it holds `text` after `from` (an offset into
  // screen()), or the time is up.
  bool wait_for(const std::string& text, double timeout_s = 10, size_t from = 0) {
    const double end = now_s() + timeout_s;
    for (;;) {
      const std::string s = screen();
      if (s.size() > from && s.find(text, from) != std::string::npos) return true;
      const double left = end - now_s();
      if (left <= 0) return false;
      if (!pump(static_cast<int>(left * 1000) + 1)) return screen().find(text, from) != std::string::npos;
    }
  }
  void type(const std::string& keys) const {
    ssize_t n = write(master_, keys.data(), keys.size());
    (void)n;
  }
  // The terminal's modes now (through the test's own slave descriptor).
  struct termios modes() const {
    struct termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(slave_, &t);
    return t;
  }
  bool restored() const {
    const struct termios now = modes();
    return now.c_lflag == before_.c_lflag && now.c_iflag == before_.c_iflag &&
           now.c_oflag == before_.c_oflag && now.c_cflag == before_.c_cflag;
  }
  // Waits until the program has put its terminal into raw mode.
  bool wait_until_raw(double timeout_s = 10) const {
    const double end = now_s() + timeout_s;
    while (now_s() < end) {
      if ((modes().c_lflag & (ICANON | ECHO)) == 0) return true;
      usleep(10000);
    }
    return false;
  }
  // Waits for the end (killing it when the time is up); the exit code, or -1.
  int finish(double timeout_s = 10) {
    const double end = now_s() + timeout_s;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && now_s() < end) pump(20);
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    pump(50);
    return done != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool pump(int timeout_ms) {
    struct pollfd p[2] = {{master_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return true;
    char buf[8192];
    if (p[0].revents != 0) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) screen_.append(buf, static_cast<size_t>(n));
    }
    if (p[1].revents != 0) {
      const ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n > 0) err_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int master_ = -1, slave_ = -1, err_fd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  struct termios before_ {};
  std::string screen_, err_;
};

std::ostream& operator<<(std::ostream& os, const TermSession& t) {
  return os << "--- screen\n" << t.screen() << "\n--- stderr\n" << t.err();
}

// The bytes of the indented dump lines ("  0000  a0 04 ...  |...|") after the
// first line that holds `header`, up to the next line that is not a dump line.
std::vector<uint8_t> dumped_after(const std::string& screen, const std::string& header) {
  std::vector<uint8_t> bytes;
  size_t at = screen.find(header);
  if (at == std::string::npos) return bytes;
  std::istringstream lines(screen.substr(screen.find('\n', at) + 1));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 8 || line.compare(0, 2, "  ") != 0 || !is_hex_digit(line[2])) break;
    const size_t bar = line.find("  |");
    std::istringstream b(line.substr(8, bar - 8));
    std::string h;
    while (b >> h) bytes.push_back(static_cast<uint8_t>(strtoul(h.c_str(), nullptr, 16)));
  }
  return bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const std::string kCtrlA = "\x01";

}  // namespace

// Keys in, bytes out; bytes in, the screen's text: text and hex input, a
// burst shown as hex and text under its arrival and return times, the
// settings key, the flush key, leaving, and the terminal as it was.
TEST(BringupTerm, TypedTextAndHexGoOutAndBurstsAreShown) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  char dir[] = "/tmp/bringup_term.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/session.log";
  TermSession t({pty.slave_path(), "--gap", "20", "--log", log});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("text> ")) << t;
  ASSERT_TRUE(t.wait_until_raw()) << t;
  EXPECT_TRUE(t.wait_for("uartlinkctl term on " + pty.slave_path() + ":")) << t;
  EXPECT_TRUE(t.wait_for("bursts end after a gap of 20 ms")) << t;

  // Text: the line goes out with a CR when Enter is pressed, not before.
  t.type("hel");
  EXPECT_TRUE(pty.receive(1, 200).empty());
  t.type("lo\x7f" "o\r");  // a backspace edits the line
  EXPECT_EQ(pty.receive(6, 2000), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\r'}));
  EXPECT_TRUE(t.wait_for("tx 6 bytes: 68 65 6c 6c 6f 0d  |hello.|")) << t;

  // Hex: toggled with Ctrl-A h; separators as everywhere in the tool.
  t.type(kCtrlA + "h");
  ASSERT_TRUE(t.wait_for("hex> ")) << t;
  t.type("a0 04:01,ff\r");
  EXPECT_EQ(pty.receive(4, 2000), (std::vector<uint8_t>{0xa0, 0x04, 0x01, 0xff}));
  EXPECT_TRUE(t.wait_for("tx 4 bytes: a0 04 01 ff")) << t;
  // A line with keys that are no hex is refused, saying which, as a half
  // byte is; either is kept for editing and nothing goes out.
  t.type("zz 12 g\r");
  EXPECT_TRUE(t.wait_for("not sent: not hex: 'z' at column 1, 'g' at column 7")) << t;
  EXPECT_TRUE(t.wait_for("hex> zz 12 g")) << t;
  EXPECT_TRUE(pty.receive(1, 200).empty());
  t.type("\x15" "a0 4\r");  // Ctrl-U clears it
  EXPECT_TRUE(t.wait_for("not sent: odd number of hex digits in '4'")) << t;
  EXPECT_TRUE(t.wait_for("hex> a0 4")) << t;
  EXPECT_TRUE(pty.receive(1, 200).empty());
  t.type("\x15");

  // A burst in: one header with both times, its bytes in the dump.
  std::vector<uint8_t> in = random_bytes(20, 81);
  in[0] = 'O';
  in[1] = 'K';
  const size_t mark = t.screen().size();
  ASSERT_TRUE(pty.send(in));
  ASSERT_TRUE(t.wait_for("rx 20 bytes (returned +", 10, mark)) << t;
  ASSERT_TRUE(t.wait_for("|OK", 10, mark)) << t;
  EXPECT_EQ(dumped_after(t.screen().substr(mark), "rx 20 bytes"), in) << t;

  // One byte: said so.
  ASSERT_TRUE(pty.send({0x41}));
  EXPECT_TRUE(t.wait_for("rx 1 byte (returned +")) << t;

  // The settings and modem lines; a pty has none.
  t.type(kCtrlA + "s");
  EXPECT_TRUE(t.wait_for("modem lines none on this tty")) << t;
  EXPECT_TRUE(t.wait_for("rate        ")) << t;
  EXPECT_TRUE(t.wait_for("bursts      end after a gap of 20 ms")) << t;
  t.type(kCtrlA + "r");
  EXPECT_TRUE(t.wait_for("RTS: this tty has no modem lines")) << t;
  t.type(kCtrlA + "f");
  EXPECT_TRUE(t.wait_for("flushed both ways")) << t;
  t.type(kCtrlA + "?");
  EXPECT_TRUE(t.wait_for("q leave")) << t;

  t.type(kCtrlA + "q");
  EXPECT_EQ(t.finish(), 0) << t;
  EXPECT_TRUE(t.wait_for("\nleft\n")) << t;
  EXPECT_TRUE(t.restored()) << t;

  // The log: a header, then one line per burst both ways, as written.
  const std::string text = read_file(log);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> bursts;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "# uartlink session log 1");
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("# device " + pty.slave_path() + " rate ", 0), 0u) << line;
  double last = -1;
  while (std::getline(lines, line)) {
    if (line[0] == '#') continue;
    double secs = 0;
    char dir_text[4] = {};
    size_t count = 0;
    int used = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%lf %3s %zu %n", &secs, dir_text, &count, &used), 3) << line;
    const size_t dot = line.find('.');
    EXPECT_EQ(line.find(' ') - dot - 1, 6u) << "six decimals: " << line;
    EXPECT_GE(secs, last) << line;
    last = secs;
    bursts.push_back(std::string(dir_text) + " " + line.substr(static_cast<size_t>(used)));
    EXPECT_EQ(line.substr(static_cast<size_t>(used)).size(), count * 3 - 1) << line;
  }
  const std::vector<std::string> expected = {"tx 68 65 6c 6c 6f 0d", "tx a0 04 01 ff",
                                             "rx " + hex(in), "rx 41"};
  EXPECT_EQ(bursts, expected) << text;
  unlink(log.c_str());
  rmdir(dir);
}

// Each --eol puts exactly its bytes on the line after the typed text, in
// their order: a device that ends its lines with CR LF takes no LF CR.
TEST(BringupTerm, EachLineEndPutsExactlyItsBytesAfterTheText) {
  struct Case {
    const char* eol;
    std::vector<uint8_t> sent;
  };
  const Case cases[] = {
      {"cr", {'o', 'k', '\r'}},
      {"lf", {'o', 'k', '\n'}},
      {"crlf", {'o', 'k', '\r', '\n'}},
      {"none", {'o', 'k'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eol);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TermSession t({pty.slave_path(), "--eol", c.eol});
    ASSERT_TRUE(t.wait_for("text> ")) << t;
    ASSERT_TRUE(t.wait_until_raw()) << t;
    t.type("ok\r");
    ASSERT_TRUE(t.wait_for(" tx ")) << t;  // written
    // One byte more is asked for: what came is all there was.
    EXPECT_EQ(hex(pty.receive(c.sent.size() + 1, 200)), hex(c.sent)) << t;
    t.type(kCtrlA + "q");
    EXPECT_EQ(t.finish(), 0) << t;
  }
}

// RTS and DTR keys on a line with modem lines, and the break key.
TEST(BringupTerm, ModemLineAndBreakKeys) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TermSession t({pty.slave_path()}, modem_env("0"));
  ASSERT_TRUE(t.wait_for("text> ")) << t;
  t.type(kCtrlA + "r");
  EXPECT_TRUE(t.wait_for("RTS up (on)")) << t;
  t.type(kCtrlA + "d");
  EXPECT_TRUE(t.wait_for("DTR up (on)")) << t;
  t.type(kCtrlA + "r");
  EXPECT_TRUE(t.wait_for("RTS down (off)")) << t;
  t.type(kCtrlA + "s");
  EXPECT_TRUE(t.wait_for("RTS off, CTS off, DTR on, DSR off")) << t;
  t.type(kCtrlA + "d");
  EXPECT_TRUE(t.wait_for("DTR down (off)")) << t;
  t.type(kCtrlA + "b");
  EXPECT_TRUE(t.wait_for("break sent (250 ms)")) << t;
  t.type(kCtrlA + "z");
  EXPECT_TRUE(t.wait_for("no such key after Ctrl-A")) << t;
  t.type(kCtrlA + "q");
  EXPECT_EQ(t.finish(), 0) << t;
  EXPECT_TRUE(t.restored()) << t;
}

// Every way out puts the terminal back: a signal (SIGTERM, SIGINT, SIGHUP as
// an adb shell that goes away sends), and the line hanging up.
TEST(BringupTerm, TheTerminalIsRestoredOnEveryExit) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TermSession t({pty.slave_path()});
    ASSERT_TRUE(t.wait_for("text> ")) << t;
    ASSERT_TRUE(t.wait_until_raw()) << t;
    EXPECT_FALSE(t.restored());  // the check can fail
    kill(t.pid(), sig);
    EXPECT_EQ(t.finish(), kInterrupted) << t;
    EXPECT_TRUE(t.restored()) << t;
    EXPECT_TRUE(contains(t.err(), "stopped by ")) << t;
  }
  {
    SCOPED_TRACE("hang-up");
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TermSession t({pty.slave_path()});
    ASSERT_TRUE(t.wait_for("text> ")) << t;
    ASSERT_TRUE(t.wait_until_raw()) << t;
    pty.close_master();
    EXPECT_EQ(t.finish(), kHungUp) << t;
    EXPECT_TRUE(t.restored()) << t;
    EXPECT_TRUE(contains(t.screen(), "the line hung up")) << t;
  }
}

// A backlog that waited before the terminal started is marked stale;
// --flush discards it.
TEST(BringupTerm, AStaleBacklogIsMarkedAndFlushDiscardsIt) {
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "--flush" : "no flush");
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::vector<uint8_t> old = random_bytes(9, 91);
    ASSERT_TRUE(pty.send(old));
    std::vector<std::string> args = {pty.slave_path(), "--gap", "20"};
    if (flush) args.push_back("--flush");
    TermSession t(args);
    ASSERT_TRUE(t.wait_for("text> ")) << t;
    if (flush) {
      const std::vector<uint8_t> fresh = random_bytes(5, 92);
      ASSERT_TRUE(pty.send(fresh));
      ASSERT_TRUE(t.wait_for("rx 5 bytes")) << t;
      EXPECT_EQ(dumped_after(t.screen(), "rx 5 bytes"), fresh) << t;
      EXPECT_FALSE(contains(t.screen(), "stale")) << t;
    } else {
      EXPECT_TRUE(t.wait_for("9 bytes were waiting before the start: the first burst is stale")) << t;
      ASSERT_TRUE(t.wait_for("rx 9 bytes")) << t;
      EXPECT_TRUE(t.wait_for("stale: waiting before the terminal started")) << t;
      EXPECT_EQ(dumped_after(t.screen(), "rx 9 bytes"), old) << t;
    }
    t.type(kCtrlA + "q");
    EXPECT_EQ(t.finish(), 0) << t;
  }
}

// --- Arrival times, the gap, the backlog, the log ---------------------------------------------

namespace {

// "+0.139514 burst 1: 21 bytes, returned +0.640012": the two times.
bool burst_times(const std::string& out, int k, double* arrived, double* returned) {
  const std::string key = " burst " + std::to_string(k) + ": ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return false;
  const size_t plus = out.rfind('+', at);
  const size_t ret = out.find("returned +", at);
  if (plus == std::string::npos || ret == std::string::npos) return false;
  *arrived = strtod(out.c_str() + plus + 1, nullptr);
  *returned = strtod(out.c_str() + ret + 10, nullptr);
  return true;
}

}  // namespace

// watch shows when each burst's first byte came and when the read returned:
// after the line's silence by default, after the gap with --gap. The far end
// answers 150 ms after the frame.
TEST(BringupWatch, ArrivalAndReturnTimesAtTheDefaultAndAtTheGap) {
  const std::vector<uint8_t> answer = random_bytes(16, 101);
  struct Case {
    std::vector<std::string> extra;
    double min_after, max_after;  // returned - arrived, seconds
    const char* ends;
  };
  const Case cases[] = {{{}, 0.45, 1.2, "the line's silence (500 ms)"},
                        {{"--gap", "30"}, 0.02, 0.3, "a gap of 30 ms"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ends);
    Simulator sim({"--rule", "42 => +150 " + hex(answer)});
    ASSERT_FALSE(sim.path().empty());
    std::vector<std::string> args = with_line({"watch", sim.path(), "--send", "42", "--count", "1"});
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    const Outcome o = tool(args);
    ASSERT_EQ(o.code, 0) << o;
    EXPECT_TRUE(contains(o.out, std::string("bursts end after ") + k.ends)) << o;
    double arrived = 0, returned = 0;
    ASSERT_TRUE(burst_times(o.out, 1, &arrived, &returned)) << o;
    EXPECT_GE(arrived, 0.15) << o;  // not before the far end sent it
    EXPECT_GE(returned - arrived, k.min_after) << o;
    EXPECT_LE(returned - arrived, k.max_after) << o;
    EXPECT_EQ(joined(bursts_in(o.out)), answer) << o;
  }
}

// A pause inside an answer longer than the gap splits it; the whole answer
// still arrives.
TEST(BringupWatch, AGapShorterThanAPauseSplitsTheBurst) {
  const std::vector<uint8_t> a = random_bytes(10, 111), b = random_bytes(7, 112);
  Simulator sim({"--rule", "43 => " + hex(a) + " +120 " + hex(b)});
  ASSERT_FALSE(sim.path().empty());
  const Outcome o = tool(with_line({"watch", sim.path(), "--send", "43", "--gap", "40", "--timeout", "800"}));
  ASSERT_EQ(o.code, 0) << o;
  const auto bursts = bursts_in(o.out);
  ASSERT_EQ(bursts.size(), 2u) << o;
  EXPECT_EQ(bursts[0], a);
  EXPECT_EQ(bursts[1], b);
}

// Bytes that waited before the watch began are a stale backlog: said so and
// marked; --flush discards them before listening. The same for read.
TEST(BringupWatch, AStaleBacklogIsMarkedAndFlushDiscardsIt) {
  const std::vector<uint8_t> old = random_bytes(11, 121);
  for (const char* cmd : {"watch", "read"}) {
    for (bool flush : {false, true}) {
      SCOPED_TRACE(std::string(cmd) + (flush ? " --flush" : ""));
      PtyPair pty;
      ASSERT_TRUE(pty.ok());
      ASSERT_TRUE(pty.send(old));
      std::vector<std::string> args = {cmd, pty.slave_path(), "--timeout", "300"};
      if (std::string(cmd) == "watch") args.insert(args.end(), {"--count", "1"});
      if (flush) args.push_back("--flush");
      const Outcome o = tool(args);
      if (flush) {
        EXPECT_EQ(o.code, kNoAnswer) << o;
        EXPECT_TRUE(bursts_in(o.out).empty()) << o;
        EXPECT_FALSE(contains(o.out, "stale")) << o;
      } else {
        EXPECT_EQ(o.code, 0) << o;
        EXPECT_TRUE(contains(o.out, "stale")) << o;
        const auto bursts = bursts_in(o.out);
        ASSERT_EQ(bursts.size(), 1u) << o;
        EXPECT_EQ(bursts[0], old);
      }
    }
  }
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.send(old));
  const Outcome w = tool({"watch", pty.slave_path(), "--count", "1"});
  EXPECT_TRUE(contains(w.out, "11 bytes were waiting before the watch began: the first burst is stale")) << w;
  EXPECT_TRUE(contains(w.out, "burst 1: 11 bytes, returned +")) << w;
  EXPECT_TRUE(contains(w.out, ", stale\n")) << w;
}

// watch DEVICE DEVICE: both ports at once, each burst labelled with its port
// and whole, the frame sent to each, one session log with the port on every
// line; a port that hangs up is left while the other goes on (exit 11 at
// the end); a stop signal ends the watch of several at once.
TEST(BringupSim, WatchFollowsSeveralPortsEachBurstLabelledWithItsPort) {
  char dir[] = "/tmp/bringup_watch.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ra = std::string(dir) + "/a.rules", rb = std::string(dir) + "/b.rules";
  const std::string log = std::string(dir) + "/w.log";
  const std::vector<uint8_t> a = random_bytes(12, 171), b1 = random_bytes(7, 172), b2 = random_bytes(5, 173);
  {
    std::ofstream(ra) << "01 => " << hex(a) << "\n02 => 0a\n";
    std::ofstream(rb) << "01 => " << hex(b1) << " +300 " << hex(b2) << "\n02 => 0b hangup\n";
  }
  // The bursts of each port as the tool printed them, by the port's label.
  auto by_port = [](const std::string& out, const std::string& port) {
    std::string mine;
    bool in = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" burst ") != std::string::npos) in = line.find(" " + port + " burst ") != std::string::npos;
      if (in) mine += line + "\n";
    }
    return bursts_in(mine);
  };
  {
    Simulator sim({"--rules", ra, "--rules", rb}, 2);
    ASSERT_EQ(sim.paths().size(), 2u);
    const std::string pa = sim.paths()[0], pb = sim.paths()[1];
    const Outcome o = tool(with_line({"watch", pa, pb, "--send", "01", "--gap", "50", "--count", "3", "--log", log}));
    ASSERT_EQ(o.code, 0) << o;
    EXPECT_EQ(by_port(o.out, pa), std::vector<std::vector<uint8_t>>({a})) << o;
    EXPECT_EQ(by_port(o.out, pb), std::vector<std::vector<uint8_t>>({b1, b2})) << o;
    EXPECT_TRUE(contains(o.out, "watching " + pa + ", " + pb + "; bursts end after a gap of 50 ms")) << o;
    EXPECT_TRUE(contains(o.out, pa + ": 1 burst, 12 bytes\n" + pb + ": 2 bursts, 12 bytes\n3 bursts, 24 bytes in ")) << o;
    const std::string text = read_file(log);
    EXPECT_EQ(text.rfind("# uartlink session log 1\n# device " + pa + " rate 115200 frame 8N1\n", 0), 0u) << text;
    EXPECT_TRUE(contains(text, "# device " + pb + " rate 115200 frame 8N1\n# seconds since the start, the device, tx")) << text;
    for (const std::string& line : {" " + pa + " tx 1 01\n", " " + pb + " tx 1 01\n", " " + pa + " rx 12 " + hex(a) + "\n",
                                    " " + pb + " rx 7 " + hex(b1) + "\n", " " + pb + " rx 5 " + hex(b2) + "\n"}) {
      EXPECT_TRUE(contains(text, line)) << line << " in\n" << text;
    }
  }
  {
    // b answers and hangs up; a's answer and a's report after it still come.
    Simulator sim({"--rules", ra, "--rules", rb, "--report", "0c", "--every", "400", "--count", "1",
                   "--report-after", "1"}, 2);
    ASSERT_EQ(sim.paths().size(), 2u);
    const std::string pa = sim.paths()[0], pb = sim.paths()[1];
    const Outcome o = tool(with_line({"watch", pa, pb, "--send", "02", "--gap", "20", "--timeout", "1500"}), 15);
    EXPECT_EQ(o.code, kHungUp) << o;
    EXPECT_TRUE(contains(o.err, pb + ": the line hung up")) << o;
    EXPECT_TRUE(contains(o.err, "the line hung up: " + pb + "\n")) << o;
    const auto got_a = by_port(o.out, pa);
    ASSERT_GE(got_a.size(), 2u) << o;
    EXPECT_EQ(got_a[0], std::vector<uint8_t>({0x0a})) << o;
    EXPECT_EQ(got_a[1], std::vector<uint8_t>({0x0c})) << o;
    EXPECT_EQ(by_port(o.out, pb), std::vector<std::vector<uint8_t>>({{0x0b}})) << o;
  }
  {
    Simulator sim({"--rules", ra, "--rules", rb}, 2);
    ASSERT_EQ(sim.paths().size(), 2u);
    Child c(tool_argv(with_line({"watch", sim.paths()[0], sim.paths()[1]})), false);
    ASSERT_TRUE(c.wait_for_stdout("watching", 10)) << c.out();
    const double t0 = now_s();
    c.send_signal(SIGTERM);
    const Outcome o = c.finish(10);
    EXPECT_LT(now_s() - t0, 3.0) << o;
    EXPECT_EQ(o.code, 0) << o;
    EXPECT_TRUE(contains(o.err, "stopped by SIGTERM")) << o;
  }
  EXPECT_EQ(tool({"watch", "/dev/null", "/dev/null"}).code, kUsage);
  for (const std::string& f : {ra, rb, log}) unlink(f.c_str());
  rmdir(dir);
}

// watch --log and read --log: the frame sent and every burst, one line each,
// in the session log's format; the bytes are those on the wire.
TEST(BringupLog, WatchAndReadWriteTheSessionLog) {
  char dir[] = "/tmp/bringup_log.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/w.log";
  const std::vector<uint8_t> a = random_bytes(12, 131), b = random_bytes(5, 132);
  {
    Simulator sim({"--rule", "44 45 => " + hex(a) + " +200 " + hex(b)});
    ASSERT_FALSE(sim.path().empty());
    const Outcome o = tool(with_line({"watch", sim.path(), "--send", "44:45", "--gap", "50", "--count",
                                      "2", "--log", log}));
    ASSERT_EQ(o.code, 0) << o;
  }
  const std::string text = read_file(log);
  std::vector<std::string> got;
  std::vector<double> times;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t s1 = line.find(' ');
    times.push_back(strtod(line.c_str(), nullptr));
    got.push_back(line.substr(s1 + 1));
  }
  EXPECT_EQ(text.rfind("# uartlink session log 1\n# device ", 0), 0u) << text;
  EXPECT_TRUE(contains(text, " rate 115200 frame 8N1\n")) << text;
  {
    // The frame is the line's as read back (a pty keeps two stop bits).
    Simulator quiet({});
    ASSERT_FALSE(quiet.path().empty());
    const std::string log2 = std::string(dir) + "/stop2.log";
    const Outcome o = tool(with_line({"read", quiet.path(), "--stop", "2", "--timeout", "100", "--log", log2}));
    EXPECT_EQ(o.code, kNoAnswer) << o;
    EXPECT_TRUE(contains(read_file(log2), " rate 115200 frame 8N2\n")) << read_file(log2);
    unlink(log2.c_str());
  }
  const std::vector<std::string> expected = {"tx 2 44 45", "rx 12 " + hex(a), "rx 5 " + hex(b)};
  EXPECT_EQ(got, expected) << text;
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[2] - times[1], 0.15) << text;  // the far end's pause, recorded

  // read --log: a file that cannot be written stops it before the device is opened.
  const Outcome bad = tool({"read", "/dev/no-such-tty-here", "--log", std::string(dir) + "/no/such/dir/x"});
  EXPECT_EQ(bad.code, kFailed) << bad;
  EXPECT_TRUE(contains(bad.err, "--log ")) << bad;
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Child c(tool_argv({"read", pty.slave_path(), "--timeout", "5000", "--log", log}), false);
  for (int i = 0; i < 200 && read_file(log).find("# device") == std::string::npos; ++i) usleep(10000);
  ASSERT_TRUE(pty.send(b));
  const Outcome r = c.finish(10);
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_TRUE(contains(read_file(log), " rx 5 " + hex(b) + "\n")) << read_file(log);
  unlink(log.c_str());
  rmdir(dir);
}

// --- The port calls: read --count, flush, available, break, dtr ---------------------------------

TEST(BringupCalls, ReadCountReturnsAtTheCountAndLeavesTheRest) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::vector<uint8_t> bytes = random_bytes(30, 141);
  ASSERT_TRUE(pty.send(bytes));
  const double t0 = now_s();
  const Outcome o = tool({"read", pty.slave_path(), "--count", "20", "--timeout", "5000"});
  EXPECT_LT(now_s() - t0, 3.0) << o;  // at the count, not after the line's silence + time-out
  ASSERT_EQ(o.code, 0) << o;
  const auto got = bursts_in(o.out);
  ASSERT_EQ(got.size(), 1u) << o;
  EXPECT_EQ(got[0], std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20));
  // The rest stays queued for the next reader.
  const Outcome a = tool({"available", pty.slave_path()});
  EXPECT_EQ(a.code, 0) << a;
  EXPECT_EQ(a.out, "10 bytes received and not read\n") << a;
  const Outcome r = tool({"read", pty.slave_path(), "--count", "15", "--timeout", "300"});
  EXPECT_EQ(r.code, kNoAnswer) << r;
  EXPECT_TRUE(contains(r.err, "only 10 of 15 bytes within 300 ms")) << r;
  ASSERT_EQ(bursts_in(r.out).size(), 1u) << r;
  EXPECT_EQ(bursts_in(r.out)[0], std::vector<uint8_t>(bytes.begin() + 20, bytes.end()));
}

TEST(BringupCalls, FlushAvailableBreakAndDtr) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.send(random_bytes(1, 151)));
  const Outcome one = tool({"available", pty.slave_path()});
  EXPECT_EQ(one.out, "1 byte received and not read\n") << one;
  ASSERT_TRUE(pty.send(random_bytes(6, 152)));
  const Outcome f = tool({"flush", pty.slave_path(), "input"});
  EXPECT_EQ(f.code, 0) << f;
  EXPECT_EQ(f.out, "flushed input: bytes received and not read (7 bytes received were waiting)\n") << f;
  EXPECT_EQ(tool({"available", pty.slave_path()}).out, "0 bytes received and not read\n");
  EXPECT_EQ(tool({"flush", pty.slave_path()}).code, 0);
  const Outcome b = tool({"break", pty.slave_path(), "100"});
  EXPECT_EQ(b.code, 0) << b;
  EXPECT_TRUE(contains(b.out, "break held for 100 ms")) << b;
  // DTR: a pty has no modem lines; with them, DTR follows and RTS stays.
  const Outcome nd = tool({"dtr", pty.slave_path(), "on"});
  EXPECT_EQ(nd.code, kModemLine) << nd;
  EXPECT_TRUE(contains(nd.err, "no modem lines")) << nd;
  const Outcome on = tool_with_modem("0", {"dtr", pty.slave_path(), "on"});
  EXPECT_EQ(on.code, 0) << on;
  EXPECT_EQ(on.out, "dtr on\n") << on;
  const Outcome off = tool_with_modem("6", {"dtr", pty.slave_path(), "off"});
  EXPECT_EQ(off.code, 0) << off;
  EXPECT_EQ(off.out, "dtr off\n") << off;
  // Bad operands: usage, nothing done.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"flush", pty.slave_path(), "sideways"},
        std::vector<std::string>{"break", pty.slave_path()},
        std::vector<std::string>{"break", pty.slave_path(), "0"},
        std::vector<std::string>{"break", pty.slave_path(), "10001"},
        std::vector<std::string>{"dtr", pty.slave_path(), "maybe"},
        std::vector<std::string>{"available", pty.slave_path(), "x"},
        std::vector<std::string>{"read", pty.slave_path(), "--count", "0"},
        std::vector<std::string>{"read", pty.slave_path(), "--count", "65537"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const Outcome u = tool(args);
    EXPECT_EQ(u.code, kUsage) << u;
    EXPECT_TRUE(contains(u.err, "usage: uartlinkctl " + args[0])) << u;
  }
}

// --- list -------------------------------------------------------------------------------------

namespace {

// A small /sys and /dev: the kinds of tty sysfs shows (support/fake_sysfs.sh).
struct FakeRoot {
  std::string dir;
  FakeRoot() {
    char d[] = "/tmp/bringup_list.XXXXXX";
    if (mkdtemp(d) == nullptr) return;
    dir = d;
    chmod(d, 0755);
    sh(std::string("sh ") + UARTLINK_FAKE_SYSFS + " .");
  }
  ~FakeRoot() {
    if (!dir.empty()) sh("cd / && rm -rf '" + dir + "'");
  }
  void sh(const std::string& cmd) const {
    const int r = system(("cd '" + dir + "' && " + cmd).c_str());
    EXPECT_EQ(r, 0) << cmd;
  }
};

}  // namespace

// list: every tty with a device behind it, with its driver (past the serial
// core's port devices), bus and by-id name; spare 8250 ports only with
// --all; whether this user can open each.
TEST(BringupList, SerialDevicesWithDriverByIdAndAccess) {
  FakeRoot root;
  ASSERT_FALSE(root.dir.empty());
  const Outcome o = tool({"list", "--root", root.dir});
  ASSERT_EQ(o.code, 0) << o;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(o.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::vector<std::string> cols;
    std::string c;
    for (int i = 0; i < 4 && w >> c; ++i) cols.push_back(c);
    std::string rest;
    std::getline(w, rest);
    cols.push_back(rest.substr(rest.find_first_not_of(' ') == std::string::npos ? 0 : rest.find_first_not_of(' ')));
    rows.push_back(cols);
  }
  ASSERT_EQ(rows.size(), 6u) << o;  // header, 4 devices, summary
  const std::vector<std::vector<std::string>> expected = {
      {"device", "driver", "bus", "by-id", "this user"},
      {"/dev/ttyACM0", "cdc_acm", "usb", "-", "can open"},
      {"/dev/ttyS0", "serial8250", "platform", "-", "can open"},
      {"/dev/ttyS1", "serial", "pnp", "-", "can open"},
      {"/dev/ttyUSB0", "ftdi_sio", "usb-serial", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
       "can open"},
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << o;
  EXPECT_TRUE(contains(o.out, "4 serial devices (1 port where no UART answers not shown: --all)\n")) << o;

  const Outcome all = tool({"list", "--root", root.dir, "--all"});
  EXPECT_TRUE(contains(all.out, "/dev/ttyS3")) << all;
  EXPECT_TRUE(contains(all.out, "no UART at this port")) << all;
  EXPECT_TRUE(contains(all.out, "5 serial devices\n")) << all;

  if (getuid() == 0) {
    const ToolCopy copy;
    ASSERT_FALSE(copy.path().empty()) << "the tool could not be copied for user nobody";
    const Outcome n = copy.run_as(65534, {"list", "--root", root.dir});
    EXPECT_EQ(n.code, 0) << n;
    EXPECT_TRUE(contains(n.out, "cannot open (Permission denied; root:root 0600)")) << n;
  }
  EXPECT_EQ(tool({"list", "extra"}).code, kUsage);
  EXPECT_EQ(tool({"list", "--root", "/no/such/root"}).code, kFailed);
}

// --- Frames: watch and term with --frames --------------------------------------------------------

namespace {

constexpr const char kDemoFrames[] = "length=1:1,adjust=-1,start=a0,check=sum,timeout=150";

}  // namespace

// watch --frames: a frame split over two bursts is one frame, with its
// check's verdict; noise before it and a copy with a spoilt check are marked
// as dropped, with their reasons; a partial frame that never ends is dropped
// at its time-out; the session log has the frames and drops beside the
// bursts. A format that cannot work is a usage error.
TEST(BringupFrames, WatchShowsEachFrameWithItsVerdictAndMarksDrops) {
  char dir[] = "/tmp/bringup_frames.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/f.log";
  // Removed however the test ends.
  struct Cleanup {
    std::string dir, log;
    ~Cleanup() {
      unlink(log.c_str());
      rmdir(dir.c_str());
    }
  } cleanup{dir, log};
  {
    Simulator sim({"--rule", "a0 04 01 72 e9 => 55 aa 55 a0 06 01 +80 72 01 07 df a0 06 01 73 01 07 de corrupt",
                   "--rule", "07 => a0 06 01 72"});
    ASSERT_FALSE(sim.path().empty());
    const Outcome o = tool(with_line({"watch", sim.path(), "--send", "a0 04 01 72 e9", "--gap", "20",
                                      "--timeout", "1000", "--frames", kDemoFrames, "--log", log}));
    ASSERT_EQ(o.code, 0) << o;
    EXPECT_TRUE(contains(o.out, " DROPPED 3 bytes (noise before a start marker): 55 aa 55\n")) << o;
    EXPECT_TRUE(contains(o.out, " frame 1: 7 bytes, check ok: a0 06 01 72 01 07 df\n")) << o;
    EXPECT_TRUE(contains(o.out, " DROPPED 7 bytes (check failed): a0 06 01 73 01 07 21\n")) << o;
    // Two bursts at least (the pause splits the frame; a late far end may split more).
    EXPECT_TRUE(contains(o.out, "1 frame, 10 bytes dropped; ")) << o;
    EXPECT_FALSE(contains(o.out, "; 1 burst, ")) << o;

    const Outcome t = tool(with_line({"watch", sim.path(), "--send", "07", "--timeout", "1000", "--frames",
                                      kDemoFrames}));
    ASSERT_EQ(t.code, 0) << t;
    EXPECT_TRUE(contains(t.out, " DROPPED 4 bytes (partial frame timed out): a0 06 01 72\n")) << t;
  }
  const std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "\n# frames " + std::string(kDemoFrames) + "\n")) << text;
  EXPECT_TRUE(contains(text, " drop:noise 3 55 aa 55\n")) << text;
  EXPECT_TRUE(contains(text, " frame 7 a0 06 01 72 01 07 df\n")) << text;
  EXPECT_TRUE(contains(text, " drop:check 7 a0 06 01 73 01 07 21\n")) << text;

  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const Outcome bad = tool({"watch", pty.slave_path(), "--frames", "fixed=3,check=crc32"});
  EXPECT_EQ(bad.code, kUsage) << bad;
  EXPECT_EQ(bad.err.rfind("uartlinkctl: --frames: check: 'crc32' is not xor, sum, crc16-ccitt or crc16-modbus", 0),
            0u)
      << bad;
}

// term --frames shows frames in the place of bursts, and drops a partial
// frame at its time-out while nothing comes.
TEST(BringupFrames, TermShowsFramesAndDropsAStalePartialOne) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TermSession t({pty.slave_path(), "--gap", "20", "--frames", kDemoFrames});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("text> ")) << t;
  ASSERT_TRUE(t.wait_until_raw()) << t;
  EXPECT_TRUE(t.wait_for(std::string("frames: ") + kDemoFrames)) << t;
  ASSERT_TRUE(pty.send({0x13, 0xa0, 0x06, 0x01, 0x72, 0x01, 0x07, 0xdf, 0xa0, 0x06}));
  EXPECT_TRUE(t.wait_for("DROPPED 1 byte (noise before a start marker): 13")) << t;
  EXPECT_TRUE(t.wait_for("frame 1: 7 bytes, check ok: a0 06 01 72 01 07 df")) << t;
  EXPECT_TRUE(t.wait_for("DROPPED 2 bytes (partial frame timed out): a0 06")) << t;
  t.type(kCtrlA + "q");
  EXPECT_EQ(t.finish(), 0) << t;
  EXPECT_TRUE(t.restored()) << t;
}
