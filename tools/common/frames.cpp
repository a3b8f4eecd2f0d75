#include "frames.h"

#include <string.h>

#include <algorithm>

#include "args.h"
#include "hex.h"

namespace uartlink_tools {

namespace {

// By FrameDrop, in its order: the reason in words, and its word in the session log.
struct DropText {
  const char* reason;
  const char* word;
};
constexpr DropText kDropTexts[] = {{"noise before a start marker", "noise"},
                                   {"length out of range", "length"},
                                   {"check failed", "check"},
                                   {"no delimiter within the maximum length", "too-long"},
                                   {"partial frame timed out", "timeout"}};
static_assert(sizeof kDropTexts / sizeof kDropTexts[0] == static_cast<size_t>(FrameDrop::kTimeout) + 1,
              "one text for each reason");

}  // namespace

const char* drop_reason(FrameDrop why) { return kDropTexts[static_cast<size_t>(why)].reason; }

const char* drop_word(FrameDrop why) { return kDropTexts[static_cast<size_t>(why)].word; }

// --- Checks -----------------------------------------------------------------------

namespace {

uint16_t crc16(const uint8_t* p, size_t n, uint16_t poly, bool reflected) {
  uint32_t crc = 0xffff;
  for (size_t i = 0; i < n; ++i) {
    if (reflected) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ poly : crc >> 1;
    } else {
      crc ^= static_cast<uint32_t>(p[i]) << 8;
      for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) != 0 ? ((crc << 1) ^ poly) & 0xffff : (crc << 1) & 0xffff;
    }
  }
  return static_cast<uint16_t>(crc);
}

}  // namespace

uint16_t crc16_ccitt(const uint8_t* p, size_t n) { return crc16(p, n, 0x1021, false); }

uint16_t crc16_modbus(const uint8_t* p, size_t n) { return crc16(p, n, 0xa001, true); }

size_t check_size(CheckKind check) {
  switch (check) {
    case CheckKind::kNone:
      return 0;
    case CheckKind::kXor:
    case CheckKind::kSum:
      return 1;
    case CheckKind::kCrc16Ccitt:
    case CheckKind::kCrc16Modbus:
      return 2;
  }
  return 0;
}

bool check_matches(CheckKind check, const uint8_t* f, size_t from, size_t to) {
  switch (check) {
    case CheckKind::kNone:
      return true;
    case CheckKind::kXor: {
      uint8_t x = 0;
      for (size_t i = from; i < to; ++i) x ^= f[i];
      return x == f[to];
    }
    case CheckKind::kSum: {
      uint8_t s = 0;
      for (size_t i = from; i <= to; ++i) s = static_cast<uint8_t>(s + f[i]);
      return s == 0;
    }
    case CheckKind::kCrc16Ccitt:  // high byte first
      return crc16_ccitt(f + from, to - from) == (f[to] << 8 | f[to + 1]);
    case CheckKind::kCrc16Modbus:  // low byte first
      return crc16_modbus(f + from, to - from) == (f[to + 1] << 8 | f[to]);
  }
  return false;
}

// --- The text form ---------------------------------------------------------------------

namespace {

bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

struct CheckName {
  const char* name;
  CheckKind kind;
};
constexpr CheckName kChecks[] = {{"xor", CheckKind::kXor},
                                 {"sum", CheckKind::kSum},
                                 {"crc16-ccitt", CheckKind::kCrc16Ccitt},
                                 {"crc16-modbus", CheckKind::kCrc16Modbus}};

bool parse_size(const std::string& key, const std::string& v, int64_t min, int64_t max, int64_t* out,
                std::string* error) {
  std::string why;
  if (!parse_int(v.c_str(), min, max, out, &why)) return fail(error, key + ": " + why);
  return true;
}

bool parse_bytes(const std::string& key, const std::string& v, std::vector<uint8_t>* out, std::string* error) {
  std::string why;
  if (!parse_hex(v.c_str(), out, &why, 256)) return fail(error, key + ": " + why);
  return true;
}

}  // namespace

