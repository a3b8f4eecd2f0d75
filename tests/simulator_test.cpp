// The module simulator, driven as a separate process through its pty: the
// bytes it answers with, its faults as the driver's read_data sees them,
// pacing, signals and its refusals of bad options and rules files.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_fixture.h"
#include "hex.h"

// Each test starts the simulator binary as a child, takes the pty slave's path from the first line
// of its stdout and talks to that slave. Some tests go through the driver's function table and see
// bursts as read_data reports them; others use a raw descriptor to look at bytes and timing alone.
// Answers are compared mostly as hex text. The driver's state is global, so the fixture resets it
// around each test, while the child belongs to a local object whose destructor kills it even when
// an assertion leaves the test early.
extern char** environ;

namespace {

// Monotonic, so a change of the wall clock cannot stretch or shrink a deadline or a measured time.
// The value has no meaning by itself; the tests use differences.
double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string hex(const std::vector<uint8_t>& v) { return uartlink_tools::format_hex(v.data(), v.size()); }

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with whatever bytes the parser left in v.
std::vector<uint8_t> unhex(const char* text) {
  std::vector<uint8_t> v;
  std::string err;
  EXPECT_TRUE(uartlink_tools::parse_hex(text, &v, &err)) << text << ": " << err;
  return v;
}

// The test's files live in one folder of its own, made at the first
// temp_path() and removed with all it holds when the test program ends, so
// nothing stays behind whether the test passed or failed (an ASSERT leaves
// the test before its own unlink). Only the process that made the folder
// removes it.
class TestFiles {
 public:
  ~TestFiles() {
    if (dir_.empty() || getpid() != owner_) return;
    nftw(dir_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  std::string next(const char* suffix) {
    if (dir_.empty()) {
      const char* tmp = getenv("TMPDIR");
      std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/uartlink_sim_test_XXXXXX";
      if (mkdtemp(&tmpl[0]) == nullptr) return "/nonexistent/uartlink_sim_test" + std::string(suffix);
      dir_ = tmpl;
      owner_ = getpid();
    }
    return dir_ + "/" + std::to_string(++count_) + suffix;
  }

 private:
  std::string dir_;
  pid_t owner_ = 0;
  int count_ = 0;
};
TestFiles test_files;

// A fresh path in the test's folder, ending in suffix; nothing is created.
std::string temp_path(const char* suffix) { return test_files.next(suffix); }

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  // A fatal assertion needs a void function and leaves only this helper; the calling test carries
  // on, and then fails on the missing file.
  ASSERT_NE(nullptr, f) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

std::string read_file(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "r");
  // A file that cannot be opened reads as empty text, so it shows up in the caller's check of the
  // contents.
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Reads what the descriptor has until it is quiet for quiet_ms or the
// deadline passes; the first byte may take first_ms (quiet_ms when 0).
std::string drain(int fd, int quiet_ms, double limit_s, int first_ms = 0) {
  std::string s;
  const double end = now_s() + limit_s;
  char buf[4096];
  while (now_s() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    // The longer first wait applies only until a byte has arrived. With quiet_ms 150 and first_ms
    // 2000, an answer may take two seconds to begin, then 150 ms of silence end it. The limit is
    // checked between polls, so a call can outlast it by one wait.
    if (poll(&p, 1, s.empty() && first_ms > 0 ? first_ms : quiet_ms) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    // A hang-up also wakes poll, although only POLLIN was asked for. The read then gives 0 on a
    // closed pipe or an error on a hung-up pty, and both end the drain with what was collected so
    // far.
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// The simulator as a child process: stdin, stdout and stderr are pipes.
class Sim {
 public:
  Sim() = default;
  ~Sim() {
    // The guard matters: kill with pid -1 would signal every process this user may signal. A
    // failed spawn and a collected exit both set pid_ to -1, so only a child not yet reaped is
    // killed, and the waitpid leaves no zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Starts it; for a simulator that serves, waits for the path line.
  bool start(const std::vector<std::string>& args, bool expect_path = true) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all = {UARTLINK_SIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, UARTLINK_SIM_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    if (!expect_path) return true;
    // The first line of stdout is the slave's path.
    return read_line(&path_);
  }

  // The next line of stdout (a further module's path); false at a time-out.
  bool read_line(std::string* line) {
    line->clear();
    const double end = now_s() + 10;
    char c;
    while (now_s() < end) {
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(out_, &c, 1) != 1) return false;
      if (c == '\n') return !line->empty();
      *line += c;
    }
    return false;
  }

  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }
  void close_stdin() {
    close(in_);
    // The destructor closes descriptors that are not negative; without this it would close the
    // number a second time, when it may already belong to something else.
    in_ = -1;
  }

  // Waits for the exit; -1 when it did not exit in time (it is then killed).
  int wait_exit(double limit_s) {
    const double end = now_s() + limit_s;
    int status = 0;
    // On a time-out nothing is signalled here: pid_ stays set and the child keeps running until
    // the destructor kills it. The --no-stdin test relies on that, as it goes on using the
    // simulator after a -1.
    while (now_s() < end) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // The pid may be reused once the child is reaped, so it is forgotten here, and pid() must
        // not be handed to kill afterwards. A death by signal maps above 128: an unhandled SIGTERM
        // gives 128 + 15 = 143, which cannot pass for a clean 0.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(2000);
    }
    return -1;
  }

  // All of stderr; only after the process has exited.
  std::string err_text() { return drain(err_, 200, 5); }
  std::string out_text() { return drain(out_, 200, 5); }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string path_;
};

// A port on the simulator's slave, opened the way the bridge opens it and set
// to 115200 8N1 (raw: a read returns after half a second of silence).
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_driver_to_loaded(); }
  // A Sim local to the test body is destroyed before this runs, so the simulator is already gone
  // when the driver is reset. The raw descriptors are closed later still, in the fixture's
  // destructor.
  void TearDown() override { reset_driver_to_loaded(); }

  void open_port(const std::string& path) {
    // This must come first: the calls below go through function pointers in suartlinkDevice, which
    // are empty in a driver that has just been loaded. The descriptor is checked as well as the
    // result of open_port, so that a port which did not open stops the helper here.
    ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
    ASSERT_EQ(0, suartlinkDevice.open_port(&suartlinkDevice, path.c_str()));
    ASSERT_GT(uartlink.fd, 0) << log.dump();
    SerialSettings s = {};
    s.baudRates = 115200;
    // A selector, not a count of bits: 1 stands for the 8 in 8N1. The fields left at zero give no
    // parity and one stop bit.
    s.dataBits = 1;
    ASSERT_EQ(0, suartlinkDevice.set_serial_settings(&suartlinkDevice, s)) << log.dump();
  }

  void send(const std::vector<uint8_t>& frame) {
    ASSERT_EQ(static_cast<int32_t>(frame.size()),
              suartlinkDevice.send_data(&suartlinkDevice, frame.data(),
                                        static_cast<int32_t>(frame.size()), 1000));
  }

  struct Burst {
    // A 1 does not promise bytes: read_data also returns it for a line that has hung up, with a
    // length of 0. Tests therefore look at result and bytes separately.
    int32_t result;
    std::vector<uint8_t> bytes;
    double seconds;  // how long read_data took
  };
  Burst read_burst(int32_t timeout_ms, int32_t cap = 4096) {
    Burst b;
    b.bytes.resize(static_cast<size_t>(cap));
    // len goes in as the room in the buffer and comes back as the number of bytes stored. A
    // negative length is treated as 0 below, since the cast to size_t would otherwise ask for an
    // enormous vector.
    int32_t len = cap;
    const double t0 = now_s();
    b.result = suartlinkDevice.read_data(&suartlinkDevice, b.bytes.data(), &len, timeout_ms);
    b.seconds = now_s() - t0;
    b.bytes.resize(static_cast<size_t>(len > 0 ? len : 0));
    return b;
  }

  // A raw descriptor on the slave, for tests that look at timing or at bytes
  // without the driver.
  int open_raw(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << path;
    struct termios t;
    tcgetattr(fd, &t);
    // In a terminal's usual mode the slave would echo the simulator's answer back to it as input
    // and hold bytes until a newline. Raw mode passes each byte through unchanged.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    raw_fds_.push_back(fd);
    return fd;
  }

  ~SimTest() override {
    for (int fd : raw_fds_) close(fd);
  }

  LogCapture log;
  std::vector<int> raw_fds_;
};

// --- Answers -------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  std::vector<std::string> args;
  const char* sent;
  const char* expected;  // "" for no answer
};

TEST_F(SimTest, AnswersWithTheBytesItWasToldToSend) {
  const std::string resp = hex(pattern(37, 7));
  const AnswerCase cases[] = {
      {"exact request", {"--rule", "a0 04 01 89 d2 => " + resp}, "a0 04 01 89 d2", resp.c_str()},
      {"request without blanks", {"--rule", "a0040189d2 => 01 02"}, "a0 04 01 89 d2", "01 02"},
      {"wildcard", {"--rule", "a0 ?? 01 => 11 22"}, "a0 5a 01", "11 22"},
      {"wildcard, other byte differs", {"--rule", "a0 ?? 01 => 11 22"}, "a0 5a 02", ""},
      {"wildcard, longer frame", {"--rule", "a0 ?? 01 => 11 22"}, "a0 5a 01 00", ""},
      {"first match wins",
       {"--rule", "05 ?? => 01", "--rule", "05 06 => 02"}, "05 06", "01"},
      {"later rule when the first does not match",
       {"--rule", "05 07 => 01", "--rule", "05 ?? => 02"}, "05 06", "02"},
      {"empty response", {"--rule", "05 =>", "--default", "echo"}, "05", ""},
      {"repeat", {"--rule", "06 => 7e ab*3 7e"}, "06", "7e ab ab ab 7e"},
      {"a corrupted check", {"--rule", "06 => a0 06 01 72 01 07 df corrupt"}, "06", "a0 06 01 72 01 07 20"},
      {"one write among paced bytes", {"--rule", "06 => {a0 01} { 02 } 03"}, "06", "a0 01 02 03"},
      {"default none", {"--rule", "01 => 02"}, "03", ""},
      {"default echo", {"--default", "echo"}, "10 20 30", "10 20 30"},
      {"default error", {"--default", "error:ee 01", "--rule", "01 => 02"}, "03 04", "ee 01"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--transcript", "none", "--frame-gap", "5"});
    Sim sim;
    ASSERT_TRUE(sim.start(args));
    const int fd = open_raw(sim.path());
    const std::vector<uint8_t> sent = unhex(c.sent);
    ASSERT_EQ(static_cast<ssize_t>(sent.size()), write(fd, sent.data(), sent.size()));
    // A missing answer is waited for briefly; one that comes, for long.
    const std::string got = drain(fd, 150, 3, c.expected[0] == '\0' ? 300 : 2000);
    const std::vector<uint8_t> got_bytes(got.begin(), got.end());
    EXPECT_EQ(c.expected, hex(got_bytes));
  }
}

TEST_F(SimTest, GarbageFollowsTheSeed) {
  auto garbage = [this](const char* seed) {
    Sim sim;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a lambda that returns a
    // value. A failure here ends in a short string, which the length check below catches.
    EXPECT_TRUE(sim.start({"--rule", "01 => aa garbage:64 bb", "--seed", seed, "--no-pacing",
                           "--transcript", "none", "--frame-gap", "5"}));
    const int fd = open_raw(sim.path());
    EXPECT_EQ(1, write(fd, "\x01", 1));
    return drain(fd, 150, 3, 2000);
  };
  const std::string a = garbage("42"), b = garbage("42"), c = garbage("43");
  // One byte aa, 64 of garbage and one bb make 66. The check is fatal because front and back may
  // not be called on an empty string.
  ASSERT_EQ(66u, a.size());
  EXPECT_EQ('\xaa', a.front());
  EXPECT_EQ('\xbb', a.back());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// --- Faults as the driver's reader sees them ---------------------------------------

TEST_F(SimTest, AGapLongerThanTheSilenceMakesTwoBursts) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--rule", "01 => aa bb cc +700 dd ee", "--transcript", "none"}));
  open_port(sim.path());
  send({0x01});
  // The read ends after about 500 ms of silence, some 200 ms before dd is due, so the second read
  // starts in time to wait for the rest. A pause shorter than the silence would join both parts
  // into one burst.
  const Burst first = read_burst(3000);
  EXPECT_EQ(1, first.result);
  EXPECT_EQ("aa bb cc", hex(first.bytes));
  const Burst second = read_burst(3000);
  EXPECT_EQ(1, second.result);
  EXPECT_EQ("dd ee", hex(second.bytes));
}

TEST_F(SimTest, AResponseLongerThanTheBufferArrivesWholeOverSeveralReads) {
  const std::vector<uint8_t> big = pattern(10000, 3);
  const std::string rules = temp_path(".rules");
  write_file(rules, "# a long answer\n02 => " + hex(big) + "\n");
  Sim sim;
  ASSERT_TRUE(sim.start({"--rules", rules, "--rate", "921600", "--transcript", "none"}));
  open_port(sim.path());
  send({0x02});
  std::vector<uint8_t> got;
  int reads = 0;
  // 10000 bytes into a buffer of 4096 take at least three reads, 4096 + 4096 + 1808, and more if a
  // read ends early. The cap of 20 keeps a simulator that sends too little from holding the loop.
  while (got.size() < big.size() && reads < 20) {
    const Burst b = read_burst(2000, 4096);
    ++reads;
    ASSERT_EQ(1, b.result) << "read " << reads << " after " << got.size() << " bytes";
    ASSERT_LE(b.bytes.size(), 4096u);
    got.insert(got.end(), b.bytes.begin(), b.bytes.end());
  }
  EXPECT_GE(reads, 3);
  EXPECT_EQ(big, got);
  unlink(rules.c_str());
}

TEST_F(SimTest, AHangUpMidBurstEndsTheReadWithWhatCameBefore) {
  Sim sim;
  // The bad rule is refused before a path is printed, so start sees the end of stdout and returns
  // false.
  ASSERT_TRUE(sim.start({"--rule", "03 => 11 22 33 +100 44 55 hangup 66", "--transcript", "none"})
              == false);
  // Nothing may follow a hang-up; the same without the trailing byte serves.
  EXPECT_EQ(2, sim.wait_exit(5));
  Sim served;
  ASSERT_TRUE(served.start({"--rule", "03 => 11 22 33 +100 44 55 hangup", "--transcript", "none"}));
  open_port(served.path());
  send({0x03});
  // The 100 ms pause is shorter than the line's silence, so both parts belong to one burst.
  // Finishing in under 3 seconds shows that the read did not sit out its 5 second time-out.
  const Burst b = read_burst(5000);
  EXPECT_EQ(1, b.result);
  EXPECT_EQ("11 22 33 44 55", hex(b.bytes));
  EXPECT_LT(b.seconds, 3.0);
  // After the hang-up a read does not wait out its time-out, and finds nothing.
  const Burst after = read_burst(5000);
  EXPECT_LT(after.seconds, 2.0);
  EXPECT_TRUE(after.bytes.empty());
  EXPECT_EQ(1, after.result) << "the line is readable: it reports the hang-up";
  EXPECT_EQ(0, served.wait_exit(5));
}

TEST_F(SimTest, HangUpAfterNFramesAnswersThemFirst) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--default", "echo", "--hangup-after", "2", "--transcript", "none"}));
  open_port(sim.path());
  send({0x21});
  // Reading the first answer before sending again keeps the requests apart. Sent back to back,
  // they could be taken for a single frame, and the hang-up would not come after the second.
  EXPECT_EQ("21", hex(read_burst(3000).bytes));
  send({0x22, 0x23});
  EXPECT_EQ("22 23", hex(read_burst(3000).bytes));
  EXPECT_EQ(0, sim.wait_exit(5));
  // A hung-up line refuses writes, and a read finds nothing at once.
  const uint8_t next = 0x24;
  EXPECT_EQ(-1, suartlinkDevice.send_data(&suartlinkDevice, &next, 1, 1000));
  const Burst after = read_burst(5000);
  EXPECT_LT(after.seconds, 2.0);
  EXPECT_TRUE(after.bytes.empty());
  EXPECT_EQ(1, after.result) << "the line is readable: it reports the hang-up";
}

TEST_F(SimTest, AHangUpWaitsForTheReaderToTakeWhatWasSent) {
  // Closing the master discards what the slave has not read; the simulator
  // holds the hang-up back until the reader has caught up.
  Sim sim;
  ASSERT_TRUE(sim.start({"--rule", "08 => 80 81 82", "--hangup-after", "1", "--transcript", "none",
                         "--frame-gap", "5"}));
  open_port(sim.path());
  send({0x08});
  usleep(300 * 1000);  // the answer has been sent; nobody reads yet
  const Burst b = read_burst(2000);
  EXPECT_EQ("80 81 82", hex(b.bytes));
  EXPECT_EQ(0, sim.wait_exit(5));
}

// --- Timing: lower bounds only ----------------------------------------------------

struct PaceCase {
  const char* rate;
  const char* framing;
  // Bits on the line for one byte: start, data, parity and stop. 8N1 is 1 + 8 + 0 + 1 = 10, 8E2 is
  // 1 + 8 + 1 + 2 = 12, and 7N1 is 1 + 7 + 0 + 1 = 9.
  int bits;
};

TEST_F(SimTest, PacingSpacesBytesAtLeastAtTheLineRate) {
  const PaceCase cases[] = {{"9600", "8N1", 10}, {"19200", "8E2", 12}, {"4800", "7N1", 9}};
  // Must equal the repeat count in the rule below, 5a*120.
  const int n = 120;
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " " + c.framing);
    Sim sim;
    ASSERT_TRUE(sim.start({"--rule", "04 => 5a*120", "--rate", c.rate, "--framing", c.framing,
                           "--transcript", "none", "--frame-gap", "5", "--turnaround", "0"}));
    const int fd = open_raw(sim.path());
    // From the request to the last byte: the frame gap, then n byte times. A
    // reader that is late only makes this longer, so it is a sound lower
    // bound on a busy machine.
    const double t0 = now_s();
    ASSERT_EQ(1, write(fd, "\x04", 1));
    std::string got;
    char buf[512];
    while (got.size() < static_cast<size_t>(n)) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) break;
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    const double total = now_s() - t0;
    ASSERT_EQ(static_cast<size_t>(n), got.size());
    // At 9600 8N1 a byte takes 10 / 9600 s, about 1.04 ms, so 120 of them need 0.125 s, plus the 5
    // ms frame gap. 19200 8E2 gives 0.075 s and 4800 7N1 gives 0.225 s.
    const double byte_s = c.bits / atof(c.rate);
    EXPECT_GE(total, 0.005 + n * byte_s);
  }
}

