/*
 * Turns hex text into bytes and bytes back into text. Both parse functions go through one scanner,
 * which walks the text group by group and takes digits in pairs; the pattern form also fills a
 * parallel list telling which bytes must match. The formatters run the other way, and
 * format_pattern reuses format_hex for single bytes. Nothing is kept between calls.
 */
#include "hex.h"

#include <stdio.h>

namespace uartlink_tools {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Between bytes: blanks, colons and commas ("a0 04", "a0:04", "a0,04").
bool is_blank(char c) { return c == ' ' || c == '\t' || c == ':' || c == ','; }

// A character as it can be quoted in a one-line reason.
std::string shown(char c) {
  // A plain char may be signed, so a byte such as 0xe9 would widen to a negative int and print as
  // ffffffe9.
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  char buf[8];
  snprintf(buf, sizeof buf, "0x%02x", u);
  return buf;
}

// Output is cleared first and filled as pairs are read, so a failure part-way leaves the bytes
// before it in place. Wildcards need a non-null care, since that branch does not test it.
bool parse_any(const char* text, bool wildcards, std::vector<uint8_t>* bytes,
               std::vector<bool>* care, std::string* error, size_t max_bytes) {
  bytes->clear();
  if (care != nullptr) care->clear();
  auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (text == nullptr) return fail("no hex bytes");
  size_t i = 0;
  while (text[i] != '\0') {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    // A group: characters up to the next separator or the end, taken in
    // pairs, after an optional "0x".
    if (text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      i += 2;
      if (text[i] == '\0' || is_blank(text[i])) {
        // i is already past the prefix, so i - 1 is the 1-based column of its '0': a text of just
        // "0x" reports column 1.
        return fail("'0x' without hex digits at column " + std::to_string(i - 1));
      }
    }
    const size_t start = i;
    while (text[i] != '\0' && !is_blank(text[i])) {
      const char a = text[i];
      // Reading one ahead stays inside the text: a is not NUL, so b is at worst the terminator.
      const char b = text[i + 1];
      if (wildcards && a == '?') {
        if (b != '?') {
          // The backslash keeps two question marks and a quote from forming a trigraph, which
          // older standards turn into '^'.
          return fail("a wildcard is '?\?', a whole byte (column " + std::to_string(i + 1) + ")");
        }
        if (bytes->size() >= max_bytes) {
          return fail("more than " + std::to_string(max_bytes) + " bytes");
        }
        bytes->push_back(0);
        care->push_back(false);
        i += 2;
        continue;
      }
      const int hi = digit_value(a);
      if (hi < 0) {
        return fail("not a hex digit: " + shown(a) + " at column " + std::to_string(i + 1));
      }
      if (b == '\0' || is_blank(b)) {
        // The quote starts after any "0x" and ends at the unpaired digit: "0xa00" is reported as
        // 'a00'.
        return fail("odd number of hex digits in '" + std::string(text + start, i + 1 - start) +
                    "'");
      }
      const int lo = digit_value(b);
      if (lo < 0) {
        return fail("not a hex digit: " + shown(b) + " at column " + std::to_string(i + 2));
      }
      // Tested before the push, so exactly max_bytes bytes still pass.
      if (bytes->size() >= max_bytes) {
        return fail("more than " + std::to_string(max_bytes) + " bytes");
      }
      bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
      if (care != nullptr) care->push_back(true);
      i += 2;
    }
  }
  if (bytes->empty()) return fail("no hex bytes");
  return true;
}

}  // namespace

bool parse_hex(const char* text, std::vector<uint8_t>* out, std::string* error, size_t max_bytes) {
  return parse_any(text, false, out, nullptr, error, max_bytes);
}

bool parse_hex_pattern(const char* text, HexPattern* out, std::string* error, size_t max_bytes) {
  return parse_any(text, true, &out->bytes, &out->care, error, max_bytes);
}

bool pattern_matches(const HexPattern& pattern, const uint8_t* data, size_t n) {
  if (n != pattern.bytes.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    // A wildcard's stored 0 is a placeholder, so care is tested before the bytes are compared.
    if (pattern.care[i] && pattern.bytes[i] != data[i]) return false;
  }
  return true;
}

constexpr char kDigits[] = "0123456789abcdef";

std::string format_hex(const uint8_t* data, size_t n, bool spaced) {
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (spaced && i > 0) s += ' ';
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 0xf];
  }
  return s;
}

std::string format_pattern(const HexPattern& pattern) {
  std::string s;
  for (size_t i = 0; i < pattern.bytes.size(); ++i) {
    if (i > 0) s += ' ';
    s += pattern.care[i] ? format_hex(&pattern.bytes[i], 1) : std::string("??");
  }
  return s;
}

std::string hex_dump(const uint8_t* data, size_t n) {
  // Offsets take four digits, or as many as the largest offset needs.
  int width = 4;
  // The width follows the last byte's offset: 65536 bytes end at 0xffff and keep four digits, one
  // more needs five.
  const size_t last = n > 0 ? n - 1 : 0;
  while (width < 16 && (last >> (4 * width)) != 0) ++width;
  std::string s;
  char buf[32];
  for (size_t line = 0; line < n; line += 16) {
    for (int d = width - 1; d >= 0; --d) s += kDigits[(line >> (4 * d)) & 0xf];
    s += ' ';
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < n) {
        snprintf(buf, sizeof buf, " %02x", data[line + i]);
        s += buf;
      } else {
        // Pads a short last line so its text column lines up with the others.
        s += "   ";
      }
    }
    s += "  |";
    for (size_t i = 0; i < 16 && line + i < n; ++i) {
      const uint8_t c = data[line + i];
      s += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    s += "|\n";
  }
  return s;
}

}  // namespace uartlink_tools
