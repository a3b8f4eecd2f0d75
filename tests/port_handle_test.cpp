// The handle API on one thread: handles and their generation, each call's
// result and status, the refusals, the log, and that a handle port and the
// default port never see each other.

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "handle_port.h"
#include "line_records.h"
#include "pty_limits.h"
#include "uartlink_port.h"

namespace {

using uartlink_test::HandlePort;

// Adds nothing to the fixture, whose pty and log the tests share. The default port stays closed
// unless a test calls open_pty(), which only the last one does, so the others see the handle API
// alone.
class Handles : public DriverTest {};

// Gathers bursts until at least n bytes are in. The time-out applies to each read, not to the
// whole, so the total wait can be longer. Each read offers the full 4096-byte buffer, so the
// result may also hold more than n bytes; callers compare the whole vector, which shows a surplus
// as well as a shortage.
std::vector<uint8_t> read_all(uartlink_handle_t h, size_t n, int32_t timeout_ms = 2000) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(4096);
  while (out.size() < n) {
    const int32_t got = uartlink_port_read(h, buf.data(), static_cast<int32_t>(buf.size()), timeout_ms);
    // Zero is a time-out and a negative value a failure. Both end the loop with what came so far,
    // and the caller's comparison then fails on the short vector.
    if (got <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  return out;
}

TEST_F(Handles, BytesCrossBothWaysAndTheDefaultPortIsLeftAlone) {
  HandlePort port(pty.slave_path());
  ASSERT_TRUE(port.ok()) << log.dump();
  EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_port_last_status());
  const int32_t fd = uartlink_port_fd(port.get());
  // A failed call would give a negative code, and 0 is what the unopened default record holds, so
  // a real descriptor has to be above both.
  EXPECT_GT(fd, 0);
  EXPECT_NE(fd, uartlink.fd);

  const std::vector<uint8_t> out = pattern(300, 3);
  // The handle calls return the byte count itself, where read_data() of the default port returns 1
  // and puts the count in a length argument.
  EXPECT_EQ(300, uartlink_port_write(port.get(), out.data(), 300, 1000)) << log.dump();
  EXPECT_EQ(out, pty.receive(300, 500));

  // 5000 bytes also exceed the 4096-byte buffer of read_all, so it needs two reads or more, and
  // the comparison covers the joins between them.
  const std::vector<uint8_t> in = pattern(5000, 4);  // more than one burst's room
  ASSERT_TRUE(pty.send(in));
  EXPECT_EQ(in, read_all(port.get(), in.size()));
  EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_port_last_status());

  // Nothing of the default port moved: its record is as it was loaded.
  EXPECT_EQ(0, uartlink.fd);
  EXPECT_EQ(0, uartlink.block_open);
  EXPECT_STREQ("", uartlink.path);
  // The handle's reads above must have used buffers of their own: the default port's receive
  // buffer was never allocated.
  EXPECT_EQ(nullptr, BulkRecvBuf);
  EXPECT_EQ(0, port.close());
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(Handles, AClosedHandleAnswersClosedForEverAndNeverReachesALaterPort) {
  std::vector<uartlink_handle_t> stale;
  // Enough opens to go round every slot of the table: a slot is used again,
  // its old handles never are.
  for (int i = 0; i < 1100; ++i) {
    const uartlink_handle_t h = uartlink_port_open(pty.slave_path().c_str(), 0);
    ASSERT_GT(h, 0) << i << log.dump();
    // Compared before h itself is kept, so each new handle is checked against earlier ones only.
    for (uartlink_handle_t old : stale) ASSERT_NE(old, h);
    // Keeps one handle in a hundred, those of i = 0, 100 and so on to 1000: 11 in all, spread over
    // the whole run, while the comparison above stays short.
    if (i % 100 == 0) stale.push_back(h);
    ASSERT_EQ(0, uartlink_port_close(h));
  }
  // Opened after the stale handles were closed and held open during the loop below, so that a
  // write let through by mistake would have a live port to land on and would show up at the pty's
  // master.
  HandlePort now(pty.slave_path());
  ASSERT_TRUE(now.ok());
  uint8_t b[4] = {1, 2, 3, 4};
  for (uartlink_handle_t old : stale) {
    EXPECT_EQ(UARTLINK_PORT_CLOSED, uartlink_port_write(old, b, 4, 0));
    EXPECT_EQ(UARTLINK_STATUS_CLOSED, uartlink_port_last_status());
    EXPECT_EQ(UARTLINK_PORT_CLOSED, uartlink_port_close(old));
  }
  // Not one byte of the stale writes reached the port open now.
  EXPECT_TRUE(pty.receive(4, 100).empty());
  // Numbers that are not open handles here, whether zero, negative, small or the largest possible,
  // get the answer of a closed handle and not that of an invalid argument.
  for (uartlink_handle_t never : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MAX}) {
    EXPECT_EQ(UARTLINK_PORT_CLOSED, uartlink_port_fd(never)) << never;
  }
  EXPECT_TRUE(log.lines().empty()) << "a closed handle is not logged\n" << log.dump();
}

