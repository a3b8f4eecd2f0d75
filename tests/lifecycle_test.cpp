// The device record and the port's lifecycle: Loaded, Reset, Open, Not open,
// Closed, on a pseudo-terminal.

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "driver_fixture.h"
#include "sys_spy.h"

namespace {

const char kBlocked[] = "uartlink : open_uartlink_internal/uartlink.block_open == 1 ";

std::string permission_line(int err) {
  return "uartlink : open_uartlink_internal: failed, check permissions! errno = " + std::to_string(err) + ")";
}

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails once the
// number is closed. A number that has been handed out again would count as open, so ask before
// anything else is opened.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A scratch directory whose entries the test can make appear later.
struct TempDir {
  // mkdtemp replaces the X characters in place, so it needs a writable array and not a literal. It
  // returns a pointer into that local array, which path copies before the array goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/uartlink-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // The tests put symlinks to the pty slave in here. rm -rf removes the links themselves and does
  // not follow them, so the slave device stays.
  ~TempDir() { (void)system(("rm -rf " + path).c_str()); }
  std::string path;
};

using Lifecycle = DriverTest;

TEST_F(Lifecycle, DeviceOpenFillsTheRecordInItsOrder) {
  // With every byte at 0xA5 beforehand, the zero and null checks below pass only if the open
  // really wrote those fields.
  memset(&suartlinkDevice, 0xA5, sizeof suartlinkDevice);
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));

  const uartlink_device_t& d = suartlinkDevice;
  EXPECT_EQ(&uartlink_device_close, d.common.close);
  EXPECT_EQ(0u, d.common.tag);
  EXPECT_EQ(0u, d.common.version);
  for (void* r : d.common.reserved) EXPECT_EQ(nullptr, r);
  EXPECT_EQ(nullptr, d.reserved_op);
  EXPECT_EQ(&set_path, d.set_path);
  EXPECT_EQ(&send_data, d.send_data);
  EXPECT_EQ(&read_data, d.read_data);
  EXPECT_EQ(&get_ver, d.get_ver);
  EXPECT_EQ(&set_serial_settings, d.set_serial_settings);
  EXPECT_EQ(&get_serial_settings, d.get_serial_settings);
  EXPECT_EQ(&set_signal, d.set_signal);
  EXPECT_EQ(&get_signal, d.get_signal);
  EXPECT_EQ(&open_port, d.open_port);
  EXPECT_EQ(&get_FD, d.get_FD);
  EXPECT_EQ(&set_buf_size, d.set_buf_size);
}

TEST_F(Lifecycle, DeviceOpenResetsThePortRecordAndKeepsTheBuffers) {
  // The record starts as the opposite of a reset one: descriptor 0, blocked, and a path with no
  // NUL anywhere. A field the open skipped would therefore show up.
  uartlink.fd = 0;
  uartlink.block_open = 1;
  memset(uartlink.path, 'x', sizeof uartlink.path);
  ASSERT_EQ(1, set_buf_size(nullptr, 256, 2048));
  // Comparing the address as well as the sizes shows that the open neither frees nor reallocates
  // the buffer.
  uint8_t* bulk = BulkRecvBuf;

  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));

  EXPECT_EQ(-1, uartlink.fd);
  EXPECT_EQ(0, uartlink.block_open);
  for (char c : uartlink.path) EXPECT_EQ('\0', c);
  EXPECT_EQ(bulk, BulkRecvBuf);
  EXPECT_EQ(2048, BulkRecv_Size);
  EXPECT_EQ(256, PerRead_Size);
}

TEST_F(Lifecycle, OpenPortOpensTheTtyAndGetFdReportsIt) {
  open_pty();
  EXPECT_EQ(pty.slave_path(), uartlink.path);
  EXPECT_EQ(uartlink.fd, suartlinkDevice.get_FD(&suartlinkDevice));
  EXPECT_EQ(0, uartlink.block_open);
  EXPECT_TRUE(isatty(uartlink.fd));
  // Opened without O_NONBLOCK and without becoming the controlling tty.
  EXPECT_EQ(O_RDWR, fcntl(uartlink.fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK));
}

TEST_F(Lifecycle, FailedOpenIsLoggedAndRetriedByTheNextTransfer) {
  TempDir dir;
  const std::string path = dir.path + "/port";
  open_driver(path);

  EXPECT_EQ(-1, uartlink.fd);
  EXPECT_EQ(-1, get_FD(&suartlinkDevice));
  EXPECT_EQ(path, uartlink.path);
  // open_port itself already tried to open the file, which is where this one line comes from. The
  // path stays stored after the failure, and the retry below depends on that.
  EXPECT_EQ(1, log.driver_errors(permission_line(ENOENT))) << log.dump();

  // The path comes into being: the next write opens it and sends.
  ASSERT_EQ(0, symlink(pty.slave_path().c_str(), path.c_str()));
  const uint8_t bytes[] = {0x10, 0x20, 0x30};
  EXPECT_EQ(3, suartlinkDevice.send_data(&suartlinkDevice, bytes, 3, 1000));
  EXPECT_GT(uartlink.fd, 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), pty.receive(3, 2000));
}

