// Failures injected through the driver's system-call table, one row per
// failure path that the other driver tests do not already reach: each row
// gives the operation's result, the port's state and the exact log lines,
// and then the same port must carry a write and a read as if nothing had
// happened (bytes queued before the fault come first, none lost).
//
// Covered elsewhere and not repeated here: refused allocations of both
// buffers in set_buf_size and in SetDefaultBufSize, a write that fails or
// comes up short (transfer_test); open failing with ENOENT (lifecycle_test);
// an open that would block for carrier, and O_NONBLOCK that cannot be
// cleared (reliability_test); tcgetattr, tcsetattr and TIOCMGET failing
// (hw_port_test, signal_test).

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

using uartlink_detail::real_sys;
using uartlink_detail::sys;

const char kSocketError[] = "===socket error happen===";
const char kNotWritable[] = "Fail : ret != fd_writeable";
const char kNoReadable[] = "===== uartlink : no readable fd  : got Timeout or other Error happen =====";
const char kSendOpenFail[] = "send_data: open_uartlink_internal FAIL \n";
const char kReadOpenFail[] = "read_data : open_uartlink_internal fail";

std::string permission_line(int err) {
  return "uartlink : open_uartlink_internal: failed, check permissions! errno = " + std::to_string(err) + ")";
}

// Calls of one kind are counted from 1 for the life of a row; the stand-ins
// below fail the n-th of them, or every one.
std::atomic<int> calls{0};
std::atomic<int> fail_nth{0};  // 0: every call fails
bool this_call_fails() {
  const int n = ++calls;
  return fail_nth == 0 || n == fail_nth;
}

int poll_enomem(struct pollfd* f, nfds_t n, int t) {
  if (!this_call_fails()) return real_sys.poll(f, n, t);
  errno = ENOMEM;
  return -1;
}
int poll_eintr(struct pollfd* f, nfds_t n, int t) {
  if (!this_call_fails()) return real_sys.poll(f, n, t);
  errno = EINTR;
  return -1;
}
ssize_t read_eio(int fd, void* b, size_t n) {
  if (!this_call_fails()) return real_sys.read(fd, b, n);
  errno = EIO;
  return -1;
}
ssize_t read_eintr(int fd, void* b, size_t n) {
  if (!this_call_fails()) return real_sys.read(fd, b, n);
  errno = EINTR;
  return -1;
}
int fcntl_getfl_fails(int fd, int cmd, int arg) {
  if (cmd != F_GETFL) return real_sys.fcntl(fd, cmd, arg);
  errno = EBADF;
  return -1;
}
int open_eacces(const char* p, int f) {
  if (!this_call_fails()) return real_sys.open(p, f);
  errno = EACCES;
  return -1;
}
// open() handing out descriptor 0 (stdin closed), and no descriptor above it
// to be had.
std::atomic<int> zeros_handed_out{0};
int open_gives_zero(const char* p, int f) {
  const int fd = real_sys.open(p, f);
  if (fd < 0 || !this_call_fails()) return fd;
  ::close(fd);
  ++zeros_handed_out;
  return 0;
}
int dup_emfile(int, int) {
  errno = EMFILE;
  return -1;
}
int close_eio(int fd) {
  real_sys.close(fd);
  errno = EIO;
  return -1;
}
int ioctl_nxcl_fails(int fd, unsigned long r, void* a) {
  if (r != TIOCNXCL) return real_sys.ioctl(fd, r, a);
  errno = ENOTTY;
  return -1;
}
int tcflush_fails(int, int) {
  errno = EIO;
  return -1;
}
// The descriptor 0 of open_gives_zero is made up: its close is only counted.
std::atomic<int> zero_closed{0};
int close_counting_zero(int fd) {
  if (fd == 0) {
    ++zero_closed;
    return 0;
  }
  return real_sys.close(fd);
}

enum class Op { kRead, kWrite, kOpenPort, kClose, kSetSettings };