// Bytes in braces leave in one write however slow the line: a reader's
// first read after they start has them all (paced, they would take 250 ms).
TEST_F(SimTest, BytesInBracesArriveTogetherAmongPacedOnes) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--rule", "07 => { 11*30 } 22", "--rate", "1200", "--transcript", "none",
                         "--frame-gap", "5"}));
  const int fd = open_raw(sim.path());
  ASSERT_EQ(1, write(fd, "\x07", 1));
  struct pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 3000));
  char buf[64];
  EXPECT_EQ(30, read(fd, buf, sizeof buf));
  EXPECT_EQ(std::string(30, '\x11'), std::string(buf, 30));
  EXPECT_EQ("\x22", drain(fd, 150, 3, 2000));
}

TEST_F(SimTest, TurnaroundDelaysTheAnswer) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--rule", "07 => 70", "--turnaround", "250", "--frame-gap", "5",
                         "--transcript", "none"}));
  const int fd = open_raw(sim.path());
  // Taken before the write, so a delay in this process can only lengthen the measured time and
  // never make a correct turnaround look too short.
  const double t0 = now_s();
  ASSERT_EQ(1, write(fd, "\x07", 1));
  struct pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 3000));
  EXPECT_GE(now_s() - t0, 0.25);
}

TEST_F(SimTest, ReportsComeOnTheirOwnForTheirCount) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--report", "aa bb", "--every", "60", "--count", "3", "--transcript", "none"}));
  const int fd = open_raw(sim.path());
  const double t0 = now_s();
  // The quiet time of 400 ms is well above the 60 ms between reports, so the three are collected
  // as one string, and a fourth would still arrive within the wait and break the comparison.
  const std::string got = drain(fd, 400, 3, 2000);
  EXPECT_EQ("\xaa\xbb\xaa\xbb\xaa\xbb", got);
  EXPECT_GE(now_s() - t0, 0.18);
}

