// Shared pieces of the JNI natives of com.norvane.rfid.uartlink.uartlink.
//
// The natives reach the driver only through the operations of the device
// record suartlinkDevice, with its address as first argument. The record is
// zero until the first native_open fills it, so every native loads the slot it
// needs first and answers with its failure result when the slot is still null.
#ifndef UARTLINK_BRIDGE_BRIDGE_H
#define UARTLINK_BRIDGE_BRIDGE_H

#include <jni.h>

#include "../driver/uartlink.h"

#define UARTLINK_JNI_NAME(method) Java_com_norvane_rfid_uartlink_uartlink_##method

namespace uartlink_bridge {

// Logs under the bridge's tag. The format is always a literal of the bridge.
void jni_log(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The operation in `slot` of suartlinkDevice, or null before the first open.
// uartlink_device_open stores the slots atomically, so a native running
// beside a native_open sees either the old or the new (identical) pointer.
template <typename Fn>
Fn device_op(Fn uartlink_device_t::*slot) noexcept {
  return __atomic_load_n(&(suartlinkDevice.*slot), __ATOMIC_ACQUIRE);
}

inline uartlink_device_t* device() noexcept { return &suartlinkDevice; }

// A copy of the bridge's settings record, bridgeSettings. Only its two size
// fields are ever written (by the data natives, atomically and without a
// lock); native_get_params starts from this copy.
SerialSettings bridge_settings_snapshot() noexcept;

// The fourteen fields of a Java settings object into *rec, looked up afresh
// by name. False when a field is missing: its NoSuchFieldError stays pending
// and nothing more may be asked of the JNI. (jni_settings.cpp)
bool settings_from_java(JNIEnv* env, jobject settings, SerialSettings* rec) noexcept;

// The record into the fields of a Java settings object, in the same order;
// false as above, the fields before the missing one written.
bool settings_to_java(JNIEnv* env, jobject settings, const SerialSettings& rec) noexcept;

// Copies a Java string's modified UTF-8 for the life of the object; c_str()
// is null when the VM could not (OutOfMemoryError pending).
class ScopedUtfChars {
 public:
  ScopedUtfChars(JNIEnv* env, jstring s) : env_(env), s_(s), chars_(env->GetStringUTFChars(s, nullptr)) {}
  ~ScopedUtfChars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
  }
  ScopedUtfChars(const ScopedUtfChars&) = delete;
  ScopedUtfChars& operator=(const ScopedUtfChars&) = delete;
  const char* c_str() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_;
};

}  // namespace uartlink_bridge

#endif  // UARTLINK_BRIDGE_BRIDGE_H
