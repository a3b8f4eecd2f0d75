// Pieces shared by the stress programs: a watchdog that ends a hung run with
// a message, failure counting, a log sink that only counts, and the streams
// whose bytes say which port they were sent to and where in the stream they
// belong.
#ifndef UARTLINK_TESTS_STRESS_SUPPORT_H
#define UARTLINK_TESTS_STRESS_SUPPORT_H

#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stress {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlack = 6;  // sanitizers slow every call down
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr int kSlack = 6;
#else
constexpr int kSlack = 1;
#endif
#else
constexpr int kSlack = 1;
#endif

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Failures: counted, the first few printed.
// ---------------------------------------------------------------------------
inline std::atomic<int>& failures() {
  static std::atomic<int> n{0};
  return n;
}
inline std::atomic<long>& current_cycle() {
  static std::atomic<long> c{0};
  return c;
}

inline void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* fmt, ...) {
  static std::mutex m;
  const int n = ++failures();
  if (n > 20) return;
  std::lock_guard<std::mutex> g(m);
  fprintf(stderr, "FAIL (cycle %ld): ", current_cycle().load());
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  fflush(stderr);
}

#define STRESS_CHECK(cond, ...)  \
  do {                           \
    if (!(cond)) {               \
      ::stress::fail(__VA_ARGS__); \
    }                            \
  } while (0)

// ---------------------------------------------------------------------------
// Watchdog: every call that may block registers a deadline for its duration.
// A call still running past its deadline cannot be recovered from, so the
// whole run ends with a message naming it instead of hanging CI.
// ---------------------------------------------------------------------------
class Watchdog {
 public:
  static constexpr int kSlots = 64;

  // Never destroyed: its thread runs until the process ends.
  static Watchdog& get() {
    static Watchdog* w = new Watchdog;
    return *w;
  }
  int arm(const char* what, int64_t limit_ms) {
    const int64_t deadline = now_ms() + limit_ms * kSlack;
    for (;;) {
      for (int i = 0; i < kSlots; ++i) {
        int64_t expected = 0;
        if (slots_[i].deadline.compare_exchange_strong(expected, -1)) {
          slots_[i].what.store(what);
          slots_[i].limit.store(limit_ms * kSlack);
          slots_[i].deadline.store(deadline);
          return i;
        }
      }
      std::this_thread::yield();
    }
  }
  void disarm(int slot) { slots_[slot].deadline.store(0); }
  void start() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t t = now_ms();
        for (Slot& s : slots_) {
          const int64_t d = s.deadline.load();
          if (d > 0 && t > d) {
            fprintf(stderr, "FATAL (cycle %ld): %s did not return within %lld ms\n", current_cycle().load(),
                    s.what.load(), static_cast<long long>(s.limit.load()));
            fflush(stderr);
            _Exit(3);
          }
        }
      }
    }).detach();
  }

 private:
  struct Slot {
    std::atomic<int64_t> deadline{0};  // 0 free, -1 being filled
    std::atomic<const char*> what{nullptr};
    std::atomic<int64_t> limit{0};
  };
  Slot slots_[kSlots];
};

// Holds a watchdog deadline for the life of the object.
class Bounded {
 public:
  Bounded(const char* what, int64_t limit_ms) : slot_(Watchdog::get().arm(what, limit_ms)) {}
  ~Bounded() { Watchdog::get().disarm(slot_); }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

 private:
  int slot_;
};

// ---------------------------------------------------------------------------
// Log sink: counts the library's lines by text, keeps nothing else.
// ---------------------------------------------------------------------------
class LogCounter {
 public:
  // Never destroyed: the library may log until the process ends.
  static LogCounter& get() {
    static LogCounter* c = new LogCounter;
    return *c;
  }
  void install() {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(&LogCounter::sink);
  }
  std::map<std::string, long> counts() const {
    std::lock_guard<std::mutex> g(m_);
    return counts_;
  }
  long total() const {
    std::lock_guard<std::mutex> g(m_);
    long n = 0;
    for (const auto& kv : counts_) n += kv.second;
    return n;
  }

