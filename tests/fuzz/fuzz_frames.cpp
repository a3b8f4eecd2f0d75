// libFuzzer target: the bring-up tool's frame decoders. The input is a
// format's text form, a newline, then a stream. A format that parses makes a
// decoder, which gets the stream twice: whole, and cut where the stream's own
// bytes say. Both must give the same frames and drops, never hold more than
// the maximum, and account for every byte (a frame's, a stripped
// delimiter's, dropped, or still held).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "frames.h"

namespace {

struct Run {
  std::vector<uint8_t> out;  // frames and drops, tagged, in order
  size_t accounted = 0;
};

Run decode(const uartlink_tools::FrameFormat& f, const uint8_t* data, size_t n, bool cut) {
  Run r;
  uartlink_tools::FrameDecoder d(f);
  uartlink_tools::FrameDecoder::Sink sink;
  const size_t stripped = f.kind == uartlink_tools::FrameFormat::kDelimited && !f.keep_delimiter
                              ? f.delimiter.size()
                              : 0;
  sink.frame = [&](const uint8_t* p, size_t len) {
    if (len > f.max) __builtin_trap();
    r.out.push_back('F');
    r.out.insert(r.out.end(), p, p + len);
    r.accounted += len + stripped;
  };
  sink.dropped = [&](const uint8_t* p, size_t len, uartlink_tools::FrameDrop why) {
    if (len == 0) __builtin_trap();
    // Adjacent drops of one reason may be gathered differently: one tag a byte.
    for (size_t i = 0; i < len; ++i) {
      r.out.push_back(static_cast<uint8_t>('a' + static_cast<int>(why)));
      r.out.push_back(p[i]);
    }
    r.accounted += len;
  };
  size_t off = 0;
  while (off < n) {
    size_t step = n - off;
    if (cut) step = 1 + data[off] % 17 < step ? 1 + data[off] % 17 : step;
    d.feed(data + off, step, 0, sink);
    if (d.buffered() > f.max) __builtin_trap();
    off += step;
  }
  r.accounted += d.buffered();
  if (r.accounted != n) __builtin_trap();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nl = static_cast<const uint8_t*>(memchr(data, '\n', size < 200 ? size : 200));
  if (nl == nullptr) return 0;
  uartlink_tools::FrameFormat f;
  std::string why;
  const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(nl - data));
  if (!uartlink_tools::parse_frame_format(text, &f, &why)) return 0;
  if (f.max > 4096) return 0;  // keep each run small
  const uint8_t* stream = nl + 1;
  const size_t n = size - static_cast<size_t>(stream - data);
  if (decode(f, stream, n, false).out != decode(f, stream, n, true).out) __builtin_trap();
  return 0;
}
