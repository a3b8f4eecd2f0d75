#include "args.h"

#include "hex.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace uartlink_tools {

bool parse_int(const char* text, int64_t min, int64_t max, int64_t* out, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (text == nullptr || *text == '\0') return fail("an empty value is not an integer");
  const std::string quoted = std::string("'") + text + "'";
  // strtoll skips leading blanks and takes a sign; refuse the blanks here.
  if (text[0] == ' ' || text[0] == '\t') return fail(quoted + " is not an integer");
  const char* digits = text + ((text[0] == '-' || text[0] == '+') ? 1 : 0);
  int base = 10;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) base = 16;
  // After the sign and any "0x" a digit must follow (strtoll would take "0x"
  // alone as 0, and a second sign).
  const char* first = digits + (base == 16 ? 2 : 0);
  // strchr also finds the terminating NUL, so a bare "0x" passes this test; the separate check for
  // '\0' below is what refuses it.
  const bool digit_first = base == 16 ? strchr("0123456789abcdefABCDEF", *first) != nullptr
                                      : (*first >= '0' && *first <= '9');
  if (*first == '\0' || !digit_first) return fail(quoted + " is not an integer");
  errno = 0;
  char* end = nullptr;
  // The whole text goes in, since strtoll takes the sign itself and the "0x" in base 16. The base
  // is never 0, so "010" reads as 10, not as octal 8.
  const long long v = strtoll(text, &end, base);
  if (end == text || *end != '\0') return fail(quoted + " is not an integer");
  if (errno == ERANGE) return fail(quoted + " is too large");
  if (v < min || v > max) {
    return fail(std::to_string(v) + " is out of range " + std::to_string(min) + ".." +
                std::to_string(max));
  }
  *out = v;
  return true;
}

std::string rate_list() {
  std::string s;
  for (int64_t r : kRates) s += (s.empty() ? "" : " ") + std::to_string(r);
  return s;
}

bool parse_rate(const char* text, int64_t* out, std::string* error) {
  int64_t v = 0;
  if (!parse_int(text, 1, INT32_MAX, &v, error)) return false;
  for (int64_t r : kRates) {
    if (r == v) {
      *out = v;
      return true;
    }
  }
  if (error != nullptr) {
    *error = std::to_string(v) + " is not a rate the driver knows (" + rate_list() + ")";
  }
  return false;
}

bool check_buffers(int64_t per_read, int64_t bulk, std::string* error) {
  if (per_read < bulk) return true;
  if (error != nullptr) {
    *error = "PER (" + std::to_string(per_read) + ") must be smaller than BULK (" +
             std::to_string(bulk) + ")";
  }
  return false;
}

bool parse_buffers(const char* text, BufferSizes* out, std::string* error) {
  const std::string t = text != nullptr ? text : "";
  const size_t comma = t.find(',');
  if (comma == std::string::npos || t.find(',', comma + 1) != std::string::npos) {
    if (error != nullptr) *error = "'" + t + "' is not PER,BULK (e.g. 512,4096)";
    return false;
  }
  BufferSizes b;
  std::string why;
  if (!parse_int(t.substr(0, comma).c_str(), 1, kPerReadMax, &b.per_read, &why)) {
    if (error != nullptr) *error = "PER: " + why;
    return false;
  }
  if (!parse_int(t.substr(comma + 1).c_str(), 2, kBulkMax, &b.bulk, &why)) {
    if (error != nullptr) *error = "BULK: " + why;
    return false;
  }
  if (!check_buffers(b.per_read, b.bulk, error)) return false;
  *out = b;
  return true;
}

bool check_rate_value(const char* text, void* dest, std::string* error) {
  return parse_rate(text, static_cast<int64_t*>(dest), error);
}

bool check_hex_value(const char* text, void* dest, std::string* error) {
  return parse_hex(text, static_cast<std::vector<uint8_t>*>(dest), error, kFrameMax);
}

bool check_buffers_value(const char* text, void* dest, std::string* error) {
  return parse_buffers(text, static_cast<BufferSizes*>(dest), error);
}

ArgParser::ArgParser(const char* program, const char* operands)
    : program_(program != nullptr ? program : ""), operands_(operands != nullptr ? operands : "") {}

void ArgParser::add(const char* name, const char* metavar, const char* help, Kind kind, void* dest,
                    int64_t min, int64_t max, ValueCheck check) {
  options_.push_back(Option{name, metavar != nullptr ? metavar : "", help != nullptr ? help : "",
                            kind, dest, min, max, check, false});
}