 private:
  static void sink(const struct __android_logger_data* data, const char* msg) {
    LogCounter& self = get();
    std::lock_guard<std::mutex> g(self.m_);
    std::string text = msg ? msg : "";
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
    std::string key = std::string(data->tag ? data->tag : "") + " [" + text + "]";
    ++self.counts_[key];
  }
  mutable std::mutex m_;
  std::map<std::string, long> counts_;
};

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

// Byte `i` of the stream sent to port `port` (0 or 1): the top bit names the
// port, so a byte read through the wrong port shows at once; the other seven
// bits depend on the offset, so a lost, repeated or stale byte shows too.
inline uint8_t port_byte(int port, uint64_t i) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>((static_cast<unsigned>(port) << 7) | (x & 0x7F));
}

// Byte `i` of an eight-bit stream (every value occurs).
inline uint8_t full_byte(uint64_t i) {
  uint64_t x = (i + 7) * 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return static_cast<uint8_t>(x);
}

// A stream of 30-bit counters, six bytes each: byte k of word c is
// (k << 5) | bits 5k..5k+4 of c. The position tag lets a reader find its way
// back into the stream after input was discarded, and tell how many words
// went missing; the counters only go up.
constexpr int kWordBytes = 6;
inline uint8_t counter_byte(uint64_t i) {
  const uint64_t c = i / kWordBytes;
  const unsigned k = static_cast<unsigned>(i % kWordBytes);
  return static_cast<uint8_t>((k << 5) | ((c >> (5 * k)) & 31));
}

// Checks a counter stream byte by byte. Without discards every byte must be
// the next one; each discard may cut out one stretch, after which the reader
// finds the next whole word and goes on from there.
class CounterChecker {
 public:
  explicit CounterChecker(const char* name) : name_(name) {}
  // Reports a byte that cannot be part of the stream.
  void feed(const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) step(b[i]);
    bytes_ += n;
  }
  uint64_t gaps() const { return gaps_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t next_offset() const { return synced_ ? next_ : 0; }
  bool bad() const { return bad_; }

 private:
  void step(uint8_t b) {
    if (synced_) {
      if (b == counter_byte(next_)) {
        ++next_;
        return;
      }
      ++gaps_;
      synced_ = false;
      collecting_ = false;
    }
    const unsigned tag = b >> 5;
    if (tag >= kWordBytes) {
      report("byte " + hex(b) + " has no valid position tag");
      return;
    }
    if (tag == 0) {
      collecting_ = true;
      acc_ = 0;
      have_ = 0;
    }
    if (!collecting_) return;  // the tail of a word cut by a discard
    if (tag != have_) {
      report("byte " + hex(b) + " out of place in a word (expected position " + std::to_string(have_) + ")");
      collecting_ = false;
      return;
    }
    acc_ |= static_cast<uint64_t>(b & 31) << (5 * tag);
    if (++have_ < kWordBytes) return;
    const uint64_t start = acc_ * kWordBytes;
    if (start + kWordBytes <= next_) {
      report("word " + std::to_string(acc_) + " came back after word " + std::to_string(next_ / kWordBytes));
    }
    next_ = start + kWordBytes;
    synced_ = true;
    collecting_ = false;
  }
  void report(const std::string& what) {
    bad_ = true;
    fail("%s: %s at stream byte %llu", name_, what.c_str(), static_cast<unsigned long long>(bytes_));
  }
  static std::string hex(unsigned b) {
    char buf[8];
    snprintf(buf, sizeof buf, "%02x", b);
    return buf;
  }

  const char* name_;
  bool synced_ = true;  // the stream starts at word 0
  uint64_t next_ = 0;   // offset of the next byte expected
  bool collecting_ = false;
  uint64_t acc_ = 0;
  unsigned have_ = 0;
  uint64_t gaps_ = 0;
  uint64_t bytes_ = 0;
  bool bad_ = false;
};

// A small fast generator, one per thread.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  bool one_in(uint32_t n) { return below(n) == 0; }

 private:
  uint64_t s_;
};

}  // namespace stress

#endif  // UARTLINK_TESTS_STRESS_SUPPORT_H
