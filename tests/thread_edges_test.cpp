// Where a re-open or a close meets a transfer between two of its system
// calls: the steps inside a burst, after the first byte has been waited for.
// These also run under ThreadSanitizer.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"
#include "sys_events.h"

namespace {

using uartlink_test::BackgroundRead;
using uartlink_test::SysEvents;
using std::chrono::milliseconds;

// Waits (2 s at most) until at least n bytes are queued for reading on fd.
void wait_until_queued(int fd, int n) {
  for (int i = 0; i < 1000; ++i) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued >= n) return;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// What is queued on a descriptor now, without waiting.
std::vector<uint8_t> drain_now(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  std::vector<uint8_t> out;
  uint8_t buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  fcntl(fd, F_SETFL, fl);
  return out;
}

// ---------------------------------------------------------------------------
// A re-open while a burst waits for its next chunk ends that burst.
// ---------------------------------------------------------------------------

// Between two chunks the gather waits on the port: for the burst gap when one
// is set, and for the line's silence time on a line the driver did not make
// raw itself (the fixture's pty, never set through set_serial_settings).
struct ChunkWait {
  const char* name;
  int32_t gap_ms;
};

void PrintTo(const ChunkWait& c, std::ostream* os) { *os << c.name; }

class ReopenBetweenChunks : public DriverTest, public ::testing::WithParamInterface<ChunkWait> {};

TEST_P(ReopenBetweenChunks, BytesTheForgottenPortSendsAfterTheReopenAreNotRead) {
  ASSERT_EQ(0, set_burst_gap(GetParam().gap_ms));
  open_pty();
  const int old_fd = uartlink.fd;
  PtyPair other;
  ASSERT_TRUE(other.ok());

  const std::vector<uint8_t> before = pattern(10, 41);
  const std::vector<uint8_t> after = pattern(10, 42);
  SysEvents events;  // outlives the reader
  BackgroundRead reader(2000);
  ASSERT_TRUE(events.wait_for_poll(POLLIN, 0, milliseconds(5000))) << "the read never waited for a first byte";
  ASSERT_TRUE(pty.send(before));
  // The first chunk is read; the gather now waits for the next one.
  ASSERT_TRUE(events.wait_for_poll(POLLIN, before.size(), milliseconds(5000)))
      << "no wait for a next chunk after " << events.bytes_read() << " bytes";
  ASSERT_FALSE(reader.finished());
  ASSERT_EQ(0, uartlink_device_open(&suartlinkDevice));
  ASSERT_EQ(0, open_port(&suartlinkDevice, other.slave_path().c_str()));
  ASSERT_NE(old_fd, uartlink.fd);
  // The forgotten port speaks after the re-open, while the wait still runs.
  ASSERT_TRUE(pty.send(after));
  ASSERT_TRUE(reader.finished_within(milliseconds(5000)));
  reader.join();

  EXPECT_EQ(1, reader.rc());
  EXPECT_EQ(before, reader.bytes()) << "the burst went on gathering from the forgotten port after the re-open";
  // Those bytes stay where they were sent, and the next read is the new port's.
  wait_until_queued(old_fd, static_cast<int>(after.size()));
  EXPECT_EQ(after, drain_now(old_fd));
  const std::vector<uint8_t> on_new = pattern(12, 43);
  ASSERT_TRUE(other.send(on_new));
  std::vector<uint8_t> dst(4096);
  int32_t len = 4096;
  EXPECT_EQ(1, read_data(&suartlinkDevice, dst.data(), &len, 2000));
  EXPECT_EQ(on_new, std::vector<uint8_t>(dst.begin(), dst.begin() + std::max(len, 0)));
  ::close(old_fd);
}

const ChunkWait kChunkWaits[] = {
    {"BurstGap", 2000},
    {"LineOfUnknownMode", 0},
};

INSTANTIATE_TEST_SUITE_P(Waits, ReopenBetweenChunks, ::testing::ValuesIn(kChunkWaits),
                         [](const ::testing::TestParamInfo<ChunkWait>& i) { return std::string(i.param.name); });

}  // namespace
