// Fuzz target: receive-buffer sizes, read capacities and burst shapes against
// a pseudo-terminal.
//
// Each input is a program of steps: resize the receive buffers (any sizes,
// zero and negative ones included), set a burst gap, let the far end send a
// burst of some length, or read with some capacity. At the end the rest is read out.
// Every destination is allocated to exactly the room the driver may use, so
// AddressSanitizer reports any byte stored past it; the bytes read, in
// order, must be exactly the bytes sent: none lost, repeated or invented.
//
// The line is set raw by the driver (as an app does) and then given a
// silence time of zero through the test's own descriptor, so that a burst
// ends as soon as nothing is queued and each input runs in microseconds.

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "pty_pair.h"
#include "uartlink.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_buffers: %s\n", what);
    abort();
  }
}

// FUZZ_TRACE=1 prints every step, to follow a crash input.
bool trace() {
  static const bool on = getenv("FUZZ_TRACE") != nullptr;
  return on;
}

uint8_t stream_byte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 8) * 7 + 0x5B) & 0xFF); }

PtyPair* far_end() {
  static PtyPair* pty = [] {
    auto* p = new PtyPair();
    require(p->ok(), "no pseudo-terminal pair");
    fcntl(p->master(), F_SETFL, fcntl(p->master(), F_GETFL) | O_NONBLOCK);
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    uartlink_device_open(&suartlinkDevice);
    open_port(&suartlinkDevice, p->slave_path().c_str());
    require(get_FD(&suartlinkDevice) > 0, "the port did not open");
    SerialSettings s{};
    s.baudRates = 115200;
    s.dataBits = 1;
    require(set_serial_settings(&suartlinkDevice, s) == 0, "set_serial_settings");
    struct termios t;
    tcgetattr(p->slave(), &t);
    t.c_cc[VTIME] = 0;
    tcsetattr(p->slave(), TCSANOW, &t);
    return p;
  }();
  return pty;
}

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool more() const { return at_ < n_; }
  uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

// A size: mostly small and around the interesting edges, sometimes odd.
int32_t size_from(Input& in) {
  const uint8_t sel = in.u8();
  const uint16_t v = in.u16();
  switch (sel % 8) {
    case 0: return 0;
    case 1: return -static_cast<int32_t>(v % 3) - 1;
    case 2: return 1 + v % 16;
    case 3: return 512;
    case 4: return 4096;
    default: return 1 + v % 9000;
  }
}

// The room the driver may fill when the caller gives no capacity: the bulk
// size when the buffers are in place, else the defaults it will install.
size_t implied_room() {
  const bool ready = BulkRecvBuf != nullptr && PerReadBuf != nullptr && BulkRecv_Size > 0 && PerRead_Size > 0;
  return ready ? static_cast<size_t>(BulkRecv_Size) : 4096;
}

struct Run {
  uint64_t sent = 0;
  uint64_t read = 0;
};

void send_burst(PtyPair* pty, Run& run, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = stream_byte(run.sent + i);
  const ssize_t w = ::write(pty->master(), b.data(), n);
  if (w > 0) run.sent += static_cast<uint64_t>(w);
  if (trace()) fprintf(stderr, "send %zu -> %zd\n", n, w);
}

// One read with capacity `cap` (0 or less: none given); false when it
// delivered nothing.
bool read_once(Run& run, int32_t cap, int32_t timeout_ms) {
  const size_t room = cap > 0 ? static_cast<size_t>(cap) : implied_room();
  uint8_t* dst = static_cast<uint8_t*>(malloc(room));
  int32_t len = cap;
  const int32_t r = read_data(&suartlinkDevice, dst, &len, timeout_ms);
  if (trace()) fprintf(stderr, "read cap %d room %zu -> %d len %d (bulk %d per %d)\n", cap, room, r, len, BulkRecv_Size, PerRead_Size);
  require(r == 1 || r == 0 || r == -12, "read_data gave an unexpected result");
  if (r != 1) {
    require(r != 0 || len == 0, "a read that timed out stored bytes");
    free(dst);
    return false;
  }
  require(len >= 0 && static_cast<size_t>(len) <= room, "more bytes than the room");
  for (int32_t i = 0; i < len; ++i) {
    if (dst[i] != stream_byte(run.read + static_cast<uint64_t>(i))) {
      fprintf(stderr, "fuzz_buffers: byte %llu is %02x, expected %02x\n",
              static_cast<unsigned long long>(run.read + static_cast<uint64_t>(i)), dst[i],
              stream_byte(run.read + static_cast<uint64_t>(i)));
      abort();
    }
  }
  run.read += static_cast<uint64_t>(len);
  require(run.read <= run.sent, "more bytes read than sent");
  free(dst);
  return len > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PtyPair* pty = far_end();
  Input in(data, size);
  Run run;
  set_burst_gap(0);
  for (int steps = 0; in.more() && steps < 24; ++steps) {
    switch (in.u8() % 5) {
      case 4: {
        // The burst gap moves where a burst ends, never what it holds.
        // (Short gaps only: each read may wait out the gap once.)
        const int32_t gap = static_cast<int32_t>(in.u16() % 6) - 2;
        const int32_t r = set_burst_gap(gap);
        require(r == ((gap >= 0) ? 0 : -1), "set_burst_gap gave an unexpected result");
        break;
      }
      case 0: {
        const int32_t per = size_from(in);
        const int32_t bulk = size_from(in);
        const int32_t r = set_buf_size(&suartlinkDevice, per, bulk);
        if (trace()) fprintf(stderr, "resize %d %d -> %d\n", per, bulk, r);
        require(r == 1 || r == -12, "set_buf_size gave an unexpected result");
        require(r == -12 || (per > 0 && bulk > 0), "set_buf_size accepted a size of 0 or less");
        break;
      }
      case 1:
        // Keep what is queued within what the pty takes without blocking.
        if (run.sent - run.read < 8000) send_burst(pty, run, 1 + in.u16() % 4000);
        break;
      case 2:
        read_once(run, size_from(in), 0);
        break;
      default:
        // A read that waits for bytes that are due (a wait with nothing due
        // would only cost time).
        read_once(run, size_from(in), run.read < run.sent ? 50 : 0);
        break;
    }
  }
  // The rest: every byte sent comes back, in order.
  // (A bulk size of 1 delivers a byte a read, so the bound is in bytes.)
  for (uint64_t tries = 0; run.read < run.sent && tries < run.sent + 50; ++tries) {
    if (!read_once(run, 4096, 200) && run.read < run.sent) {
      // Nothing came within the wait: the bytes may still be on their way
      // through the pty; one more look, then they count as lost.
      struct pollfd p = {get_FD(&suartlinkDevice), POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) break;
    }
  }
  if (run.read != run.sent) {
    fprintf(stderr, "fuzz_buffers: %llu bytes sent, %llu read\n", static_cast<unsigned long long>(run.sent),
            static_cast<unsigned long long>(run.read));
    abort();
  }
  return 0;
}
