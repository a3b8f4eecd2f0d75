// What the guest programs that drive a kernel UART share (the 8250 tests,
// tests/uart/guest_test.cpp, and the PL011 tests, tests/arm64/pl011_test.cpp):
// the descriptor of the port the program holds open beside the driver's own,
// what the tests read and set through it, the driver calls of their
// fixtures, a check both UARTs make, and the counts printed for the host.
// Needs only the driver, libc and GoogleTest, for a static program; include
// it in the program's one source file (it brings own_log.h).
#ifndef UARTLINK_TESTS_HELD_PORT_H
#define UARTLINK_TESTS_HELD_PORT_H

#include <fcntl.h>
#include <linux/serial.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_records.h"
#include "own_log.h"
#include "uartlink.h"

// A descriptor of the port held open by the test program for the whole run,
// beside the driver's own: through it the test reads the raw termios and the
// modem-line word and changes the UART's clock.
inline int holder = -1;

inline struct termios raw_termios() {
  struct termios t;
  memset(&t, 0, sizeof t);
  tcgetattr(holder, &t);
  return t;
}

inline int modem_word() {
  int w = 0;
  ioctl(holder, TIOCMGET, &w);
  return w;
}

inline int baud_base() {
  struct serial_struct ss;
  memset(&ss, 0, sizeof ss);
  if (ioctl(holder, TIOCGSERIAL, &ss) != 0) return -1;
  return ss.baud_base;
}

// Raw, 8N1 at 115200, no flow control, reads return after half a second of
// silence: the state each test starts from.
inline bool reset_line() {
  struct termios t = raw_termios();
  cfmakeraw(&t);
  t.c_cflag = (t.c_cflag & ~(CRTSCTS | CSTOPB | PARODD | CMSPAR)) | CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  if (tcsetattr(holder, TCSANOW, &t) != 0) return false;
  return tcflush(holder, TCIOFLUSH) == 0;
}

// (Re)opens the holder on `port`, in the state reset_line gives.
inline bool open_holder(const char* port) {
  if (holder >= 0) close(holder);
  // O_NONBLOCK: the port may not be CLOCAL yet, and would wait for carrier.
  holder = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (holder < 0) return false;
  if (!reset_line()) return false;
  const int fl = fcntl(holder, F_GETFL);
  return fcntl(holder, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// The pattern of a burst: shows lost, repeated or reordered bytes.
inline std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

constexpr int32_t kMarked = 0x5A5A5A5A;

// True while the thread sits in poll (or ppoll), as the kernel reports it.
inline bool in_poll(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  long nr = -1;
  const bool got = fscanf(f, "%ld", &nr) == 1;
  fclose(f);
#ifdef SYS_poll
  if (got && nr == SYS_poll) return true;
#endif
  return got && nr == SYS_ppoll;  // aarch64 has only ppoll
}

// The driver calls of a fixture on the UART.
class DriverOnUart : public ::testing::Test {
 protected:
  int32_t set(const SerialSettings& s) { return suartlinkDevice.set_serial_settings(&suartlinkDevice, s); }
  int32_t get(SerialSettings* s) { return suartlinkDevice.get_serial_settings(&suartlinkDevice, s); }
  int32_t send(const std::vector<uint8_t>& bytes, int32_t timeout_ms = 2000) {
    return suartlinkDevice.send_data(&suartlinkDevice, bytes.data(), static_cast<int32_t>(bytes.size()),
                                     timeout_ms);
  }

  // Reads through the driver until `want` bytes came or a read brought none.
  std::vector<uint8_t> receive(size_t want, std::vector<int32_t>* counts = nullptr) {
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(8192);
    while (got.size() < want) {
      int32_t len = static_cast<int32_t>(buf.size());
      const int32_t r = suartlinkDevice.read_data(&suartlinkDevice, buf.data(), &len, 3000);
      if (r != 1 || len <= 0) break;
      if (counts != nullptr) counts->push_back(len);
      got.insert(got.end(), buf.begin(), buf.begin() + len);
    }
    return got;
  }

  // On a line at 9600 whose UART cannot run at `rate`, asks for `rate` with
  // even parity and two stop bits: tcsetattr succeeds, the kernel keeps the
  // old rate, and the driver reports that the line did not take the rate
  // asked for. Everything else was applied.
  void expect_rate_not_taken(int64_t rate) {
    clear_log();
    SerialSettings s = line_8n1(rate);
    s.parity = 2;
    s.stopBits = 2;
    EXPECT_EQ(-1, set(s));
    const std::string line = "uartlink_hw/set_serial_settings: the line did not take " +
                             std::to_string(rate) + " bits/s, it runs at 9600 bits/s (speed code 0xd)";
    EXPECT_EQ(1, log_count(line)) << log_dump();

    const struct termios t = raw_termios();
    EXPECT_EQ(cfgetospeed(&t), speed_t{B9600});
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), tcflag_t{PARENB});
    EXPECT_NE(0u, t.c_cflag & CSTOPB);

    SerialSettings back = marked_record();
    ASSERT_EQ(0, get(&back));
    EXPECT_EQ(back.baudRates, 9600);
    EXPECT_EQ(back.parity, 2);
    EXPECT_EQ(back.stopBits, 2);
  }
};

// Prints "WHO: N passed, N failed, N skipped" at the end, for the host, which
// reads the counts from the console.
class CountsForTheHost : public ::testing::EmptyTestEventListener {
 public:
  explicit CountsForTheHost(const char* who) : who_(who) {}

 private:
  void OnTestProgramEnd(const ::testing::UnitTest& u) override {
    printf("%s: %d passed, %d failed, %d skipped\n", who_, u.successful_test_count(), u.failed_test_count(),
           u.skipped_test_count());
    fflush(stdout);
  }
  const char* who_;
};

#endif  // UARTLINK_TESTS_HELD_PORT_H
