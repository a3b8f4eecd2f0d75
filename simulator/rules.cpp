#include "rules.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "args.h"

namespace uartlink_sim {
namespace {

// Large enough for a response several times any reader's buffer, small
// enough that a typo cannot ask for gigabytes.
constexpr int64_t kMaxRepeat = 16 * 1024 * 1024;
constexpr int64_t kMaxPauseMs = 3600 * 1000;

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Runs of blanks yield no empty tokens, which is why parse_response may look at tok[0] without a
// length check.
std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Returns false so that a caller can set the reason and leave in one statement; a null error drops
// the reason.
bool fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// Appends bytes to the last step when it is bytes too, so that a burst
// written as several tokens is sent as one.
void append_bytes(Response* r, const std::vector<uint8_t>& bytes, bool at_once) {
  if (r->steps.empty() || r->steps.back().kind != Step::kBytes || r->steps.back().at_once != at_once) {
    r->steps.push_back(Step{Step::kBytes, {}, 0, 0, at_once});
  }
  std::vector<uint8_t>& dst = r->steps.back().bytes;
  dst.insert(dst.end(), bytes.begin(), bytes.end());
}

}  // namespace

bool parse_response(const std::string& text, Response* out, std::string* error) {
  out->steps.clear();
  std::string why;
  // Inside "{ ... }": bytes that leave in one write, as two frames joined by
  // a module's buffer do, however the rest is paced.
  bool group = false;
  for (std::string tok : split_blanks(text)) {
    if (!out->steps.empty() && out->steps.back().kind == Step::kHangup) {
      return fail(error, "nothing can follow 'hangup' (found '" + tok + "')");
    }
    if (tok[0] == '{') {
      if (group) return fail(error, "'{' inside '{ ... }'");
      group = true;
      tok.erase(0, 1);
    }
    bool closes = false;
    if (!tok.empty() && tok.back() == '}') {
      if (!group) return fail(error, "'}' without '{'");
      closes = true;
      tok.pop_back();
    }
    if (tok.empty()) {
      if (closes) group = false;
      continue;
    }
    if (group && (tok[0] == '+' || tok == "hangup")) {
      return fail(error, "'" + tok + "' inside '{ ... }', which is one write");
    }
    if (tok[0] == '+') {
      int64_t ms = 0;
      if (!uartlink_tools::parse_int(tok.c_str() + 1, 0, kMaxPauseMs, &ms, &why)) {
        return fail(error, "pause '" + tok + "': " + why);
      }
      out->steps.push_back(Step{Step::kPause, {}, 0, static_cast<uint32_t>(ms)});
    } else if (tok.compare(0, 8, "garbage:") == 0) {
      int64_t n = 0;
      if (!uartlink_tools::parse_int(tok.c_str() + 8, 1, kMaxRepeat, &n, &why)) {
        return fail(error, "'" + tok + "': " + why);
      }
      out->steps.push_back(Step{Step::kGarbage, {}, static_cast<uint32_t>(n), 0, group});
    } else if (tok == "hangup") {
      out->steps.push_back(Step{Step::kHangup, {}, 0, 0});
    } else if (tok == "corrupt") {
      // Spoils the byte before it (a frame's check, when that is its last
      // byte), so the rule still shows the frame as it should be.
      if (out->steps.empty() || out->steps.back().kind != Step::kBytes) {
        return fail(error, "'corrupt' spoils the byte before it, and follows bytes");
      }
      out->steps.back().bytes.back() ^= 0xff;
    } else if (tok.find('*') != std::string::npos) {
      const size_t star = tok.find('*');
      std::vector<uint8_t> b;
      if (star != 2 || !uartlink_tools::parse_hex(tok.substr(0, 2).c_str(), &b, &why)) {
        return fail(error, "'" + tok + "': a repeat is one byte, '*' and a count (ff*5000)");
      }
      int64_t n = 0;
      if (!uartlink_tools::parse_int(tok.c_str() + 3, 1, kMaxRepeat, &n, &why)) {
        return fail(error, "'" + tok + "': " + why);
      }
      append_bytes(out, std::vector<uint8_t>(static_cast<size_t>(n), b[0]), group);
    } else {
      std::vector<uint8_t> b;
      if (!uartlink_tools::parse_hex(tok.c_str(), &b, &why)) {
        return fail(error, "'" + tok + "': " + why);
      }
      append_bytes(out, b, group);
    }
    if (closes) group = false;
  }
  if (group) return fail(error, "'{' without '}'");
  return true;
}

// Splits at the first "=>" and leaves out->where alone; the caller fills it in, knowing where the
// text came from.
bool parse_rule(const std::string& text, Rule* out, std::string* error) {
  const size_t arrow = text.find("=>");
  if (arrow == std::string::npos) return fail(error, "a rule is 'REQUEST => RESPONSE' (no '=>')");
  const std::string req = trim(text.substr(0, arrow));
  if (req.empty()) return fail(error, "a rule needs a request before '=>'");
  std::string why;
  if (!uartlink_tools::parse_hex_pattern(req.c_str(), &out->request, &why)) {
    return fail(error, "request '" + req + "': " + why);
  }
  if (!parse_response(text.substr(arrow + 2), &out->response, &why)) {
    return fail(error, "response: " + why);
  }
  return true;
}

bool parse_framing(const std::string& text, Framing* out, std::string* error) {
  const std::string bad = "framing '" + text + "': give data bits 5-8, parity N O E M or S, stop bits 1 or 2 (8N1)";
  if (text.size() != 3) return fail(error, bad);
  const char d = text[0];
  // Lower case is accepted but stored as upper case, the form bits_per_byte compares with: 'e'
  // becomes 'E'.
  const char p = static_cast<char>(text[1] >= 'a' && text[1] <= 'z' ? text[1] - 'a' + 'A' : text[1]);
  const char s = text[2];
  // strchr also finds the terminating zero of its string, so a zero character needs its own test.
  if (d < '5' || d > '8' || strchr("NOEMS", p) == nullptr || p == '\0' || (s != '1' && s != '2')) {
    return fail(error, bad);
  }
  // Written only once all three characters have passed, so a failure leaves out as it was. "8E1"
  // gives 8, 'E' and 1, which makes 11 bits a byte with the start bit.
  out->data_bits = d - '0';
  out->parity = p;
  out->stop_bits = s - '0';
  return true;
}

namespace {

// "report every MS [count N] [after N] => RESP"
bool parse_report_line(const std::string& line, Report* out, std::string* error) {
  const size_t arrow = line.find("=>");
  if (arrow == std::string::npos) {
    return fail(error, "a report is 'report every MS [count N] [after N] => RESPONSE'");
  }
  const std::vector<std::string> words = split_blanks(line.substr(0, arrow));
  std::string why;
  bool have_every = false;
  // Index 0 is the word "report"; key and value pairs follow in any order. "report every 100 count
  // 3" is read at i = 1 and i = 3. A repeated key overwrites the earlier value, and an absent one
  // keeps the default from Report.
  for (size_t i = 1; i < words.size(); i += 2) {
    const std::string& key = words[i];
    if (i + 1 >= words.size()) return fail(error, "report: '" + key + "' needs a value");
    const char* v = words[i + 1].c_str();
    bool ok;
    if (key == "every") {
      ok = uartlink_tools::parse_int(v, 1, 24 * 3600 * 1000, &out->every_ms, &why);
      have_every = true;
    } else if (key == "count") {
      ok = uartlink_tools::parse_int(v, 1, INT32_MAX, &out->count, &why);
    } else if (key == "after") {
      ok = uartlink_tools::parse_int(v, 0, INT32_MAX, &out->after_frames, &why);
    } else {
      return fail(error, "report: unknown word '" + key + "' (every, count, after)");
    }
    if (!ok) return fail(error, "report " + key + ": " + why);
  }
  if (!have_every) return fail(error, "report: 'every MS' is required");
  if (!parse_response(line.substr(arrow + 2), &out->response, &why)) {
    return fail(error, "report: " + why);
  }
  // Unlike a rule, where an empty response is a valid silent answer, a report has to send
  // something.
  if (out->response.steps.empty()) return fail(error, "report: an empty report sends nothing");
  return true;
}

}  // namespace

bool load_rules_file(const std::string& path, std::vector<Rule>* rules,
                     std::vector<Report>* reports, std::string* error) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return fail(error, path + ": " + strerror(errno));
  int number = 0;
  bool ok = true;
  char* raw = nullptr;
  size_t cap = 0;
  while (ok && getline(&raw, &cap, f) != -1) {
    ++number;
    std::string line = raw;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const std::string text = trim(line);
    if (text.empty()) continue;
    const std::string where = path + ":" + std::to_string(number);
    std::string why;
    if (text.compare(0, 7, "report ") == 0 || text == "report") {
      Report r;
      if (!parse_report_line(text, &r, &why)) {
        ok = fail(error, where + ": " + why);
      } else {
        reports->push_back(r);
      }
    } else {
      Rule r;
      if (!parse_rule(text, &r, &why)) {
        ok = fail(error, where + ": " + why);
      } else {
        r.where = where;
        r.file = path;
        r.line = number;
        rules->push_back(r);
      }
    }
  }
  if (ok && ferror(f)) ok = fail(error, path + ": read error");
  free(raw);
  fclose(f);
  return ok;
}