TEST_F(SimTest, ReportsCanWaitForAnAnswer) {
  const std::string rules = temp_path(".rules");
  write_file(rules, "09 => 90\n0a =>\nreport every 50 count 2 after 1 => cc\n");
  Sim sim;
  ASSERT_TRUE(sim.start({"--rules", rules, "--frame-gap", "5", "--transcript", "none"}));
  const int fd = open_raw(sim.path());
  EXPECT_EQ("", drain(fd, 300, 1)) << "no report before the answer";
  // Frames that got nothing (no rule; an empty answer) are not answered ones.
  ASSERT_EQ(1, write(fd, "\x05", 1));
  EXPECT_EQ("", drain(fd, 300, 1)) << "a report after a frame nobody answered";
  ASSERT_EQ(1, write(fd, "\x0a", 1));
  EXPECT_EQ("", drain(fd, 300, 1)) << "a report after a frame answered with nothing";
  ASSERT_EQ(1, write(fd, "\x09", 1));
  EXPECT_EQ("\x90\xcc\xcc", drain(fd, 300, 3, 2000));
  unlink(rules.c_str());
}

// --- Transcript ---------------------------------------------------------------------

TEST_F(SimTest, TranscriptHasEveryFrameWithTimeDirectionCountAndHex) {
  const std::string path = temp_path(".log");
  Sim sim;
  ASSERT_TRUE(sim.start({"--rule", "a0 ?? => 01 02 +50 03", "--transcript", path, "--frame-gap", "5"}));
  const int fd = open_raw(sim.path());
  ASSERT_EQ(2, write(fd, "\xa0\x42", 2));
  EXPECT_EQ("\x01\x02\x03", drain(fd, 200, 3, 2000));
  kill(sim.pid(), SIGTERM);
  // The transcript is read only after the process has ended, so it can no longer grow or be half
  // written.
  EXPECT_EQ(0, sim.wait_exit(5));
  const std::string t = read_file(path);
  // One line a frame: the request, and the answer's two parts.
  std::vector<std::string> lines;
  size_t b = 0;
  // Only text closed by a newline counts as a line; an unfinished last line would be left out and
  // the count of three would fail.
  for (size_t e; (e = t.find('\n', b)) != std::string::npos; b = e + 1) lines.push_back(t.substr(b, e - b));
  ASSERT_EQ(3u, lines.size()) << t;
  // The 50 ms pause in the rule splits the answer into two tx lines. Each text starts with a blank
  // because the comparison begins at the blank after the time stamp.
  const char* want[] = {" rx 2 a0 42", " tx 2 01 02", " tx 1 03"};
  double prev = -1;
  for (size_t i = 0; i < 3; ++i) {
    const size_t sp = lines[i].find(' ');
    ASSERT_NE(std::string::npos, sp) << lines[i];
    EXPECT_EQ(want[i], lines[i].substr(sp)) << lines[i];
    const std::string stamp = lines[i].substr(0, sp);
    // The point and six digits make seven characters.
    ASSERT_EQ(7u, stamp.size() - stamp.find('.')) << "microseconds: " << stamp;
    const double s = atof(stamp.c_str());
    EXPECT_GE(s, prev);
    prev = s;
  }
  unlink(path.c_str());
}