TEST_F(Lifecycle, NotOpenPortRetriesOnEveryTransfer) {
  open_driver("/nonexistent/tty");
  // The spy starts after the first failed open and so sees two attempts, one for each transfer.
  // The log also covers the first open, which makes three permission lines.
  SysSpy spy;
  const uint8_t b = 1;
  int32_t len = 0;
  uint8_t dst[16];
  EXPECT_EQ(-1, send_data(&suartlinkDevice, &b, 1, 0));
  EXPECT_EQ(-1, read_data(&suartlinkDevice, dst, &len, 0));
  EXPECT_EQ(2, spy.count("open /nonexistent/tty")) << spy.dump();
  EXPECT_EQ(3, log.driver_errors(permission_line(ENOENT))) << log.dump();
  EXPECT_EQ(1, log.driver_errors("send_data: open_uartlink_internal FAIL \n"));
  EXPECT_EQ(1, log.driver_errors("read_data : open_uartlink_internal fail"));
}

TEST_F(Lifecycle, CloseOfAnOpenPortBlocksEveryLazyOpenUntilTheNextDeviceOpen) {
  open_pty();
  // Closing resets uartlink.fd to -1, so the number must be saved here for the checks on the calls
  // made with it.
  const int fd = uartlink.fd;
  ASSERT_EQ(1, set_buf_size(nullptr, 512, 4096));
  SysSpy spy;

  EXPECT_EQ(0, suartlinkDevice.common.close(&suartlinkDevice));

  EXPECT_EQ(1, spy.count("ioctl " + std::to_string(fd) + " " + std::to_string(TIOCNXCL))) << spy.dump();
  EXPECT_EQ(1, spy.count("close " + std::to_string(fd)));
  EXPECT_EQ(1, spy.count("sleep 20000"));
  EXPECT_FALSE(fd_is_open(fd));
  EXPECT_EQ(-1, uartlink.fd);
  EXPECT_EQ(1, uartlink.block_open);
  EXPECT_EQ(nullptr, BulkRecvBuf);
  EXPECT_EQ(nullptr, PerReadBuf);
  EXPECT_EQ(4096, BulkRecv_Size);  // sizes stay; the buffers go
  EXPECT_EQ(512, PerRead_Size);

  spy.clear();
  // The internal open tells a blocked port apart with -2, while open_port returns 0 even though
  // nothing was opened. Callers of open_port have to look at the descriptor to know. Each of the
  // two calls logs one blocked line.
  EXPECT_EQ(-2, open_uartlink_internal(0));
  EXPECT_EQ(0, open_port(&suartlinkDevice, pty.slave_path().c_str()));
  EXPECT_EQ(0, spy.count("open")) << spy.dump();
  EXPECT_EQ(-1, uartlink.fd);
  EXPECT_EQ(2, log.driver_errors(kBlocked)) << log.dump();

  // The device open clears the block but also empties the stored path, so open_port has to supply
  // the path again.
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  EXPECT_EQ(0, uartlink.block_open);
  EXPECT_EQ(0, open_port(&suartlinkDevice, pty.slave_path().c_str()));
  EXPECT_GT(uartlink.fd, 0);
}

extern "C" char** environ;

// A program the app starts while the port is open (posix_spawn, system,
// popen) does not get the tty: once the driver closes it, the far end sees
// the hang-up. Also for a port that open() handed descriptor 0 (stdin
// closed), which the driver moves above 0.
TEST_F(Lifecycle, TheTtyIsNotHandedToAProgramTheAppStarts) {
  for (bool stdin_closed : {false, true}) {
    SCOPED_TRACE(stdin_closed ? "opened as descriptor 0, then moved" : "opened as it comes");
    reset_driver_to_loaded();
    int saved_stdin = -1;
    if (stdin_closed) {
      saved_stdin = dup(STDIN_FILENO);
      ASSERT_GE(saved_stdin, 0);
      ::close(STDIN_FILENO);
    }
    open_driver(pty.slave_path());
    if (stdin_closed) {
      dup2(saved_stdin, STDIN_FILENO);
      ::close(saved_stdin);
    }
    ASSERT_GT(uartlink.fd, 0) << log.dump();
    // The helper exits 0 only when it holds no descriptor of that number.
    const std::string check = "test ! -e /proc/$$/fd/" + std::to_string(uartlink.fd);
    const char* argv[] = {"sh", "-c", check.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ));
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the started program holds descriptor " << uartlink.fd;
  }
}

