// Settings natives: a Java settings object to and from the driver's record.
//
// Any object whose class declares the fourteen fields below will do; the
// class is taken from the object, and the class and field IDs are looked up
// afresh on every call. The fields are visited in the order of kFields, which
// decides what has been read or written when a lookup fails: the failed
// GetFieldID leaves its NoSuchFieldError pending, and the native returns at
// once without another JNI call, so the Java caller receives that error.

#include <android/log.h>

#include "bridge.h"

namespace uartlink_bridge {
namespace {

enum class JavaType { Long, Int, Boolean, Char };

// One field of the settings object and its place in the record. Exactly one
// of the two member pointers is set: `wide` for the long, `narrow` otherwise.
struct JavaField {
  const char* name;
  JavaType type;
  int64_t SerialSettings::*wide;
  int32_t SerialSettings::*narrow;
};

constexpr JavaField kFields[] = {
    {"baudRates", JavaType::Long, &SerialSettings::baudRates, nullptr},
    {"dataBits", JavaType::Int, nullptr, &SerialSettings::dataBits},
    {"parity", JavaType::Int, nullptr, &SerialSettings::parity},
    {"stopBits", JavaType::Int, nullptr, &SerialSettings::stopBits},
    {"hwRtsControls", JavaType::Int, nullptr, &SerialSettings::hwRtsControls},
    {"hwDtrControls", JavaType::Int, nullptr, &SerialSettings::hwDtrControls},
    {"hwOutXCtsFlow", JavaType::Boolean, nullptr, &SerialSettings::hwOutXCtsFlow},
    {"hwOutXDsrFlow", JavaType::Boolean, nullptr, &SerialSettings::hwOutXDsrFlow},
    {"swOutX", JavaType::Boolean, nullptr, &SerialSettings::swOutX},
    {"swInX", JavaType::Boolean, nullptr, &SerialSettings::swInX},
    {"swXOnLim", JavaType::Int, nullptr, &SerialSettings::swXOnLim},
    {"swXOffLim", JavaType::Int, nullptr, &SerialSettings::swXOffLim},
    {"swXOnChar", JavaType::Char, nullptr, &SerialSettings::swXOnChar},
    {"swXOffChar", JavaType::Char, nullptr, &SerialSettings::swXOffChar},
};
static_assert(sizeof kFields / sizeof kFields[0] == 14, "the settings object has fourteen fields");

constexpr const char* signature(JavaType type) {
  switch (type) {
    case JavaType::Long: return "J";
    case JavaType::Int: return "I";
    case JavaType::Boolean: return "Z";
    case JavaType::Char: return "C";
  }
  return "";
}

// Java to record: booleans (0 or 1) and chars (0 to 65535) are zero-extended.
void read_field(JNIEnv* env, jobject obj, jfieldID id, const JavaField& f, SerialSettings& rec) {
  switch (f.type) {
    case JavaType::Long: rec.*f.wide = env->GetLongField(obj, id); break;
    case JavaType::Int: rec.*f.narrow = env->GetIntField(obj, id); break;
    case JavaType::Boolean: rec.*f.narrow = env->GetBooleanField(obj, id); break;
    case JavaType::Char: rec.*f.narrow = env->GetCharField(obj, id); break;
  }
}

// Record to Java: booleans take the low 8 bits, chars the low 16.
void write_field(JNIEnv* env, jobject obj, jfieldID id, const JavaField& f,
                 const SerialSettings& rec) {
  switch (f.type) {
    case JavaType::Long: env->SetLongField(obj, id, rec.*f.wide); break;
    case JavaType::Int: env->SetIntField(obj, id, rec.*f.narrow); break;
    case JavaType::Boolean:
      env->SetBooleanField(obj, id, static_cast<jboolean>(rec.*f.narrow & 0xFF));
      break;
    case JavaType::Char:
      env->SetCharField(obj, id, static_cast<jchar>(rec.*f.narrow & 0xFFFF));
      break;
  }
}

}  // namespace

bool settings_from_java(JNIEnv* env, jobject settings, SerialSettings* rec) noexcept {
  jclass cls = env->GetObjectClass(settings);
  for (const JavaField& f : kFields) {
    jfieldID id = env->GetFieldID(cls, f.name, signature(f.type));
    if (id == nullptr) return false;  // NoSuchFieldError stays pending
    read_field(env, settings, id, f, *rec);
  }
  env->DeleteLocalRef(cls);
  return true;
}

bool settings_to_java(JNIEnv* env, jobject settings, const SerialSettings& rec) noexcept {
  jclass cls = env->GetObjectClass(settings);
  for (const JavaField& f : kFields) {
    jfieldID id = env->GetFieldID(cls, f.name, signature(f.type));
    if (id == nullptr) return false;  // the fields before it stay written
    write_field(env, settings, id, f, rec);
  }
  env->DeleteLocalRef(cls);
  return true;
}

}  // namespace uartlink_bridge

using namespace uartlink_bridge;

extern "C" {

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1set_1params)(JNIEnv* env, jclass,
                                                              jobject settings) noexcept {
  if (settings == nullptr) return -1;  // GetObjectClass of null is undefined

  SerialSettings rec{};
  if (!settings_from_java(env, settings, &rec)) return -1;

  auto apply = device_op(&uartlink_device_t::set_serial_settings);
  if (apply == nullptr) return -1;  // before the first native_open
  return apply(device(), rec);
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1get_1params)(JNIEnv* env, jclass,
                                                              jobject settings) noexcept {
  if (settings == nullptr) return -1;

  // Fields the driver does not report keep what bridgeSettings holds.
  SerialSettings rec = bridge_settings_snapshot();
  auto fetch = device_op(&uartlink_device_t::get_serial_settings);
  if (fetch == nullptr) {
    uartlink_detail::set_last(UARTLINK_STATUS_CLOSED);
    jni_log(ANDROID_LOG_ERROR, "JNI: uartlink_getConfig : port is not opened");
    return -1;
  }
  if (fetch(device(), &rec) == -1) {
    // The driver has recorded why: a hung-up line is open, yet answers nothing.
    if (uartlink_last_status() == UARTLINK_STATUS_HANGUP) {
      jni_log(ANDROID_LOG_ERROR, "JNI: uartlink_getConfig : the line hung up");
    } else {
      jni_log(ANDROID_LOG_ERROR, "JNI: uartlink_getConfig : port is not opened");
    }
    return -1;
  }

  return settings_to_java(env, settings, rec) ? 0 : -1;
}

}  // extern "C"