bool parse_frame_format(const std::string& text, FrameFormat* out, std::string* error) {
  FrameFormat f;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  bool have_kind = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const size_t eq = part.find('=');
    const std::string key = part.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
    if (key.empty()) return fail(error, "'" + text + "': an empty item (KIND[,OPTION]...)");
    if (eq == std::string::npos && key != "keep") return fail(error, "'" + key + "' needs '=VALUE'");
    int64_t n = 0;
    if (key == "fixed" || key == "delim" || key == "length") {
      if (have_kind) return fail(error, "'" + key + "': one of fixed=, delim= and length= only");
      if (i != 0) return fail(error, "'" + key + "': the kind comes first");
      have_kind = true;
      if (key == "fixed") {
        f.kind = FrameFormat::kFixed;
        if (!parse_size(key, value, 1, static_cast<int64_t>(kFrameLimit), &n, error)) return false;
        f.fixed = static_cast<size_t>(n);
      } else if (key == "delim") {
        f.kind = FrameFormat::kDelimited;
        if (!parse_bytes(key, value, &f.delimiter, error)) return false;
      } else {
        f.kind = FrameFormat::kLengthField;
        const size_t colon = value.find(':');
        if (colon == std::string::npos) return fail(error, "length: give OFFSET:SIZE (1:1)");
        if (!parse_size("length OFFSET", value.substr(0, colon), 0, 65535, &n, error)) return false;
        f.field_offset = static_cast<size_t>(n);
        if (!parse_size("length SIZE", value.substr(colon + 1), 1, 4, &n, error)) return false;
        if (n == 3) return fail(error, "length SIZE: 1, 2 or 4 bytes, not 3");
        f.field_size = static_cast<size_t>(n);
      }
      continue;
    }
    if (!have_kind) return fail(error, "'" + key + "': the kind comes first (fixed=N, delim=HEX or length=OFFSET:SIZE)");
    if (key == "start") {
      if (!parse_bytes(key, value, &f.marker, error)) return false;
    } else if (key == "check") {
      bool known = false;
      for (const CheckName& c : kChecks) {
        if (value == c.name) {
          f.check = c.kind;
          known = true;
        }
      }
      if (!known) return fail(error, "check: '" + value + "' is not xor, sum, crc16-ccitt or crc16-modbus");
    } else if (key == "check-from") {
      if (!parse_size(key, value, 0, 65535, &n, error)) return false;
      f.check_from = static_cast<size_t>(n);
    } else if (key == "max") {
      if (f.kind == FrameFormat::kFixed) return fail(error, "max: a fixed-length frame's maximum is its length");
      if (!parse_size(key, value, 1, static_cast<int64_t>(kFrameLimit), &n, error)) return false;
      f.max = static_cast<size_t>(n);
    } else if (key == "timeout") {
      if (!parse_size(key, value, 0, 3600 * 1000, &n, error)) return false;
      f.timeout_ms = n;
    } else if (key == "keep" && f.kind == FrameFormat::kDelimited) {
      if (eq != std::string::npos) return fail(error, "keep takes no value");
      f.keep_delimiter = true;
    } else if (key == "order" && f.kind == FrameFormat::kLengthField) {
      if (value != "be" && value != "le") return fail(error, "order: be or le, not '" + value + "'");
      f.big_endian = value == "be";
    } else if (key == "adjust" && f.kind == FrameFormat::kLengthField) {
      if (!parse_size(key, value, -65536, 65536, &n, error)) return false;
      f.adjustment = n;
    } else {
      return fail(error, "'" + key + "' is not an option of this kind of frame");
    }
  }
  if (!have_kind) return fail(error, "no kind of frame (fixed=N, delim=HEX or length=OFFSET:SIZE)");
  if (f.kind == FrameFormat::kFixed) f.max = f.fixed;
  // The check value comes after the marker, the length field and the first
  // byte it covers; a delimiter after all of them.
  size_t head = std::max(f.marker.size(), f.check_from);
  if (f.kind == FrameFormat::kLengthField) head = std::max(head, f.field_offset + f.field_size);
  size_t least = head + check_size(f.check);
  if (f.kind == FrameFormat::kDelimited) least += f.delimiter.size();
  if (least > f.max) {
    return fail(error, f.kind == FrameFormat::kFixed
                           ? "frames of " + std::to_string(f.fixed) + " bytes cannot hold the marker and the check"
                           : "max " + std::to_string(f.max) + " is below the least frame, " + std::to_string(least));
  }
  *out = f;
  return true;
}

// --- The decoder: one loop for every kind -------------------------------------------