// --- Several modules ---------------------------------------------------------------

// Each rules file serves a pty of its own, by its own rules, beside the others:
// a hang-up made by one leaves the others serving, the transcript labels each
// frame with its pty, and the simulator exits once every module has hung up.
TEST_F(SimTest, EachRulesFileServesAPtyOfItsOwn) {
  const std::string a = temp_path(".rules"), b = temp_path(".rules"), t = temp_path(".log");
  write_file(a, "01 => a1\n02 => a2 hangup\n");
  write_file(b, "01 => b1 b1\n02 => b2 hangup\nreport every 150 count 1 after 1 => bb\n");
  Sim sim;
  ASSERT_TRUE(sim.start({"--rules", a, "--rules", b, "--rule", "09 => 99", "--transcript", t,
                         "--frame-gap", "5"}));
  std::string second;
  ASSERT_TRUE(sim.read_line(&second));
  ASSERT_NE(sim.path(), second);
  const int fa = open_raw(sim.path()), fb = open_raw(second);
  // Both at once: each pty answers by its own file; --rule serves both.
  ASSERT_EQ(1, write(fa, "\x01", 1));
  ASSERT_EQ(1, write(fb, "\x01", 1));
  EXPECT_EQ("\xa1", drain(fa, 100, 3, 2000));
  EXPECT_EQ("\xb1\xb1\xbb", drain(fb, 300, 3, 2000)) << "the answer, then the report of b's file";
  for (int fd : {fa, fb}) {
    ASSERT_EQ(1, write(fd, "\x09", 1));
    EXPECT_EQ("\x99", drain(fd, 100, 3, 2000));
  }
  // a hangs up; b still answers, and the simulator runs on.
  ASSERT_EQ(1, write(fa, "\x02", 1));
  EXPECT_EQ("\xa2", drain(fa, 100, 3, 2000));
  EXPECT_EQ(-1, sim.wait_exit(0.5)) << "exited with one module still serving";
  ASSERT_EQ(1, write(fb, "\x01", 1));
  EXPECT_EQ("\xb1\xb1", drain(fb, 100, 3, 2000));
  ASSERT_EQ(1, write(fb, "\x02", 1));
  EXPECT_EQ("\xb2", drain(fb, 100, 3, 2000));
  EXPECT_EQ(0, sim.wait_exit(5));
  // One transcript: each line has the time, then the pty's path.
  const std::string text = read_file(t);
  for (const std::string& want :
       {" " + sim.path() + " rx 1 01", " " + sim.path() + " tx 1 a1", " " + second + " tx 2 b1 b1",
        " " + second + " tx 1 bb", " " + sim.path() + " hangup", " " + second + " hangup"}) {
    EXPECT_NE(std::string::npos, text.find(want + "\n")) << want << " in\n" << text;
  }
  EXPECT_EQ(std::string::npos, text.find(" " + sim.path() + " tx 2 b1")) << text;
  for (const std::string& f : {a, b, t}) unlink(f.c_str());
}

