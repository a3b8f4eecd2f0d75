// Lifecycle natives: version, open, close, and the descriptor as a
// java.io.FileDescriptor.

#include <android/log.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>

#include "bridge.h"

namespace uartlink_bridge {

void jni_log(int prio, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(prio, "RFIDUARTLINK_JNI", fmt, ap);
  va_end(ap);
}

namespace {

constexpr size_t kPortNameMax = 49;  // bytes of the path kept, before the NUL

// Serialises native_open's write of serialPortName with the driver's reset
// and open, so two threads opening at once leave the name of the same path.
pthread_mutex_t port_name_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace
}  // namespace uartlink_bridge

using namespace uartlink_bridge;

extern "C" {

// The path of the latest native_open, cut to 49 bytes and NUL-terminated,
// for whoever reads it; the driver is given the whole path.
UARTLINK_EXPORT char serialPortName[50];

JNIEXPORT jstring JNICALL UARTLINK_JNI_NAME(native_1getJniVer)(JNIEnv* env, jclass) noexcept {
  return env->NewStringUTF("1.0");
}

JNIEXPORT jboolean JNICALL UARTLINK_JNI_NAME(native_1open)(JNIEnv* env, jclass, jstring path) noexcept {
  if (path == nullptr) {
    jni_log(ANDROID_LOG_ERROR, "JNI: uartlinkPortName is null");
    uartlink_detail::set_last(UARTLINK_STATUS_INVALID);
    return JNI_FALSE;
  }
  ScopedUtfChars chars(env, path);
  if (chars.c_str() == nullptr) {  // OutOfMemoryError is pending
    uartlink_detail::set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return JNI_FALSE;
  }

  pthread_mutex_lock(&port_name_mutex);
  const size_t n = strnlen(chars.c_str(), kPortNameMax);
  memcpy(serialPortName, chars.c_str(), n);
  serialPortName[n] = '\0';
  const bool ok = uartlink_device_open(device()) == 0;
  // The whole path goes to the driver: its first 49 bytes may name another
  // device (paths under /dev/serial/by-id/ are often longer).
  if (ok) device_op(&uartlink_device_t::open_port)(device(), chars.c_str());
  pthread_mutex_unlock(&port_name_mutex);

  if (!ok) {
    jni_log(ANDROID_LOG_ERROR, "JNI: uartlink_device_open failed.");
    return JNI_FALSE;
  }
  jni_log(ANDROID_LOG_VERBOSE, "JNI: uartlink_device_open success");
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL UARTLINK_JNI_NAME(native_1close)(JNIEnv*, jclass) noexcept {
  jni_log(ANDROID_LOG_VERBOSE, "JNI: close ......");
  const auto close_op = __atomic_load_n(&suartlinkDevice.common.close, __ATOMIC_ACQUIRE);
  if (close_op == nullptr) return JNI_FALSE;  // never opened
  return close_op(device()) == 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobject JNICALL UARTLINK_JNI_NAME(native_1get_1fd)(JNIEnv* env, jclass) noexcept {
  const auto get_fd = device_op(&uartlink_device_t::get_FD);
  if (get_fd == nullptr) return nullptr;  // never opened

  jclass cls = env->FindClass("java/io/FileDescriptor");
  if (cls == nullptr) return nullptr;
  jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
  if (ctor == nullptr) return nullptr;
  jfieldID descriptor = env->GetFieldID(cls, "descriptor", "I");
  if (descriptor == nullptr) {
    // NoSuchFieldError stays pending for the Java caller.
    jni_log(ANDROID_LOG_ERROR, "get_Fd : descriptorID is null");
    return nullptr;
  }
  jobject fd_object = env->NewObject(cls, ctor);
  if (fd_object == nullptr) return nullptr;
  env->SetIntField(fd_object, descriptor, get_fd(device()));
  env->DeleteLocalRef(cls);
  return fd_object;
}

}  // extern "C"
