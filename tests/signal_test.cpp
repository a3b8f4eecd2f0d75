// Modem lines by line number (0 RTS, 1 CTS): set_signal and get_signal through
// the modem stand-in, once on a bare pty, and the signal natives' mapping of
// jboolean and of the driver's answer.

#include <jni.h>
#include <sys/ioctl.h>

#include <climits>

#include "driver_fixture.h"
#include "fake_modem.h"
#include "sys_counter.h"

extern "C" {
jint Java_com_norvane_rfid_uartlink_uartlink_native_1set_1signal(JNIEnv*, jclass, jint, jboolean);
jboolean Java_com_norvane_rfid_uartlink_uartlink_native_1get_1signal(JNIEnv*, jclass, jint);
}

namespace {

using uartlink_test::FakeModem;
using uartlink_test::SysCounter;

const char kGetSignalFail[] = "get signal fail";

// native_set_signal and native_get_signal use no JNIEnv.
jint native_set(jint line, jboolean on) {
  return Java_com_norvane_rfid_uartlink_uartlink_native_1set_1signal(nullptr, nullptr, line, on);
}
jboolean native_get(jint line) {
  return Java_com_norvane_rfid_uartlink_uartlink_native_1get_1signal(nullptr, nullptr, line);
}

class Signals : public DriverTest {
 protected:
  int32_t set(int32_t line, int32_t on) { return suartlinkDevice.set_signal(&suartlinkDevice, line, on); }
  int32_t get(int32_t line) { return suartlinkDevice.get_signal(&suartlinkDevice, line); }
};

TEST_F(Signals, RtsFollowsTheSwitchAndDtrStaysAsItWas) {
  struct Case {
    int32_t on;
    bool rts;
  };
  const Case cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}, {1, true}};
  open_pty();
  FakeModem modem;
  const int fd = uartlink.fd;
  for (bool dtr : {true, false}) {
    modem.preset_outputs(fd, (dtr ? TIOCM_DTR : 0) | uartlink_test::kModemOut2);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "DTR " << dtr << " on " << c.on);
      EXPECT_EQ(0, set(0, c.on));
      const uint32_t word = modem.word(fd);
      EXPECT_EQ((word & TIOCM_RTS) != 0, c.rts);
      EXPECT_EQ((word & TIOCM_DTR) != 0, dtr);
      EXPECT_NE(0u, word & uartlink_test::kModemOut2);
      EXPECT_EQ(c.rts ? 1 : 0, get(0));
    }
  }
  EXPECT_EQ(0, modem.calls(TIOCMBIS) + modem.calls(TIOCMBIC));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  // The exported line table gives an app the bit line 0 drove: RTS.
  EXPECT_EQ(0x004, controlSignals[0]);
}

// CTS is an input: set_signal edits its bit in the word written back (the
// tty ignores it there), and get_signal reports what the far end holds.
TEST_F(Signals, LineOneWritesTheCtsBitAndReadsTheCtsInput) {
  open_pty();
  FakeModem modem;
  const int fd = uartlink.fd;
  modem.preset_outputs(fd, TIOCM_RTS | TIOCM_DTR);

  EXPECT_EQ(0, set(1, 1));
  EXPECT_EQ(TIOCM_RTS | TIOCM_DTR | TIOCM_CTS, modem.line(fd).last_set);
  EXPECT_EQ(0, get(1));  // the far end has not raised it
  modem.set_input(fd, TIOCM_CTS, true);
  EXPECT_EQ(0, set(1, 0));
  EXPECT_EQ(TIOCM_RTS | TIOCM_DTR, modem.line(fd).last_set);
  EXPECT_EQ(1, get(1));
  modem.set_input(fd, TIOCM_CTS, false);
  EXPECT_EQ(0, get(1));
  // The exported line table gives an app the bit line 1 wrote and read: CTS.
  EXPECT_EQ(0x020, controlSignals[1]);
}

TEST_F(Signals, WithoutAPortNoSystemCallIsMade) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset, fd -1" : "loaded, fd 0");
    if (reset) {
      ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
    }
    FakeModem modem;
    SysCounter counter;
    for (int32_t line : {0, 1}) {
      EXPECT_EQ(-1, set_signal(nullptr, line, 1));
      EXPECT_EQ(0, get_signal(nullptr, line));
    }
    EXPECT_EQ(0, counter.calls());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
}