// --- Replay of a session log -------------------------------------------------------

// The host's side of a session, kept as the session log has it: each burst
// sent, and each burst received (bytes that come less than kQuiet apart), with
// its time since the session's start, for a received one when its first
// byte arrived.
class SessionRecorder {
 public:
  static constexpr double kQuiet = 0.04;
  struct Entry {
    double t;
    bool tx;
    std::vector<uint8_t> bytes;
  };

  explicit SessionRecorder(int fd) : fd_(fd), t0_(now_s()) {}

  void send(const std::vector<uint8_t>& bytes) {
    entries.push_back(Entry{now_s() - t0_, true, bytes});
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd_, bytes.data(), bytes.size()));
  }

  // Takes what comes for `seconds`, and the rest of a burst still coming then.
  void listen(double seconds) {
    const double end = now_s() + seconds;
    bool in_burst = false;
    for (;;) {
      const double left = end - now_s();
      const double wait = in_burst ? kQuiet : left;
      if (wait <= 0) return;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait * 1000) + 1) <= 0) {
        in_burst = false;
        if (now_s() >= end) return;
        continue;
      }
      const double at = now_s() - t0_;
      uint8_t buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      ASSERT_GT(n, 0);
      if (!in_burst) entries.push_back(Entry{at, false, {}});
      entries.back().bytes.insert(entries.back().bytes.end(), buf, buf + n);
      in_burst = true;
    }
  }

  // In the session log's format.
  std::string log() const {
    std::string s = "# uartlink session log 1\n# device (test) rate 115200 frame 8N1\n";
    char stamp[32];
    for (const Entry& e : entries) {
      snprintf(stamp, sizeof stamp, "%.6f", e.t);
      s += std::string(stamp) + (e.tx ? " tx " : " rx ") + std::to_string(e.bytes.size()) + " " + hex(e.bytes) + "\n";
    }
    return s;
  }

  std::vector<Entry> entries;

 private:
  int fd_;
  double t0_;
};

// One session: an unsolicited burst first, then commands, each listened to.
void run_session(SessionRecorder* rec, const std::vector<std::string>& commands) {
  rec->listen(0.6);
  for (const std::string& c : commands) {
    rec->send(unhex(c.c_str()));
    rec->listen(0.7);
  }
}

// Each received burst's delay: after the command before it, or since the
// start for one before the first command.
std::vector<double> delays(const std::vector<SessionRecorder::Entry>& entries) {
  std::vector<double> out;
  double base = 0;
  for (const SessionRecorder::Entry& e : entries) {
    if (e.tx) {
      base = e.t;
    } else {
      out.push_back(e.t - base);
    }
  }
  return out;
}

std::string bursts(const std::vector<SessionRecorder::Entry>& entries) {
  std::string s;
  for (const SessionRecorder::Entry& e : entries) s += (e.tx ? "tx " : "rx ") + hex(e.bytes) + "\n";
  return s;
}

TEST_F(SimTest, AReplayedSessionAnswersAsTheRecordedModuleDid) {
  // The module: a report on its own, a plain answer after a turnaround, an
  // answer in two bursts, a command it does not answer.
  const std::string rules = temp_path(".rules"), session = temp_path(".session");
  write_file(rules,
             "a0 04 01 89 d2 => a0 06 01 89 01 07 c8\n"
             "a0 04 01 72 e9 => a0 06 01 72 01 07 df +300 a0 03 01 72 ea\n"
             "a0 04 01 70 eb =>\n"
             "report every 250 count 1 => 55 aa 55\n");
  const std::vector<std::string> commands = {"a0 04 01 89 d2", "a0 04 01 72 e9", "a0 04 01 70 eb",
                                             "a0 04 01 89 d2"};
  std::vector<SessionRecorder::Entry> recorded;
  {
    Sim sim;
    ASSERT_TRUE(sim.start({"--rules", rules, "--turnaround", "80", "--transcript", "none"}));
    SessionRecorder rec(open_raw(sim.path()));
    run_session(&rec, commands);
    write_file(session, rec.log());
    recorded = rec.entries;
  }
  ASSERT_EQ("rx 55 aa 55\n"
            "tx a0 04 01 89 d2\nrx a0 06 01 89 01 07 c8\n"
            "tx a0 04 01 72 e9\nrx a0 06 01 72 01 07 df\nrx a0 03 01 72 ea\n"
            "tx a0 04 01 70 eb\n"
            "tx a0 04 01 89 d2\nrx a0 06 01 89 01 07 c8\n",
            bursts(recorded))
      << read_file(session);

  Sim replay;
  ASSERT_TRUE(replay.start({"--replay", session, "--default", "error:ee", "--transcript", "none"}));
  SessionRecorder rec(open_raw(replay.path()));
  run_session(&rec, commands);
  EXPECT_EQ(bursts(recorded), bursts(rec.entries)) << read_file(session);
  const std::vector<double> want = delays(recorded), got = delays(rec.entries);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("received burst " + std::to_string(i + 1));
    // Never early (a few ms for the recorder's own steps); late only by a
    // busy machine's slack.
    EXPECT_GE(got[i], want[i] - 0.02);
    EXPECT_LE(got[i], want[i] + 0.25);
  }
  // A command the session does not have gets the default answer.
  rec.send(unhex("a0 04 01 01 5a"));
  rec.listen(0.5);
  EXPECT_EQ("tx a0 04 01 01 5a\nrx ee\n", bursts({rec.entries.end() - 2, rec.entries.end()}));
  unlink(rules.c_str());
  unlink(session.c_str());
}

TEST_F(SimTest, ARepeatedCommandPlaysItsRecordedAnswersInTurnThenFromTheFirst) {
  const std::string session = temp_path(".session");
  // Out of order on purpose: an rx logged after a tx it came before.
  write_file(session,
             "# uartlink session log 1\n"
             "0.100000 tx 1 01\n"
             "0.110000 rx 1 a1\n"
             "  \n"
             "0.300000 tx 1 02\n"
             "0.200000 rx 1 a2\n"     // before the tx above: answers 01
             "0.310000 rx 1 b1\n"
             "0.500000 tx 1 01\n"
             "0.510000 rx 2 c1 c2\n"
             "9.000000 rx 1 ff\n"     // long after the answer: unsolicited
             "9.500000 tx 1 01\n");   // the third 01 got no answer
  Sim sim;
  ASSERT_TRUE(sim.start({"--replay", session, "--replay-window", "2000", "--transcript", "none"}));
  const int fd = open_raw(sim.path());
  const char* want[] = {"\xa1\xa2", "\xc1\xc2", "", "\xa1\xa2"};
  for (const char* w : want) {
    ASSERT_EQ(1, write(fd, "\x01", 1));
    EXPECT_EQ(w, drain(fd, 250, 3, w[0] != '\0' ? 2000 : 300));
  }
  ASSERT_EQ(1, write(fd, "\x02", 1));
  EXPECT_EQ("\xb1", drain(fd, 250, 3, 2000));
  // Two recorded commands that arrive together are both answered, in turn.
  ASSERT_EQ(2, write(fd, "\x02\x01", 2));
  EXPECT_EQ("\xb1\xc1\xc2", drain(fd, 250, 3, 2000));
  unlink(session.c_str());
}

