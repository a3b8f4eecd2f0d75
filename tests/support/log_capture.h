// Records every log call of the library (tag, priority, text) for the life of
// the object, through liblog's logger hook; verbose lines included.
#ifndef UARTLINK_TESTS_LOG_CAPTURE_H
#define UARTLINK_TESTS_LOG_CAPTURE_H

#include <android/log.h>

#include <mutex>
#include <string>
#include <vector>

struct LogLine {
  std::string tag;
  int prio;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    active() = this;
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(&LogCapture::sink);
  }
  ~LogCapture() {
    __android_log_set_logger(__android_log_stderr_logger);
    active() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }
  // How many lines carry exactly this tag, priority and text.
  int count(const std::string& tag, int prio, const std::string& text) const {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const LogLine& l : lines_) n += (l.tag == tag && l.prio == prio && l.text == text);
    return n;
  }
  // Driver and bridge failures: tag of the layer, priority error.
  int driver_errors(const std::string& text) const { return count("RFIDUARTLINK_C", ANDROID_LOG_ERROR, text); }
  int bridge_errors(const std::string& text) const { return count("RFIDUARTLINK_JNI", ANDROID_LOG_ERROR, text); }
  // All lines, one per row, for failure messages.
  std::string dump() const {
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    for (const LogLine& l : lines_) out += l.tag + " " + std::to_string(l.prio) + " [" + l.text + "]\n";
    return out;
  }

 private:
  static LogCapture*& active() {
    static LogCapture* p = nullptr;
    return p;
  }
  static void sink(const struct __android_logger_data* data, const char* msg) {
    LogCapture* self = active();
    if (self == nullptr) return;
    std::lock_guard<std::mutex> g(self->m_);
    self->lines_.push_back({data->tag ? data->tag : "", data->priority, msg ? msg : ""});
  }

  mutable std::mutex m_;
  std::vector<LogLine> lines_;
};

#endif  // UARTLINK_TESTS_LOG_CAPTURE_H
