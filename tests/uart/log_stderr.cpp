// Android's log for a static program in the guest (Debian's liblog is shared
// only): every line to stderr, as liblog writes them on a host.
#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char text[512];
  vsnprintf(text, sizeof text, fmt, ap);
  return fprintf(stderr, "%s %d %s\n", tag != nullptr ? tag : "", prio, text) > 0 ? 1 : 0;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  return fprintf(stderr, "%s %d %s\n", tag != nullptr ? tag : "", prio, text != nullptr ? text : "") > 0
             ? 1
             : 0;
}
