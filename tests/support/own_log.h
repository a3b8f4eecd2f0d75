// The log for a static guest program (static_log.h): every line goes to
// stderr and is kept for the tests to look at. Include it in one source file
// of the program.
#ifndef UARTLINK_TESTS_OWN_LOG_H
#define UARTLINK_TESTS_OWN_LOG_H

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "static_log.h"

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

// Every line to stderr, and kept.
int static_log_line(int prio, const char* tag, const char* text) {
  fprintf(stderr, "  log %s %d: %s\n", tag != nullptr ? tag : "", prio, text);
  std::lock_guard<std::mutex> g(own_log::mutex());
  own_log::lines().push_back(text);
  return 1;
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