TEST_F(Signals, LineNumbersOutsideTheTableTouchNothing) {
  open_pty();
  FakeModem modem;
  const int fd = uartlink.fd;
  modem.preset_outputs(fd, TIOCM_RTS | TIOCM_DTR);
  modem.set_input(fd, TIOCM_CTS | TIOCM_DSR, true);
  SysCounter counter;
  for (int32_t line : {2, 3, -1, 8, 1000, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(line);
    for (int32_t on : {0, 1}) EXPECT_EQ(-1, set(line, on));
    EXPECT_EQ(0, get(line));
  }
  EXPECT_EQ(0, counter.calls());
  EXPECT_EQ(TIOCM_RTS | TIOCM_DTR | TIOCM_CTS | TIOCM_DSR, modem.word(fd));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  // The exported line table ends where the line numbers taken end.
  EXPECT_EQ(2 * sizeof(int32_t), sizeof controlSignals);
}

// No word to edit: only the line's own bit is driven, and it reads as off.
TEST_F(Signals, TiocmgetFailingDrivesOnlyTheLinesBit) {
  open_pty();
  FakeModem modem;
  const int fd = uartlink.fd;
  modem.preset_outputs(fd, TIOCM_DTR | uartlink_test::kModemOut1);
  modem.fail_get(true);

  EXPECT_EQ(0, set(0, 1));
  EXPECT_EQ(TIOCM_RTS | TIOCM_DTR | uartlink_test::kModemOut1, modem.line(fd).outputs);
  EXPECT_EQ(0, get(0));
  EXPECT_EQ(0, set(0, 0));
  EXPECT_EQ(TIOCM_DTR | uartlink_test::kModemOut1, modem.line(fd).outputs);
  EXPECT_EQ(0, modem.calls(TIOCMSET));
  EXPECT_EQ(1, modem.calls(TIOCMBIS));
  EXPECT_EQ(1, modem.calls(TIOCMBIC));
}

// A pty has no modem lines at all: set_signal still reports success, and the
// line reads as off.
TEST_F(Signals, OnAPtyWithoutModemLines) {
  open_pty();
  EXPECT_EQ(0, set(0, 1));
  EXPECT_EQ(0, get(0));
  EXPECT_EQ(0, set(1, 0));
  EXPECT_EQ(0, get(1));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// ---------------------------------------------------------------------------
// Signal natives
// ---------------------------------------------------------------------------

TEST_F(Signals, NativeSetSignalTakesAnyNonZeroJbooleanAsTrue) {
  struct Case {
    jboolean on;
    bool rts;
  };
  const Case cases[] = {{JNI_TRUE, true}, {JNI_FALSE, false}, {2, true}, {0, false}, {0xFF, true}};
  open_pty();
  FakeModem modem;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.on));
    EXPECT_EQ(0, native_set(0, c.on));
    EXPECT_EQ((modem.word(uartlink.fd) & TIOCM_RTS) != 0, c.rts);
  }
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(Signals, NativeGetSignalLogsOnceForEveryLineThatIsOff) {
  open_pty();
  FakeModem modem;
  const int fd = uartlink.fd;

  modem.preset_outputs(fd, TIOCM_RTS);
  EXPECT_EQ(JNI_TRUE, native_get(0));
  EXPECT_EQ(0, log.bridge_errors(kGetSignalFail));

  modem.preset_outputs(fd, 0);
  EXPECT_EQ(JNI_FALSE, native_get(0));
  EXPECT_EQ(1, log.bridge_errors(kGetSignalFail));
  EXPECT_EQ(JNI_FALSE, native_get(1));
  EXPECT_EQ(JNI_FALSE, native_get(7));  // no such line
  EXPECT_EQ(3, log.bridge_errors(kGetSignalFail));
  EXPECT_EQ(3u, log.lines().size()) << log.dump();
}

TEST_F(Signals, NativesWithoutAPort) {
  // Before the first native_open the record's slots are empty.
  ASSERT_EQ(nullptr, suartlinkDevice.set_signal);
  SysCounter counter;
  EXPECT_EQ(-1, native_set(0, JNI_TRUE));
  EXPECT_EQ(JNI_FALSE, native_get(0));
  EXPECT_EQ(1, log.bridge_errors(kGetSignalFail));

  // After an open that failed.
  open_driver("/nonexistent/tty");
  log.clear();
  EXPECT_EQ(-1, native_set(0, JNI_TRUE));
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_EQ(JNI_FALSE, native_get(1));
  EXPECT_EQ(1, log.bridge_errors(kGetSignalFail));
  EXPECT_EQ(1u, log.lines().size()) << log.dump();
  EXPECT_EQ(1, counter.calls());  // the failed open, nothing from the signals
}

}  // namespace
