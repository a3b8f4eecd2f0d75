// --frames FORMAT for watch and term: the bursts read go through a frame
// decoder (tools/common/frames.h), and each frame is shown on a line of its
// own with its check's verdict, each drop marked with its bytes and reason,
// and both written to the session log ("frame" and "drop:REASON" lines).
#ifndef UARTLINK_TOOLS_BRINGUP_FRAME_VIEW_H
#define UARTLINK_TOOLS_BRINGUP_FRAME_VIEW_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "frames.h"

namespace uartlinkctl {

class SessionLog;

// The option's value: the text as given and what it says.
struct FramesOption {
  std::string text;
  uartlink_tools::FrameFormat format;
};
// An ArgParser check for --frames (dest: a FramesOption).
bool check_frames_value(const char* text, void* dest, std::string* error);

constexpr const char kFramesHelp[] =
    "decode frames: KIND[,OPTION]... (length=1:1,adjust=-1,start=a0,check=sum; see docs/bringup-tool.md)";

class FrameView {
 public:
  // Each line (without time or newline) goes to show, with the time (now_s)
  // of the burst that completed it.
  using Show = std::function<void(double t, const std::string& line)>;
  FrameView(const FramesOption& option, SessionLog* log, Show show);

  // A burst whose first byte arrived at `arrived`.
  void feed(const uint8_t* data, size_t n, double arrived);
  // Nothing came: a partial frame may have waited too long.
  void expire(double now);
  // How long a wait for the next burst may take: timeout_ms (-1: no limit),
  // or less when a partial frame would time out first.
  int wait_ms(int timeout_ms, double now) const;

  uint64_t frames() const { return decoder_.frames(); }
  uint64_t dropped_bytes() const { return decoder_.dropped_bytes(); }
  // "frames length=1:1,..." for the header of a session log.
  std::string describe() const { return "frames " + text_; }

 private:
  uartlink_tools::FrameDecoder decoder_;
  uartlink_tools::FrameDecoder::Sink sink_;
  std::string text_;
  SessionLog* log_;
  Show show_;
  double t_ = 0;  // the time of the bytes being decoded
};

}  // namespace uartlinkctl

#endif  // UARTLINK_TOOLS_BRINGUP_FRAME_VIEW_H
