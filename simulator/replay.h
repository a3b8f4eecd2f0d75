// A session log played back as the far end: what the module sent after each
// command the host sent, and what it sent on its own.
//
// The log is text, one burst a line, '#' lines and blank lines skipped:
//   SECONDS DIR COUNT HEX...      e.g.   0.139514 tx 5 a0 04 01 89 d2
// SECONDS since the session's start (for rx, when the burst's first byte
// arrived), DIR from the host's side (tx: host to module, rx: module to
// host), COUNT, then COUNT bytes as hex pairs.
#ifndef UARTLINK_SIMULATOR_REPLAY_H
#define UARTLINK_SIMULATOR_REPLAY_H

#include <stdint.h>

#include <string>
#include <vector>

namespace uartlink_sim {

struct ReplayBurst {
  int64_t at_us;  // after its command's first byte, or since the session's start
  std::vector<uint8_t> bytes;
};

// One tx burst of the log and the rx bursts that answered it.
struct ReplayExchange {
  std::vector<uint8_t> command;
  std::vector<ReplayBurst> answer;  // at_us after the command; may be empty
};

struct Replay {
  std::vector<ReplayExchange> exchanges;  // in the log's order
  std::vector<ReplayBurst> unsolicited;   // at_us since the session's start
};

// Reads a log. Its bursts are taken in the order of their times (a burst
// logged a little after one that came later is put back in its place). The
// rx bursts after a tx are its answer while each starts within window_us of
// the burst before it (the tx for the first); the first that starts later,
// every rx after it up to the next tx, and every rx before the first tx are
// unsolicited. Fails with "FILE:LINE: REASON" (or "FILE: REASON") in *error.
bool load_replay_file(const std::string& path, int64_t window_us, Replay* out, std::string* error);

}  // namespace uartlink_sim

#endif  // UARTLINK_SIMULATOR_REPLAY_H
