// The natives of com.norvane.rfid.uartlink.PortNatives for the whole line of
// a port: every modem line, RTS alone, the UART's counts, the wait for a
// change of the inputs, and the rate the UART makes. Over the handle API of
// uartlink_port.h, as the other PortNatives (jni_port.cpp): the handle goes
// through unchecked, and nothing is logged here but a refused array.
//
// Counts and line pictures travel as int arrays, in the order of
// uartlink_line_counts_t and uartlink_line_watch_t; PortNatives names the
// places (COUNT_*, WATCH_*).

#include <android/log.h>
#include <errno.h>

#include "../driver/uartlink_detail.h"
#include "../driver/uartlink_port.h"
#include "bridge.h"

#define UARTLINK_PORT_JNI_NAME(method) Java_com_norvane_rfid_uartlink_PortNatives_##method

namespace {

constexpr jsize kCounts = 11;
constexpr jsize kWatch = 3 + kCounts;  // valid, lines, counted, then the counts
static_assert(sizeof(uartlink_line_counts_t) == kCounts * sizeof(int32_t), "counts are eleven ints");
static_assert(sizeof(uartlink_line_watch_t) == kWatch * sizeof(int32_t), "a picture is fourteen ints");

// An array of exactly `n` places, or INVALID recorded as the handle API
// records a refused argument.
bool array_fits(JNIEnv* env, jarray a, jsize n) {
  if (a != nullptr && env->GetArrayLength(a) == n) return true;
  uartlink_bridge::jni_log(ANDROID_LOG_ERROR, "JNI: line call refused: an array of %d places is needed",
                           static_cast<int>(n));
  uartlink_detail::set_last(UARTLINK_STATUS_INVALID);
  return false;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1modem_1lines)(JNIEnv*, jclass, jlong port) noexcept {
  return uartlink_port_modem_lines(port);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1set_1rts)(JNIEnv*, jclass, jlong port, jboolean on) noexcept {
  return uartlink_port_set_rts(port, on != 0 ? 1 : 0);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1line_1counts)(JNIEnv* env, jclass, jlong port,
                                                                    jintArray out) noexcept {
  if (!array_fits(env, out, kCounts)) return UARTLINK_PORT_INVALID;
  uartlink_line_counts_t c{};
  const int32_t r = uartlink_port_line_counts(port, &c);
  if (r == 0) env->SetIntArrayRegion(out, 0, kCounts, reinterpret_cast<const jint*>(&c));
  return r;
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1wait_1line_1change)(JNIEnv* env, jclass, jlong port,
                                                                          jintArray seen, jint timeout_ms) noexcept {
  if (!array_fits(env, seen, kWatch)) return UARTLINK_PORT_INVALID;
  uartlink_line_watch_t w{};
  env->GetIntArrayRegion(seen, 0, kWatch, reinterpret_cast<jint*>(&w));
  const int32_t r = uartlink_port_wait_line_change(port, &w, timeout_ms);
  if (r == 1) env->SetIntArrayRegion(seen, 0, kWatch, reinterpret_cast<const jint*>(&w));
  return r;
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1line_1rate)(JNIEnv* env, jclass, jlong port,
                                                                  jlongArray rates) noexcept {
  if (!array_fits(env, rates, 2)) return UARTLINK_PORT_INVALID;
  int64_t kernel = 0, made = 0;
  const int32_t r = uartlink_port_line_rate(port, &kernel, &made);
  if (r == 0) {
    const jlong both[2] = {kernel, made};
    env->SetLongArrayRegion(rates, 0, 2, both);
  }
  return r;
}

}  // extern "C"