namespace {

// The frames a request matches: its length, and each byte a value or -1 for
// any value.
using Cube = std::vector<int>;

Cube cube_of(const uartlink_tools::HexPattern& p) {
  Cube c(p.bytes.size());
  for (size_t i = 0; i < c.size(); ++i) c[i] = p.care[i] ? p.bytes[i] : -1;
  return c;
}

bool disjoint(const Cube& a, const Cube& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] >= 0 && b[i] >= 0 && a[i] != b[i]) return true;
  }
  return false;
}

// Every frame of b is a frame of a.
bool contains(const Cube& a, const Cube& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] >= 0 && a[i] != b[i]) return false;
  }
  return true;
}

// How far covered() may go: bytes compared in all, and wildcards split in
// one chain. A rule that would need more gets no warning.
constexpr int64_t kMaxWork = int64_t{1} << 26;
constexpr int kMaxDepth = 32;

// Whether the union of the cubes of `earlier` (indices into all, all of b's
// length) holds every frame of b; the ones that were needed go into *used.
// Splits b on a wildcard byte where an earlier cube has a value: one part for
// each such value and one for all the other values together. Each call
// spends its comparisons from *work; when that runs out, or the splits go
// deeper than kMaxDepth, the answer is "no".
bool covered(const Cube& b, const std::vector<Cube>& all, const std::vector<size_t>& earlier,
             std::vector<bool>* used, int64_t* work, int depth) {
  *work -= static_cast<int64_t>(earlier.size() + 1) * static_cast<int64_t>(b.size());
  if (*work < 0 || depth > kMaxDepth) return false;
  std::vector<size_t> live;
  for (size_t i : earlier) {
    if (disjoint(all[i], b)) continue;
    if (contains(all[i], b)) {
      (*used)[i] = true;
      return true;
    }
    live.push_back(i);
  }
  if (live.empty()) return false;
  // A live cube that does not contain b has a value where b has a wildcard.
  size_t at = b.size();
  for (size_t pos = 0; pos < b.size() && at == b.size(); ++pos) {
    if (b[pos] >= 0) continue;
    for (size_t i : live) {
      if (all[i][pos] >= 0) {
        at = pos;
        break;
      }
    }
  }
  if (at == b.size()) return false;
  bool seen[256] = {};
  int distinct = 0;
  for (size_t i : live) {
    const int v = all[i][at];
    if (v >= 0 && !seen[v]) {
      seen[v] = true;
      ++distinct;
    }
  }
  Cube part = b;
  for (int v = 0; v < 256; ++v) {
    if (!seen[v]) continue;
    part[at] = v;
    if (!covered(part, all, live, used, work, depth + 1)) return false;
  }
  if (distinct < 256) {
    // All the values no live cube names behave alike: one stands for them.
    int other = 0;
    while (seen[other]) ++other;
    part[at] = other;
    if (!covered(part, all, live, used, work, depth + 1)) return false;
  }
  return true;
}