TEST_F(SimTest, ReplayedBurstsLongAfterTheirCommandComeAtTheirTimesInTheLog) {
  const std::string session = temp_path(".session");
  write_file(session,
             "0.400000 rx 1 11\n"    // before any command
             "0.500000 tx 1 01\n"
             "0.550000 rx 1 21\n"    // the answer
             "2.000000 rx 1 31\n");  // 1.45 s later: past a 300 ms window
  Sim sim;
  ASSERT_TRUE(sim.start({"--replay", session, "--replay-window", "300", "--transcript", "none"}));
  SessionRecorder rec(open_raw(sim.path()));
  rec.listen(1.0);
  rec.send({0x01});
  rec.listen(1.6);
  ASSERT_EQ("rx 11\ntx 01\nrx 21\nrx 31\n", bursts(rec.entries));
  // The first and the last on the session's clock (this recorder starts a
  // little after the simulator); the answer 50 ms after the command. Had the
  // last been part of the answer, it would have come 1.5 s after the
  // command, at 2.5 s.
  EXPECT_GE(rec.entries[0].t, 0.25);
  EXPECT_LE(rec.entries[0].t, 0.6);
  EXPECT_GE(rec.entries[2].t - rec.entries[1].t, 0.045);
  EXPECT_LE(rec.entries[2].t - rec.entries[1].t, 0.3);
  EXPECT_GE(rec.entries[3].t, 1.85);
  EXPECT_LE(rec.entries[3].t, 2.3);
  unlink(session.c_str());
}

// An answer is timed from its command's first byte, as the log records it,
// also where the command comes in two pieces, and where it starts a longer
// recorded command, so that only the frame gap ends it. The frame gap is long
// (800 ms), so that timing from the command's last byte, or from the end of
// its frame, would show.
TEST_F(SimTest, AReplayedAnswerCountsFromItsCommandsFirstByte) {
  const std::string session = temp_path(".session");
  write_file(session,
             "0.100000 tx 2 01 02\n"
             "0.700000 rx 1 a1\n"
             "2.000000 tx 1 05\n"  // starts the command below
             "2.900000 rx 1 b5\n"
             "4.000000 tx 2 05 06\n"
             "4.050000 rx 1 b6\n");
  Sim sim;
  ASSERT_TRUE(sim.start({"--replay", session, "--frame-gap", "800", "--transcript", "none"}));
  const int fd = open_raw(sim.path());
  struct Case {
    std::vector<std::vector<uint8_t>> pieces;  // the second 400 ms after the first
    double at_s;                               // the answer's offset in the log
    const char* answer;
  };
  const Case cases[] = {{{{0x01}, {0x02}}, 0.6, "\xa1"}, {{{0x05}}, 0.9, "\xb5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.pieces[0]));
    const double t0 = now_s();
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) usleep(400000);
      ASSERT_EQ(static_cast<ssize_t>(c.pieces[i].size()), write(fd, c.pieces[i].data(), c.pieces[i].size()));
    }
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 3000)) << "no answer";
    const double delay = now_s() - t0;
    EXPECT_EQ(c.answer, drain(fd, 100, 1));
    // Late by less than the 400 ms between the pieces, and the frame gap.
    EXPECT_GE(delay, c.at_s - 0.02);
    EXPECT_LE(delay, c.at_s + 0.25);
  }
  unlink(session.c_str());
}

// The bring-up tool as a child: stdout and stderr into one file; its exit
// code, or -1 when it did not end within limit_s (it is then killed).
int run_tool(const std::vector<std::string>& args, std::string* output, double limit_s) {
  const std::string out_path = temp_path(".out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> all = {UARTLINKCTL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, UARTLINKCTL_PATH, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int code = -1;
  if (rc == 0) {
    const double end = now_s() + limit_s;
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && now_s() < end) usleep(5000);
    if (r == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  *output = read_file(out_path);
  unlink(out_path.c_str());
  return code;
}

// The burst lines of a session log: direction, bytes and time (the lines of
// what the tool's frame decoder made of them, "frame" and "drop:REASON", are
// counted in *decoded).
std::vector<SessionRecorder::Entry> read_session(const std::string& path, int* decoded = nullptr) {
  std::vector<SessionRecorder::Entry> out;
  const std::string text = read_file(path);
  size_t b = 0;
  for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) {
    const std::string line = text.substr(b, e - b);
    if (line.empty() || line[0] == '#') continue;
    double t = 0;
    char dir[16] = {};
    int count = 0, used = 0;
    if (sscanf(line.c_str(), "%lf %15s %d %n", &t, dir, &count, &used) < 3) {
      ADD_FAILURE() << "not a burst line: " << line;
      continue;
    }
    if (std::string(dir) != "tx" && std::string(dir) != "rx") {
      if (decoded != nullptr) ++*decoded;
      continue;
    }
    SessionRecorder::Entry en{t, std::string(dir) == "tx", unhex(line.c_str() + used)};
    EXPECT_EQ(static_cast<size_t>(count), en.bytes.size()) << line;
    out.push_back(en);
  }
  return out;
}

TEST_F(SimTest, ASessionLoggedByTheBringUpToolReplaysAsItWasRecorded) {
  const std::string rules = temp_path(".rules"), first = temp_path(".session"), second = temp_path(".session");
  write_file(rules, "a0 04 01 72 e9 => a0 06 01 72 01 07 df +300 a0 03 01 72 ea\n");
  // The recording also decodes frames: its frame and drop lines are not
  // played (the second frame, one byte too long, is a frame and a drop).
  auto watch = [&](const std::string& device, const std::string& session, bool frames) {
    std::string out;
    std::vector<std::string> args = {"watch", device, "--rate", "115200", "--send", "a0 04 01 72 e9", "--gap", "20",
                                     "--log", session};
    // With frames, --count would count frames: the watch ends when the line is quiet.
    if (frames) {
      args.insert(args.end(), {"--frames", "length=1:1,adjust=-1,start=a0,check=sum", "--timeout", "1000"});
    } else {
      args.insert(args.end(), {"--count", "2", "--timeout", "3000"});
    }
    const int code = run_tool(args, &out, 20);
    EXPECT_EQ(0, code) << out;
  };
  {
    Sim sim;
    ASSERT_TRUE(sim.start({"--rules", rules, "--turnaround", "80", "--transcript", "none"}));
    watch(sim.path(), first, true);
  }
  int decoded = 0;
  const std::vector<SessionRecorder::Entry> recorded = read_session(first, &decoded);
  EXPECT_GE(decoded, 2) << read_file(first);
  ASSERT_EQ("tx a0 04 01 72 e9\nrx a0 06 01 72 01 07 df\nrx a0 03 01 72 ea\n", bursts(recorded))
      << read_file(first);
  {
    Sim replay;
    ASSERT_TRUE(replay.start({"--replay", first, "--transcript", "none"}));
    watch(replay.path(), second, false);
  }
  const std::vector<SessionRecorder::Entry> replayed = read_session(second);
  EXPECT_EQ(bursts(recorded), bursts(replayed)) << read_file(second);
  const std::vector<double> want = delays(recorded), got = delays(replayed);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("received burst " + std::to_string(i + 1));
    EXPECT_GE(got[i], want[i] - 0.02);
    EXPECT_LE(got[i], want[i] + 0.25);
  }
  for (const std::string& f : {rules, first, second}) unlink(f.c_str());
}

