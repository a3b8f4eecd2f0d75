// The bring-up tool's frame decoders (tools/common/frames.h): the text form,
// the checks' standard values, and the main invariant, that a stream gives
// the same frames and drops however it is cut, with bad bytes dropped, the
// next good frame found and never more than the maximum held.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "frames.h"
#include "hex.h"

using uartlink_tools::FrameDecoder;
using uartlink_tools::FrameDrop;
using uartlink_tools::FrameFormat;

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the pieces in order, so a test stream can be written as a list of good frames, spoilt ones
// and stray bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives the characters alone, without a terminating zero that would turn up as a stray byte in the
// stream.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The demo module's frame: a0 LEN ADDR CMD DATA... CK.
Bytes demo(uint8_t cmd, Bytes data) {
  // LEN counts itself, ADDR, CMD, the data and CK: two data bytes give 06 in a frame of seven.
  // With adjust=-1 the total is offset 1 + size 1 + 6 - 1 = 7. More than 251 data bytes would
  // overflow the one-byte LEN.
  Bytes f = {0xa0, static_cast<uint8_t>(data.size() + 4), 0x01, cmd};
  // Room first: GCC 12 at -O2 takes the insert into a vector of exactly
  // four bytes for a write past them (-Warray-bounds, a false alarm).
  f.reserve(f.size() + data.size() + 1);
  f.insert(f.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
  // CK brings the sum of the whole frame to zero modulo 256: a0 06 01 72 01 07 adds up to 0x121,
  // so CK is df.
  f.push_back(static_cast<uint8_t>(-sum));
  return f;
}

// Appends the check value, found by trying each (the checks have no other way out).
Bytes with_check(uartlink_tools::CheckKind check, size_t from, Bytes body) {
  const size_t n = uartlink_tools::check_size(check);
  Bytes f = body;
  f.resize(body.size() + n);
  // At most 256 tries for a one-byte check and 65536 for a two-byte one. The byte order used to
  // store v does not matter, since the search covers both orders. The check must stay below four
  // bytes, or the shift of 1u is undefined.
  for (uint32_t v = 0; v < (1u << (8 * n)); ++v) {
    for (size_t k = 0; k < n; ++k) f[body.size() + k] = static_cast<uint8_t>(v >> (8 * k));
    // The check covers the bytes from `from` to the end of the body, and its value sits right
    // behind them.
    if (uartlink_tools::check_matches(check, f.data(), from, body.size())) return f;
  }
  ADD_FAILURE() << "no check value fits";
  return f;
}

// The XOR with a nonzero value changes the last byte for certain, while marker and length stay
// good, so only the check can refuse the frame. The frame must not be empty; the caller's own copy
// is untouched.
Bytes spoilt(Bytes f) {
  f.back() ^= 0x5a;
  return f;
}

FrameFormat format(const std::string& t) {
  FrameFormat f;
  std::string why;
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value: a bad text
  // fails the test, but f is still returned.
  EXPECT_TRUE(uartlink_tools::parse_frame_format(t, &f, &why)) << t << ": " << why;
  return f;
}

struct Result {
  std::vector<std::string> frames;
  Bytes dropped;
  std::string reasons;  // one letter per dropped byte
};

// Feeds stream cut at the given offsets; checks the bound after every piece.
Result decode(const FrameFormat& fmt, const Bytes& stream, const std::vector<size_t>& cuts) {
  Result r;
  FrameDecoder d(fmt);
  FrameDecoder::Sink sink;
  sink.frame = [&](const uint8_t* p, size_t n) { r.frames.push_back(uartlink_tools::format_hex(p, n)); };
  sink.dropped = [&](const uint8_t* p, size_t n, FrameDrop why) {
    EXPECT_GT(n, 0u);
    r.dropped.insert(r.dropped.end(), p, p + n);
    // One letter per byte keeps reasons in step with dropped, so two runs that drop the same bytes
    // for different reasons compare unequal.
    r.reasons.append(n, static_cast<char>('a' + static_cast<int>(why)));
  };
  // The cuts must ascend and stay within the stream, or the unsigned piece length wraps. An empty
  // list leaves everything to the last feed. The clock stays at 0, so no partial frame ever grows
  // old here.
  size_t from = 0;
  for (size_t cut : cuts) {
    d.feed(stream.data() + from, cut - from, 0, sink);
    EXPECT_LE(d.buffered(), fmt.max);
    from = cut;
  }
  d.feed(stream.data() + from, stream.size() - from, 0, sink);
  // Holds only for streams that end with a complete frame; a partial one would still be waiting.
  EXPECT_EQ(0u, d.buffered());
  EXPECT_EQ(r.frames.size(), d.frames());
  EXPECT_EQ(r.dropped.size(), d.dropped_bytes());
  return r;
}

// The good frames are listed as the decoder delivers them: without the delimiter, unless the
// format keeps it.
struct Kind {
  const char* name;
  const char* format;
  Bytes stream;
  std::vector<Bytes> good;
};

std::vector<Kind> kinds() {
  using uartlink_tools::CheckKind;
  const Bytes t1 = demo(0x89, {0x01, 0x34, 0x00, 0xe2, 0x00, 0x00, 0x17, 0x22, 0x0a, 0x01, 0x23, 0x45, 0x67,
                               0x89, 0xab, 0x58});
  const Bytes t2 = demo(0x72, {0x01, 0x07});
  const Bytes t3 = demo(0x8a, {0xa0, 0xa0, 0x03});  // markers inside the data
  // The check of f1 is 54. In the stream a stray 55 precedes the last f1, so the first seven bytes
  // are 55 55 1 2 3 4 5: the XOR of six is 4, not 5, and the decoder must start again at the
  // second 55.
  const Bytes f1 = with_check(CheckKind::kXor, 0, {0x55, 1, 2, 3, 4, 5});
  const Bytes f2 = with_check(CheckKind::kXor, 0, {0x55, 0x55, 0x55, 9, 8, 7});
  const Bytes l1 = with_check(CheckKind::kCrc16Modbus, 1, text("$GPX,1,2"));
  const Bytes l2 = with_check(CheckKind::kCrc16Modbus, 1, text("$Q"));
  const Bytes m1 = with_check(CheckKind::kCrc16Ccitt, 2, {0xaa, 0x55, 0x00, 0x03, 0x10, 0x20, 0x30});
  // The smallest frame of its format: a length of 0 still gives 4 + 0 + 2 = 6 bytes, the last two
  // being the check.
  const Bytes m2 = with_check(CheckKind::kCrc16Ccitt, 2, {0xaa, 0x55, 0x00, 0x00});
  const Bytes m3 = with_check(CheckKind::kCrc16Ccitt, 2, {0xaa, 0x55, 0x00, 0x01, 0xaa});
  // Little-endian lengths. The bad ff ff ff 7f in this stream reads, byte by byte onwards, as
  // 0x7fffffff, 0x7fffff, 0x7fff and 0x7f, all above the maximum of 16, so the next frame found is
  // w2.
  const Bytes w1 = {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
  const Bytes w2 = {0x00, 0x00, 0x00, 0x00};
  const Bytes crlf = text("\r\n");
  // In the first stream a0 ff claims 256 bytes, above the maximum of 64; a0 01 claims 2, too few
  // for marker, length and check; and the stray a0 before the last t1 reads that frame's own a0 as
  // a length, claiming 161. Each must cost only the false start, not the good frame behind it.
  return {
      {"the demo module's frames", "length=1:1,adjust=-1,start=a0,check=sum,max=64",
       cat({text("xyz"), t1, {0xa0, 0xff, 0x01}, t2, spoilt(t2), {0xa0, 0x01}, t3, {0x00, 0xa0}, t1}),
       {t1, t2, t3, t1}},
      {"fixed length, marker, XOR", "fixed=7,start=55,check=xor",
       cat({{1, 2}, f1, spoilt(f1), f2, {0x55}, f1}), {f1, f2, f1}},
      {"two-byte delimiter stripped, marker, CRC-16/MODBUS",
       "delim=0d0a,start=24,check=crc16-modbus,check-from=1,max=32",
       cat({text("junk\r"), l1, crlf, spoilt(l1), crlf, text("$" + std::string(40, 'x')), crlf, l2, crlf,
            text("\r\n\r"), l1, crlf}),
       {l1, l2, l1}},
      {"delimiter kept, no marker", "delim=0a,keep,max=8",
       text("ok\nfar too long a line\n\nagain\n"), {text("ok\n"), text("\n"), text("again\n")}},
      {"two-byte length after a two-byte marker, CRC-16/CCITT",
       "length=2:2,adjust=2,start=aa55,check=crc16-ccitt,check-from=2,max=40",
       cat({{0xaa, 0x00, 0xaa}, m1, {0xaa, 0x55, 0xff, 0xff}, m2, spoilt(m3), m3, {0xaa}, m1}),
       {m1, m2, m3, m1}},
      {"four-byte little-endian length, nothing else", "length=0:4,order=le,max=16",
       cat({w1, {0xff, 0xff, 0xff, 0x7f}, w2, w1}), {w1, w2, w1}},
  };
}

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name << " (" << k.format << ")"; }

class Chunking : public ::testing::TestWithParam<Kind> {};

// The same frames and the same dropped bytes, for the same reasons, whether
// the stream comes all at once, a byte at a time, in two pieces cut at every
// point, or in random chunks.
TEST_P(Chunking, TheSameFramesAndDropsHoweverTheStreamIsCut) {
  const Kind& k = GetParam();
  const FrameFormat fmt = format(k.format);
  // The uncut run is the reference: it is checked against the expected frames once, and every cut
  // list is then compared with it.
  const Result whole = decode(fmt, k.stream, {});
  std::vector<std::string> good;
  for (const Bytes& g : k.good) good.push_back(uartlink_tools::format_hex(g.data(), g.size()));
  EXPECT_EQ(good, whole.frames);
  EXPECT_FALSE(whole.dropped.empty()) << "the stream has bad bytes";
  std::vector<std::vector<size_t>> cuts;
  std::vector<size_t> singles;
  for (size_t i = 1; i < k.stream.size(); ++i) singles.push_back(i);
  cuts.push_back(singles);
  for (size_t i = 1; i < k.stream.size(); ++i) cuts.push_back({i});
  // A fixed seed repeats the same cut lists in each run, so a failure can be reproduced.
  std::mt19937 random(27);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> c;
    for (size_t at = 1 + random() % 5; at < k.stream.size(); at += 1 + random() % 9) c.push_back(at);
    cuts.push_back(c);
  }
  for (const auto& c : cuts) {
    const Result r = decode(fmt, k.stream, c);
    EXPECT_EQ(whole.frames, r.frames);
    EXPECT_EQ(whole.dropped, r.dropped);
    EXPECT_EQ(whole.reasons, r.reasons);
    // Stops at the first cut list that differs, as the rest would mostly repeat the same failure.
    if (HasFailure()) {
      ADD_FAILURE() << "first failing cut list has " << c.size() << " cuts";
      return;
    }
  }
}