// Every call, given an argument it refuses: UARTLINK_PORT_INVALID, the
// status says so, one error line, and nothing reached the tty.
TEST_F(Handles, EveryRefusedArgument) {
  // The port is open and its handle valid, so each refusal below can only come from the argument
  // under test.
  HandlePort port(pty.slave_path());
  ASSERT_TRUE(port.ok());
  const uartlink_handle_t h = port.get();
  // Much smaller than the 65537 bytes one case asks for: that count has to be refused before
  // anything is stored.
  uint8_t buf[8] = {};
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  };
  // The lambdas hold references to h and buf, so the table must not outlive this scope.
  const Case cases[] = {
      {"write of a negative length", [&] { return uartlink_port_write(h, buf, -1, 0); }},
      {"write without data", [&] { return uartlink_port_write(h, nullptr, 3, 0); }},
      {"write with a time-out below -1", [&] { return uartlink_port_write(h, buf, 1, -2); }},
      {"read without a buffer", [&] { return uartlink_port_read(h, nullptr, 8, 0); }},
      {"read of no room", [&] { return uartlink_port_read(h, buf, 0, 0); }},
      {"read with a time-out below -1", [&] { return uartlink_port_read(h, buf, 8, -5); }},
      {"counted read of 0", [&] { return uartlink_port_read_count(h, buf, 0, 0); }},
      {"counted read above 65536", [&] { return uartlink_port_read_count(h, buf, 65537, 0); }},
      {"counted read without a buffer", [&] { return uartlink_port_read_count(h, nullptr, 4, 0); }},
      {"flush of queues 3", [&] { return uartlink_port_flush(h, 3); }},
      {"burst gap 10001", [&] { return uartlink_port_set_burst_gap(h, 10001); }},
      {"burst gap -1", [&] { return uartlink_port_set_burst_gap(h, -1); }},
      {"buffers of 0", [&] { return uartlink_port_set_buffers(h, 0, 4096); }},
      {"a bulk buffer below one chunk", [&] { return uartlink_port_set_buffers(h, 512, 100); }},
      {"settings from nowhere", [&] { return uartlink_port_set_settings(h, nullptr); }},
      {"settings into nowhere", [&] { return uartlink_port_get_settings(h, nullptr); }},
      {"CTS driven", [&] { return uartlink_port_set_signal(h, UARTLINK_LINE_CTS, 1); }},
      {"RTS set to 2", [&] { return uartlink_port_set_signal(h, UARTLINK_LINE_RTS, 2); }},
      {"line 2 read", [&] { return uartlink_port_get_signal(h, 2); }},
      {"DTR set to 5", [&] { return uartlink_port_set_dtr(h, 5); }},
      {"break of 0 ms", [&] { return uartlink_port_send_break(h, 0); }},
      {"break of 10001 ms", [&] { return uartlink_port_send_break(h, 10001); }},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that the single line expected below belongs to this call.
    log.clear();
    EXPECT_EQ(UARTLINK_PORT_INVALID, c.call()) << c.what;
    EXPECT_EQ(UARTLINK_STATUS_INVALID, uartlink_port_last_status()) << c.what;
    // A refused argument is not a failed system call, so the errno reads 0 and not a value left by
    // something earlier.
    EXPECT_EQ(0, uartlink_port_last_errno()) << c.what;
    ASSERT_EQ(1u, log.lines().size()) << c.what << "\n" << log.dump();
    EXPECT_EQ(ANDROID_LOG_ERROR, log.lines()[0].prio) << c.what;
  }
  EXPECT_TRUE(pty.receive(1, 50).empty());
  // The cast gives both elements the type const char*; with a bare nullptr the braced list would
  // have no common type and would not compile.
  for (const char* bad : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(UARTLINK_PORT_INVALID, uartlink_port_open(bad, 0));
  }
  // The tty is still held by port, so a flag check made after the search for an open tty would
  // answer UARTLINK_PORT_FAILED with EBUSY. The invalid result shows that flags are checked first.
  EXPECT_EQ(UARTLINK_PORT_INVALID, uartlink_port_open(pty.slave_path().c_str(), 2));
  EXPECT_EQ(UARTLINK_STATUS_INVALID, uartlink_port_last_status());
}

