// A stand-in for the modem-line ioctls, for ttys that have none (ptys answer
// TIOCMGET/TIOCMSET with ENOTTY).
//
// Installed into uartlink_detail::sys.ioctl for the life of the object. It
// keeps a simulated modem-line word per descriptor, the way a UART does:
// TIOCMSET, TIOCMBIS and TIOCMBIC change only the outputs (RTS, DTR, OUT1,
// OUT2, LOOP); the inputs (CTS, DSR, CD, RI) follow the far end, which the
// test drives with set_input(). TIOCMGET reports both, or fails with ENOTTY
// when told to. Every other request (TIOCNXCL, FIONREAD, ...) goes to the
// ioctl that was installed before. Single-threaded use only.
#ifndef UARTLINK_TESTS_FAKE_MODEM_H
#define UARTLINK_TESTS_FAKE_MODEM_H

#include <errno.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <map>

#include "uartlink.h"

namespace uartlink_test {

// Output bits of the kernel's modem-line word that glibc's headers do not
// name (the kernel's own header clashes with glibc's termios).
constexpr uint32_t kModemOut1 = 0x2000;
constexpr uint32_t kModemOut2 = 0x4000;
constexpr uint32_t kModemLoop = 0x8000;

class FakeModem {
 public:
  static constexpr uint32_t kOutputs = TIOCM_RTS | TIOCM_DTR | kModemOut1 | kModemOut2 | kModemLoop;
  static constexpr uint32_t kInputs = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI;

  struct Line {
    uint32_t outputs = 0;
    uint32_t inputs = 0;
    bool written = false;    // a TIOCMSET reached this descriptor
    uint32_t last_set = 0;   // the whole word of the last TIOCMSET, inputs included
  };

  FakeModem() : previous_(uartlink_detail::sys.ioctl), outer_(active_) {
    active_ = this;
    uartlink_detail::sys.ioctl = &FakeModem::dispatch;
  }
  ~FakeModem() {
    uartlink_detail::sys.ioctl = previous_;
    active_ = outer_;
  }
  FakeModem(const FakeModem&) = delete;
  FakeModem& operator=(const FakeModem&) = delete;

  // The far end drives an input line.
  void set_input(int fd, uint32_t bit, bool on) {
    Line& l = lines_[fd];
    l.inputs = on ? (l.inputs | (bit & kInputs)) : (l.inputs & ~bit);
  }
  // Puts the outputs in a known state without counting a call.
  void preset_outputs(int fd, uint32_t bits) { lines_[fd].outputs = bits & kOutputs; }

  // TIOCMGET fails with ENOTTY from now on; the other modem ioctls still work.
  void fail_get(bool fail) { fail_get_ = fail; }

  uint32_t word(int fd) const {
    auto it = lines_.find(fd);
    return it == lines_.end() ? 0 : it->second.outputs | it->second.inputs;
  }
  Line line(int fd) const {
    auto it = lines_.find(fd);
    return it == lines_.end() ? Line{} : it->second;
  }
  int calls(unsigned long request) const {
    auto it = calls_.find(request);
    return it == calls_.end() ? 0 : it->second;
  }
  int modem_calls() const {
    return calls(TIOCMGET) + calls(TIOCMSET) + calls(TIOCMBIS) + calls(TIOCMBIC);
  }

 private:
  static int dispatch(int fd, unsigned long request, void* arg) { return active_->handle(fd, request, arg); }

  int handle(int fd, unsigned long request, void* arg) {
    switch (request) {
      case TIOCMGET:
      case TIOCMSET:
      case TIOCMBIS:
      case TIOCMBIC:
        break;
      default:
        return previous_(fd, request, arg);
    }
    ++calls_[request];
    if (fd <= 0) {
      errno = EBADF;
      return -1;
    }
    int* word_arg = static_cast<int*>(arg);
    Line& l = lines_[fd];
    const uint32_t bits = request == TIOCMGET ? 0 : static_cast<uint32_t>(*word_arg);
    switch (request) {
      case TIOCMGET:
        if (fail_get_) {
          errno = ENOTTY;
          return -1;
        }
        *word_arg = static_cast<int>(l.outputs | l.inputs);
        return 0;
      case TIOCMSET:
        l.written = true;
        l.last_set = bits;
        l.outputs = bits & kOutputs;
        return 0;
      case TIOCMBIS:
        l.outputs |= bits & kOutputs;
        return 0;
      default:  // TIOCMBIC
        l.outputs &= ~(bits & kOutputs);
        return 0;
    }
  }

  static inline FakeModem* active_ = nullptr;
  int (*previous_)(int, unsigned long, void*);
  FakeModem* outer_;
  bool fail_get_ = false;
  std::map<int, Line> lines_;
  std::map<unsigned long, int> calls_;
};

}  // namespace uartlink_test

#endif  // UARTLINK_TESTS_FAKE_MODEM_H
