// Line-settings records that the settings tests pass to the driver, on a pty
// (hw_port_test) and on a real UART (tests/uart). Needs only the driver and
// libc, so the guest stage's static program can use it.
#ifndef UARTLINK_TESTS_LINE_RECORDS_H
#define UARTLINK_TESTS_LINE_RECORDS_H

#include <stdint.h>
#include <string.h>

#include "uartlink.h"

// 8N1 at `rate`, every switch off, the usual XON and XOFF characters.
inline SerialSettings line_8n1(int64_t rate) {
  SerialSettings s{};
  s.baudRates = rate;
  s.dataBits = 1;
  s.parity = 0;
  s.stopBits = 0;
  s.swXOnChar = 0x11;
  s.swXOffChar = 0x13;
  return s;
}

// Every byte 0x5A: shows which fields a read-back wrote and which it left.
inline SerialSettings marked_record() {
  SerialSettings s;
  memset(&s, 0x5A, sizeof s);
  return s;
}

#endif  // UARTLINK_TESTS_LINE_RECORDS_H