FrameDecoder::FrameDecoder(const FrameFormat& format) : f_(format), check_size_(check_size(format.check)) {
  size_t head = std::max(f_.marker.size(), f_.check_from);
  if (f_.kind == FrameFormat::kLengthField) head = std::max(head, f_.field_offset + f_.field_size);
  least_ = std::max<size_t>(head + check_size_ + (f_.kind == FrameFormat::kDelimited ? f_.delimiter.size() : 0), 1);
  if (f_.kind == FrameFormat::kFixed) f_.max = f_.fixed;
}

void FrameDecoder::feed(const uint8_t* data, size_t n, int64_t now_ns, const Sink& sink) {
  expire_held(now_ns, sink);
  const size_t before = tail_ - head_;
  size_t consumed = 0;
  while (n > 0) {
    // Never more than the maximum held: take what fits, decode, make room.
    if (head_ > 0) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.begin() + static_cast<std::ptrdiff_t>(tail_),
                buf_.begin());
      tail_ -= head_;
      head_ = 0;
    }
    const size_t room = std::min(f_.max - tail_, n);
    if (buf_.size() < tail_ + room) buf_.resize(std::min(f_.max, std::max(tail_ + room, 2 * buf_.size())));
    if (tail_ == 0) held_since_ = now_ns;
    memcpy(buf_.data() + tail_, data, room);
    tail_ += room;
    data += room;
    n -= room;
    const size_t h0 = head_;
    decode(sink);
    consumed += head_ - h0;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // The bytes held now all came in this call: their age starts now.
  if (consumed >= before) held_since_ = now_ns;
  last_fed_ = now_ns;
  flush_drop(sink);
}

void FrameDecoder::expire(int64_t now_ns, const Sink& sink) {
  expire_held(now_ns, sink);
  flush_drop(sink);
}

int64_t FrameDecoder::ns_to_expiry(int64_t now_ns) const {
  if (f_.timeout_ms == 0 || tail_ == head_) return -1;
  return std::max<int64_t>(0, held_since_ + f_.timeout_ms * 1000000 - now_ns);
}

// A partial frame that waited too long is dropped up to the next place a
// frame could start, and what follows decoded again, so that noise that
// looked like the start of a long frame does not take a whole frame behind it
// down too. After a quiet time-out every held byte is old: on until none is.
void FrameDecoder::expire_held(int64_t now_ns, const Sink& sink) {
  const int64_t limit = f_.timeout_ms * 1000000;
  if (limit == 0 || tail_ == head_ || now_ns - held_since_ < limit) return;
  const bool all_old = now_ns - last_fed_ >= limit;
  do {
    size_t to;
    if (discarding_ || (f_.kind == FrameFormat::kDelimited && f_.marker.empty())) {
      to = tail_;
      discarding_ = false;
    } else if (!f_.marker.empty()) {
      to = find_marker(head_ + 1, tail_);
    } else {
      to = head_ + 1;
    }
    drop(to - head_, FrameDrop::kTimeout, sink);
    decode(sink);
  } while (all_old && tail_ > head_);
  if (head_ == tail_) head_ = tail_ = 0;
  held_since_ = now_ns;
}

void FrameDecoder::decode(const Sink& sink) {
  const size_t mlen = f_.marker.size();
  const size_t dlen = f_.delimiter.size();
  while (tail_ > head_) {
    size_t held = tail_ - head_;
    if (discarding_) {
      const size_t end = find_delimiter(head_);
      if (end == 0) {
        // Keep what could be the start of the delimiter.
        const size_t keep = std::min(held, dlen - 1);
        if (held > keep) drop(held - keep, FrameDrop::kTooLong, sink);
        return;
      }
      drop(end - head_, FrameDrop::kTooLong, sink);
      discarding_ = false;
      continue;
    }
    if (mlen > 0 && !sync_to_marker(sink)) return;
    held = tail_ - head_;
    size_t total = 0;
    size_t body = 0;     // the frame's bytes without a stripped delimiter
    size_t checked = 0;  // the bytes up to the end of the check value
    if (f_.kind == FrameFormat::kFixed) {
      if (held < f_.fixed) return;
      total = body = checked = f_.fixed;
    } else if (f_.kind == FrameFormat::kLengthField) {
      if (held < f_.field_offset + f_.field_size) return;
      const int64_t len = frame_length();
      if (len < static_cast<int64_t>(least_) || len > static_cast<int64_t>(f_.max)) {
        resync(FrameDrop::kLength, head_ + f_.field_offset + f_.field_size, sink);
        continue;
      }
      total = body = checked = static_cast<size_t>(len);
      if (held < total) return;
    } else {
      const size_t end = find_delimiter(head_ + mlen);
      if (end == 0) {
        if (held < f_.max) return;
        // A full buffer and no delimiter: this frame cannot end in time.
        if (mlen > 0) {
          resync(FrameDrop::kTooLong, head_ + f_.max, sink);
        } else {
          discarding_ = true;
        }
        continue;
      }
      total = end - head_;
      checked = total - dlen;
      body = f_.keep_delimiter ? total : checked;
      if (checked + dlen < least_) {
        resync(FrameDrop::kLength, end, sink);
        continue;
      }
    }
    if (check_size_ > 0 &&
        !check_matches(f_.check, buf_.data(), head_ + f_.check_from, head_ + checked - check_size_)) {
      resync(FrameDrop::kCheck, head_ + total, sink);
      continue;
    }
    flush_drop(sink);
    const size_t at = head_;
    head_ += total;
    scanned_ = 0;
    ++frames_;
    sink.frame(buf_.data() + at, body);
  }
}

