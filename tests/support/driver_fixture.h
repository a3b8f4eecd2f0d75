// A GoogleTest fixture that puts the driver back into its just-loaded state
// before and after every test, with the real system calls, a pty pair as the
// far end and a log capture.
#ifndef UARTLINK_TESTS_DRIVER_FIXTURE_H
#define UARTLINK_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"
#include "pty_pair.h"
#include "uartlink.h"

// Closes what the driver holds and zeroes its records and buffers, without
// the close operation's pause. Only for a test's own single thread.
inline void reset_driver_to_loaded() {
  uartlink_detail::sys = uartlink_detail::real_sys;
  if (uartlink.fd > 0) ::close(uartlink.fd);
  memset(&uartlink, 0, sizeof uartlink);
  memset(&suartlinkDevice, 0, sizeof suartlinkDevice);
  free(BulkRecvBuf);
  free(PerReadBuf);
  BulkRecvBuf = nullptr;
  PerReadBuf = nullptr;
  BulkRecv_Size = 0;
  PerRead_Size = 0;
  set_burst_gap(0);
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    reset_driver_to_loaded();
  }
  void TearDown() override { reset_driver_to_loaded(); }

  // uartlink_device_open and open_port, as the bridge's native_open does.
  void open_driver(const std::string& path) {
    ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
    ASSERT_EQ(0, suartlinkDevice.open_port(&suartlinkDevice, path.c_str()));
  }
  void open_pty() {
    open_driver(pty.slave_path());
    ASSERT_GT(uartlink.fd, 0) << log.dump();
  }

  LogCapture log;
  PtyPair pty;
};

#endif  // UARTLINK_TESTS_DRIVER_FIXTURE_H