// Tests are named by index because the kinds' names hold spaces and commas, which a test name may
// not.
INSTANTIATE_TEST_SUITE_P(Kinds, Chunking, ::testing::ValuesIn(kinds()),
                         [](const ::testing::TestParamInfo<Kind>& i) { return "k" + std::to_string(i.index); });

TEST(Frames, TheChecksGiveTheirStandardValuesFor123456789) {
  const Bytes t = text("123456789");
  EXPECT_EQ(0x29b1, uartlink_tools::crc16_ccitt(t.data(), t.size()));
  EXPECT_EQ(0x4b37, uartlink_tools::crc16_modbus(t.data(), t.size()));
  struct Case {
    uartlink_tools::CheckKind check;
    Bytes value;
  };
  // The two CRCs are stored in opposite byte orders: 0x29b1 high byte first, 0x4b37 low byte
  // first. The digits add up to 0x1dd, so the sum check is 0x23, which brings the low byte to
  // zero.
  const Case cases[] = {{uartlink_tools::CheckKind::kCrc16Ccitt, {0x29, 0xb1}},
                        {uartlink_tools::CheckKind::kCrc16Modbus, {0x37, 0x4b}},
                        {uartlink_tools::CheckKind::kXor, {0x31}},
                        {uartlink_tools::CheckKind::kSum, {0x23}}};
  for (const Case& c : cases) {
    Bytes f = cat({t, c.value});
    EXPECT_TRUE(uartlink_tools::check_matches(c.check, f.data(), 0, t.size()));
    f.back() ^= 1;
    EXPECT_FALSE(uartlink_tools::check_matches(c.check, f.data(), 0, t.size()));
  }
}

