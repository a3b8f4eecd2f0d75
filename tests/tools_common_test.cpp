// The tools' shared helpers: hex parsing (with wildcards), hex text and dumps,
// and the option parser, with the bad inputs a person types.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "access_hint.h"
#include "args.h"
#include "hex.h"

using uartlink_tools::ArgParser;
using uartlink_tools::HexPattern;

namespace {

// Takes plain ints so the tables can list bytes as hex literals. The cast keeps the low eight
// bits, so an entry above 0xff would wrap silently: 0x1a0 would become a0.
std::vector<uint8_t> B(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

struct GoodHex {
  const char* text;
  std::vector<uint8_t> bytes;
};

TEST(Hex, ParsesBytesWithOrWithoutBlanks) {
  const GoodHex cases[] = {
      {"a0 04 01 89 d2", B({0xa0, 0x04, 0x01, 0x89, 0xd2})},
      {"a0040189d2", B({0xa0, 0x04, 0x01, 0x89, 0xd2})},
      {"  A0\t04  0189D2 ", B({0xa0, 0x04, 0x01, 0x89, 0xd2})},
      {"00", B({0x00})},
      {"fF", B({0xff})},
      // Colons, commas and a "0x" before a group, as the demo takes them.
      {"a0:04:01", B({0xa0, 0x04, 0x01})},
      {"a0,04, 01", B({0xa0, 0x04, 0x01})},
      {"0xa0 0x04 0X01", B({0xa0, 0x04, 0x01})},
      {"0xa00401", B({0xa0, 0x04, 0x01})},
      {"0x00", B({0x00})},
  };
  for (const GoodHex& c : cases) {
    std::vector<uint8_t> out = {1, 2, 3};  // replaced, not appended to
    std::string err;
    ASSERT_TRUE(uartlink_tools::parse_hex(c.text, &out, &err)) << c.text << ": " << err;
    EXPECT_EQ(c.bytes, out) << c.text;
  }
}

struct BadHex {
  const char* text;
  const char* reason_part;
};

TEST(Hex, RefusesBadTextWithAReason) {
  const BadHex cases[] = {
      {"", "no hex bytes"},
      {"   \t", "no hex bytes"},
      {"a", "odd number"},
      {"a0 4", "odd number of hex digits in '4'"},
      {"a04 01", "odd number of hex digits in 'a04'"},
      {"a 0", "odd number"},
      {"g0", "not a hex digit: 'g' at column 1"},
      {"0g", "not a hex digit: 'g' at column 2"},
      {"1x10", "not a hex digit: 'x'"},
      {"0x", "'0x' without hex digits"},
      {"a0 0x", "'0x' without hex digits at column 4"},
      {"a0;04", "not a hex digit: ';'"},
      {"a0\n04", "0x0a"},
      {"??", "not a hex digit: '?'"},  // no wildcards in plain bytes
  };
  for (const BadHex& c : cases) {
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_FALSE(uartlink_tools::parse_hex(c.text, &out, &err)) << c.text;
    EXPECT_NE(std::string::npos, err.find(c.reason_part)) << c.text << " gave: " << err;
  }
  std::string err;
  std::vector<uint8_t> out;
  EXPECT_FALSE(uartlink_tools::parse_hex(nullptr, &out, &err));
}

TEST(Hex, RefusesMoreThanTheLimit) {
  std::vector<uint8_t> out;
  std::string err;
  EXPECT_TRUE(uartlink_tools::parse_hex("01 02 03", &out, &err, 3));
  EXPECT_FALSE(uartlink_tools::parse_hex("01 02 03 04", &out, &err, 3));
  EXPECT_NE(std::string::npos, err.find("more than 3 bytes")) << err;
  HexPattern p;
  EXPECT_FALSE(uartlink_tools::parse_hex_pattern("01 ?? ?? ??", &p, &err, 3));
}

TEST(HexPattern, WildcardMatchesAnyOneByteAndLengthMustBeEqual) {
  HexPattern p;
  std::string err;
  ASSERT_TRUE(uartlink_tools::parse_hex_pattern("a0 ??01??", &p, &err)) << err;
  ASSERT_EQ(4u, p.bytes.size());
  EXPECT_EQ((std::vector<bool>{true, false, true, false}), p.care);
  EXPECT_EQ("a0 ?? 01 ??", uartlink_tools::format_pattern(p));

  // The rows change one thing at a time: wildcard bytes (still a match), the first fixed byte, the
  // second fixed byte, then a frame one byte short, one byte long, and empty. A prefix match is
  // therefore not enough.
  const struct {
    std::vector<uint8_t> frame;
    bool match;
  } cases[] = {
      {B({0xa0, 0x00, 0x01, 0x00}), true},
      {B({0xa0, 0xff, 0x01, 0x7e}), true},
      {B({0xa1, 0x00, 0x01, 0x00}), false},
      {B({0xa0, 0x00, 0x02, 0x00}), false},
      {B({0xa0, 0x00, 0x01}), false},
      {B({0xa0, 0x00, 0x01, 0x00, 0x00}), false},
      {B({}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.match, uartlink_tools::pattern_matches(p, c.frame.data(), c.frame.size()))
        << uartlink_tools::format_hex(c.frame.data(), c.frame.size());
  }
}

// A wildcard stands for a whole byte. One question mark is refused alone or beside a digit, so a
// pattern cannot leave just half a byte open.
TEST(HexPattern, RefusesAHalfWildcard) {
  const char* bad[] = {"?", "a0 ?", "?0", "0?", "a0 ?? ?"};
  for (const char* text : bad) {
    HexPattern p;
    std::string err;
    EXPECT_FALSE(uartlink_tools::parse_hex_pattern(text, &p, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

TEST(Hex, FormatsLowerCasePairs) {
  const std::vector<uint8_t> v = B({0xa0, 0x0b, 0x00, 0xff});
  EXPECT_EQ("a0 0b 00 ff", uartlink_tools::format_hex(v.data(), v.size()));
  // The third argument set to false drops the blanks between pairs.
  EXPECT_EQ("a00b00ff", uartlink_tools::format_hex(v.data(), v.size(), false));
  EXPECT_EQ("", uartlink_tools::format_hex(v.data(), 0));
  // What format_hex writes, parse_hex reads back.
  std::vector<uint8_t> back;
  std::string err;
  // The temporary string lives until the end of the full expression, so its c_str() stays valid
  // throughout the parse_hex call.
  ASSERT_TRUE(uartlink_tools::parse_hex(uartlink_tools::format_hex(v.data(), v.size()).c_str(),
                                        &back, &err));
  EXPECT_EQ(v, back);
}

TEST(Hex, DumpHasOffsetsSixteenBytesALineAndAnAsciiColumn) {
  std::vector<uint8_t> v;
  for (int i = 0; i < 20; ++i) v.push_back(static_cast<uint8_t>(0x3e + i));  // ">?@A..."
  // Replaces the 0x3f that would print as a question mark, so the text column has to show an
  // unprintable byte as a dot.
  v[1] = 0x00;
  const std::string d = uartlink_tools::hex_dump(v.data(), v.size());
  // Twenty bytes make a full line of 16 and a short one of 4. The short line is padded by three
  // columns for each of the 12 missing bytes, which keeps the text column aligned.
  EXPECT_EQ(
      "0000  3e 00 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d  |>.@ABCDEFGHIJKLM|\n"
      "0010  4e 4f 50 51                                      |NOPQ|\n",
      d);
  EXPECT_EQ("", uartlink_tools::hex_dump(v.data(), 0));
  // Offsets widen past 0xffff rather than wrap.
  std::vector<uint8_t> big(0x10010, 0x41);
  const std::string db = uartlink_tools::hex_dump(big.data(), big.size());
  // The leading newline ties the match to the start of a line, so the five digits must be the
  // whole offset and not the tail of a longer one.
  EXPECT_NE(std::string::npos, db.find("\n10000  41 41")) << db.substr(db.size() - 160);
  // 0x10010 bytes at 16 a line are 0x1001 lines, and the last one ends in a newline too.
  EXPECT_EQ(0x1001u, static_cast<size_t>(std::count(db.begin(), db.end(), '\n')));
}

struct IntCase {
  const char* text;
  int64_t min, max;
  bool ok;
  // Compared only when ok is true; reason_part is used only when it is false.
  int64_t value;
  const char* reason_part;
};

// The whole text must be the number: blanks on either side are refused, and 0x needs at least one
// hex digit after it. Both limits are inclusive. A number beyond 64 bits is reported as too large
// even when the range is as small as 0..10, while 11 in that range is reported as out of range.
TEST(ParseInt, RangeOverflowAndJunk) {
  const IntCase cases[] = {
      {"115200", 1, 4000000, true, 115200, ""},
      {"-1", -1, 100, true, -1, ""},
      {"+7", 0, 10, true, 7, ""},
      {"0x10", 0, 100, true, 16, ""},
      {"0", 0, 0, true, 0, ""},
      {"", 0, 10, false, 0, "empty"},
      {"12x", 0, 100, false, 0, "'12x' is not an integer"},
      {" 5", 0, 10, false, 0, "not an integer"},
      {"5 ", 0, 10, false, 0, "not an integer"},
      {"--5", -10, 10, false, 0, "not an integer"},
      {"-", -10, 10, false, 0, "not an integer"},
      {"0x", 0, 10, false, 0, "not an integer"},
      {"0xg", 0, 10, false, 0, "not an integer"},
      {"1.5", 0, 10, false, 0, "not an integer"},
      {"11", 0, 10, false, 0, "11 is out of range 0..10"},
      {"-2", -1, 10, false, 0, "out of range"},
      {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX, ""},
      {"9223372036854775808", 0, INT64_MAX, false, 0, "too large"},
      {"-9223372036854775809", INT64_MIN, 0, false, 0, "too large"},
      {"99999999999999999999999", 0, 10, false, 0, "too large"},
  };
  for (const IntCase& c : cases) {
    // A marker that no row expects as its value, so a write on a failed parse shows up.
    int64_t v = 12345;
    std::string err;
    EXPECT_EQ(c.ok, uartlink_tools::parse_int(c.text, c.min, c.max, &v, &err)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    } else {
      EXPECT_EQ(12345, v) << c.text << ": a failure leaves the value alone";
      EXPECT_NE(std::string::npos, err.find(c.reason_part)) << c.text << " gave: " << err;
    }
  }
}

// A parser as a tool sets one up, with its destinations.
struct Cli {
  bool fast = false;
  std::string mode = "none";
  std::vector<std::string> rules;
  int64_t rate = 115200;
  int64_t timeout = 1000;
  std::vector<std::string> operands;
  ArgParser p{"prog", "DEVICE"};
  // The parser is handed the addresses of this object's own members and fills them in during a
  // later parse(). A copied Cli would still write into the original, so each test builds its own
  // and uses it in place.
  Cli() {
    p.flag("fast", &fast, "no pacing");
    p.value("mode", "MODE", &mode, "what to do");
    p.repeated("rule", "RULE", &rules, "a rule");
    p.integer("rate", "N", 50, 4000000, &rate, "bits per second");
    p.integer("timeout", "MS", -1, 60000, &timeout, "time-out");
  }
  // Takes the list by value so the program name can be put in front, as in a real argv. The 1 is
  // the index where parsing starts, which skips that name.
  bool parse(std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    return p.parse(static_cast<int>(args.size()), const_cast<char* const*>(args.data()), 1,
                   &operands);
  }
};

TEST(Args, ParsesEachKindOfOption) {
  Cli c;
  // Covers both spellings, a separate value and one joined by an equals sign. "--rule=c => d" is
  // split at the first equals sign only, so the value keeps its arrow. The -1 after --timeout is
  // taken as its value although it starts with a dash.
  ASSERT_TRUE(c.parse({"--fast", "--mode", "echo", "--rule", "a => b", "--rule=c => d",
                       "--rate=9600", "--timeout", "-1", "/dev/ttyS1"}))
      << c.p.error();
  EXPECT_TRUE(c.fast);
  EXPECT_EQ("echo", c.mode);
  EXPECT_EQ((std::vector<std::string>{"a => b", "c => d"}), c.rules);
  EXPECT_EQ(9600, c.rate);
  EXPECT_EQ(-1, c.timeout);
  EXPECT_EQ((std::vector<std::string>{"/dev/ttyS1"}), c.operands);
  EXPECT_TRUE(c.p.seen("rate"));
  EXPECT_TRUE(c.p.seen("rule"));
}

TEST(Args, DefaultsStayWhenNotGiven) {
  Cli c;
  ASSERT_TRUE(c.parse({})) << c.p.error();
  EXPECT_FALSE(c.fast);
  EXPECT_EQ("none", c.mode);
  EXPECT_EQ(115200, c.rate);
  EXPECT_TRUE(c.rules.empty());
  // The default rate looks the same as one typed by the user; seen() is what tells them apart.
  EXPECT_FALSE(c.p.seen("rate"));
}

// The double dash itself is dropped and does not appear among the operands.
TEST(Args, AfterDoubleDashEverythingIsAnOperand) {
  Cli c;
  ASSERT_TRUE(c.parse({"--", "--fast", "-x"})) << c.p.error();
  EXPECT_FALSE(c.fast);
  EXPECT_EQ((std::vector<std::string>{"--fast", "-x"}), c.operands);
}

// A value that is absent and one that is empty fail differently: "--rate" at the end needs a
// value, while "--rate=" passes empty text on to the integer check. For an unknown option the
// error leaves out whatever follows the equals sign.
TEST(Args, BadArgumentsGiveAReason) {
  const struct {
    std::vector<const char*> args;
    const char* reason_part;
  } cases[] = {
      {{"--nope"}, "unknown option '--nope'"},
      {{"--nope=1"}, "unknown option '--nope'"},
      {{"-r", "5"}, "unknown option '-r'"},
      {{"--rate"}, "option '--rate' needs a value (N)"},
      {{"--mode"}, "needs a value"},
      {{"--rate", "fast"}, "--rate: 'fast' is not an integer"},
      {{"--rate", "10"}, "--rate: 10 is out of range 50..4000000"},
      {{"--rate", "99999999999999999999"}, "too large"},
      {{"--rate="}, "empty"},
      {{"--fast=yes"}, "takes no value"},
  };
  for (const auto& c : cases) {
    // A new parser for each row, so no error or stored value carries over from the row before.
    Cli cli;
    EXPECT_FALSE(cli.parse(c.args)) << c.args[0];
    EXPECT_NE(std::string::npos, cli.p.error().find(c.reason_part))
        << c.args[0] << " gave: " << cli.p.error();
    EXPECT_EQ(std::string::npos, cli.p.error().find('\n')) << "one line";
  }
}

TEST(Args, OperandsRefusedWhereNoneAreTaken) {
  bool f = false;
  // An empty operand text means the tool takes no operands, so the first stray word is an error.
  ArgParser p("prog", "");
  p.flag("fast", &f, "x");
  const char* argv[] = {"prog", "extra"};
  std::vector<std::string> ops;
  EXPECT_FALSE(p.parse(2, const_cast<char* const*>(argv), 1, &ops));
  EXPECT_NE(std::string::npos, p.error().find("unexpected argument 'extra'")) << p.error();
}

// Options appear in the order the constructor registered them, and the repeatable one is marked
// with dots after its bracket.
TEST(Args, UsageListsEveryOption) {
  Cli c;
  EXPECT_EQ(
      "usage: prog [--fast] [--mode MODE] [--rule RULE]... [--rate N] [--timeout MS] DEVICE",
      c.p.usage());
  const std::string h = c.p.help();
  // Position 0 means the help text opens with the usage line, followed directly by a newline.
  EXPECT_EQ(0u, h.find(c.p.usage() + "\n"));
  EXPECT_NE(std::string::npos, h.find("--rate N"));
  EXPECT_NE(std::string::npos, h.find("bits per second"));
}

// The demo and the tool check --rate, --buf and frames with these.
TEST(SharedLimits, RatesAreTheDriversTableOnly) {
  const struct {
    const char* text;
    bool ok;
    const char* reason_part;
  } cases[] = {
      {"115200", true, ""},
      {"300", true, ""},
      {"921600", true, ""},
      {"12345", false, "12345 is not a rate the driver knows (300 1200 2400 4800 9600"},
      {"600", false, "not a rate the driver knows"},
      {"0", false, "out of range"},
      {"-9600", false, "out of range"},
      {"fast", false, "'fast' is not an integer"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) {
    int64_t v = 7;
    std::string err;
    EXPECT_EQ(c.ok, uartlink_tools::parse_rate(c.text, &v, &err)) << c.text;
    if (c.ok) {
      EXPECT_EQ(strtoll(c.text, nullptr, 10), v) << c.text;
    } else {
      EXPECT_EQ(7, v) << c.text;
      EXPECT_NE(std::string::npos, err.find(c.reason_part)) << c.text << " gave: " << err;
    }
  }
  EXPECT_EQ("300 1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 921600",
            uartlink_tools::rate_list());
}

TEST(SharedLimits, BuffersNameTheHalfThatIsWrong) {
  const struct {
    const char* text;
    bool ok;
    int64_t per, bulk;
    const char* reason_part;
  } cases[] = {
      {"512,4096", true, 512, 4096, ""},
      {"1,2", true, 1, 2, ""},
      {"4096,65536", true, 4096, 65536, ""},
      {"x,4096", false, 0, 0, "PER: 'x' is not an integer"},
      {"0,4096", false, 0, 0, "PER: 0 is out of range 1..16777216"},
      {"512,y", false, 0, 0, "BULK: 'y' is not an integer"},
      {"512,1", false, 0, 0, "BULK: 1 is out of range 2..67108864"},
      {"512,", false, 0, 0, "BULK: an empty value"},
      {",4096", false, 0, 0, "PER: an empty value"},
      {"4096,1024", false, 0, 0, "PER (4096) must be smaller than BULK (1024)"},
      {"512,512", false, 0, 0, "must be smaller than BULK"},
      {"512", false, 0, 0, "'512' is not PER,BULK"},
      {"1,2,3", false, 0, 0, "is not PER,BULK"},
  };
  for (const auto& c : cases) {
    uartlink_tools::BufferSizes b;
    std::string err;
    EXPECT_EQ(c.ok, uartlink_tools::parse_buffers(c.text, &b, &err)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.per, b.per_read) << c.text;
      EXPECT_EQ(c.bulk, b.bulk) << c.text;
    } else {
      EXPECT_EQ(512, b.per_read) << c.text << ": a failure leaves the sizes alone";
      EXPECT_NE(std::string::npos, err.find(c.reason_part)) << c.text << " gave: " << err;
    }
  }
}

TEST(SharedLimits, CheckedOptionsNameTheOption) {
  int64_t rate = uartlink_tools::kDefaultRate;
  std::vector<uint8_t> frame;
  uartlink_tools::BufferSizes buf;
  ArgParser p("prog", "DEVICE");
  p.checked("rate", "N", uartlink_tools::check_rate_value, &rate, "rate");
  p.checked("frame", "HEX", uartlink_tools::check_hex_value, &frame, "frame");
  p.checked("buf", "PER,BULK", uartlink_tools::check_buffers_value, &buf, "buffers");
  auto parse = [&p](std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    std::vector<std::string> ops;
    return p.parse(static_cast<int>(args.size()), const_cast<char* const*>(args.data()), 1, &ops);
  };
  ASSERT_TRUE(parse({"--rate", "9600", "--frame", "a0:04", "--buf=128,1024", "dev"})) << p.error();
  EXPECT_EQ(9600, rate);
  EXPECT_EQ(B({0xa0, 0x04}), frame);
  EXPECT_EQ(128, buf.per_read);
  EXPECT_EQ(1024, buf.bulk);
  EXPECT_EQ("usage: prog [--rate N] [--frame HEX] [--buf PER,BULK] DEVICE", p.usage());
  const struct {
    std::vector<const char*> args;
    const char* error;
  } bad[] = {
      {{"--rate", "12345"}, "--rate: 12345 is not a rate the driver knows"},
      {{"--frame", "zz"}, "--frame: not a hex digit: 'z' at column 1"},
      {{"--buf", "512,1"}, "--buf: BULK: 1 is out of range"},
      {{"--buf"}, "option '--buf' needs a value (PER,BULK)"},
      {{"-x"}, "unknown option '-x'"},
      {{"-"}, ""},  // "-" is an operand, not an option
  };
  for (const auto& c : bad) {
    const bool ok = parse(c.args);
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << c.args[0] << ": " << p.error();
      continue;
    }
    EXPECT_FALSE(ok) << c.args[0];
    EXPECT_EQ(0u, p.error().find(c.error)) << c.args[0] << " gave: " << p.error();
  }
}

}  // namespace

// The access hints are one table for the tool and the Java layer: every row
// of it is what access_hint() says for that group.
TEST(AccessHint, EveryGroupOfTheTableGetsItsHint) {
  std::ifstream table(UARTLINK_ACCESS_HINTS);
  ASSERT_TRUE(table) << UARTLINK_ACCESS_HINTS;
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string group = line.substr(0, tab);
    EXPECT_EQ(uartlink_tools::access_hint(group == "-" ? nullptr : group.c_str()), line.substr(tab + 1))
        << "group " << group;
    ++rows;
  }
  EXPECT_GE(rows, 4);
}
