// What a thread has cost so far: its wake-ups (context switches, voluntary
// and not, from /proc/self/task/TID/status) and its CPU time (its
// CLOCK_THREAD_CPUTIME_ID clock). Plain C++ without GoogleTest: the
// benchmarks measure with it too.
#ifndef UARTLINK_TESTS_THREAD_COST_H
#define UARTLINK_TESTS_THREAD_COST_H

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace uartlink_test {

struct ThreadCost {
  long long wakeups = -1;  // -1: the status file could not be read
  int64_t cpu_ns = -1;     // -1: the thread's clock could not be read
};

inline pid_t own_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The cost so far of the thread with kernel id `tid` and handle `thread`.
inline ThreadCost thread_cost(pid_t tid, pthread_t thread) {
  ThreadCost c;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char line[256];
    long long sum = 0;
    int found = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      long long n = 0;
      if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %lld", &n) == 1) {
        sum += n;
        ++found;
      }
    }
    std::fclose(f);
    if (found == 2) c.wakeups = sum;
  }
  clockid_t clock;
  struct timespec t;
  if (pthread_getcpuclockid(thread, &clock) == 0 && clock_gettime(clock, &t) == 0) {
    c.cpu_ns = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  return c;
}

// Whether the thread with kernel id `tid` is asleep now (state S: waiting in
// the kernel, as in a poll).
inline bool thread_sleeping(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  bool asleep = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "State:", 6) == 0) {
      asleep = std::strchr(line, 'S') != nullptr && std::strstr(line, "(sleeping)") != nullptr;
      break;
    }
  }
  std::fclose(f);
  return asleep;
}

}  // namespace uartlink_test

#endif  // UARTLINK_TESTS_THREAD_COST_H