TEST(Frames, TheTextFormReadsEveryOptionAndRefusesWhatCannotWork) {
  const FrameFormat d = format("length=1:1,adjust=-1,start=a0,check=sum,max=256,timeout=200");
  EXPECT_EQ(FrameFormat::kLengthField, d.kind);
  EXPECT_EQ(1u, d.field_offset);
  EXPECT_EQ(1u, d.field_size);
  EXPECT_EQ(-1, d.adjustment);
  EXPECT_EQ(Bytes({0xa0}), d.marker);
  EXPECT_EQ(uartlink_tools::CheckKind::kSum, d.check);
  EXPECT_EQ(256u, d.max);
  EXPECT_EQ(200, d.timeout_ms);
  const FrameFormat l = format("delim=0d:0a,keep");
  EXPECT_EQ(Bytes({0x0d, 0x0a}), l.delimiter);
  EXPECT_TRUE(l.keep_delimiter);
  // A fixed frame needs no max option: its length becomes the maximum.
  EXPECT_EQ(7u, format("fixed=7").max);
  EXPECT_FALSE(format("length=0:2,order=le").big_endian);

  struct Bad {
    const char* text;
    const char* why;
  };
  // Each text breaks one rule, and the message must name it. For example, fixed=2 cannot hold a
  // two-byte marker and a one-byte check, and length=10:2 needs at least 12 bytes, above its
  // maximum of 8.
  const Bad bad[] = {
      {"", "an empty item"},
      {"start=a0", "the kind comes first"},
      {"fixed=0", "fixed: "},
      {"fixed=2,start=0102,check=xor", "cannot hold the marker and the check"},
      {"fixed=4,max=9", "maximum is its length"},
      {"length=1", "OFFSET:SIZE"},
      {"length=0:3", "not 3"},
      {"length=10:2,max=8", "below the least frame"},
      {"delim=", "delim: "},
      {"delim=0a,order=le", "not an option of this kind"},
      {"length=1:1,keep", "not an option of this kind"},
      {"fixed=3,check=crc32", "not xor, sum"},
      {"fixed=3,fixed=4", "one of fixed="},
      {"fixed=3,,check=xor", "an empty item"},
      {"fixed=3,check", "needs '=VALUE'"},
  };
  for (const Bad& b : bad) {
    FrameFormat f;
    std::string why;
    EXPECT_FALSE(uartlink_tools::parse_frame_format(b.text, &f, &why)) << b.text;
    EXPECT_NE(std::string::npos, why.find(b.why)) << b.text << ": " << why;
  }
}

