// What the guest programs that drive a kernel UART share (the 8250 tests,
// tests/uart/guest_test.cpp, and the PL011 tests, tests/arm64/pl011_test.cpp):
// the descriptor of the port the program holds open beside the driver's own,
// what the tests read and set through it, the driver calls of their
// fixtures, the checks both UARTs make, and the counts printed for the host.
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

  // Every data-bits, parity and stop-bits code on an open driver at 115200:
  // kept in the raw termios (CMSPAR too), with the parity check and the
  // stripping of a seven-bit line, and read back by the driver.
  void expect_every_frame_code_kept() {
    struct Parity {
      int32_t code;
      tcflag_t with8;  // PARENB/PARODD/CMSPAR with eight data bits
      int32_t read8;   // parity read back with eight data bits
      tcflag_t with7;  // likewise with seven data bits
      int32_t read7;
    };
    const Parity parities[] = {
        {0, 0, 0, 0, 0},
        {1, PARENB | PARODD, 1, PARENB | PARODD, 1},
        {2, PARENB, 2, PARENB, 2},
        {3, PARENB | PARODD | CMSPAR, 3, 0, 0},  // mark: only with eight data bits
        {4, PARENB | CMSPAR, 4, 0, 0},           // space: likewise
    };
    for (int32_t dataBits : {0, 1}) {
      for (const Parity& p : parities) {
        for (int32_t stopBits : {0, 1, 2}) {
          SCOPED_TRACE(testing::Message() << "dataBits " << dataBits << " parity " << p.code << " stopBits "
                                          << stopBits);
          SerialSettings s = line_8n1(115200);
          s.dataBits = dataBits;
          s.parity = p.code;
          s.stopBits = stopBits;
          ASSERT_EQ(0, set(s)) << log_dump();

          const struct termios t = raw_termios();
          const bool eight = dataBits == 1;
          EXPECT_EQ(t.c_cflag & CSIZE, eight ? tcflag_t{CS8} : tcflag_t{CS7});
          EXPECT_EQ((t.c_cflag & CSTOPB) != 0, stopBits != 0);
          const tcflag_t parity_bits = t.c_cflag & (PARENB | PARODD | CMSPAR);
          const tcflag_t expected = eight ? p.with8 : p.with7;
          if (expected == 0) {
            // Without parity PARODD and CMSPAR mean nothing and are left as they were.
            EXPECT_EQ(parity_bits & PARENB, 0u);
          } else {
            EXPECT_EQ(parity_bits, expected);
          }
          const bool parity_on = expected != 0;
          EXPECT_EQ((t.c_iflag & INPCK) != 0, parity_on);
          // The eighth data bit is never stripped; a seven-bit line with parity is.
          EXPECT_EQ((t.c_iflag & ISTRIP) != 0, parity_on && !eight);
          EXPECT_EQ(cfgetospeed(&t), speed_t{B115200});

          SerialSettings back = marked_record();
          ASSERT_EQ(0, get(&back));
          EXPECT_EQ(back.dataBits, dataBits);
          EXPECT_EQ(back.parity, eight ? p.read8 : p.read7);
          EXPECT_EQ(back.stopBits, stopBits == 0 ? 0 : 2);
          EXPECT_EQ(back.baudRates, 115200);
        }
      }
    }
    EXPECT_EQ("", log_dump());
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