// --- Process: exits -------------------------------------------------------------------

TEST_F(SimTest, SignalsAndEndOfStdinExitCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    Sim sim;
    ASSERT_TRUE(sim.start({"--transcript", "none"}));
    kill(sim.pid(), sig);
    EXPECT_EQ(0, sim.wait_exit(5)) << "signal " << sig;
  }
  Sim sim;
  ASSERT_TRUE(sim.start({"--transcript", "none"}));
  sim.close_stdin();
  EXPECT_EQ(0, sim.wait_exit(5));
  // --no-stdin: the end of stdin does not stop it.
  Sim bg;
  ASSERT_TRUE(bg.start({"--transcript", "none", "--no-stdin", "--default", "echo"}));
  bg.close_stdin();
  // Here -1 is the wanted result: the simulator is still running after 0.3 s, and its pid stays
  // valid for the SIGTERM below.
  EXPECT_EQ(-1, bg.wait_exit(0.3));
  const int fd = open_raw(bg.path());
  ASSERT_EQ(1, write(fd, "\x31", 1));
  EXPECT_EQ("1", drain(fd, 200, 3, 2000));
  kill(bg.pid(), SIGTERM);
  EXPECT_EQ(0, bg.wait_exit(5));
}

struct BadCase {
  std::vector<std::string> args;
  // A string and not a literal, because some reasons begin with the name of a temporary file made
  // at run time.
  std::string reason_part;
};