void ArgParser::checked(const char* name, const char* metavar, ValueCheck check, void* dest,
                        const char* help) {
  add(name, metavar, help, Kind::kChecked, dest, 0, 0, check);
}

void ArgParser::flag(const char* name, bool* dest, const char* help) {
  add(name, nullptr, help, Kind::kFlag, dest, 0, 0);
}

void ArgParser::value(const char* name, const char* metavar, std::string* dest, const char* help) {
  add(name, metavar, help, Kind::kValue, dest, 0, 0);
}

void ArgParser::repeated(const char* name, const char* metavar, std::vector<std::string>* dest,
                         const char* help) {
  add(name, metavar, help, Kind::kRepeated, dest, 0, 0);
}

void ArgParser::integer(const char* name, const char* metavar, int64_t min, int64_t max,
                        int64_t* dest, const char* help) {
  add(name, metavar, help, Kind::kInteger, dest, min, max);
}

ArgParser::Option* ArgParser::find(const std::string& name) {
  for (Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool ArgParser::seen(const char* name) const {
  for (const Option& o : options_) {
    if (o.name == name) return o.seen;
  }
  return false;
}

bool ArgParser::fail(const std::string& why) {
  error_ = why;
  return false;
}

bool ArgParser::parse(int argc, char* const* argv, int first, std::vector<std::string>* operands) {
  error_.clear();
  for (Option& o : options_) o.seen = false;
  bool options_end = false;
  for (int i = first; i < argc; ++i) {
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    const bool is_option = !options_end && arg[0] == '-' && arg[1] == '-';
    if (!is_option) {
      if (!options_end && arg[0] == '-' && arg[1] != '\0') {
        return fail(std::string("unknown option '") + arg + "' (options are long: --name)");
      }
      if (operands == nullptr || operands_.empty()) {
        return fail(std::string("unexpected argument '") + arg + "'");
      }
      operands->push_back(arg);
      continue;
    }
    if (arg[2] == '\0') {  // "--": the rest are operands
      options_end = true;
      continue;
    }
    std::string name = arg + 2;
    const char* inline_value = nullptr;
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      inline_value = arg + 2 + eq + 1;
      name.resize(eq);
    }
    Option* o = find(name);
    if (o == nullptr) return fail("unknown option '--" + name + "'");
    if (o->kind == Kind::kFlag) {
      if (inline_value != nullptr) return fail("option '--" + name + "' takes no value");
      *static_cast<bool*>(o->dest) = true;
      o->seen = true;
      continue;
    }
    const char* v = inline_value;
    if (v == nullptr) {
      // The next argument is the value even when it starts with '-' ("-1").
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        return fail("option '--" + name + "' needs a value (" + o->metavar + ")");
      }
      v = argv[++i];
    }
    switch (o->kind) {
      case Kind::kValue:
        *static_cast<std::string*>(o->dest) = v;
        break;
      case Kind::kRepeated:
        static_cast<std::vector<std::string>*>(o->dest)->push_back(v);
        break;
      case Kind::kInteger: {
        std::string why;
        int64_t n = 0;
        if (!parse_int(v, o->min, o->max, &n, &why)) return fail("--" + name + ": " + why);
        *static_cast<int64_t*>(o->dest) = n;
        break;
      }
      case Kind::kChecked: {
        std::string why;
        if (!o->check(v, o->dest, &why)) return fail("--" + name + ": " + why);
        break;
      }
      case Kind::kFlag:
        break;
    }
    o->seen = true;
  }
  return true;
}

std::string ArgParser::usage() const {
  std::string s = "usage: " + program_;
  for (const Option& o : options_) {
    s += " [--" + o.name;
    if (o.kind != Kind::kFlag) s += " " + o.metavar;
    s += "]";
    if (o.kind == Kind::kRepeated) s += "...";
  }
  if (!operands_.empty()) s += " " + operands_;
  return s;
}

std::string ArgParser::help() const {
  std::string s = usage() + "\n";
  for (const Option& o : options_) {
    std::string left = "  --" + o.name;
    if (o.kind != Kind::kFlag) left += " " + o.metavar;
    // "  --port N" has 10 characters and gets 16 blanks, so its help starts at offset 26; a left
    // part of 26 or more gets two blanks instead.
    if (left.size() < 26) left.resize(26, ' ');
    else left += "  ";
    s += left + o.help + "\n";
  }
  return s;
}

}  // namespace uartlink_tools
