// The natives of com.norvane.rfid.uartlink.PortNatives: the handle API of
// uartlink_port.h for UartLinkPort, any number of ports, each on its own
// handle. They pass the handle through unchecked (the handle API answers a
// stale or made-up one with UARTLINK_PORT_CLOSED) and check here only what
// the JNI needs: null objects, array ranges, the room a read may allocate.
//
// Unlike the natives of the default port, these log nothing themselves: the
// handle API logs what a person acts on, and the Java layer turns each
// result and status into an exception that says it.

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "../driver/uartlink_detail.h"
#include "../driver/uartlink_port.h"
#include "bridge.h"

#define UARTLINK_PORT_JNI_NAME(method) Java_com_norvane_rfid_uartlink_PortNatives_##method

namespace uartlink_bridge {
namespace {

// The most a read native allocates for one burst; the handle API's own
// bulk buffer is at most 16 MiB.
constexpr jint kMaxReadCapacity = 16 * 1024 * 1024;
constexpr jint kMaxCount = 65536;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The bytes read as a new array; null with the status of a failed
// allocation when the VM has none (OutOfMemoryError pending).
jbyteArray to_array(JNIEnv* env, const uint8_t* bytes, jint n) noexcept {
  jbyteArray a = env->NewByteArray(n);
  if (a == nullptr) {
    uartlink_detail::set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return nullptr;
  }
  env->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte*>(bytes));
  return a;
}

// A read into a buffer of `room` bytes by `call`, as a new array of what it
// got; null when nothing came or the call failed (its status stands).
template <typename Call>
jbyteArray read_into_array(JNIEnv* env, jint room, Call call) noexcept {
  // Zeroed: nothing of the heap reaches Java, whatever count comes back.
  Buffer buf(static_cast<uint8_t*>(calloc(static_cast<size_t>(room), 1)));
  if (!buf) {
    uartlink_detail::set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return nullptr;
  }
  const int32_t n = call(buf.get());
  if (n <= 0) return nullptr;
  return to_array(env, buf.get(), n < room ? n : room);
}

}  // namespace
}  // namespace uartlink_bridge

using namespace uartlink_bridge;
using uartlink_detail::set_last;

