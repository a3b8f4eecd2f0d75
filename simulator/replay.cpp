/*
 * Turns a session log into the exchanges and unsolicited bursts that a replay plays back. Loading
 * has two passes: the first parses and checks each line up to the first bad one, the second sorts
 * the bursts by time and deals them out. Parsers return false with a reason, to which each caller
 * adds its own context, ending in the file and line. The result is written only in the second
 * pass, so a failed load leaves *out as it was.
 */
#include "replay.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "args.h"
#include "hex.h"

namespace uartlink_sim {
namespace {

// As the simulator's own frames: a burst longer than this is not a burst.
constexpr int64_t kMaxBurst = 1 << 20;
// Ten days in microseconds: longer than any session, small enough to add to.
constexpr int64_t kMaxSeconds = 10 * 24 * 3600;

// Returns false so that a caller can report and leave in one statement; a null `error` drops the
// text.
bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// "12.345678" (any number of fraction digits, at most 6 kept) to microseconds.
bool parse_seconds(const std::string& s, int64_t* us) {
  size_t i = 0;
  int64_t whole = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    whole = whole * 10 + (s[i] - '0');
    // Checked after each digit, so a long run of digits is refused long before `whole` could
    // overflow.
    if (whole > kMaxSeconds) return false;
    ++i;
  }
  if (i == 0) return false;
  int64_t frac = 0;
  int digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 6) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == first) return false;
  }
  if (i != s.size()) return false;
  // Pads the fraction to microseconds: ".5" has frac 5 and one digit, and becomes 500000. Digits
  // past the sixth were dropped, not rounded.
  while (digits < 6) {
    frac *= 10;
    ++digits;
  }
  *us = whole * 1000000 + frac;
  return true;
}

struct Line {
  int64_t us;
  bool tx;
  // A frame or dropped bytes the tool's decoder saw in the rx bursts: a view
  // of bytes the log has already, checked but not played.
  bool decoded = false;
  std::vector<uint8_t> bytes;
};

// "SECONDS DIR COUNT HEX..."
bool parse_line(const std::string& text, Line* out, std::string* error) {
  size_t pos = 0;
  // Takes the next blank-separated word and leaves pos just after it; at the end of the text it
  // returns an empty word, which the checks below refuse.
  auto word = [&]() {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const size_t b = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
    return text.substr(b, pos - b);
  };
  // The three calls run left to right and each moves pos, so their order is the order of the
  // fields.
  const std::string seconds = word(), dir = word(), count = word();
  if (!parse_seconds(seconds, &out->us)) {
    return fail(error, "time '" + seconds + "': give seconds since the start, such as 0.139514");
  }
  out->decoded = dir == "frame" || dir.compare(0, 5, "drop:") == 0;
  if (dir != "tx" && dir != "rx" && !out->decoded) return fail(error, "direction '" + dir + "': give tx or rx");
  out->tx = dir == "tx";
  int64_t n = 0;
  std::string why;
  if (!uartlink_tools::parse_int(count.c_str(), 1, kMaxBurst, &n, &why)) return fail(error, "count: " + why);
  const std::string hex = text.substr(pos);
  if (!uartlink_tools::parse_hex(hex.c_str(), &out->bytes, &why, static_cast<size_t>(kMaxBurst))) {
    return fail(error, "bytes: " + why);
  }
  // The count is a cross-check on the hex, so a line cut short is caught here.
  if (static_cast<int64_t>(out->bytes.size()) != n) {
    return fail(error, "count " + count + " but " + std::to_string(out->bytes.size()) + " bytes");
  }
  return true;
}

}  // namespace

bool load_replay_file(const std::string& path, int64_t window_us, Replay* out, std::string* error) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return fail(error, path + ": " + strerror(errno));
  std::vector<Line> lines;
  int number = 0;
  bool ok = true;
  char* raw = nullptr;
  size_t cap = 0;
  ssize_t got;
  while (ok && (got = getline(&raw, &cap, f)) != -1) {
    ++number;
    std::string text(raw, static_cast<size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos || text[b] == '#') continue;
    Line l;
    std::string why;
    if (!parse_line(text.substr(b), &l, &why)) {
      ok = fail(error, path + ":" + std::to_string(number) + ": " + why);
    } else if (!l.decoded) {
      lines.push_back(std::move(l));
    }
  }
  // getline() returns -1 at the end of the file and on an error alike; ferror() tells them apart.
  if (ok && ferror(f)) ok = fail(error, path + ": read error");
  free(raw);
  fclose(f);
  if (!ok) return false;
  if (lines.empty()) return fail(error, path + ": no bursts in the log");
  // Stable, so bursts with the same time keep the log's order and an rx logged after its tx stays
  // behind it.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.us < b.us; });

  out->exchanges.clear();
  out->unsolicited.clear();
  bool answering = false;  // the rx bursts now are the answer to the last tx
  int64_t command_us = 0, last_us = 0;
  for (Line& l : lines) {
    if (l.tx) {
      out->exchanges.push_back(ReplayExchange{std::move(l.bytes), {}});
      answering = true;
      command_us = last_us = l.us;
    } else if (answering && l.us - last_us <= window_us) {
      out->exchanges.back().answer.push_back(ReplayBurst{l.us - command_us, std::move(l.bytes)});
      last_us = l.us;
    } else {
      // Closes the answer until the next tx; later bursts keep their time since the session's
      // start.
      answering = false;
      out->unsolicited.push_back(ReplayBurst{l.us, std::move(l.bytes)});
    }
  }
  return true;
}

}  // namespace uartlink_sim
