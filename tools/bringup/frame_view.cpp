/*
 * Turns received bursts into text lines for frames and drops. feed and expire store the time in t_
 * and run the decoder, which reports through two callbacks; these write to the log, if there is
 * one, then pass a line to show_. wait_ms bounds the caller's wait so that expire can run in time.
 */
#include "frame_view.h"


#include <algorithm>

#include "ctl.h"
#include "hex.h"

namespace uartlinkctl {

namespace {

// Dropped bytes are shown up to here (noise can be long); the log has them all.
constexpr size_t kShownDrop = 32;

int64_t to_ns(double t) { return static_cast<int64_t>(t * 1e9); }

}  // namespace

bool check_frames_value(const char* text, void* dest, std::string* error) {
  FramesOption* o = static_cast<FramesOption*>(dest);
  if (!uartlink_tools::parse_frame_format(text, &o->format, error)) return false;
  o->text = text;
  return true;
}

FrameView::FrameView(const FramesOption& option, SessionLog* log, Show show)
    : decoder_(option.format), text_(option.text), log_(log), show_(std::move(show)) {
  const bool checked = option.format.check != uartlink_tools::CheckKind::kNone;
  // Both callbacks capture this, so a copied or moved FrameView would still call into the old
  // object.
  sink_.frame = [this, checked](const uint8_t* p, size_t n) {
    if (log_ != nullptr) log_->write(t_, "frame", p, n);
    show_(t_, "frame " + std::to_string(decoder_.frames()) + ": " + plural(static_cast<int64_t>(n), "byte", "bytes") +
                  (checked ? ", check ok: " : ", no check: ") + uartlink_tools::format_hex(p, n));
  };
  sink_.dropped = [this](const uint8_t* p, size_t n, uartlink_tools::FrameDrop why) {
    if (log_ != nullptr) log_->write(t_, (std::string("drop:") + uartlink_tools::drop_word(why)).c_str(), p, n);
    const size_t shown = std::min(n, kShownDrop);
    std::string line = "DROPPED " + plural(static_cast<int64_t>(n), "byte", "bytes") + " (" +
                       uartlink_tools::drop_reason(why) + "): " + uartlink_tools::format_hex(p, shown);
    // Of 40 dropped bytes, 32 are shown and "(8 more)" follows.
    if (shown < n) line += " ... (" + std::to_string(n - shown) + " more)";
    show_(t_, line);
  };
}

void FrameView::feed(const uint8_t* data, size_t n, double arrived) {
  // Set before decoding, because the callbacks read t_.
  t_ = arrived;
  decoder_.feed(data, n, to_ns(arrived), sink_);
}

void FrameView::expire(double now) {
  t_ = now;
  decoder_.expire(to_ns(now), sink_);
}

int FrameView::wait_ms(int timeout_ms, double now) const {
  const int64_t ns = decoder_.ns_to_expiry(to_ns(now));
  if (ns < 0) return timeout_ms;
  // Goes past the expiry, so the wait cannot end just short of it: 2500000 ns gives 3 ms, 0 gives
  // 1.
  const int64_t ms = ns / 1000000 + 1;
  return timeout_ms >= 0 && timeout_ms < ms ? timeout_ms : static_cast<int>(ms);
}

}  // namespace uartlinkctl
