// Data natives: write a byte array, read one burst (or a count of bytes) into
// a new byte array, size the driver's receive buffers, look at and flush the
// tty's queues.

#include <android/log.h>
#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "bridge.h"

namespace uartlink_bridge {
namespace {

constexpr int32_t kDefaultBulkRecvSize = 4096;

// Zero at load; only the two size fields are ever written, atomically.
SerialSettings bridgeSettings;

int32_t load(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void store(int32_t& v, int32_t value) { __atomic_store_n(&v, value, __ATOMIC_RELAXED); }

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// A new byte array holding the first `length` bytes (length > 0), for a read
// native to return; nullptr when the VM has no room for it.
jbyteArray new_byte_array(JNIEnv* env, const uint8_t* bytes, jint length) noexcept {
  jbyteArray array = env->NewByteArray(length);
  if (array != nullptr) {
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes));
  } else {  // OutOfMemoryError is pending; the bytes are lost to the caller
    uartlink_detail::set_last(UARTLINK_STATUS_FAILED, ENOMEM);
  }
  return array;
}

}  // namespace

// Field by field: the two size fields are stored by other threads at any
// time, so they are loaded atomically; a plain copy of the whole record
// would read them unsynchronised. The other fields are never written.
SerialSettings bridge_settings_snapshot() noexcept {
  SerialSettings copy{};
  copy.baudRates = bridgeSettings.baudRates;
  copy.dataBits = bridgeSettings.dataBits;
  copy.parity = bridgeSettings.parity;
  copy.stopBits = bridgeSettings.stopBits;
  copy.hwRtsControls = bridgeSettings.hwRtsControls;
  copy.hwDtrControls = bridgeSettings.hwDtrControls;
  copy.hwOutXCtsFlow = bridgeSettings.hwOutXCtsFlow;
  copy.hwOutXDsrFlow = bridgeSettings.hwOutXDsrFlow;
  copy.swOutX = bridgeSettings.swOutX;
  copy.swInX = bridgeSettings.swInX;
  copy.swXOnLim = bridgeSettings.swXOnLim;
  copy.swXOffLim = bridgeSettings.swXOffLim;
  copy.swXOnChar = bridgeSettings.swXOnChar;
  copy.swXOffChar = bridgeSettings.swXOffChar;
  copy.perReadSize = load(bridgeSettings.perReadSize);
  copy.bulkRecvSize = load(bridgeSettings.bulkRecvSize);
  return copy;
}

}  // namespace uartlink_bridge

using namespace uartlink_bridge;
using uartlink_detail::set_last;

extern "C" {

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1write)(JNIEnv* env, jclass, jbyteArray data,
                                                        jint length, jint timeout_ms) noexcept {
  const auto send = device_op(&uartlink_device_t::send_data);
  if (send == nullptr) {
    set_last(UARTLINK_STATUS_CLOSED);
    return -1;
  }
  if (data == nullptr) {
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }

  const jsize array_length = env->GetArrayLength(data);
  const jint count = std::min(length, array_length);
  if (count < 1) {
    set_last(UARTLINK_STATUS_INVALID);
    return -1;
  }

  // The bytes are copied out once and nothing is ever written back, so
  // stores that other threads make into the array meanwhile stand (a
  // release with mode 0 would copy the snapshot back over them). The array
  // is not held while the write and its pause run.
  Buffer copy(static_cast<uint8_t*>(malloc(static_cast<size_t>(count))));
  if (!copy) {
    set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return -1;
  }
  env->GetByteArrayRegion(data, 0, count, reinterpret_cast<jbyte*>(copy.get()));

  const int32_t result = send(device(), copy.get(), count, timeout_ms);
  if (result < 1) jni_log(ANDROID_LOG_ERROR, "JNI: uartlink_write FAIL jres=%d", result);
  return result;
}

