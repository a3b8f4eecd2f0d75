// The driver back in its just-loaded state, for a test's own single thread.
// Needs only the driver and libc, so the guest stage's static program
// (tests/uart) uses it as well as the fixtures here.
#ifndef UARTLINK_TESTS_DRIVER_RESET_H
#define UARTLINK_TESTS_DRIVER_RESET_H

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "uartlink.h"

// Closes what the driver holds and zeroes its records and buffers, without
// the close operation's pause.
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
  set_write_pause(1500);
}

#endif  // UARTLINK_TESTS_DRIVER_RESET_H
