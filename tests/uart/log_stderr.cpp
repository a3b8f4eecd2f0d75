// Android's log for a static program in the guest (static_log.h): every line
// to stderr, as liblog writes them on a host.
#include <android/log.h>
#include <stdio.h>

#include "static_log.h"

int static_log_line(int prio, const char* tag, const char* text) {
  return fprintf(stderr, "%s %d %s\n", tag != nullptr ? tag : "", prio, text) > 0 ? 1 : 0;
}

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  return static_log_line(prio, tag, text != nullptr ? text : "");
}