TEST_F(SimTest, BadOptionsExitTwoWithAOneLineReason) {
  const std::string rules = temp_path(".rules");
  write_file(rules, "# fine so far\n01 => 02\n01 => zz\n");
  const std::string reports = temp_path(".rules");
  write_file(reports, "\n\nreport count 2 => aa\n");
  const std::string bad_dir = temp_path(".session");
  write_file(bad_dir, "# uartlink session log 1\n0.1 tx 1 01\n0.2 up 1 02\n");
  const std::string bad_count = temp_path(".session");
  write_file(bad_count, "0.100000 tx 2 01 02\n0.200000 rx 3 02 03\n");
  const std::string bad_time = temp_path(".session");
  write_file(bad_time, "-1 tx 1 01\n");
  const std::string bad_hex = temp_path(".session");
  write_file(bad_hex, "\n1.5 rx 1 0x\n");
  const std::string no_bursts = temp_path(".session");
  write_file(no_bursts, "# uartlink session log 1\n");
  const BadCase cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--rate"}, "needs a value"},
      {{"--rate", "0"}, "--rate: 0 is out of range"},
      {{"--rate", "fast"}, "'fast' is not an integer"},
      {{"--turnaround", "-1"}, "out of range"},
      {{"--framing", "9N1"}, "framing '9N1'"},
      {{"--framing", "8X1"}, "framing '8X1'"},
      {{"--framing", "8N3"}, "framing '8N3'"},
      {{"--default", "loud"}, "--default 'loud'"},
      {{"--default", "error:"}, "no hex bytes"},
      {{"--default", "error:abc"}, "odd number"},
      {{"--rule", "a0 04"}, "no '=>'"},
      {{"--rule", "=> 01"}, "needs a request"},
      {{"--rule", "a0 ? => 01"}, "request"},
      {{"--rule", "01 => 0g"}, "not a hex digit"},
      {{"--rule", "01 => ff*"}, "'ff*'"},
      {{"--rule", "01 => f*3"}, "a repeat is one byte"},
      {{"--rule", "01 => ff*99999999999"}, "out of range"},
      {{"--rule", "01 => +x"}, "pause '+x'"},
      {{"--rule", "01 => garbage:0"}, "out of range"},
      {{"--rule", "01 => hangup 02"}, "nothing can follow 'hangup'"},
      {{"--rule", "01 => corrupt 02"}, "'corrupt' spoils the byte before it"},
      {{"--rule", "01 => { 02"}, "'{' without '}'"},
      {{"--rule", "01 => 02 }"}, "'}' without '{'"},
      {{"--rule", "01 => { 02 +5 }"}, "'+5' inside '{ ... }'"},
      {{"--report", "aa"}, "--report needs --every"},
      {{"--every", "10"}, "go with --report"},
      {{"--report", "zz", "--every", "10"}, "--report:"},
      {{"--rules", "/nonexistent/x.rules"}, "/nonexistent/x.rules: No such file"},
      {{"--rules", ""}, ": No such file"},
      {{"--rules", rules}, rules + ":3: response: 'zz'"},
      {{"--rules", reports}, reports + ":3: report: 'every MS' is required"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--replay", bad_dir}, bad_dir + ":3: direction 'up': give tx or rx"},
      {{"--replay", bad_count}, bad_count + ":2: count 3 but 2 bytes"},
      {{"--replay", bad_time}, bad_time + ":1: time '-1'"},
      {{"--replay", bad_hex}, bad_hex + ":2: bytes: "},
      {{"--replay", no_bursts}, no_bursts + ": no bursts in the log"},
      {{"--replay", "/nonexistent/s.log"}, "--replay /nonexistent/s.log: No such file"},
      {{"--replay-window", "10"}, "--replay-window goes with --replay"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Sim sim;
    ASSERT_TRUE(sim.start(c.args, false));
    EXPECT_EQ(2, sim.wait_exit(5));
    const std::string err = sim.err_text();
    EXPECT_EQ(0u, err.find("uartlink_sim: ")) << err;
    EXPECT_NE(std::string::npos, err.find(c.reason_part)) << err;
    EXPECT_EQ(err.size() - 1, err.find('\n')) << "one line: " << err;
    EXPECT_EQ("", sim.out_text()) << "no path printed";
  }
  for (const std::string& f : {rules, reports, bad_dir, bad_count, bad_time, bad_hex, no_bursts}) unlink(f.c_str());
}

// --- Warnings: the simulator still serves -------------------------------------------

struct WarnCase {
  const char* name;
  const char* file;               // the rules file's text; nullptr: no --rules
  std::vector<std::string> args;  // before --rules FILE
  std::vector<std::string> want;  // stderr lines after "uartlink_sim: ", FILE for the path
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

TEST_F(SimTest, WarnsAboutAnEmptyRulesFileAndRulesThatCanNeverMatch) {
  const WarnCase cases[] = {
      {"empty file", "", {}, {"FILE: warning: no rules and no reports in the file: every frame gets the default answer (none)"}},
      {"comments and blanks only, default echo", "# nothing yet\n\n   \n", {"--default", "echo"},
       {"FILE: warning: no rules and no reports in the file: every frame gets the default answer (echo)"}},
      {"reports only: not empty", "report every 1000 => aa\n", {}, {}},
      {"a wildcard before a specific rule", "a0 ?? 01 => 01\na0 05 01 => 02\n", {},
       {"FILE:2: warning: rule 'a0 05 01' never matches: line 1 ('a0 ?? 01') is tried first and takes all its frames"}},
      {"the same request twice", "# two\n05 06 => 01\n\n0506 => 02\n", {},
       {"FILE:4: warning: rule '05 06' never matches: line 2 ('05 06') is tried first and takes all its frames"}},
      {"all wildcards, after two specific ones", "01 02 => 03\n01 ?? => 03\n?? ?? => 04\n00 ?? => 05\n", {},
       {"FILE:4: warning: rule '00 ?\?' never matches: line 3 ('?? ?\?') is tried first and takes all its frames"}},
      {"overlap is not shadowing", "01 ?? => 03\n?? 02 => 03\n01 02 03 => 04\n?? 02 ?? => 05\n", {}, {}},
      {"a specific rule before a wildcard", "a0 05 01 => 02\na0 ?? 01 => 01\n", {}, {}},
      {"other lengths never shadow", "?? ?? => 01\n?? => 02\n?? ?? ?? => 03\n", {}, {}},
      {"two rules between them", "07 ?? 00 => 01\n07 ?? ?? => 02\n07 01 ?? => 03\n", {},
       {"FILE:3: warning: rule '07 01 ?\?' never matches: line 2 ('07 ?? ?\?') is tried first and takes all its frames"}},
      {"a --rule first", "05 01 => 02\n", {"--rule", "05 ?? => 01"},
       {"FILE:1: warning: rule '05 01' never matches: --rule 1 ('05 ?\?') is tried first and takes all its frames"}},
      {"--rule after --rule", nullptr, {"--rule", "05 ?? => 01", "--rule", "05 01 => 07"},
       {"--rule 2: warning: rule '05 01' never matches: --rule 1 ('05 ?\?') is tried first and takes all its frames"}},
  };
  for (const WarnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rules = temp_path(".rules");
    std::vector<std::string> args = c.args;
    if (c.file != nullptr) {
      write_file(rules, c.file);
      args.insert(args.end(), {"--rules", rules});
    }
    args.insert(args.end(), {"--transcript", "none"});
    Sim sim;
    ASSERT_TRUE(sim.start(args)) << "a warning does not stop it";
    sim.close_stdin();
    EXPECT_EQ(0, sim.wait_exit(5));
    std::string want;
    for (const std::string& w : c.want) want += "uartlink_sim: " + replace_all(w, "FILE", rules) + "\n";
    EXPECT_EQ(want, sim.err_text());
    unlink(rules.c_str());
  }
}

TEST_F(SimTest, RulesCoveredOnlyByManyEarlierOnesTogetherAreFound) {
  // Each value of the second byte has a rule of its own: the wildcard after
  // them can never match. Around it, rules that overlap without covering.
  std::string text;
  for (int v = 0; v < 256; ++v) {
    char line[32];
    snprintf(line, sizeof line, "07 %02x => 01\n", v);
    text += line;
  }
  text += "07 ?? => 02\n";
  text += "08 ?? 00 => 01\n08 ?? ?? => 02\n09 ?? => 03\n08 05 ?? => 04\n";
  text += "0a ?? 00 => 01\n0a 01 ?? => 02\n0a ?? ?? => 03\n";  // 0a 02 01 reaches the last
  const std::string rules = temp_path(".rules");
  write_file(rules, text);
  Sim sim;
  ASSERT_TRUE(sim.start({"--rules", rules, "--transcript", "none", "--frame-gap", "5"}));
  const int fd = open_raw(sim.path());
  ASSERT_EQ(3, write(fd, "\x0a\x02\x01", 3));
  EXPECT_EQ("\x03", drain(fd, 150, 3, 2000)) << "the last rule still answers what the others leave";
  sim.close_stdin();
  EXPECT_EQ(0, sim.wait_exit(5));
  EXPECT_EQ("uartlink_sim: " + rules + ":257: warning: rule '07 ?\?' never matches: lines 1, 2, 3, 4, 5 and 251 more "
            "are tried first and take all its frames between them\n"
            "uartlink_sim: " + rules + ":261: warning: rule '08 05 ?\?' never matches: line 259 ('08 ?? ?\?') is tried "
            "first and takes all its frames\n",
            sim.err_text());
  unlink(rules.c_str());
}

TEST_F(SimTest, TheDemoScenarioLoadsAndAnswersItsCommand) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--rules", UARTLINK_SIM_SCENARIOS "/demo.rules", "--transcript", "none"}));
  open_port(sim.path());
  send(unhex("a0 04 01 89 d2"));
  const Burst answer = read_burst(2000);
  ASSERT_EQ(1, answer.result);
  // A frame of this line: its length byte counts from itself to the end, and
  // all its bytes add up to zero.
  ASSERT_GE(answer.bytes.size(), 5u);
  EXPECT_EQ(0xa0, answer.bytes[0]);
  // The request follows the same rule: its 04 counts the 4 bytes from itself on, and a0 + 04 + 01
  // + 89 + d2 is 200 in hex, whose low byte is 0. The cast in the loop below keeps just that low
  // byte.
  EXPECT_EQ(answer.bytes.size() - 1, answer.bytes[1]);
  uint8_t sum = 0;
  for (uint8_t x : answer.bytes) sum = static_cast<uint8_t>(sum + x);
  EXPECT_EQ(0, sum);
  // Then a tag report of its own.
  const Burst report = read_burst(2000);
  ASSERT_EQ(1, report.result);
  // at() throws on an empty burst, which fails the test instead of reading outside the vector; a
  // result of 1 alone does not rule that out.
  EXPECT_EQ(0xa0, report.bytes.at(0));
}

}  // namespace