extern "C" {

JNIEXPORT jlong JNICALL UARTLINK_PORT_JNI_NAME(native_1open)(JNIEnv* env, jclass, jstring path,
                                                             jint flags) noexcept {
  if (path == nullptr) {
    set_last(UARTLINK_STATUS_INVALID);
    return UARTLINK_PORT_INVALID;
  }
  ScopedUtfChars chars(env, path);
  if (chars.c_str() == nullptr) {  // OutOfMemoryError is pending
    set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return UARTLINK_PORT_FAILED;
  }
  return uartlink_port_open(chars.c_str(), static_cast<uint32_t>(flags));
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1close)(JNIEnv*, jclass, jlong port) noexcept {
  return uartlink_port_close(port);
}

JNIEXPORT jbyteArray JNICALL UARTLINK_PORT_JNI_NAME(native_1read)(JNIEnv* env, jclass, jlong port,
                                                                  jint capacity, jint timeout_ms) noexcept {
  if (capacity < 1 || capacity > kMaxReadCapacity) {
    set_last(UARTLINK_STATUS_INVALID);
    return nullptr;
  }
  return read_into_array(env, capacity, [&](uint8_t* dst) {
    return uartlink_port_read(port, dst, capacity, timeout_ms);
  });
}

JNIEXPORT jbyteArray JNICALL UARTLINK_PORT_JNI_NAME(native_1read_1count)(JNIEnv* env, jclass, jlong port,
                                                                         jint count, jint timeout_ms) noexcept {
  if (count < 1 || count > kMaxCount) {
    set_last(UARTLINK_STATUS_INVALID);
    return nullptr;
  }
  return read_into_array(env, count, [&](uint8_t* dst) {
    return uartlink_port_read_count(port, dst, count, timeout_ms);
  });
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1write)(JNIEnv* env, jclass, jlong port, jbyteArray data,
                                                             jint offset, jint length, jint timeout_ms) noexcept {
  if (data == nullptr || offset < 0 || length < 1 || length > env->GetArrayLength(data) - offset) {
    set_last(UARTLINK_STATUS_INVALID);
    return UARTLINK_PORT_INVALID;
  }
  // Copied out once and never written back; the array is not held while
  // the write and its pause run.
  Buffer copy(static_cast<uint8_t*>(malloc(static_cast<size_t>(length))));
  if (!copy) {
    set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return UARTLINK_PORT_FAILED;
  }
  env->GetByteArrayRegion(data, offset, length, reinterpret_cast<jbyte*>(copy.get()));
  return uartlink_port_write(port, copy.get(), length, timeout_ms);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1set_1settings)(JNIEnv* env, jclass, jlong port,
                                                                     jobject settings) noexcept {
  if (settings == nullptr) {
    set_last(UARTLINK_STATUS_INVALID);
    return UARTLINK_PORT_INVALID;
  }
  SerialSettings rec{};
  if (!settings_from_java(env, settings, &rec)) {
    set_last(UARTLINK_STATUS_INVALID);
    return UARTLINK_PORT_INVALID;
  }
  return uartlink_port_set_settings(port, &rec);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1get_1settings)(JNIEnv* env, jclass, jlong port,
                                                                     jobject settings) noexcept {
  if (settings == nullptr) {
    set_last(UARTLINK_STATUS_INVALID);
    return UARTLINK_PORT_INVALID;
  }
  SerialSettings rec{};
  const int32_t r = uartlink_port_get_settings(port, &rec);
  if (r != 0) return r;
  if (!settings_to_java(env, settings, rec)) {
    set_last(UARTLINK_STATUS_INVALID);
    return UARTLINK_PORT_INVALID;
  }
  return 0;
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1set_1burst_1gap)(JNIEnv*, jclass, jlong port,
                                                                       jint gap_ms) noexcept {
  return uartlink_port_set_burst_gap(port, gap_ms);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1set_1buffers)(JNIEnv*, jclass, jlong port, jint per_read,
                                                                   jint bulk) noexcept {
  return uartlink_port_set_buffers(port, per_read, bulk);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1set_1write_1pause)(JNIEnv*, jclass, jlong port,
                                                                        jint us_per_byte) noexcept {
  return uartlink_port_set_write_pause(port, us_per_byte);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1cancel_1read)(JNIEnv*, jclass, jlong port) noexcept {
  return uartlink_port_cancel_read(port);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1flush)(JNIEnv*, jclass, jlong port, jint queues) noexcept {
  return uartlink_port_flush(port, queues);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1available)(JNIEnv*, jclass, jlong port) noexcept {
  return uartlink_port_available(port);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1send_1break)(JNIEnv*, jclass, jlong port, jint ms) noexcept {
  return uartlink_port_send_break(port, ms);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1set_1dtr)(JNIEnv*, jclass, jlong port, jboolean on) noexcept {
  return uartlink_port_set_dtr(port, on != 0 ? 1 : 0);
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1last_1status)(JNIEnv*, jclass) noexcept {
  return uartlink_port_last_status();
}

JNIEXPORT jint JNICALL UARTLINK_PORT_JNI_NAME(native_1last_1errno)(JNIEnv*, jclass) noexcept {
  return uartlink_port_last_errno();
}

// Which names mean the same port: the device number behind the path, links
// followed; -1 for anything but a character device.
JNIEXPORT jlong JNICALL UARTLINK_PORT_JNI_NAME(native_1device_1id)(JNIEnv* env, jclass, jstring path) noexcept {
  if (path == nullptr) return -1;
  ScopedUtfChars chars(env, path);
  if (chars.c_str() == nullptr) return -1;
  struct stat st;
  if (stat(chars.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  return static_cast<jlong>(st.st_rdev);
}

}  // extern "C"
