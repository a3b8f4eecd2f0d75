// Natives of the Java test support: a pseudo-terminal far end and a capture
// of the Android log. Test code only; never part of libuartlink.so.

#include <android/log.h>
#include <fcntl.h>
#include <jni.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "pty_fill.h"

namespace {

// Guards log_lines: capture() runs on whichever thread logs, while nDrain empties the list from a
// Java thread.
std::mutex log_mutex;
std::vector<std::string> log_lines;

// Stores one record as tag, tab, priority number, tab, message, so an error from tag "io" reads
// "io", 6, then its text. A null tag or message becomes an empty field, which keeps both tabs in
// place for whoever splits the line.
void capture(const struct __android_logger_data* data, const char* msg) {
  std::lock_guard<std::mutex> g(log_mutex);
  log_lines.push_back(std::string(data->tag ? data->tag : "") + "\t" + std::to_string(data->priority) + "\t" +
                      (msg ? msg : ""));
}

}  // namespace

// Pastes the class and method into the symbol the JVM looks up, so TS_NAME(Pty, nOpen) ends in
// testing_Pty_nOpen. Package, class and method must match the Java declaration exactly, or the
// call fails with UnsatisfiedLinkError.
#define TS_NAME(cls, m) Java_com_norvane_rfid_uartlink_testing_##cls##_##m

extern "C" {

JNIEXPORT void JNICALL TS_NAME(NativeLog, nInstall)(JNIEnv*, jclass) {
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(capture);
}

JNIEXPORT jobjectArray JNICALL TS_NAME(NativeLog, nDrain)(JNIEnv* env, jclass) {
  std::vector<std::string> lines;
  {
    // The list is swapped out under the lock and converted after it is released. The mutex is not
    // recursive, so a line logged on this thread during the JNI calls below would otherwise
    // deadlock in capture(). Each line is handed out by one drain only.
    std::lock_guard<std::mutex> g(log_mutex);
    lines.swap(log_lines);
  }
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) return nullptr;
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(lines.size()), string_class, nullptr);
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    jstring s = env->NewStringUTF(lines[i].c_str());
    if (s == nullptr) return nullptr;
    env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
    // Frees the local reference each round; a long log would otherwise overflow the JNI local
    // reference table.
    env->DeleteLocalRef(s);
  }
  return out;
}

JNIEXPORT jlong JNICALL TS_NAME(Pty, nOpen)(JNIEnv*, jclass) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  struct termios t;
  tcgetattr(slave, &t);
  // Raw mode stops the line discipline from echoing, translating or buffering bytes by line. With
  // VMIN 0 and VTIME 5, a blocking read on the slave returns with nothing after half a second.
  cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  tcsetattr(slave, TCSANOW, &t);
  // Both descriptors travel in one jlong, master in the high 32 bits and slave in the low: 5 and 6
  // give 0x500000006. The cast to uint32_t keeps the slave from sign-extending over the master's
  // half.
  return (static_cast<jlong>(master) << 32) | static_cast<uint32_t>(slave);
}

JNIEXPORT jstring JNICALL TS_NAME(Pty, nPtsName)(JNIEnv* env, jclass, jint master) {
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return nullptr;
  return env->NewStringUTF(name);
}

JNIEXPORT jint JNICALL TS_NAME(Pty, nWriteAll)(JNIEnv* env, jclass, jint fd, jbyteArray bytes) {
  const jsize n = env->GetArrayLength(bytes);
  std::vector<jbyte> buf(static_cast<size_t>(n));
  env->GetByteArrayRegion(bytes, 0, n, buf.data());
  size_t done = 0;
  // write() may take only part of the buffer, so each round goes on from `done`. An error or a
  // zero ends the loop, and the caller sees it as a count below the array's length.
  while (done < buf.size()) {
    ssize_t w = write(fd, buf.data() + done, buf.size() - done);
    if (w <= 0) return static_cast<jint>(done);
    done += static_cast<size_t>(w);
  }
  return static_cast<jint>(done);
}

JNIEXPORT jbyteArray JNICALL TS_NAME(Pty, nRead)(JNIEnv* env, jclass, jint fd, jint max, jint quiet_ms) {
  std::vector<jbyte> out;
  jbyte buf[4096];
  while (out.size() < static_cast<size_t>(max)) {
    struct pollfd p = {fd, POLLIN, 0};
    // quiet_ms is the longest silence allowed, not a limit on the whole call: the wait starts
    // afresh after each chunk. Silence, a hang-up or an error ends the read with what has arrived,
    // possibly an empty array.
    if (poll(&p, 1, quiet_ms) <= 0) break;
    ssize_t n = read(fd, buf, std::min(sizeof buf, static_cast<size_t>(max) - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  jbyteArray a = env->NewByteArray(static_cast<jsize>(out.size()));
  if (a != nullptr) env->SetByteArrayRegion(a, 0, static_cast<jsize>(out.size()), out.data());
  return a;
}

JNIEXPORT jint JNICALL TS_NAME(Pty, nPending)(JNIEnv*, jclass, jint fd) {
  int n = -1;
  if (ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

// The bytes the pty took; throws IllegalStateException when it did not stay full.
JNIEXPORT jlong JNICALL TS_NAME(Pty, nFill)(JNIEnv* env, jclass, jstring path) {
  const char* p = env->GetStringUTFChars(path, nullptr);
  if (p == nullptr) return -1;
  const uartlink_test::PtyFill fill = uartlink_test::fill_until_unwritable(p);
  // Released before the outcome is looked at, so the throwing path does not leak the string.
  env->ReleaseStringUTFChars(path, p);
  if (!fill.full) {
    jclass ise = env->FindClass("java/lang/IllegalStateException");
    // ThrowNew only marks the exception as pending; the function must still return, and Java never
    // sees the -1.
    if (ise != nullptr) env->ThrowNew(ise, ("the pty did not stay full: " + fill.why).c_str());
    return -1;
  }
  return static_cast<jlong>(fill.bytes);
}

JNIEXPORT jintArray JNICALL TS_NAME(Pty, nTermios)(JNIEnv* env, jclass, jint fd) {
  struct termios t = {};
  if (tcgetattr(fd, &t) != 0) return nullptr;
  // Java reads these by position, so the order is part of the interface. The two speeds are
  // termios codes such as B115200, not bits per second.
  const jint v[10] = {
      static_cast<jint>(t.c_iflag),     static_cast<jint>(t.c_oflag),      static_cast<jint>(t.c_cflag),
      static_cast<jint>(t.c_lflag),     static_cast<jint>(cfgetispeed(&t)), static_cast<jint>(cfgetospeed(&t)),
      t.c_cc[VMIN],                     t.c_cc[VTIME],                      t.c_cc[VSTART],
      t.c_cc[VSTOP],
  };
  jintArray a = env->NewIntArray(10);
  if (a != nullptr) env->SetIntArrayRegion(a, 0, 10, v);
  return a;
}

JNIEXPORT void JNICALL TS_NAME(Pty, nClose)(JNIEnv*, jclass, jint fd) { close(fd); }

JNIEXPORT jboolean JNICALL TS_NAME(Pty, nIsOpen)(JNIEnv*, jclass, jint fd) {
  // F_GETFD touches nothing but the descriptor table, so the check neither blocks nor consumes
  // data. It answers for the number alone: a closed descriptor whose number was reused counts as
  // open.
  return fcntl(fd, F_GETFD) != -1 ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