TEST_F(Handles, AnOpenThatFailsSaysWhyAndLogsIt) {
  EXPECT_EQ(UARTLINK_PORT_FAILED, uartlink_port_open("/dev/uartlink-no-such-tty", 0));
  EXPECT_EQ(UARTLINK_STATUS_FAILED, uartlink_port_last_status());
  EXPECT_EQ(ENOENT, uartlink_port_last_errno());
  // The text carries the number and the words for ENOENT, which is 2 on Linux, so the log alone
  // tells why the open failed.
  EXPECT_EQ(1, log.driver_errors("uartlink_port_open : cannot open /dev/uartlink-no-such-tty, errno = 2 "
                                 "(No such file or directory)"))
      << log.dump();
}

// A second handle on a tty this process holds, by its name or another one,
// would take bytes from the first: refused, and the first goes on as it was.
TEST_F(Handles, AttyOpenAlreadyInThisProcessIsRefusedByAnyName) {
  HandlePort first(pty.slave_path());
  ASSERT_TRUE(first.ok());
  // A writable array, not a pointer to a literal: mkdtemp replaces the six X characters in place.
  // The fresh directory keeps the alias from meeting one left by another run.
  char link[] = "/tmp/uartlink-handle-link-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(link));
  const std::string alias = std::string(link) + "/port";
  ASSERT_EQ(0, symlink(pty.slave_path().c_str(), alias.c_str()));
  // The symlink's text differs from the slave's path, so comparing path strings alone would let
  // the second open through.
  for (const std::string& name : {pty.slave_path(), alias}) {
    log.clear();
    EXPECT_EQ(UARTLINK_PORT_FAILED, uartlink_port_open(name.c_str(), 0)) << name;
    EXPECT_EQ(EBUSY, uartlink_port_last_errno());
    EXPECT_EQ(1, log.driver_errors("uartlink_port_open : " + name + " is open already in this process"))
        << log.dump();
  }
  // The link goes first, as rmdir removes only an empty directory.
  unlink(alias.c_str());
  rmdir(link);
  ASSERT_TRUE(pty.send({7, 8, 9}));
  EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), read_all(first.get(), 3));
  // Once closed, the tty may be opened again.
  EXPECT_EQ(0, first.close());
  HandlePort again(pty.slave_path());
  EXPECT_TRUE(again.ok()) << log.dump();
}

// TIOCEXCL while the handle is open, dropped by its close. (Root passes it,
// so the refusal of another process is a test of its own, run as a user.)
TEST_F(Handles, AnExclusiveOpenHoldsTheTtyUntilItsClose) {
  // A non-empty answer is the reason to skip, for a system where TIOCGEXCL cannot be used to look
  // at the flag.
  if (std::string why = pty_limits::exclusive_query_missing(); !why.empty()) GTEST_SKIP() << why;
  HandlePort port(pty.slave_path(), UARTLINK_OPEN_EXCLUSIVE);
  ASSERT_TRUE(port.ok()) << log.dump();
  int excl = 0;
  // Asked through the fixture's own slave descriptor: exclusive mode belongs to the tty and not to
  // one descriptor, so it is visible from here.
  ASSERT_EQ(0, ioctl(pty.slave(), TIOCGEXCL, &excl)) << strerror(errno);
  EXPECT_EQ(1, excl);
  EXPECT_EQ(0, port.close());
  ASSERT_EQ(0, ioctl(pty.slave(), TIOCGEXCL, &excl));
  EXPECT_EQ(0, excl);

  // The counterpart: an open without the flag must leave the tty shareable.
  HandlePort plain(pty.slave_path());
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(0, ioctl(pty.slave(), TIOCGEXCL, &excl));
  EXPECT_EQ(0, excl);
}

