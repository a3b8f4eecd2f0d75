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

// Reads the fourteen fields of a settings object into rec, in their order;
// false when one cannot be looked up (its NoSuchFieldError stays pending,
// and no further JNI call may be made). settings is not null.
bool read_settings(JNIEnv* env, jobject settings, SerialSettings& rec) noexcept;
// Writes rec into the fourteen fields of a settings object, in their order;
// false when one cannot be looked up (the fields before it stay written).
bool write_settings(JNIEnv* env, jobject settings, const SerialSettings& rec) noexcept;

}  // namespace uartlink_bridge

#endif  // UARTLINK_BRIDGE_BRIDGE_H
