// Why the last call returned what it did: uartlink_last_status and
// uartlink_last_errno after every outcome of a read, a write and an open,
// each asked on a thread of its own (the answer belongs to the calling
// thread), and before a thread's first call.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"
#include "fake_modem.h"
#include "sys_events.h"

namespace {

using uartlink_detail::real_sys;
using uartlink_detail::sys;
using uartlink_test::Bounded;
using uartlink_test::SysEvents;
using std::chrono::milliseconds;

struct Outcome {
  int32_t result = 99;
  int32_t status = -1;
  int32_t err = -1;
};

// Runs `call` on a new thread and answers what it returned and what that
// thread's last status and errno say afterwards.
Outcome on_own_thread(const std::function<int32_t()>& call) {
  Outcome o;
  std::thread t([&] {
    o.result = call();
    o.status = uartlink_last_status();
    o.err = uartlink_last_errno();
  });
  t.join();
  return o;
}

int32_t read_with(int32_t timeout_ms) {
  uint8_t dst[256];
  int32_t len = sizeof dst;
  return read_data(&suartlinkDevice, dst, &len, timeout_ms);
}

int32_t write_one() {
  const uint8_t b = 0x42;
  return send_data(&suartlinkDevice, &b, 1, 1000);
}

int open_eacces(const char*, int) {
  errno = EACCES;
  return -1;
}

// How the port stands before the call.
enum class Before {
  kLoaded,         // nothing opened since the library was loaded
  kOpen,           // open on the pty, a line of unknown mode
  kOpenRaw,        // open, made raw by set_serial_settings
  kOpenBytesSent,  // open, the far end has sent 5 bytes
  kHungUp,         // open, then the far end (the pty's master) closed
  kHungUpRaw,      // as kHungUp on a raw line
  kClosed,         // open, then the close operation
  kNoSuchPath,     // a path that names nothing was given
};

struct StatusCase {
  const char* name;
  Before before;
  std::function<int32_t()> call;
  int32_t result;
  int32_t status;
  int32_t err;
  int calls = 1;  // the same call this often, each on its own thread: the same answer each time
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class LastStatus : public DriverTest, public ::testing::WithParamInterface<StatusCase> {
 protected:
  void prepare(Before b) {
    switch (b) {
      case Before::kLoaded:
        break;
      case Before::kOpen:
        open_pty();
        break;
      case Before::kOpenRaw:
      case Before::kHungUpRaw: {
        open_pty();
        uartlink_test::FakeModem modem;  // a pty has no modem lines
        SerialSettings s{};
        s.baudRates = 115200;
        s.dataBits = 1;
        ASSERT_EQ(0, set_serial_settings(&suartlinkDevice, s));
        if (b == Before::kHungUpRaw) pty.close_master();
        break;
      }
      case Before::kOpenBytesSent:
        open_pty();
        ASSERT_TRUE(pty.send({1, 2, 3, 4, 5}));
        break;
      case Before::kHungUp:
        open_pty();
        pty.close_master();
        break;
      case Before::kClosed:
        open_pty();
        ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
        break;
      case Before::kNoSuchPath:
        open_driver("/nonexistent/ttyUSB9");
        break;
    }
  }
};

TEST_P(LastStatus, EachOutcomeIsRecordedForTheCallingThread) {
  const StatusCase& c = GetParam();
  prepare(c.before);
  // Another thread's failure, which no other thread may see.
  const Outcome other = on_own_thread([] { return read_data(&suartlinkDevice, nullptr, nullptr, 0); });
  ASSERT_EQ(UARTLINK_STATUS_INVALID, other.status);
  for (int i = 0; i < c.calls; ++i) {
    SCOPED_TRACE(testing::Message() << "call " << i + 1);
    const Outcome o = on_own_thread(c.call);
    EXPECT_EQ(c.result, o.result) << log.dump();
    EXPECT_EQ(c.status, o.status) << log.dump();
    EXPECT_EQ(c.err, o.err);
  }
}

const StatusCase kCases[] = {
    {"NoCallYet", Before::kOpen, [] { return 0; }, 0, UARTLINK_STATUS_NONE, 0},
    {"NoCallYetBeforeTheFirstOpen", Before::kLoaded, [] { return 0; }, 0, UARTLINK_STATUS_NONE, 0},
    {"ReadBeforeTheFirstOpen", Before::kLoaded, [] { return read_with(100); }, -1, UARTLINK_STATUS_CLOSED, 0},
    {"ReadTimeOut", Before::kOpen, [] { return read_with(100); }, 0, UARTLINK_STATUS_TIMEOUT, 0},
    {"ReadBytes", Before::kOpenBytesSent, [] { return read_with(1000); }, 1, UARTLINK_STATUS_OK, 0},
    {"ReadNullLength", Before::kOpen, [] { return read_data(&suartlinkDevice, nullptr, nullptr, 100); }, -1,
     UARTLINK_STATUS_INVALID, 0},
    {"ReadNegativeTimeOut", Before::kOpen, [] { return read_with(-5); }, -1, UARTLINK_STATUS_INVALID, 0},
    // The pty's master closed: the first read() says EIO, the later ones 0;
    // every read ends at once with the hang-up.
    {"ReadAfterAHangUp", Before::kHungUp, [] { return read_with(-1); }, 1, UARTLINK_STATUS_HANGUP, 0, 3},
    {"ReadAfterAHangUpOnARawLine", Before::kHungUpRaw, [] { return read_with(-1); }, 1, UARTLINK_STATUS_HANGUP, 0, 3},
    {"ReadAfterTheClose", Before::kClosed, [] { return read_with(100); }, -1, UARTLINK_STATUS_CLOSED, 0},
    {"ReadOnAPathThatNamesNothing", Before::kNoSuchPath, [] { return read_with(100); }, -1, UARTLINK_STATUS_FAILED,
     ENOENT},
    {"WriteBytes", Before::kOpen, write_one, 1, UARTLINK_STATUS_OK, 0},
    {"WriteOnARawLine", Before::kOpenRaw, write_one, 1, UARTLINK_STATUS_OK, 0},
    {"WriteNull", Before::kOpen, [] { return send_data(&suartlinkDevice, nullptr, 3, 100); }, -1,
     UARTLINK_STATUS_INVALID, 0},
    {"WriteAfterAHangUp", Before::kHungUp, write_one, -1, UARTLINK_STATUS_HANGUP, 0, 2},
    {"WriteAfterTheClose", Before::kClosed, write_one, -1, UARTLINK_STATUS_CLOSED, 0},
    {"WriteOnAPathThatNamesNothing", Before::kNoSuchPath, write_one, -1, UARTLINK_STATUS_FAILED, ENOENT},
    {"OpenOfAPathThatNamesNothing", Before::kLoaded,
     [] {
       uartlink_device_open(&suartlinkDevice);
       return open_port(&suartlinkDevice, "/nonexistent/ttyUSB9");
     },
     0, UARTLINK_STATUS_FAILED, ENOENT},
    {"OpenRefused", Before::kLoaded,
     [] {
       sys.open = open_eacces;
       uartlink_device_open(&suartlinkDevice);
       const int32_t r = open_port(&suartlinkDevice, "/dev/null");
       sys.open = real_sys.open;
       return r;
     },
     0, UARTLINK_STATUS_FAILED, EACCES},
    {"OpenOfAPathThatOpens", Before::kLoaded,
     [] {
       uartlink_device_open(&suartlinkDevice);
       return open_port(&suartlinkDevice, "/dev/null");
     },
     0, UARTLINK_STATUS_OK, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, LastStatus, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// An event that ends a read waiting without limit: the waiting thread learns
// which it was.
TEST_F(LastStatus, AWaitingReadLearnsWhatEndedIt) {
  struct Case {
    const char* name;
    bool hang_up;  // else the close operation
    int32_t result, status;
  };
  const Case cases[] = {
      {"close", false, -2, UARTLINK_STATUS_CLOSED},
      {"far end gone", true, 1, UARTLINK_STATUS_HANGUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair line;
    ASSERT_TRUE(line.ok());
    open_driver(line.slave_path());
    SysEvents events;  // outlives the reader
    Outcome o;
    Bounded reader([&] {
      o.result = read_with(-1);
      o.status = uartlink_last_status();
      o.err = uartlink_last_errno();
    });
    ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited";
    if (c.hang_up) {
      line.close_master();
    } else {
      ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
    }
    ASSERT_TRUE(reader.finished_within(milliseconds(5000)));
    reader.join();
    EXPECT_EQ(c.result, o.result);
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ(0, o.err);
    uartlink_device_close(&suartlinkDevice);
  }
}

}  // namespace
