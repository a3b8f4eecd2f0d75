// JNI natives of the Java benchmark (com.norvane.rfid.uartlink.bench.BenchNative):
// the empty native that is the floor of a JNI call, the bare write-and-timerfd
// pause that is the floor of a paced write, a far end that feeds or drains the
// pty master, and the allocation counter of the preloaded libbench_preload.so.
// Benchmark code only; never part of libuartlink.so.
#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <thread>
#include <vector>

#include "stream.h"

#define BN_NAME(m) Java_com_norvane_rfid_uartlink_bench_BenchNative_##m

namespace {

void drop_log(const struct __android_logger_data*, const char*) {}

int timer_fd = -1;
std::atomic<bool> drain_stop{false};
std::thread drainer;

int64_t mono_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL BN_NAME(nEmpty)(JNIEnv*, jclass) {}

JNIEXPORT void JNICALL BN_NAME(nSilenceLog)(JNIEnv*, jclass) { __android_log_set_logger(drop_log); }

// One write() of n bytes, then a pause of 1.5 ms per byte on a CLOCK_MONOTONIC
// timerfd armed at an absolute deadline: the least a paced write can cost.
JNIEXPORT jint JNICALL BN_NAME(nTimerfdWrite)(JNIEnv* env, jclass, jint fd, jbyteArray data, jint n) {
  if (timer_fd < 0) timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  jbyte buf[4096];
  if (n > static_cast<jint>(sizeof buf)) return -1;
  env->GetByteArrayRegion(data, 0, n, buf);
  const ssize_t w = write(fd, buf, static_cast<size_t>(n));
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  const int64_t due = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec + 1500000LL * n;
  struct itimerspec its = {};
  its.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
  its.it_value.tv_nsec = static_cast<long>(due % 1000000000);
  timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, nullptr);
  uint64_t ticks;
  while (read(timer_fd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
  }
  return static_cast<jint>(w);
}

// A thread that reads and discards whatever arrives on fd, until nStopDrain.
JNIEXPORT void JNICALL BN_NAME(nStartDrain)(JNIEnv*, jclass, jint fd) {
  drain_stop = false;
  drainer = std::thread([fd] {
    char buf[4096];
    while (!drain_stop) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(fd, buf, sizeof buf) <= 0) break;
    }
  });
}

JNIEXPORT void JNICALL BN_NAME(nStopDrain)(JNIEnv*, jclass) {
  drain_stop = true;
  if (drainer.joinable()) drainer.join();
}

// Writes n bytes of the verified stream, from its start, to fd; blocking.
JNIEXPORT jlong JNICALL BN_NAME(nFeed)(JNIEnv*, jclass, jint fd, jlong n) {
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b = bench::make_block();
    std::vector<uint8_t> twice(b);
    twice.insert(twice.end(), b.begin(), b.end());
    return twice;
  }();
  jlong done = 0;
  while (done < n) {
    const size_t off = static_cast<size_t>(done % static_cast<jlong>(bench::kBlock));
    const size_t want = static_cast<size_t>(std::min<jlong>(n - done, 65536));
    const ssize_t w = write(fd, block.data() + off, want);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
  return done;
}

JNIEXPORT jlong JNICALL BN_NAME(nMonoNs)(JNIEnv*, jclass) { return mono_ns(); }

JNIEXPORT jboolean JNICALL BN_NAME(nAllocBegin)(JNIEnv*, jclass) {
  auto begin = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "bench_alloc_begin"));
  if (begin == nullptr) return JNI_FALSE;
  begin();
  return JNI_TRUE;
}

// {allocations, frees} on this thread since nAllocBegin.
JNIEXPORT jlongArray JNICALL BN_NAME(nAllocEnd)(JNIEnv* env, jclass) {
  auto end = reinterpret_cast<void (*)(uint64_t*, uint64_t*)>(dlsym(RTLD_DEFAULT, "bench_alloc_end"));
  uint64_t a = 0, f = 0;
  if (end != nullptr) end(&a, &f);
  jlongArray out = env->NewLongArray(2);
  const jlong v[2] = {static_cast<jlong>(a), static_cast<jlong>(f)};
  if (out != nullptr) env->SetLongArrayRegion(out, 0, 2, v);
  return out;
}

JNIEXPORT void JNICALL BN_NAME(nFlushInput)(JNIEnv*, jclass, jint fd) { tcflush(fd, TCIFLUSH); }

}  // extern "C"

extern "C" JNIEXPORT jint JNICALL BN_NAME(nOpen)(JNIEnv* env, jclass, jstring path) {
  const char* p = env->GetStringUTFChars(path, nullptr);
  if (p == nullptr) return -1;
  const int fd = open(p, O_RDWR | O_NOCTTY);
  env->ReleaseStringUTFChars(path, p);
  return fd;
}
