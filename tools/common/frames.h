// Frames out of a byte stream, whatever the chunks it comes in, for the
// bring-up tool: the same decoders as the Java layer's FrameDecoder, with the
// same rules, and one text form that names them (--frames FORMAT).
//
// A frame's end is found one of three ways: a fixed length; a delimiter of
// one or more bytes (kept in the frame or stripped); a length field at an
// offset (1, 2 or 4 bytes, either byte order, plus an adjustment). Each may
// have a start marker and a check (XOR, sum complement, CRC-16/CCITT,
// CRC-16/MODBUS) over the frame's bytes from an offset, its value at the end.
//
// Bad input never stalls the decoder nor makes it hold more than the maximum
// frame length: bytes before a start marker, a length out of range, a failed
// check and a delimited frame longer than the maximum are dropped up to the
// next place a frame could start, and a partial frame older than the time-out
// is dropped the same way. Every drop is reported with its bytes and reason.
//
// The format text: KIND[,OPTION]..., for instance the demo module's frames
//   length=1:1,adjust=-1,start=a0,check=sum
// KIND is fixed=N, delim=HEX or length=OFFSET:SIZE; the options are
// start=HEX, check=xor|sum|crc16-ccitt|crc16-modbus, check-from=N, max=N,
// timeout=MS, keep (delimited frames keep their delimiter), order=be|le and
// adjust=N (length fields). HEX is digits without blanks or commas ("0d0a").
// The Java layer's FrameDecoder.parse reads the same text.
#ifndef UARTLINK_TOOLS_COMMON_FRAMES_H
#define UARTLINK_TOOLS_COMMON_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace uartlink_tools {

enum class CheckKind { kNone, kXor, kSum, kCrc16Ccitt, kCrc16Modbus };

// Why bytes were dropped.
enum class FrameDrop { kNoise, kLength, kCheck, kTooLong, kTimeout };

// "noise before a start marker", "length out of range", "check failed",
// "no delimiter within the maximum length", "partial frame timed out".
const char* drop_reason(FrameDrop why);
// One word for the session log: noise, length, check, too-long, timeout.
const char* drop_word(FrameDrop why);

// The largest maximum frame length.
constexpr size_t kFrameLimit = 16u * 1024 * 1024;

struct FrameFormat {
  enum Kind { kFixed, kDelimited, kLengthField };
  Kind kind = kFixed;
  size_t fixed = 0;                // kFixed: the frame's length
  std::vector<uint8_t> delimiter;  // kDelimited
  bool keep_delimiter = false;
  size_t field_offset = 0;         // kLengthField
  size_t field_size = 1;           // 1, 2 or 4
  bool big_endian = true;
  int64_t adjustment = 0;          // whole length = offset + size + value + adjustment
  std::vector<uint8_t> marker;
  CheckKind check = CheckKind::kNone;
  size_t check_from = 0;
  size_t max = 4096;               // the longest frame, delimiter included
  int64_t timeout_ms = 0;          // 0: a partial frame waits for ever
};

// Parses the text form into *out; false with a one-line reason when the text
// is malformed or describes frames that could never pass.
bool parse_frame_format(const std::string& text, FrameFormat* out, std::string* error);

// The number of bytes a check's value takes (0 for none).
size_t check_size(CheckKind check);
// Whether the value at f[to .. to + check_size) matches f[from .. to).
bool check_matches(CheckKind check, const uint8_t* f, size_t from, size_t to);
uint16_t crc16_ccitt(const uint8_t* p, size_t n);   // 0x1021, init 0xffff: "123456789" -> 0x29b1
uint16_t crc16_modbus(const uint8_t* p, size_t n);  // 0x8005 reflected, init 0xffff: -> 0x4b37

class FrameDecoder {
 public:
  // Both must be set. The bytes are valid during the call only.
  struct Sink {
    std::function<void(const uint8_t* frame, size_t n)> frame;
    std::function<void(const uint8_t* bytes, size_t n, FrameDrop why)> dropped;
  };

  // The format must have come from parse_frame_format (or be as valid).
  explicit FrameDecoder(const FrameFormat& format);

  // Bytes that arrived at now_ns (any monotonic clock); frames and drops go
  // to the sink, in stream order, before it returns.
  void feed(const uint8_t* data, size_t n, int64_t now_ns, const Sink& sink);
  // Drops a partial frame older than the time-out (call it when nothing came).
  void expire(int64_t now_ns, const Sink& sink);
  // Nanoseconds until the partial frame times out; -1 when none can.
  int64_t ns_to_expiry(int64_t now_ns) const;

  size_t buffered() const { return tail_ - head_; }
  uint64_t frames() const { return frames_; }
  uint64_t dropped_bytes() const { return dropped_bytes_; }
  const FrameFormat& format() const { return f_; }

 private:
  void decode(const Sink& sink);
  bool sync_to_marker(const Sink& sink);
  void resync(FrameDrop why, size_t limit, const Sink& sink);
  size_t find_marker(size_t from, size_t limit) const;
  // One past the first delimiter at or after from, within the maximum; 0 when none.
  size_t find_delimiter(size_t from);
  int64_t frame_length() const;
  void drop(size_t n, FrameDrop why, const Sink& sink);
  void flush_drop(const Sink& sink);
  void expire_held(int64_t now_ns, const Sink& sink);

  FrameFormat f_;
  size_t check_size_;
  size_t least_;
  std::vector<uint8_t> buf_;  // held bytes are buf_[head_ .. tail_), at most f_.max
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t scanned_ = 0;        // how far past head_ the delimiter was looked for
  bool discarding_ = false;   // delimited, no marker: dropping through the next delimiter
  int64_t held_since_ = 0;
  int64_t last_fed_ = 0;
  std::vector<uint8_t> pending_;  // the drop being gathered
  FrameDrop pending_why_ = FrameDrop::kNoise;
  uint64_t frames_ = 0;
  uint64_t dropped_bytes_ = 0;
};

}  // namespace uartlink_tools

#endif  // UARTLINK_TOOLS_COMMON_FRAMES_H
