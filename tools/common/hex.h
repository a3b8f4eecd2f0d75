// Hex text to bytes and back, for the command-line tools.
//
// Accepted hex: pairs of digits (either case), each byte's two digits
// together, with optional separators (spaces, tabs, colons, commas) between
// bytes and an optional "0x" before a group: "a0 04 01", "a00401",
// "a0:04:01", "a0,04,01", "0xa0 0x04 0x01" and "a004 01" are the same three
// bytes. The demo and the bring-up tool read every frame this way. A pattern may hold "??",
// which matches any one byte. Parsing never throws and never reads past the
// terminating NUL; a failure leaves a one-line reason in *error.
#ifndef UARTLINK_TOOLS_COMMON_HEX_H
#define UARTLINK_TOOLS_COMMON_HEX_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace uartlink_tools {

// Bytes with a wildcard: care[i] is false where the pattern has "??".
struct HexPattern {
  std::vector<uint8_t> bytes;
  std::vector<bool> care;
};

// Parses hex bytes into *out (replacing its contents). Fails on an empty or
// blank text, a non-hex character, an odd number of digits in a group and on
// more than max_bytes bytes.
bool parse_hex(const char* text, std::vector<uint8_t>* out, std::string* error,
               size_t max_bytes = 1u << 20);

// As parse_hex, with "??" accepted as a whole byte.
bool parse_hex_pattern(const char* text, HexPattern* out, std::string* error,
                       size_t max_bytes = 1u << 20);

// True when data has the pattern's length and every byte that is not a
// wildcard is equal.
bool pattern_matches(const HexPattern& pattern, const uint8_t* data, size_t n);

// "a0 04 01": lower-case pairs separated by one space (no separator when
// spaced is false). Empty for no bytes.
std::string format_hex(const uint8_t* data, size_t n, bool spaced = true);

// A pattern back as text, "??" for wildcards.
std::string format_pattern(const HexPattern& pattern);

// One line per 16 bytes: the offset (4 hex digits, more when needed), the
// bytes, and their printable ASCII ('.' for others), each line ending '\n':
//   0000  a0 04 01 89 d2                                    |.....|
std::string hex_dump(const uint8_t* data, size_t n);

}  // namespace uartlink_tools

#endif  // UARTLINK_TOOLS_COMMON_HEX_H