TEST_F(Handles, TimeOutsAndLinesThatAreOffAreNotLogged) {
  HandlePort port(pty.slave_path());
  ASSERT_TRUE(port.ok());
  uint8_t buf[16];
  // A result of 0 means no bytes here and a line that is off further down; the status, TIMEOUT or
  // OK, tells the two apart.
  EXPECT_EQ(0, uartlink_port_read(port.get(), buf, sizeof buf, 0));
  EXPECT_EQ(UARTLINK_STATUS_TIMEOUT, uartlink_port_last_status());
  EXPECT_EQ(0, uartlink_port_read(port.get(), buf, sizeof buf, 50));
  EXPECT_EQ(0, uartlink_port_read_count(port.get(), buf, 4, 50));
  EXPECT_EQ(UARTLINK_STATUS_TIMEOUT, uartlink_port_last_status());
  // A pty has no modem lines: they read as off, which is no failure.
  EXPECT_EQ(0, uartlink_port_get_signal(port.get(), UARTLINK_LINE_CTS));
  EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_port_last_status());
  // Driving RTS is accepted on a pty too, although there is no line to move, and leaves no log
  // line.
  EXPECT_EQ(0, uartlink_port_set_signal(port.get(), UARTLINK_LINE_RTS, 1));
  EXPECT_EQ(0, uartlink_port_available(port.get()));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(Handles, AHangUpEndsEveryReadAndIsLoggedOnceAsAWarning) {
  HandlePort port(pty.slave_path());
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(pty.send({1, 2}));
  uint8_t buf[16];
  // Takes both bytes before the master closes, so the reads that follow meet the hang-up and not
  // leftover data.
  EXPECT_EQ(2, uartlink_port_read(port.get(), buf, sizeof buf, 1000));
  pty.close_master();
  for (int i = 0; i < 3; ++i) {
    // The hang-up lasts: each further read gets the same code and status, not just the first one
    // to meet it.
    EXPECT_EQ(UARTLINK_PORT_HANGUP, uartlink_port_read(port.get(), buf, sizeof buf, -1)) << i;
    EXPECT_EQ(UARTLINK_STATUS_HANGUP, uartlink_port_last_status());
  }
  EXPECT_EQ(UARTLINK_PORT_HANGUP, uartlink_port_read_count(port.get(), buf, 4, -1));
  int warnings = 0;
  // Each comparison adds 0 or 1. Three reads and one counted read met the hang-up, and together
  // they may leave one warning, under the name of the call that met it first.
  for (const LogLine& l : log.lines()) warnings += l.prio == ANDROID_LOG_WARN;
  EXPECT_EQ(1, warnings) << log.dump();
  EXPECT_EQ(1, log.count("RFIDUARTLINK_C", ANDROID_LOG_WARN,
                         "uartlink_port_read : " + pty.slave_path() +
                             " hung up: the far end is gone or the adapter unplugged"))
      << log.dump();
}

TEST_F(Handles, SettingsAreSetAndReadBack) {
  HandlePort port(pty.slave_path());
  ASSERT_TRUE(port.ok());
  SerialSettings s = line_8n1(57600);
  // Changed from what line_8n1 gives, so that the value read back below must come from this call.
  s.stopBits = 2;
  ASSERT_EQ(0, uartlink_port_set_settings(port.get(), &s)) << log.dump();
  EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_port_last_status());
  SerialSettings back = {};
  ASSERT_EQ(0, uartlink_port_get_settings(port.get(), &back));
  EXPECT_EQ(57600, back.baudRates);
  EXPECT_EQ(1, back.dataBits);
  EXPECT_EQ(2, back.stopBits);
  // Checked on the tty itself as well, since the port's own answer could merely repeat the record
  // it was given.
  const struct termios t = pty.slave_termios();
  EXPECT_EQ(B57600, cfgetospeed(&t));
  // With ICANON on, the tty would hold bytes back until a line end, and binary reads would stall.
  EXPECT_EQ(0u, t.c_lflag & ICANON);
}

