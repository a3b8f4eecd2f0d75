// What the module simulator answers: rules that map a received frame to a
// response burst, the response language, the line framing and the
// unsolicited reports, parsed from the rules file and the command line.
#ifndef UARTLINK_SIMULATOR_RULES_H
#define UARTLINK_SIMULATOR_RULES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "hex.h"

namespace uartlink_sim {

// One step of a response: bytes to send, a pause, or the hang-up.
struct Step {
  enum Kind { kBytes, kGarbage, kPause, kHangup };
  Kind kind;
  std::vector<uint8_t> bytes;  // kBytes
  uint32_t count;              // kGarbage: how many bytes
  uint32_t pause_ms;           // kPause
  bool at_once = false;        // kBytes, kGarbage: one write, not paced ("{ ... }")
};

// A response burst as written: its steps in order. Empty answers nothing.
struct Response {
  std::vector<Step> steps;
};

struct Rule {
  uartlink_tools::HexPattern request;
  Response response;
  std::string where;  // "FILE:LINE" or "--rule N", for messages
  std::string file;   // the rules file it came from; empty for --rule
  int line = 0;       // its line in that file
};

// An unsolicited burst, sent every every_ms for count times (-1: until
// stopped), the first one every_ms after the start, or after the answer to
// the after_frames-th received frame when that is above 0.
struct Report {
  Response response;
  int64_t every_ms = 0;
  int64_t count = -1;
  int64_t after_frames = 0;
};

// Bits one byte takes on the line: start, data, parity, stop.
struct Framing {
  int data_bits = 8;
  char parity = 'N';
  int stop_bits = 1;
  int bits_per_byte() const { return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits; }
};

// Each parser returns false with a one-line reason in *error.
bool parse_response(const std::string& text, Response* out, std::string* error);
// "REQ => RESP".
bool parse_rule(const std::string& text, Rule* out, std::string* error);
// "8N1": data bits 5..8, parity N O E M S, stop bits 1 or 2.
bool parse_framing(const std::string& text, Framing* out, std::string* error);

// A rules file: one rule a line, blank lines and '#' comments skipped, and
// report lines ("report every MS [count N] [after N] => RESP"). The reason of
// a failure starts with "FILE:LINE: ".
bool load_rules_file(const std::string& path, std::vector<Rule>* rules,
                     std::vector<Report>* reports, std::string* error);

// Rules that can never match because the rules tried before them take every
// frame they would match, alone or between them: one message for each,
// "WHERE: warning: rule 'REQ' never matches: line 3 ('PAT') is tried first
// and takes all its frames". Rules that would take more than a fixed amount
// of work to decide are left without a message.
std::vector<std::string> shadowed_rule_warnings(const std::vector<Rule>& rules);

}  // namespace uartlink_sim

#endif  // UARTLINK_SIMULATOR_RULES_H