JNIEXPORT jbyteArray JNICALL UARTLINK_JNI_NAME(native_1read)(JNIEnv* env, jclass, jint timeout_ms) noexcept {
  const auto read = device_op(&uartlink_device_t::read_data);
  if (read == nullptr) {
    set_last(UARTLINK_STATUS_CLOSED);
    return nullptr;
  }

  if (load(bridgeSettings.bulkRecvSize) == 0) store(bridgeSettings.bulkRecvSize, kDefaultBulkRecvSize);
  const int32_t size = load(bridgeSettings.bulkRecvSize);
  Buffer response(size > 0 ? static_cast<uint8_t*>(malloc(static_cast<size_t>(size))) : nullptr);
  if (!response) {
    jni_log(ANDROID_LOG_ERROR, "JNI: uartlink_read : response == NULL");
    set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return nullptr;
  }

  // The length goes in as the room in the response buffer, so the driver
  // never gathers more than fits (its own buffers may be larger).
  int32_t length = size;
  const int32_t result = read(device(), response.get(), &length, timeout_ms);
  if (result <= 0) {
    jni_log(ANDROID_LOG_ERROR, "===== JNI : Read data : got Timeout or other Error happen =====");
    return nullptr;
  }
  length = std::min(length, size);
  if (length <= 0) return nullptr;
  return new_byte_array(env, response.get(), length);
}

// Not an operation of the device record: the driver's read_count is safe
// before any open by itself. The count is checked here as well, before the
// buffer for it is allocated.
JNIEXPORT jbyteArray JNICALL UARTLINK_JNI_NAME(native_1read_1count)(JNIEnv* env, jclass, jint count,
                                                                    jint timeout_ms) noexcept {
  constexpr jint kMaxCount = 65536;
  if (count < 1 || count > kMaxCount) {
    jni_log(ANDROID_LOG_ERROR, "JNI: uartlink_read_count : count %d refused", count);
    set_last(UARTLINK_STATUS_INVALID);
    return nullptr;
  }
  Buffer response(static_cast<uint8_t*>(malloc(static_cast<size_t>(count))));
  if (!response) {
    jni_log(ANDROID_LOG_ERROR, "JNI: uartlink_read_count : response == NULL");
    set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return nullptr;
  }
  int32_t length = 0;
  const int32_t result = read_count(response.get(), count, &length, timeout_ms);
  if (result <= 0 || length <= 0) return nullptr;  // the driver has logged why
  length = std::min(length, static_cast<int32_t>(count));
  return new_byte_array(env, response.get(), length);
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1flush)(JNIEnv*, jclass, jint queues) noexcept {
  return flush_port(queues);
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1available)(JNIEnv*, jclass) noexcept {
  return bytes_available();
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1set_1buf_1size)(JNIEnv*, jclass, jint per_read_size,
                                                                 jint bulk_size) noexcept {
  const auto resize = device_op(&uartlink_device_t::set_buf_size);
  if (resize == nullptr) return -12;
  // Kept only once the driver took them: the bulk size is the room of every
  // later native_read, and a refused one (0, negative, too large to have)
  // would fail them all.
  const int32_t result = resize(device(), per_read_size, bulk_size);
  if (result == 1) {
    store(bridgeSettings.perReadSize, per_read_size);
    store(bridgeSettings.bulkRecvSize, bulk_size);
  }
  return result;
}

// Not an operation of the device record: the gap belongs to the process and
// is kept by the driver before any open as well.
JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1set_1burst_1gap)(JNIEnv*, jclass, jint gap_ms) noexcept {
  return set_burst_gap(gap_ms);
}

// Not an operation of the device record: like the gap, the pause belongs to
// the process and is kept by the driver before any open as well.
JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1set_1write_1pause)(JNIEnv*, jclass, jint us_per_byte) noexcept {
  return set_write_pause(us_per_byte);
}

// Not an operation of the device record: safe before any open by itself.
JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1cancel_1read)(JNIEnv*, jclass) noexcept { return cancel_read(); }

// Why the calling thread's last data native (or native_open) returned what
// it did: the driver keeps both per thread, and they work before any open.
JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1last_1status)(JNIEnv*, jclass) noexcept {
  return uartlink_last_status();
}

JNIEXPORT jint JNICALL UARTLINK_JNI_NAME(native_1last_1errno)(JNIEnv*, jclass) noexcept {
  return uartlink_last_errno();
}

}  // extern "C"