// Drops what comes before the start marker; false when the marker is not
// (wholly) held yet, after keeping what could be its first bytes.
bool FrameDecoder::sync_to_marker(const Sink& sink) {
  const size_t at = find_marker(head_, tail_);
  drop(at - head_, FrameDrop::kNoise, sink);
  return tail_ - head_ >= f_.marker.size();
}

// Drops the frame start that turned out wrong, up to the next place a frame
// could start: the next marker within the bytes the verdict was made on (up
// to limit, all held), or without a marker the next byte, or for a delimited
// frame the delimiter's end (limit). Looking no further makes what is dropped
// for this reason the same however the stream was cut.
void FrameDecoder::resync(FrameDrop why, size_t limit, const Sink& sink) {
  size_t to;
  if (!f_.marker.empty()) {
    to = find_marker(head_ + 1, limit);
  } else if (f_.kind == FrameFormat::kDelimited) {
    to = limit;
  } else {
    to = head_ + 1;
  }
  drop(to - head_, why, sink);
}

// The first place in [from, limit) where the marker starts, or where the
// bytes up to limit could still grow into it; limit when neither.
size_t FrameDecoder::find_marker(size_t from, size_t limit) const {
  const size_t mlen = f_.marker.size();
  for (size_t i = from; i < limit; ++i) {
    const size_t n = std::min(mlen, limit - i);
    if (memcmp(buf_.data() + i, f_.marker.data(), n) == 0) return i;
  }
  return limit;
}

size_t FrameDecoder::find_delimiter(size_t from) {
  const size_t start = std::max(from, head_ + scanned_);
  const size_t dlen = f_.delimiter.size();
  // Within the maximum only: a delimiter past it cannot end this frame.
  const size_t end = std::min(tail_, head_ + f_.max);
  for (size_t i = start; i + dlen <= end; ++i) {
    if (memcmp(buf_.data() + i, f_.delimiter.data(), dlen) == 0) return i + dlen;
  }
  const size_t next = end >= dlen ? std::max(start, end - dlen + 1) : start;
  scanned_ = next - head_;
  return 0;
}

int64_t FrameDecoder::frame_length() const {
  uint64_t v = 0;
  const size_t at = head_ + f_.field_offset;
  for (size_t k = 0; k < f_.field_size; ++k) {
    v = v << 8 | buf_[at + (f_.big_endian ? k : f_.field_size - 1 - k)];
  }
  return static_cast<int64_t>(f_.field_offset + f_.field_size) + static_cast<int64_t>(v) + f_.adjustment;
}

// Drops n bytes at head_, gathered with an adjacent drop of the same reason.
void FrameDecoder::drop(size_t n, FrameDrop why, const Sink& sink) {
  if (n == 0) return;
  if (!pending_.empty() && (pending_why_ != why || pending_.size() + n > f_.max)) flush_drop(sink);
  pending_.insert(pending_.end(), buf_.begin() + static_cast<std::ptrdiff_t>(head_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(head_ + n));
  pending_why_ = why;
  head_ += n;
  scanned_ = 0;
  dropped_bytes_ += n;
}

void FrameDecoder::flush_drop(const Sink& sink) {
  if (pending_.empty()) return;
  std::vector<uint8_t> bytes;
  bytes.swap(pending_);
  sink.dropped(bytes.data(), bytes.size(), pending_why_);
}

}  // namespace uartlink_tools
