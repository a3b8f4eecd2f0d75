// The whole line from Java: every modem line, RTS alone, the UART's counts,
// a wait for a change of the inputs, and settings at any rate. These are not
// operations of the device record: the driver's calls are safe before any
// open by themselves, and record their outcome (native_last_status).
//
// Counts and line pictures travel as int arrays, in the order of
// uartlink_line_counts_t; the Java side names the places (uartlink.COUNT_*,
// uartlink.WATCH_*).

#include <android/log.h>

#include "bridge.h"

using namespace uartlink_bridge;

namespace {

constexpr jsize kCounts = 11;
constexpr jsize kWatch = 3 + kCounts;  // valid, lines, counted, then the counts
static_assert(sizeof(uartlink_line_counts_t) == kCounts * sizeof(int32_t), "counts are eleven ints");
static_assert(sizeof(uartlink_line_watch_t) == kWatch * sizeof(int32_t), "a picture is fourteen ints");

// An int array of exactly `n` places, or a refusal recorded as the driver
// records one (the array is the caller's mistake, not the line's).
bool array_fits(JNIEnv* env, jintArray a, jsize n) {
  if (a != nullptr && env->GetArrayLength(a) == n) return true;
  jni_log(ANDROID_LOG_ERROR, "JNI: line call refused: an int[%d] is needed", static_cast<int>(n));
  return false;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1get_1modem_1lines)(JNIEnv*, jclass) noexcept {
  return get_modem_lines();
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1set_1rts)(JNIEnv*, jclass, jboolean on) noexcept {
  return set_rts(on != 0 ? 1 : 0);
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1get_1line_1counts)(JNIEnv* env, jclass,
                                                                    jintArray out) noexcept {
  if (!array_fits(env, out, kCounts)) return -1;
  uartlink_line_counts_t c{};
  const int32_t r = get_line_counts(&c);
  if (r == 0) env->SetIntArrayRegion(out, 0, kCounts, reinterpret_cast<const jint*>(&c));
  return r;
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1wait_1line_1change)(JNIEnv* env, jclass, jintArray seen,
                                                                     jint timeout_ms) noexcept {
  if (!array_fits(env, seen, kWatch)) return -1;
  uartlink_line_watch_t w{};
  env->GetIntArrayRegion(seen, 0, kWatch, reinterpret_cast<jint*>(&w));
  const int32_t r = wait_line_change(&w, timeout_ms);
  if (r == 1) env->SetIntArrayRegion(seen, 0, kWatch, reinterpret_cast<const jint*>(&w));
  return r;
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1set_1line_1settings)(JNIEnv* env, jclass, jobject settings,
                                                                      jlongArray rate_taken) noexcept {
  if (settings == nullptr) return -1;
  SerialSettings rec{};
  if (!read_settings(env, settings, rec)) return -1;
  int64_t took = 0;
  const int32_t r = set_line_settings(rec, &took);
  if (rate_taken != nullptr && env->GetArrayLength(rate_taken) > 0) {
    const jlong t = took;
    env->SetLongArrayRegion(rate_taken, 0, 1, &t);
  }
  return r;
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1get_1line_1settings)(JNIEnv* env, jclass,
                                                                      jobject settings) noexcept {
  if (settings == nullptr) return -1;
  SerialSettings rec{};
  if (get_line_settings(&rec) != 0) return -1;
  return write_settings(env, settings, rec) ? 0 : -1;
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1get_1line_1rate)(JNIEnv* env, jclass, jlongArray rates) noexcept {
  if (rates == nullptr || env->GetArrayLength(rates) != 2) {
    jni_log(ANDROID_LOG_ERROR, "JNI: line call refused: a long[2] is needed");
    return -1;
  }
  int64_t kernel = 0, made = 0;
  if (get_line_rate(&kernel, &made) != 0) return -1;
  const jlong both[2] = {kernel, made};
  env->SetLongArrayRegion(rates, 0, 2, both);
  return 0;
}

}  // extern "C"
