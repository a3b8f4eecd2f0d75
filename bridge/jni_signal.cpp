// Signal natives: raise, drop and test the modem lines of the driver's line
// table (0 RTS, 1 CTS). The line number goes to the driver unchanged; the
// driver answers a number outside its table as it answers a missing port.
// Also DTR alone and the break, which are not operations of the device
// record: the driver's calls are safe before any open by themselves.

#include <android/log.h>

#include "bridge.h"

using namespace uartlink_bridge;

extern "C" {

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1set_1signal)(JNIEnv*, jclass, jint line,
                                                              jboolean on) noexcept {
  auto set = device_op(&uartlink_device_t::set_signal);
  if (set == nullptr) return -1;  // before the first native_open
  // Any non-zero jboolean (native callers may pass other than 1) is true.
  return set(device(), line, on != 0 ? 1 : 0);
}

JNIEXPORT jboolean JNICALL UARTLINK_JNI_NAME(native_1get_1signal)(JNIEnv*, jclass,
                                                                  jint line) noexcept {
  auto get = device_op(&uartlink_device_t::get_signal);
  // Before the first native_open there is no port: the line reads as off.
  if (get != nullptr && get(device(), line) == 1) return JNI_TRUE;
  // Also for a line that is simply off: the driver cannot tell the two apart.
  jni_log(ANDROID_LOG_ERROR, "get signal fail");
  return JNI_FALSE;
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1set_1dtr)(JNIEnv*, jclass, jboolean on) noexcept {
  return set_dtr(on != 0 ? 1 : 0);
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1send_1break)(JNIEnv*, jclass, jint ms) noexcept {
  return send_break(ms);
}

}  // extern "C"
