// Android's log for a program linked statically (Debian's liblog is shared
// only): __android_log_vprint and __android_log_print format the line and
// hand it to static_log_line, which the program defines once, writing it out
// the way it needs. Include it in one source file of the program.
#ifndef UARTLINK_TESTS_STATIC_LOG_H
#define UARTLINK_TESTS_STATIC_LOG_H

#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>

// One formatted line of the log; answers what __android_log_print answers.
int static_log_line(int prio, const char* tag, const char* text);

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, fmt, ap);
  return static_log_line(prio, tag, text);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}

#endif  // UARTLINK_TESTS_STATIC_LOG_H