// A read that failed stored nothing: its length says 0, not the room given.
TEST_F(Lifecycle, TransfersAfterCloseFailAndStoreNoLength) {
  open_pty();
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  log.clear();

  const uint8_t b[] = {1, 2};
  EXPECT_EQ(-1, send_data(&suartlinkDevice, b, 2, 100));
  int32_t len = 77;
  uint8_t dst[4096];
  EXPECT_EQ(-1, read_data(&suartlinkDevice, dst, &len, 100));
  EXPECT_EQ(0, len);
  EXPECT_EQ(2, log.driver_errors(kBlocked)) << log.dump();
  EXPECT_EQ(1, log.driver_errors("send_data: open_uartlink_internal FAIL \n"));
  EXPECT_EQ(1, log.driver_errors("read_data : open_uartlink_internal fail"));
}

TEST_F(Lifecycle, CloseOfAPortThatNeverOpenedOnlyFreesTheBuffers) {
  open_driver("/nonexistent/tty");
  // The buffers are allocated first, so that the null pointers after the close prove they were
  // released.
  ASSERT_EQ(1, set_buf_size(nullptr, 512, 4096));
  SysSpy spy;

  EXPECT_EQ(0, uartlink_device_close(&suartlinkDevice));
  EXPECT_EQ(0, spy.count("ioctl")) << spy.dump();
  EXPECT_EQ(0, spy.count("close"));
  EXPECT_EQ(0, spy.count("sleep"));
  // The block is set only when a close gives up a real descriptor. Here the descriptor was -1, so
  // lazy opening goes on working.
  EXPECT_EQ(0, uartlink.block_open);
  EXPECT_EQ(nullptr, BulkRecvBuf);
  EXPECT_EQ(nullptr, PerReadBuf);

  // Not blocked: the next transfer tries the stored path again.
  const uint8_t b = 0;
  EXPECT_EQ(-1, send_data(&suartlinkDevice, &b, 1, 0));
  EXPECT_EQ(1, spy.count("open /nonexistent/tty"));
}

TEST_F(Lifecycle, SecondCloseOnlyReturnsZero) {
  open_pty();
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  // Created after the first close, so only calls made by the second one are counted.
  SysSpy spy;
  EXPECT_EQ(0, uartlink_device_close(&suartlinkDevice));
  EXPECT_EQ(0, spy.count("close")) << spy.dump();
  EXPECT_EQ(0, spy.count("sleep"));
  EXPECT_EQ(1, uartlink.block_open);
}

TEST_F(Lifecycle, DeviceOpenWhileHeldForgetsTheDescriptorWithoutClosingIt) {
  open_pty();
  const int held = uartlink.fd;
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  EXPECT_EQ(-1, uartlink.fd);
  EXPECT_EQ(0, uartlink.block_open);
  EXPECT_EQ('\0', uartlink.path[0]);
  // The driver no longer knows this number, so the test owns the descriptor and has to close it.
  EXPECT_TRUE(fd_is_open(held));
  ::close(held);
}

TEST_F(Lifecycle, OpenPortWhileHeldStoresThePathButKeepsTheDescriptor) {
  open_pty();
  const int held = uartlink.fd;
  SysSpy spy;
  EXPECT_EQ(0, open_port(&suartlinkDevice, "/dev/null"));
  // Path and descriptor now disagree: the field names /dev/null while the pty is still the open
  // port. The path alone does not tell which file is in use.
  EXPECT_STREQ("/dev/null", uartlink.path);
  EXPECT_EQ(held, uartlink.fd);
  EXPECT_EQ(0, spy.count("open")) << spy.dump();
}

