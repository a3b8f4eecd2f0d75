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
  enum class Kind { kFlag, kValue, kRepeated, kInteger };
  struct Option {
    std::string name;
    std::string metavar;
    std::string help;
    Kind kind;
    void* dest;
    int64_t min;
    int64_t max;
    bool seen;
  };
  Option* find(const std::string& name);
  void add(const char* name, const char* metavar, const char* help, Kind kind, void* dest,
           int64_t min, int64_t max);
  bool fail(const std::string& why);

  std::string program_;
  std::string operands_;
  std::vector<Option> options_;
  std::string error_;
};

}  // namespace uartlink_tools

#endif  // UARTLINK_TOOLS_COMMON_ARGS_H
