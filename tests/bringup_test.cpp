// Tests of uartlinkctl, the bring-up tool, run as a program the way a person
// runs it: against the module simulator as the far end (the bytes it was told
// to send must arrive, whole and in order), and against a bare
// pseudo-terminal for what needs no traffic (arguments, missing devices,
// settings, modem lines, which a pty lacks).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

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
      if (as_user != 0 && (setgid(as_user) != 0 || setuid(as_user) != 0)) _exit(126);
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

// --- The simulator as the far end ------------------------------------------------

class Simulator {
 public:
  explicit Simulator(std::vector<std::string> args) {
    char dir[] = "/tmp/bringup_test.XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
    transcript_ = dir_ + "/transcript";
    args.insert(args.begin(), {UARTLINK_SIM_PATH, "--transcript", transcript_});
    child_.reset(new Child(args, true));
    if (child_->wait_for_stdout("\n", 10)) {
      const std::string& out = child_->out();
      path_ = out.substr(0, out.find('\n'));
    }
  }
  ~Simulator() {
    child_->send_signal(SIGTERM);
    child_->finish(5);
    unlink(transcript_.c_str());
    rmdir(dir_.c_str());
  }

  const std::string& path() const { return path_; }
  std::string transcript() const {
    std::ifstream f(transcript_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::unique_ptr<Child> child_;
  std::string dir_, transcript_, path_;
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
  const std::string long_path = "/dev/" + std::string(60, 'x');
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
      {"set", dev, "--rate", "600"},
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
      {"show", long_path},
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

TEST(BringupArgs, HelpGoesToStdoutWithTheExitCodes) {
  const Outcome o = tool({"--help"});
  EXPECT_EQ(o.code, 0) << o;
  EXPECT_TRUE(contains(o.out, "exit codes:")) << o;
  EXPECT_TRUE(contains(o.out, "11 the line hung up")) << o;
  const Outcome r = tool({"read", "--help"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(contains(r.out, "--timeout MS")) << r;
  EXPECT_TRUE(contains(r.out, "exit codes:")) << r;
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
  Child c(tool_argv({"show", pty.slave_path()}), false, 65534);
  const Outcome o = c.finish(15);
  EXPECT_EQ(o.code, kPermission) << o;
  EXPECT_TRUE(contains(o.err, "cannot open " + pty.slave_path() + ": Permission denied (owner root, group "))
      << o;
  EXPECT_TRUE(contains(o.err, "mode 0600); add the user to the tty's group")) << o;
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
TEST(BringupSettings, SettingsTheTtyDoesNotKeepExit4) {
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

// --- Against the simulator ------------------------------------------------------------------

// The line options every run against the simulator gives: its slave starts in
// plain raw mode (VMIN 1), which a burst read cannot use.
const std::vector<std::string> kLine = {"--rate", "115200"};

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
  usleep(200000);  // into its wait for a first byte, most likely
  c.send_signal(SIGINT);
  const Outcome r = c.finish(10);
  EXPECT_FALSE(r.timed_out) << r;
  EXPECT_EQ(r.code, kInterrupted) << r;
  EXPECT_TRUE(contains(r.err, "interrupted by SIGINT")) << r;
}