// "line 3" within the same file, else where the rule came from.
std::string name_of(const Rule& earlier, const Rule& later) {
  if (!earlier.file.empty() && earlier.file == later.file) return "line " + std::to_string(earlier.line);
  return earlier.where;
}

}  // namespace

std::vector<std::string> shadowed_rule_warnings(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  std::vector<Cube> cubes;
  for (const Rule& r : rules) cubes.push_back(cube_of(r.request));
  // One allowance for the whole set: a huge rules file costs its start-up
  // a bounded time, and the rules past it are not looked at.
  int64_t work = kMaxWork;
  for (size_t k = 1; k < rules.size() && work > 0; ++k) {
    std::vector<size_t> earlier;
    for (size_t i = 0; i < k; ++i) {
      if (cubes[i].size() == cubes[k].size()) earlier.push_back(i);
    }
    if (earlier.empty()) continue;
    std::vector<bool> used(rules.size(), false);
    if (!covered(cubes[k], cubes, earlier, &used, &work, 0)) continue;
    std::vector<size_t> by;
    for (size_t i = 0; i < k; ++i) {
      if (used[i]) by.push_back(i);
    }
    std::string msg = rules[k].where + ": warning: rule '" + uartlink_tools::format_pattern(rules[k].request) +
                      "' never matches: ";
    if (by.size() == 1) {
      msg += name_of(rules[by[0]], rules[k]) + " ('" + uartlink_tools::format_pattern(rules[by[0]].request) +
             "') is tried first and takes all its frames";
    } else {
      // "lines 2, 3 and 5" when they are all lines of its file.
      bool same_file = true;
      for (size_t i : by) same_file = same_file && name_of(rules[i], rules[k]).compare(0, 5, "line ") == 0;
      // At most kNamed of them by name, then how many more.
      constexpr size_t kNamed = 5;
      const size_t named = by.size() > kNamed + 1 ? kNamed : by.size();
      for (size_t j = 0; j < named; ++j) {
        std::string name = name_of(rules[by[j]], rules[k]);
        if (same_file) name = j == 0 ? "lines " + name.substr(5) : name.substr(5);
        msg += (j == 0 ? "" : j + 1 == by.size() ? " and " : ", ") + name;
      }
      if (named < by.size()) msg += " and " + std::to_string(by.size() - named) + " more";
      msg += " are tried first and take all its frames between them";
    }
    out.push_back(msg);
  }
  return out;
}

}  // namespace uartlink_sim