// Random bytes full of start markers and huge lengths, or a line that never
// ends: never more than the maximum held, and the good frame after is found.
TEST(Frames, HostileInputIsBoundedAndTheNextGoodFrameIsFound) {
  std::mt19937 random(5);
  Bytes noise(200000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = i % 7 == 0 ? 0xa0 : static_cast<uint8_t>(random());
  const Bytes good = demo(0x72, {0x01, 0x07});
  struct Case {
    const char* format;
    Bytes after;
    std::string last;
  };
  // The second format has neither marker nor check, so noise may pass as a frame; its empty last
  // skips that comparison and leaves the bound and the drop count. In the third, the first
  // delimiter ends the endless line, and the next line must come out.
  const Case cases[] = {
      {"length=1:1,adjust=-1,start=a0,check=sum,max=64", {}, uartlink_tools::format_hex(good.data(), good.size())},
      {"length=0:4,order=le,max=100", {}, ""},
      {"delim=0d0a,max=50", text("\r\nline\r\n"), "6c 69 6e 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    FrameDecoder d(format(c.format));
    std::string last;
    FrameDecoder::Sink sink;
    sink.frame = [&](const uint8_t* p, size_t n) { last = uartlink_tools::format_hex(p, n); };
    sink.dropped = [](const uint8_t*, size_t, FrameDrop) {};
    for (size_t off = 0; off < noise.size();) {
      const size_t n = std::min(noise.size() - off, static_cast<size_t>(1 + random() % 3000));
      d.feed(noise.data() + off, n, 0, sink);
      ASSERT_LE(d.buffered(), d.format().max);
      off += n;
    }
    Bytes after = c.after;
    // A false start at the very end may wait for its length: a maximum
    // frame's worth of good frames settles it.
    while (c.last == uartlink_tools::format_hex(good.data(), good.size()) && after.size() <= 64 + good.size()) {
      after.insert(after.end(), good.begin(), good.end());
    }
    d.feed(after.data(), after.size(), 0, sink);
    if (!c.last.empty()) {
      EXPECT_EQ(c.last, last);
    }
    // Guards against a decoder that keeps the bound by passing noise on as frames.
    EXPECT_GT(d.dropped_bytes(), noise.size() / 2);
  }
}

// A partial frame older than the time-out is dropped, and a whole frame that
// a false start swallowed is found when the line has been quiet that long.
TEST(Frames, APartialFrameOlderThanTheTimeOutIsDroppedAndWhatItHeldIsDecodedAgain) {
  FrameDecoder d(format("length=1:1,adjust=-1,start=a0,check=sum,timeout=100"));
  const Bytes f = demo(0x72, {0x01, 0x07});
  constexpr int64_t ms = 1000000;
  std::vector<std::string> frames;
  std::string reasons;
  FrameDecoder::Sink sink;
  sink.frame = [&](const uint8_t* p, size_t n) { frames.push_back(uartlink_tools::format_hex(p, n)); };
  sink.dropped = [&](const uint8_t*, size_t n, FrameDrop why) {
    reasons += std::string(uartlink_tools::drop_word(why)) + " " + std::to_string(n) + ";";
  };
  d.feed(f.data(), 3, 0, sink);
  // Times are in nanoseconds, and the time left counts from the arrival of the partial frame.
  EXPECT_EQ(100 * ms, d.ns_to_expiry(0));
  d.expire(99 * ms, sink);
  EXPECT_EQ(3u, d.buffered());
  // No expire call comes before this: feed itself must drop the three old bytes first, or they
  // would be joined to the new frame and spoil it.
  d.feed(f.data(), f.size(), 150 * ms, sink);
  EXPECT_EQ(std::vector<std::string>{uartlink_tools::format_hex(f.data(), f.size())}, frames);
  EXPECT_EQ("timeout 3;", reasons);

  frames.clear();
  // The length 0x30 asks for far more than the nine bytes fed, so the good frame is held as the
  // false start's data.
  const Bytes swallowed = cat({{0xa0, 0x30}, f});
  d.feed(swallowed.data(), swallowed.size(), 1000 * ms, sink);
  EXPECT_TRUE(frames.empty()) << "the false start waits for its 48 bytes";
  // After 150 ms of quiet the false start is given up, and the bytes behind it are searched again
  // rather than dropped with it.
  d.expire(1150 * ms, sink);
  EXPECT_EQ(std::vector<std::string>{uartlink_tools::format_hex(f.data(), f.size())}, frames);
  EXPECT_EQ(0u, d.buffered());
  // With nothing held there is no time-out to wait for, which is reported as -1.
  EXPECT_EQ(-1, d.ns_to_expiry(1150 * ms));
}

}  // namespace