struct FaultCase {
  const char* name;
  void (*install)();
  int fail_nth;
  Op op;
  bool port_open_before;  // open_port before the fault; otherwise only the path is stored
  size_t burst;           // bytes the far end sends before the operation
  int32_t result;
  int32_t length;  // read: the length stored (-1: left as given)
  std::vector<std::string> lines;
  int32_t fd_after;  // 1: a descriptor is held, -1: none
  int32_t block_open_after;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase kCases[] = {
    {"PollFailingInARead", [] { sys.poll = poll_enomem; }, 0, Op::kRead, true, 0, -1, 0,
     {kSocketError, kNoReadable}, 1, 0},
    // A handled signal cuts the first wait short: the wait goes on for the
    // time left, and the transfer goes through as if nothing had happened.
    {"PollInterruptedInARead", [] { sys.poll = poll_eintr; }, 1, Op::kRead, true, 5, 1, 5, {}, 1, 0},
    {"PollFailingInAWrite", [] { sys.poll = poll_enomem; }, 0, Op::kWrite, true, 0, -1, -1,
     {kSocketError, kNotWritable}, 1, 0},
    {"PollInterruptedInAWrite", [] { sys.poll = poll_eintr; }, 1, Op::kWrite, true, 0, 10, -1, {}, 1, 0},
    // The burst is 1000 bytes and a chunk 512: the second read() fails; the
    // first chunk is delivered and the rest stays queued.
    {"ReadFailingMidBurst", [] { sys.read = read_eio; }, 2, Op::kRead, true, 1000, 1, 512, {}, 1, 0},
    {"ReadInterruptedMidBurst", [] { sys.read = read_eintr; }, 2, Op::kRead, true, 1000, 1, 512, {}, 1, 0},
    // On a line the driver did not make raw, each further chunk is waited
    // for first: that wait failing ends the burst in the same way.
    {"ChunkWaitFailingMidBurst", [] { sys.poll = poll_enomem; }, 2, Op::kRead, true, 1000, 1, 512, {}, 1, 0},
    {"ChunkWaitInterruptedMidBurst", [] { sys.poll = poll_eintr; }, 2, Op::kRead, true, 1000, 1, 512, {}, 1, 0},
    {"ReadFailingAtTheFirstChunk", [] { sys.read = read_eio; }, 1, Op::kRead, true, 100, 1, 0, {}, 1, 0},
    {"OpenRefusedWithEaccesByOpenPort", [] { sys.open = open_eacces; }, 0, Op::kOpenPort, false, 0, 0, -1,
     {permission_line(EACCES)}, -1, 0},
    {"OpenRefusedWithEaccesByAWrite", [] { sys.open = open_eacces; }, 0, Op::kWrite, false, 0, -1, -1,
     {permission_line(EACCES), kSendOpenFail}, -1, 0},
    // Nothing was stored: the length says 0, not the room given.
    {"OpenRefusedWithEaccesByARead", [] { sys.open = open_eacces; }, 0, Op::kRead, false, 0, -1, 0,
     {permission_line(EACCES), kReadOpenFail}, -1, 0},
    // The open's O_NONBLOCK cannot be looked at: the descriptor is not kept.
    {"OpenWhoseFlagsCannotBeRead", [] { sys.fcntl = fcntl_getfl_fails; }, 0, Op::kOpenPort, false, 0, 0, -1,
     {permission_line(EBADF)}, -1, 0},
    {"OpenGivesZeroAndNoDescriptorAboveIt",
     [] {
       sys.open = open_gives_zero;
       sys.dup_above = dup_emfile;
       sys.close = close_counting_zero;
     },
     0, Op::kOpenPort, false, 0, 0, -1, {permission_line(EMFILE)}, -1, 0},
    {"CloseFailing", [] { sys.close = close_eio; }, 0, Op::kClose, true, 0, 0, -1, {}, -1, 1},
    {"TiocnxclFailing", [] { sys.ioctl = ioctl_nxcl_fails; }, 0, Op::kClose, true, 0, 0, -1, {}, -1, 1},
    // The discard of unread input is not looked at: the settings still apply.
    {"TcflushFailing", [] { sys.tcflush = tcflush_fails; }, 0, Op::kSetSettings, true, 0, 0, -1, {}, 1, 0},
};

class FaultInjection : public DriverTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultInjection, ResultStateLogAndTheNextTransfer) {
  const FaultCase& c = GetParam();
  if (c.port_open_before) {
    open_pty();
  } else {
    ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
    snprintf(uartlink.path, sizeof uartlink.path, "%s", pty.slave_path().c_str());
  }
  const std::vector<uint8_t> burst = pattern(c.burst, 21);
  ASSERT_TRUE(pty.send(burst));
  if (!burst.empty()) {
    // Let the bytes reach the port before the operation looks.
    struct pollfd p = {pty.slave(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
  }
  log.clear();
  calls = 0;
  zero_closed = 0;
  zeros_handed_out = 0;
  fail_nth = c.fail_nth;
  c.install();

  std::vector<uint8_t> got;
  int32_t result = 99;
  int32_t len = -1;
  switch (c.op) {
    case Op::kRead: {
      std::vector<uint8_t> dst(4096);
      len = 4096;  // the room in dst
      result = read_data(&suartlinkDevice, dst.data(), &len, 1000);
      if (len > 0 && len != 4096) got.assign(dst.begin(), dst.begin() + len);
      if (len == 4096) len = -1;  // left alone
      break;
    }
    case Op::kWrite: {
      const std::vector<uint8_t> out = pattern(10, 22);
      result = send_data(&suartlinkDevice, out.data(), 10, 1000);
      // What went through reaches the far end whole (and is taken off it).
      if (result > 0) {
        EXPECT_EQ(out, pty.receive(static_cast<size_t>(result), 1000));
      }
      break;
    }
    case Op::kOpenPort:
      result = open_port(&suartlinkDevice, pty.slave_path().c_str());
      break;
    case Op::kClose:
      result = uartlink_device_close(&suartlinkDevice);
      break;
    case Op::kSetSettings: {
      SerialSettings s{};
      s.baudRates = 57600;
      s.dataBits = 1;
      result = set_serial_settings(&suartlinkDevice, s);
      break;
    }
  }
  sys = real_sys;

  EXPECT_EQ(c.result, result);
  EXPECT_EQ(c.length, len);
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(c.lines.size(), lines.size()) << log.dump();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ("RFIDUARTLINK_C", lines[i].tag);
    EXPECT_EQ(ANDROID_LOG_ERROR, lines[i].prio);
    EXPECT_EQ(c.lines[i], lines[i].text);
  }
  EXPECT_EQ(c.fd_after > 0, get_FD(&suartlinkDevice) > 0) << "descriptor " << get_FD(&suartlinkDevice);
  EXPECT_EQ(c.block_open_after, uartlink.block_open);
  // Descriptor 0, once handed out by open(), is given back, not kept.
  EXPECT_EQ(zeros_handed_out.load(), zero_closed.load());
  if (c.op == Op::kSetSettings) {
    EXPECT_EQ(B57600, cfgetospeed(&static_cast<const struct termios&>(pty.slave_termios())));
  }
  // What a read delivered is the start of the burst.
  ASSERT_LE(got.size(), burst.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), burst.begin()));

  // The next transfer works: after a close the app opens again; otherwise
  // the same port (opened lazily if it is not open yet) carries a write and
  // a read, and bytes queued before the fault come first.
  log.clear();
  if (c.block_open_after != 0) open_pty();
  const std::vector<uint8_t> out = pattern(10, 23);
  EXPECT_EQ(10, send_data(&suartlinkDevice, out.data(), 10, 1000)) << log.dump();
  std::vector<uint8_t> written = pty.receive(10, 1000);
  const std::vector<uint8_t> more = pty.receive(1, 20);
  written.insert(written.end(), more.begin(), more.end());
  EXPECT_EQ(out, written);
  std::vector<uint8_t> expected(burst.begin() + static_cast<std::ptrdiff_t>(got.size()), burst.end());
  if (c.op == Op::kSetSettings || c.block_open_after != 0) expected.clear();  // discarded, or another descriptor
  const std::vector<uint8_t> fresh = pattern(20, 24);
  ASSERT_TRUE(pty.send(fresh));
  expected.insert(expected.end(), fresh.begin(), fresh.end());
  std::vector<uint8_t> in;
  for (int i = 0; i < 10 && in.size() < expected.size(); ++i) {
    std::vector<uint8_t> dst(4096);
    int32_t n = static_cast<int32_t>(expected.size() - in.size());
    ASSERT_EQ(1, read_data(&suartlinkDevice, dst.data(), &n, 1000)) << log.dump();
    in.insert(in.end(), dst.begin(), dst.begin() + n);
  }
  EXPECT_EQ(expected, in) << "bytes lost or invented after the fault";
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultInjection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
