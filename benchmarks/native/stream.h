// The verified stream every streaming reader of the benchmarks receives: a
// pseudo-random block of kBlock bytes, repeated without end. kBlock is prime,
// so no read size lines up with it, and larger than any read, so a chunk is
// checked with at most two memcmp calls. The same generator is written out in
// Java (Bench.java) and Python (pyreader.py); all three must agree byte for byte.
#ifndef UARTLINK_BENCH_STREAM_H
#define UARTLINK_BENCH_STREAM_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace bench {

constexpr size_t kBlock = 131071;

inline std::vector<uint8_t> make_block() {
  std::vector<uint8_t> b(kBlock);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < kBlock; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Checks every byte a reader hands over against the block. A fault can be
// armed to act on the reader's data once it is past `at` bytes: drop one
// byte, duplicate one, or swap two neighbours that differ. The self-test arms
// each in turn and expects the check to fail.
class Verifier {
 public:
  explicit Verifier(const std::string& fault, uint64_t at = 100000) : block_(make_block()), at_(at) {
    if (fault == "drop") fault_ = 1;
    if (fault == "dup") fault_ = 2;
    if (fault == "swap") fault_ = 3;
  }

  // False at the first byte that differs; `pos()` then stays at that offset.
  bool feed(const uint8_t* p, size_t n) {
    if (bad_) return false;
    if (fault_ != 0 && pos_ + n > at_ && n >= 2) return feed_faulty(p, n);
    return check(p, n);
  }

  uint64_t pos() const { return pos_; }
  bool bad() const { return bad_; }

 private:
  bool check(const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t off = static_cast<size_t>(pos_ % kBlock);
      const size_t k = n < kBlock - off ? n : kBlock - off;
      if (memcmp(p, block_.data() + off, k) != 0) {
        for (size_t i = 0; i < k; ++i) {
          if (p[i] != block_[off + i]) {
            pos_ += i;
            break;
          }
        }
        bad_ = true;
        return false;
      }
      pos_ += k;
      p += k;
      n -= k;
    }
    return true;
  }

  bool feed_faulty(const uint8_t* p, size_t n) {
    std::vector<uint8_t> c(p, p + n);
    size_t i = at_ > pos_ ? static_cast<size_t>(at_ - pos_) : 0;
    if (i + 1 >= n) i = n - 2;
    if (fault_ == 1) {
      c.erase(c.begin() + static_cast<long>(i));
    } else if (fault_ == 2) {
      c.insert(c.begin() + static_cast<long>(i), c[i]);
    } else {
      while (i + 1 < n && c[i] == c[i + 1]) ++i;
      if (i + 1 < n) {
        const uint8_t t = c[i];
        c[i] = c[i + 1];
        c[i + 1] = t;
      }
    }
    fault_ = 0;
    return check(c.data(), c.size());
  }

  std::vector<uint8_t> block_;
  uint64_t at_;
  uint64_t pos_ = 0;
  int fault_ = 0;
  bool bad_ = false;
};

}  // namespace bench

#endif  // UARTLINK_BENCH_STREAM_H