TEST_F(Handles, CountedReadFlushAvailableAndBuffers) {
  HandlePort port(pty.slave_path());
  ASSERT_TRUE(port.ok());
  // A chunk of 16 and a bulk buffer of 64, both well below the 200 bytes sent, so the limits show
  // in the reads below.
  ASSERT_EQ(0, uartlink_port_set_buffers(port.get(), 16, 64));
  const std::vector<uint8_t> in = pattern(200, 9);
  ASSERT_TRUE(pty.send(in));
  // Counted: exactly its count, the rest stays queued.
  std::vector<uint8_t> buf(200);
  // 50 bytes are more than one chunk of 16, so a counted read is not bound by the chunk size. 200
  // less 50 leaves the 150 checked next.
  ASSERT_EQ(50, uartlink_port_read_count(port.get(), buf.data(), 50, 2000));
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 50), std::vector<uint8_t>(buf.begin(), buf.begin() + 50));
  EXPECT_EQ(150, uartlink_port_available(port.get()));
  // A burst in the small buffers: at most its bulk size.
  const int32_t got = uartlink_port_read(port.get(), buf.data(), 200, 1000);
  EXPECT_GT(got, 0);
  // The caller offers room for 200 and 150 bytes are waiting, yet the bulk size of 64 is the
  // limit.
  EXPECT_LE(got, 64);
  // The burst goes on at offset 50, right after the counted read, with no byte lost or repeated
  // between the two kinds of read.
  EXPECT_EQ(std::vector<uint8_t>(in.begin() + 50, in.begin() + 50 + got),
            std::vector<uint8_t>(buf.begin(), buf.begin() + got));
  // There is still something to discard: 150 less at most 64 leaves 86 bytes or more.
  EXPECT_EQ(0, uartlink_port_flush(port.get(), UARTLINK_FLUSH_INPUT));
  EXPECT_EQ(0, uartlink_port_available(port.get()));
}

TEST_F(Handles, BreakAndDtrOnAPty) {
  if (std::string why = pty_limits::break_missing(); !why.empty()) GTEST_SKIP() << why;
  HandlePort port(pty.slave_path());
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(0, uartlink_port_send_break(port.get(), 20)) << log.dump();
  EXPECT_EQ(UARTLINK_STATUS_OK, uartlink_port_last_status());
  // A pty has no DTR to raise: the ioctl's failure comes back with its errno.
  const int32_t dtr = uartlink_port_set_dtr(port.get(), 1);
  // Either outcome passes, but a failure has to be UARTLINK_PORT_FAILED with an errno, not a
  // refusal of the argument.
  if (dtr != 0) {
    EXPECT_EQ(UARTLINK_PORT_FAILED, dtr);
    EXPECT_NE(0, uartlink_port_last_errno());
  }
}

// Runs both APIs side by side, the default port on the fixture's pty and the handle on a second
// one.
TEST_F(Handles, TheDefaultPortAndAHandleOnTwoTtysMoveTheirOwnBytes) {
  PtyPair other;
  ASSERT_TRUE(other.ok());
  open_pty();
  HandlePort port(other.slave_path());
  ASSERT_TRUE(port.ok());
  ASSERT_EQ(0, set_burst_gap(30));
  // The two messages differ in length and in value, so bytes that went to the wrong port would
  // show in the count or in the contents.
  ASSERT_TRUE(pty.send({1, 1, 1}));
  ASSERT_TRUE(other.send({2, 2}));
  uint8_t buf[64];
  int32_t len = sizeof buf;
  EXPECT_EQ(1, read_data(&suartlinkDevice, buf, &len, 1000));
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}), std::vector<uint8_t>(buf, buf + len));
  EXPECT_EQ(2, uartlink_port_read(port.get(), buf, sizeof buf, 1000));
  EXPECT_EQ(2, buf[0]);
  // Closing the default port leaves the handle's port open, and the other way round.
  EXPECT_EQ(0, uartlink_device_close(&suartlinkDevice));
  EXPECT_GT(uartlink_port_fd(port.get()), 0);
  // The default port reopens in two steps, first the device and then the port by its path, while
  // the handle's port stays open.
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  ASSERT_EQ(0, suartlinkDevice.open_port(&suartlinkDevice, pty.slave_path().c_str()));
  EXPECT_EQ(0, port.close());
  EXPECT_GT(uartlink.fd, 0);
  const uint8_t out[2] = {5, 6};
  // The send shows that the default port still carries data after the handle's close, beyond
  // having a descriptor above 0.
  EXPECT_EQ(2, send_data(&suartlinkDevice, out, 2, 1000));
  EXPECT_EQ((std::vector<uint8_t>{5, 6}), pty.receive(2, 500));
}

}  // namespace
