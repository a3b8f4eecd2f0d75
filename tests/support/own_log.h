// The log for a static guest program: Debian's liblog is shared only, so a
// program linked statically brings its own __android_log_print and
// __android_log_vprint. Every line goes to stderr and is kept for the tests
// to look at. Include it in one source file of the program.
#ifndef UARTLINK_TESTS_OWN_LOG_H
#define UARTLINK_TESTS_OWN_LOG_H

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace own_log {

inline std::mutex& mutex() {
  static std::mutex m;
  return m;
}

inline std::vector<std::string>& lines() {
  static std::vector<std::string> l;
  return l;
}

}  // namespace own_log

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, fmt, ap);
  fprintf(stderr, "  log %s %d: %s\n", tag != nullptr ? tag : "", prio, text);
  std::lock_guard<std::mutex> g(own_log::mutex());
  own_log::lines().push_back(text);
  return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}

inline void clear_log() {
  std::lock_guard<std::mutex> g(own_log::mutex());
  own_log::lines().clear();
}

// How many lines read exactly `text`.
inline int log_count(const std::string& text) {
  std::lock_guard<std::mutex> g(own_log::mutex());
  int n = 0;
  for (const std::string& l : own_log::lines()) n += l == text;
  return n;
}

// All lines, one per row, for failure messages; "" when none.
inline std::string log_dump() {
  std::lock_guard<std::mutex> g(own_log::mutex());
  std::string out;
  for (const std::string& l : own_log::lines()) out += "[" + l + "]\n";
  return out;
}

#endif  // UARTLINK_TESTS_OWN_LOG_H
