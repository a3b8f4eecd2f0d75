// A small command-line option parser for the tools: long options only
// ("--name VALUE" or "--name=VALUE"), flags, repeated options and integers
// with a range check. It never throws and never exits: parse() returns false
// with a one-line reason, and usage() gives the line to print with it.
#ifndef UARTLINK_TOOLS_COMMON_ARGS_H
#define UARTLINK_TOOLS_COMMON_ARGS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace uartlink_tools {

// Parses a whole decimal integer (or hex with "0x"), an optional sign in
// front, into [min, max]. Fails on an empty text, trailing characters, a
// value that does not fit in 64 bits and one outside the range; *error then
// holds the reason ("'12x' is not an integer", "70000 is out of range 1..65535").
bool parse_int(const char* text, int64_t min, int64_t max, int64_t* out, std::string* error);

// --- The limits the demo and the bring-up tool share ------------------------
// Both programs check their options with the functions below, so a value one
// takes the other takes too, and both refuse it with the same reason.

// The rates the driver knows; it would run any other rate at 9600.
constexpr int64_t kRates[] = {300,   1200,  2400,   4800,   9600,   19200,
                              38400, 57600, 115200, 230400, 460800, 921600};
constexpr int64_t kDefaultRate = 115200;
// Time-outs in milliseconds: -1 waits without limit, 0 only looks.
constexpr int64_t kTimeoutMin = -1;
constexpr int64_t kTimeoutMax = INT32_MAX;
// The burst gap (native_set_burst_gap / set_burst_gap): 0 keeps the line's
// half second of silence; otherwise a burst ends after this many ms without
// a byte.
constexpr int64_t kGapMin = 0;
constexpr int64_t kGapMax = 10000;
// The driver's read buffers: bytes asked of one system read (PER) and bytes
// one read gathers at most (BULK, a burst); PER must be smaller than BULK.
constexpr int64_t kDefaultPerRead = 512;
constexpr int64_t kDefaultBulk = 4096;
constexpr int64_t kPerReadMax = 16 << 20;
constexpr int64_t kBulkMax = 64 << 20;
// A read that ends at a byte count (read_count): 1 to 65536 bytes.
constexpr int64_t kCountMax = 65536;
// A frame to send: at most this many bytes.
constexpr size_t kFrameMax = 65536;

// "300 1200 2400 ... 921600"
std::string rate_list();
// A rate of kRates; anything else fails ("12345 is not a rate the driver
// knows (300 ... 921600)").
bool parse_rate(const char* text, int64_t* out, std::string* error);

struct BufferSizes {
  int64_t per_read = kDefaultPerRead;
  int64_t bulk = kDefaultBulk;
};
// "PER,BULK", e.g. "512,4096". The reason names the half that is wrong
// ("PER: 'x' is not an integer", "BULK: 1 is out of range 2..67108864") or
// says that PER is not smaller than BULK.
bool parse_buffers(const char* text, BufferSizes* out, std::string* error);
// The same rule for sizes given apart.
bool check_buffers(int64_t per_read, int64_t bulk, std::string* error);

// Checks one option's text and stores the value at dest; false with a reason.
using ValueCheck = bool (*)(const char* text, void* dest, std::string* error);
// Checks for ArgParser::checked(): dest is an int64_t (rate), a
// std::vector<uint8_t> (hex frame, at most kFrameMax bytes), a BufferSizes.
bool check_rate_value(const char* text, void* dest, std::string* error);
bool check_hex_value(const char* text, void* dest, std::string* error);
bool check_buffers_value(const char* text, void* dest, std::string* error);

class ArgParser {
 public:
  // program: the name in messages; operands: how the usage line shows the
  // arguments that are not options (empty when there are none).
  ArgParser(const char* program, const char* operands);

  // Each option is registered with the place its value goes. metavar names the
  // value in the usage line; help is one short phrase for help().
  void flag(const char* name, bool* dest, const char* help);
  void value(const char* name, const char* metavar, std::string* dest, const char* help);
  // Every occurrence is appended, in order.
  void repeated(const char* name, const char* metavar, std::vector<std::string>* dest,
                const char* help);
  void integer(const char* name, const char* metavar, int64_t min, int64_t max, int64_t* dest,
               const char* help);
  // A value checked (and stored at dest) by check; a refusal reads
  // "--name: REASON".
  void checked(const char* name, const char* metavar, ValueCheck check, void* dest,
               const char* help);

  // Parses argv[first..argc). Arguments that are not options (and all after
  // a "--") go to *operands, which must be non-null when any are allowed.
  // On failure returns false and error() holds the reason. Fills seen().
  bool parse(int argc, char* const* argv, int first, std::vector<std::string>* operands);

  // Whether the option was given (after parse()).
  bool seen(const char* name) const;

  const std::string& error() const { return error_; }
  // "usage: PROGRAM [--flag] [--name VALUE]... OPERANDS"
  std::string usage() const;
  // The usage line, then one line per option with its help.
  std::string help() const;

 private:
  enum class Kind { kFlag, kValue, kRepeated, kInteger, kChecked };
  struct Option {
    std::string name;
    std::string metavar;
    std::string help;
    Kind kind;
    void* dest;
    int64_t min;
    int64_t max;
    ValueCheck check;
    bool seen;
  };
  Option* find(const std::string& name);
  void add(const char* name, const char* metavar, const char* help, Kind kind, void* dest,
           int64_t min, int64_t max, ValueCheck check = nullptr);
  bool fail(const std::string& why);

  std::string program_;
  std::string operands_;
  std::vector<Option> options_;
  std::string error_;
};

}  // namespace uartlink_tools

#endif  // UARTLINK_TOOLS_COMMON_ARGS_H
