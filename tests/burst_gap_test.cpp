// The burst gap: a read that ends its burst after a few milliseconds of
// silence instead of the line's half second, on a pseudo-terminal. A close
// during a burst in gap mode is with the other close cases in
// concurrency_test.cpp, the waits before each chunk with the other lines in
// reliability_test.cpp.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "driver_fixture.h"

namespace {

using uartlink_test::Clock;
using uartlink_test::ms_since;
using std::chrono::milliseconds;

struct Read {
  int32_t rc = 0;
  std::vector<uint8_t> bytes;
  long long at_ms = 0;  // when it returned, from the start of the exchange
};

class BurstGap : public DriverTest {
 protected:
  // The far end sends 20 bytes, stays silent for `pause_ms` and sends 20
  // more; reads follow until one comes back empty. Returns what each read
  // gave, and the moment the first 20 bytes were sent in *first_sent_ms.
  std::vector<Read> two_pieces(int pause_ms, long long* first_sent_ms = nullptr) {
    const auto t0 = Clock::now();
    std::atomic<long long> sent_ms{0};
    std::thread far_end([&] {
      std::this_thread::sleep_for(milliseconds(50));
      sent_ms = ms_since(t0);
      pty.send(first);
      std::this_thread::sleep_for(milliseconds(pause_ms));
      pty.send(second);
    });
    std::vector<Read> reads;
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> dst(4096);
      int32_t len = 4096;
      Read r;
      r.rc = read_data(&suartlinkDevice, dst.data(), &len, 1000);
      r.at_ms = ms_since(t0);
      if (r.rc != 1 || len <= 0) break;
      r.bytes.assign(dst.begin(), dst.begin() + len);
      reads.push_back(r);
    }
    far_end.join();
    if (first_sent_ms != nullptr) *first_sent_ms = sent_ms;
    return reads;
  }

  const std::vector<uint8_t> first = pattern(20, 31);
  const std::vector<uint8_t> second = pattern(20, 32);
};

std::vector<uint8_t> joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> v = a;
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

TEST_F(BurstGap, ShortGapEndsTheBurstAtTheFirstSilence) {
  open_pty();
  ASSERT_EQ(0, set_burst_gap(5));
  long long sent_ms = 0;
  const std::vector<Read> reads = two_pieces(200, &sent_ms);
  ASSERT_EQ(2u, reads.size()) << log.dump();
  EXPECT_EQ(first, reads[0].bytes);
  EXPECT_EQ(second, reads[1].bytes);
  // Soon after the first piece, long before the half second of the default.
  EXPECT_LT(reads[0].at_ms - sent_ms, 180);
}

TEST_F(BurstGap, WithoutAGapOneReadTakesBothPieces) {
  open_pty();
  const std::vector<Read> reads = two_pieces(200);
  ASSERT_EQ(1u, reads.size());
  EXPECT_EQ(joined(first, second), reads[0].bytes);
}

TEST_F(BurstGap, GapLongerThanThePauseKeepsTheBurstWhole) {
  open_pty();
  ASSERT_EQ(0, set_burst_gap(800));
  const std::vector<Read> reads = two_pieces(100);
  ASSERT_EQ(1u, reads.size());
  EXPECT_EQ(joined(first, second), reads[0].bytes);
}

TEST_F(BurstGap, OutOfRangeValuesChangeNothingAndZeroRestoresTheDefault) {
  open_pty();
  ASSERT_EQ(0, set_burst_gap(5));
  for (int32_t bad : {-1, -5, 10001, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE("gap " + std::to_string(bad));
    EXPECT_EQ(-1, set_burst_gap(bad));
  }
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_EQ(2u, two_pieces(200).size()) << "the gap of 5 ms still holds";
  EXPECT_EQ(0, set_burst_gap(0));
  EXPECT_EQ(1u, two_pieces(200).size()) << "back to the line's silence";
  EXPECT_EQ(0, set_burst_gap(1));
  EXPECT_EQ(0, set_burst_gap(10000));
}

TEST_F(BurstGap, CloseKeepsTheGapForTheNextPort) {
  open_pty();
  ASSERT_EQ(0, set_burst_gap(5));
  ASSERT_EQ(0, uartlink_device_close(&suartlinkDevice));
  open_pty();
  EXPECT_EQ(2u, two_pieces(200).size());
}

}  // namespace