// The whole path is opened, by open_port and by the lazy open, however long;
// the record keeps its first 50 bytes for whoever reads it. Each path is
// laid so that its first 49 and its first 50 bytes name another pty: a cut
// path would open that one.
TEST_F(Lifecycle, TheWholePathIsOpenedWhateverItsLength) {
  struct Case {
    const char* name;
    size_t length;
    bool appears_later;  // the path names nothing at open_port; the lazy open of a write finds it
  };
  const Case cases[] = {
      {"fifty bytes", 50, false},        {"fifty-one bytes", 51, false}, {"sixty bytes", 60, false},
      {"two hundred bytes", 200, false}, {"over a thousand bytes", 1100, false},
      {"sixty bytes, made later", 60, true},
  };
  TempDir dir;
  PtyPair other;
  ASSERT_TRUE(other.ok());
  const std::string base = dir.path + "/";
  ASSERT_LT(base.size(), 40u);
  for (size_t cut : {49, 50}) {
    const std::string prefix = base + std::string(cut - base.size(), 'p');
    ASSERT_EQ(0, symlink(other.slave_path().c_str(), prefix.c_str()));
  }
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of c.length bytes starting with base and 'p's; past 250 bytes
    // through directories of 200, as a name has at most 255.
    std::string path = base;
    while (c.length - path.size() > 250) {
      path += std::string(200, 'p');
      ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path.size();
      path += "/";
    }
    const std::string tail = std::to_string(serial++);
    path += std::string(c.length - path.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(c.length, path.size());
    if (!c.appears_later) {
      ASSERT_EQ(0, symlink(pty.slave_path().c_str(), path.c_str()));
    }

    open_driver(path);
    EXPECT_EQ(path.substr(0, 50), std::string(uartlink.path));
    EXPECT_EQ('\0', uartlink.path[50]);
    if (c.appears_later) {
      EXPECT_EQ(-1, uartlink.fd);
      ASSERT_EQ(0, symlink(pty.slave_path().c_str(), path.c_str()));
    } else {
      EXPECT_GT(uartlink.fd, 0) << log.dump();
    }
    const uint8_t b = static_cast<uint8_t>(0x60 + serial);
    EXPECT_EQ(1, send_data(&suartlinkDevice, &b, 1, 1000)) << log.dump();
    EXPECT_EQ(std::vector<uint8_t>({b}), pty.receive(1, 1000));
    EXPECT_TRUE(other.receive(1, 20).empty()) << "the cut path opened the other pty";
    EXPECT_EQ(path.substr(0, 50), std::string(uartlink.path)) << "the lazy open changed the record";
    uartlink_device_close(&suartlinkDevice);
  }
}

TEST_F(Lifecycle, DescriptorZeroFromOpenIsMovedAboveZero) {
  // A process that closed its stdin gets descriptor 0 from the next open.
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  ::close(0);

  open_driver(pty.slave_path());
  // Both results are taken before stdin is restored, because dup2 makes descriptor 0 open again
  // and would hide one the driver left behind.
  const int fd = uartlink.fd;
  const bool zero_left_open = fd_is_open(0);
  dup2(saved_stdin, 0);
  ::close(saved_stdin);

  // The fatal check waits until stdin is back; failing earlier would leave the test process
  // without it.
  ASSERT_GT(fd, 0) << log.dump();
  EXPECT_FALSE(zero_left_open);
  EXPECT_TRUE(isatty(fd));
  const uint8_t b[] = {0x55};
  EXPECT_EQ(1, send_data(&suartlinkDevice, b, 1, 1000));
  EXPECT_EQ(std::vector<uint8_t>(b, b + 1), pty.receive(1, 2000));
}

TEST_F(Lifecycle, LoadedStateNeverTouchesDescriptorZero) {
  // Before the first uartlink_device_open the port record holds fd 0, a
  // descriptor the driver never opened.
  ASSERT_EQ(0, uartlink.fd);
  SysSpy spy;
  const uint8_t b[] = {1};
  int32_t len = 0;
  uint8_t dst[4096];
  // In this state a send returns 0 with a log line, while a read returns -1. A port that failed to
  // open gives -1 for both.
  EXPECT_EQ(0, send_data(&suartlinkDevice, b, 1, 0));
  EXPECT_EQ(1, log.driver_errors("send_data : uart link device did not exist \n")) << log.dump();
  EXPECT_EQ(-1, read_data(&suartlinkDevice, dst, &len, 0));
  EXPECT_EQ(0, len);
  EXPECT_EQ(0, uartlink_device_close(&suartlinkDevice));
  for (const std::string& c : spy.calls()) {
    // The spaces on both sides pick out 0 as a whole argument, as in an ioctl on descriptor 0, and
    // do not match 10 or 20000. A close ends with the number, so it needs the separate comparison
    // below.
    EXPECT_EQ(std::string::npos, c.find(" 0 ")) << c;
    EXPECT_NE("close 0", c);
  }
  EXPECT_EQ(0, spy.count("read"));
  EXPECT_EQ(0, spy.count("write"));
  EXPECT_TRUE(fd_is_open(0));
}

TEST_F(Lifecycle, SmallOperations) {
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  // Returns 0 although the file does not exist; only the stored path matters for the check below.
  ASSERT_EQ(0, open_port(&suartlinkDevice, "/nonexistent/tty"));
  EXPECT_EQ(1, suartlinkDevice.get_ver(&suartlinkDevice));
  EXPECT_EQ(1, Module_Ver);
  char ignored[] = "/dev/other";
  // set_path reports success but leaves the port record alone: the path given to open_port is
  // still there afterwards.
  EXPECT_EQ(0, suartlinkDevice.set_path(&suartlinkDevice, ignored, 10));
  EXPECT_STREQ("/nonexistent/tty", uartlink.path);
}

}  // namespace
