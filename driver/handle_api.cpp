// The handle API of uartlink_port.h: a table of ports by handle, and each
// call as a call on its port.
//
// The table is the one thing the ports share. A call looks its handle up
// under the table's short lock and takes a reference on the port, so a close
// of the handle cannot free the port under it; the port's own close gate
// does the rest. The table holds one reference of its own while the handle
// is open; the close takes the port out of the table (from then on the
// handle answers "closed"), closes it, and the last reference frees it.
//
// A handle is the slot's generation above the slot's number: every open of a
// slot gives it a new generation, so a stale handle never matches the port
// in its slot now.
//
// Log: a failure at error priority with the call, the port and the errno; a
// hang-up once per port at warning priority; nothing for a time-out, a line
// that is off, or a closed handle.

#include <android/log.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "port.h"
#include "uartlink_port.h"

using namespace uartlink_detail;

namespace {

constexpr unsigned kSlotBits = 10;
constexpr uint32_t kSlots = 1u << kSlotBits;  // ports open at once, at most

// What identifies a tty however it is named (a link in /dev/serial/by-id, a
// second node): the device number of a character device, else the inode.
struct Identity {
  bool known = false;
  bool chr = false;
  dev_t rdev = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

Identity identity_of(const struct stat& st) {
  Identity id;
  id.known = true;
  id.chr = S_ISCHR(st.st_mode);
  id.rdev = st.st_rdev;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

bool same_tty(const Identity& a, const Identity& b) {
  if (!a.known || !b.known) return false;
  if (a.chr && b.chr) return a.rdev == b.rdev;
  return a.dev == b.dev && a.ino == b.ino;
}

struct Slot {
  uint64_t gen = 0;       // of the latest open in this slot
  Port* port = nullptr;   // null while no handle of this slot is open
  Identity tty;           // what the port has open
};

// All of it under table_mutex, and Port::refs of every port in it.
pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;
Slot slots[kSlots];
uint32_t next_slot = 0;  // the search for a free slot goes round from here

Port* find_locked(uartlink_handle_t h) {
  if (h <= 0) return nullptr;
  Slot& s = slots[static_cast<uint64_t>(h) & (kSlots - 1)];
  if (s.port == nullptr || s.gen != static_cast<uint64_t>(h) >> kSlotBits) return nullptr;
  return s.port;
}

// Drops a reference; the last frees the port.
void release(Port* p) {
  Lock l(table_mutex);
  if (--p->refs > 0) return;
  l.unlock();
  delete p;
}

// A call's hold on the port of a handle, from the look-up to the call's end.
class Held {
 public:
  explicit Held(uartlink_handle_t h) noexcept {
    Lock l(table_mutex);
    port_ = find_locked(h);
    if (port_ != nullptr) ++port_->refs;
  }
  ~Held() {
    if (port_ != nullptr) release(port_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Port* get() const { return port_; }

 private:
  Port* port_;
};

// The name of the port in log lines: the path it was opened by. Written
// before the port enters the table and never again.
const char* name_of(const Port& p) { return p.whole_path != nullptr ? p.whole_path : p.rec.path; }

// An argument refused before any system call: logged, INVALID.
__attribute__((format(printf, 1, 2))) int32_t refuse(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  __android_log_vprint(ANDROID_LOG_ERROR, "RFIDUARTLINK_C", fmt, ap);
  va_end(ap);
  set_last(UARTLINK_STATUS_INVALID);
  return UARTLINK_PORT_INVALID;
}

int32_t no_port() {
  set_last(UARTLINK_STATUS_CLOSED);
  return UARTLINK_PORT_CLOSED;
}

// The handle API's result of a call on a port, from the status the call
// recorded: `value` when it did what it was asked (a count, 0 or more; for
// a read, also the bytes it got before something else ended it), else the
// status negated. Logs what a person acts on.
int32_t outcome(Port& p, const char* call, int32_t value, bool moved = false) {
  const int32_t status = thread_status();
  switch (status) {
    case UARTLINK_STATUS_OK:
    case UARTLINK_STATUS_TIMEOUT:
      return value;
    case UARTLINK_STATUS_HANGUP:
      if (__atomic_exchange_n(&p.hangup_logged, 1, __ATOMIC_ACQ_REL) == 0) {
        drv_log(ANDROID_LOG_WARN, "%s : %s hung up: the far end is gone or the adapter unplugged", call,
                name_of(p));
      }
      break;
    case UARTLINK_STATUS_FAILED: {
      const int err = thread_errno();
      drv_log(ANDROID_LOG_ERROR, "%s : %s failed, errno = %d (%s)", call, name_of(p), err, strerror(err));
      break;
    }
    case UARTLINK_STATUS_INVALID:
      drv_log(ANDROID_LOG_ERROR, "%s : %s refused an argument", call, name_of(p));
      break;
    default:  // closed: not logged
      break;
  }
  if (moved && value > 0) return value;
  return -status;
}

// In the child of a fork(): the table's lock as new, and every port in it
// and the default port reset (Port::reset_in_child). A port the child's
// copies of other threads still hold is never freed there.
void reset_in_child() {
  pthread_mutex_init(&table_mutex, nullptr);
  if (Port* d = default_port_if_made()) d->reset_in_child();
  for (Slot& s : slots) {
    if (s.port != nullptr) s.port->reset_in_child();
  }
}

pthread_once_t fork_once = PTHREAD_ONCE_INIT;

}  // namespace

namespace uartlink_detail {

void reset_ports_in_child_of_fork() noexcept {
  pthread_once(&fork_once, [] { pthread_atfork(nullptr, nullptr, reset_in_child); });
}

}  // namespace uartlink_detail

extern "C" {

// --- Opening and closing -------------------------------------------------------------

uartlink_handle_t uartlink_port_open(const char* path, uint32_t flags) noexcept {
  constexpr const char* kCall = "uartlink_port_open";
  if (path == nullptr || path[0] == '\0') {
    drv_log(ANDROID_LOG_ERROR, "%s : no path", kCall);
    set_last(UARTLINK_STATUS_INVALID);
    return UARTLINK_PORT_INVALID;
  }
  if ((flags & ~static_cast<uint32_t>(UARTLINK_OPEN_EXCLUSIVE)) != 0) {
    drv_log(ANDROID_LOG_ERROR, "%s : %s: flags 0x%x refused", kCall, path, static_cast<unsigned>(flags));
    set_last(UARTLINK_STATUS_INVALID);
    return UARTLINK_PORT_INVALID;
  }
  // Refused before it is opened where the name already says it: a second
  // open of a tty that is open changes nothing on its lines, but its reads
  // would take bytes from the first.
  struct stat st;
  Identity named;
  if (stat(path, &st) == 0) named = identity_of(st);
  auto held_already = [](const Identity& id) {
    for (const Slot& s : slots) {
      if (s.port != nullptr && same_tty(s.tty, id)) return true;
    }
    return false;
  };
  {
    Lock l(table_mutex);
    if (held_already(named)) {
      l.unlock();
      drv_log(ANDROID_LOG_ERROR, "%s : %s is open already in this process", kCall, path);
      set_last(UARTLINK_STATUS_FAILED, EBUSY);
      return UARTLINK_PORT_FAILED;
    }
  }
  reset_ports_in_child_of_fork();
  Port* p = new (std::nothrow) Port();
  if (p == nullptr) {
    drv_log(ANDROID_LOG_ERROR, "%s : %s: no memory for the port", kCall, path);
    set_last(UARTLINK_STATUS_FAILED, ENOMEM);
    return UARTLINK_PORT_FAILED;
  }
  store_path(*p, path);
  const int err = open_now(*p, path, (flags & UARTLINK_OPEN_EXCLUSIVE) != 0);
  if (err != 0) {
    drv_log(ANDROID_LOG_ERROR, "%s : cannot open %s, errno = %d (%s)", kCall, path, err, strerror(err));
    delete p;
    set_last(UARTLINK_STATUS_FAILED, err);
    return UARTLINK_PORT_FAILED;
  }
  const int fd = load(p->rec.fd);
  Identity opened;
  if (fstat(fd, &st) == 0) opened = identity_of(st);
  int refusal = 0;
  uartlink_handle_t handle = 0;
  {
    Lock l(table_mutex);
    if (held_already(opened)) {
      refusal = EBUSY;  // another thread opened it meanwhile
    } else {
      refusal = ENFILE;
      for (uint32_t i = 0; i < kSlots; ++i) {
        const uint32_t n = (next_slot + i) & (kSlots - 1);
        Slot& s = slots[n];
        if (s.port != nullptr) continue;
        s.gen += 1;
        s.port = p;
        s.tty = opened;
        p->refs = 1;  // the table's
        next_slot = n + 1;
        handle = static_cast<uartlink_handle_t>((s.gen << kSlotBits) | n);
        refusal = 0;
        break;
      }
    }
  }
  if (refusal != 0) {
    // Closed plainly: exclusive use set by another handle on the same tty
    // stays with it.
    sys.close(fd);
    drv_log(ANDROID_LOG_ERROR,
            refusal == EBUSY ? "%s : %s is open already in this process" : "%s : %s: too many ports open", kCall,
            path);
    delete p;
    set_last(UARTLINK_STATUS_FAILED, refusal);
    return UARTLINK_PORT_FAILED;
  }
  set_last(UARTLINK_STATUS_OK);
  return handle;
}

int32_t uartlink_port_close(uartlink_handle_t port) noexcept {
  Port* p;
  {
    Lock l(table_mutex);
    p = find_locked(port);
    // Out of the table: the handle answers "closed" from here, and the
    // table's reference is this close's now.
    if (p != nullptr) slots[static_cast<uint64_t>(port) & (kSlots - 1)].port = nullptr;
  }
  if (p == nullptr) return no_port();
  int err = 0;
  if (!close_port(*p, &err)) {
    drv_log(ANDROID_LOG_ERROR, "uartlink_port_close : %s: close failed, errno = %d (%s)", name_of(*p), err,
            strerror(err));
  }
  release(p);
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

int32_t uartlink_port_fd(uartlink_handle_t port) noexcept {
  Held h(port);
  if (h.get() == nullptr) return no_port();
  const int32_t fd = load(h.get()->rec.fd);
  if (fd <= 0) return no_port();
  set_last(UARTLINK_STATUS_OK);
  return fd;
}

// --- Transfers -------------------------------------------------------------------------

int32_t uartlink_port_write(uartlink_handle_t port, const uint8_t* data, int32_t len, int32_t timeout_ms) noexcept {
  constexpr const char* kCall = "uartlink_port_write";
  if (len < 0) return refuse("uartlink_port_write : length %d refused", len);
  if (data == nullptr && len > 0) return refuse("uartlink_port_write : no data for length %d", len);
  if (timeout_ms < -1) return refuse("uartlink_port_write : time-out %d refused", timeout_ms);
  static const uint8_t kNothing = 0;
  Held h(port);
  if (h.get() == nullptr) return no_port();
  const int32_t r = send_on(*h.get(), data != nullptr ? data : &kNothing, len, timeout_ms);
  return outcome(*h.get(), kCall, r > 0 ? r : 0);
}

int32_t uartlink_port_read(uartlink_handle_t port, uint8_t* dst, int32_t cap, int32_t timeout_ms) noexcept {
  constexpr const char* kCall = "uartlink_port_read";
  if (dst == nullptr) return refuse("uartlink_port_read : no buffer for capacity %d", cap);
  if (cap < 1) return refuse("uartlink_port_read : capacity %d refused", cap);
  if (timeout_ms < -1) return refuse("uartlink_port_read : time-out %d refused", timeout_ms);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  int32_t got = cap;  // in: the room; out: the bytes read, when it got as far as reading
  if (read_on(*h.get(), dst, &got, timeout_ms) < 0) got = 0;
  return outcome(*h.get(), kCall, got, true);
}

int32_t uartlink_port_read_count(uartlink_handle_t port, uint8_t* dst, int32_t count, int32_t timeout_ms) noexcept {
  constexpr const char* kCall = "uartlink_port_read_count";
  if (dst == nullptr) return refuse("uartlink_port_read_count : no buffer for count %d", count);
  if (count < 1 || count > 65536)
    return refuse("uartlink_port_read_count : count %d outside 1 to 65536 refused", count);
  if (timeout_ms < -1) return refuse("uartlink_port_read_count : time-out %d refused", timeout_ms);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  int32_t got = 0;
  read_count_on(*h.get(), dst, count, &got, timeout_ms);
  return outcome(*h.get(), kCall, got, true);
}

int32_t uartlink_port_available(uartlink_handle_t port) noexcept {
  Held h(port);
  if (h.get() == nullptr) return no_port();
  const int32_t n = available_on(*h.get());
  return outcome(*h.get(), "uartlink_port_available", n);
}

int32_t uartlink_port_flush(uartlink_handle_t port, int32_t queues) noexcept {
  constexpr const char* kCall = "uartlink_port_flush";
  if (queues < UARTLINK_FLUSH_INPUT || queues > UARTLINK_FLUSH_BOTH)
    return refuse("uartlink_port_flush : queues %d refused, 0 input, 1 output, 2 both", queues);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  flush_on(*h.get(), queues);
  return outcome(*h.get(), kCall, 0);
}

int32_t uartlink_port_set_burst_gap(uartlink_handle_t port, int32_t gap_ms) noexcept {
  if (gap_ms < 0 || gap_ms > 10000)
    return refuse("uartlink_port_set_burst_gap : gap %d ms refused, 0 to 10000", gap_ms);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  set_burst_gap_on(*h.get(), gap_ms);
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

int32_t uartlink_port_set_write_pause(uartlink_handle_t port, int32_t us_per_byte) noexcept {
  Held h(port);
  if (h.get() == nullptr) return no_port();
  if (!h.get()->write_pause.set(us_per_byte)) {
    return refuse("uartlink_port_set_write_pause : %d refused, -1 the wire time, 0 or more microseconds a byte",
                  us_per_byte);
  }
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

int32_t uartlink_port_cancel_read(uartlink_handle_t port) noexcept {
  Held h(port);
  if (h.get() == nullptr) return no_port();
  cancel_reads(*h.get());
  set_last(UARTLINK_STATUS_OK);
  return 0;
}

int32_t uartlink_port_set_buffers(uartlink_handle_t port, int32_t per_read, int32_t bulk) noexcept {
  constexpr const char* kCall = "uartlink_port_set_buffers";
  Held h(port);
  if (h.get() == nullptr) return no_port();
  const int32_t r = replace_buffers(*h.get(), per_read, bulk);
  if (r == -1) {
    drv_log(ANDROID_LOG_ERROR, "%s : sizes %d and %d refused, 1 to 1048576 and that to 16777216", kCall, per_read,
            bulk);
    set_last(UARTLINK_STATUS_INVALID);
    return UARTLINK_PORT_INVALID;
  }
  set_last(r == 0 ? UARTLINK_STATUS_OK : UARTLINK_STATUS_FAILED, ENOMEM);
  return outcome(*h.get(), kCall, 0);
}

// --- The line --------------------------------------------------------------------------

int32_t uartlink_port_set_settings(uartlink_handle_t port, const SerialSettings* settings) noexcept {
  constexpr const char* kCall = "uartlink_port_set_settings";
  if (settings == nullptr) return refuse("uartlink_port_set_settings : no settings");
  Held h(port);
  if (h.get() == nullptr) return no_port();
  set_line_settings_on(*h.get(), *settings, nullptr);
  return outcome(*h.get(), kCall, 0);
}

int32_t uartlink_port_get_settings(uartlink_handle_t port, SerialSettings* settings) noexcept {
  constexpr const char* kCall = "uartlink_port_get_settings";
  if (settings == nullptr) return refuse("uartlink_port_get_settings : no record to fill");
  Held h(port);
  if (h.get() == nullptr) return no_port();
  get_line_settings_on(*h.get(), settings);
  return outcome(*h.get(), kCall, 0);
}

int32_t uartlink_port_set_signal(uartlink_handle_t port, int32_t line, int32_t on) noexcept {
  constexpr const char* kCall = "uartlink_port_set_signal";
  if (line != UARTLINK_LINE_RTS) return refuse("uartlink_port_set_signal : line %d refused, 0 is RTS", line);
  if (on != 0 && on != 1) return refuse("uartlink_port_set_signal : %d refused, 1 raises and 0 drops", on);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  set_signal_on(*h.get(), line, on);
  return outcome(*h.get(), kCall, 0);
}

int32_t uartlink_port_get_signal(uartlink_handle_t port, int32_t line) noexcept {
  constexpr const char* kCall = "uartlink_port_get_signal";
  if (line != UARTLINK_LINE_RTS && line != UARTLINK_LINE_CTS)
    return refuse("uartlink_port_get_signal : line %d refused, 0 RTS, 1 CTS", line);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  const int32_t up = get_signal_on(*h.get(), line);
  return outcome(*h.get(), kCall, up);
}

int32_t uartlink_port_set_dtr(uartlink_handle_t port, int32_t on) noexcept {
  constexpr const char* kCall = "uartlink_port_set_dtr";
  if (on != 0 && on != 1) return refuse("uartlink_port_set_dtr : %d refused, 1 raises and 0 drops DTR", on);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  set_dtr_on(*h.get(), on);
  return outcome(*h.get(), kCall, 0);
}

int32_t uartlink_port_send_break(uartlink_handle_t port, int32_t ms) noexcept {
  constexpr const char* kCall = "uartlink_port_send_break";
  if (ms < 1 || ms > 10000) return refuse("uartlink_port_send_break : %d ms refused, 1 to 10000", ms);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  send_break_on(*h.get(), ms);
  return outcome(*h.get(), kCall, 0);
}

// A tty without modem lines or counts answered a question about them
// (UARTLINK_STATUS_FAILED with ENOTTY): what the tty is, not worth a log line.
bool lacks_it() { return thread_status() == UARTLINK_STATUS_FAILED && thread_errno() == ENOTTY; }

int32_t uartlink_port_modem_lines(uartlink_handle_t port) noexcept {
  Held h(port);
  if (h.get() == nullptr) return no_port();
  const int32_t lines = modem_lines_on(*h.get());
  if (lacks_it()) return UARTLINK_PORT_FAILED;
  return outcome(*h.get(), "uartlink_port_modem_lines", lines);
}

int32_t uartlink_port_set_rts(uartlink_handle_t port, int32_t on) noexcept {
  if (on != 0 && on != 1) return refuse("uartlink_port_set_rts : %d refused, 1 raises and 0 drops RTS", on);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  set_rts_on(*h.get(), on);
  return outcome(*h.get(), "uartlink_port_set_rts", 0);
}

int32_t uartlink_port_line_counts(uartlink_handle_t port, uartlink_line_counts_t* counts) noexcept {
  if (counts == nullptr) return refuse("uartlink_port_line_counts : no record to fill");
  Held h(port);
  if (h.get() == nullptr) return no_port();
  line_counts_on(*h.get(), counts);
  if (lacks_it()) return UARTLINK_PORT_FAILED;
  return outcome(*h.get(), "uartlink_port_line_counts", 0);
}

int32_t uartlink_port_wait_line_change(uartlink_handle_t port, uartlink_line_watch_t* seen,
                                       int32_t timeout_ms) noexcept {
  if (seen == nullptr) return refuse("uartlink_port_wait_line_change : no record");
  if (timeout_ms < -1) return refuse("uartlink_port_wait_line_change : time-out %d refused, -1 or more", timeout_ms);
  Held h(port);
  if (h.get() == nullptr) return no_port();
  const int32_t r = wait_line_change_on(*h.get(), seen, timeout_ms);
  if (lacks_it()) return UARTLINK_PORT_FAILED;
  return outcome(*h.get(), "uartlink_port_wait_line_change", r == 1 ? 1 : 0);
}

int32_t uartlink_port_line_rate(uartlink_handle_t port, int64_t* rate, int64_t* made) noexcept {
  if (rate == nullptr) return refuse("uartlink_port_line_rate : no place for the rate");
  Held h(port);
  if (h.get() == nullptr) return no_port();
  line_rate_on(*h.get(), rate, made);
  return outcome(*h.get(), "uartlink_port_line_rate", 0);
}

// --- Why the last call returned what it did --------------------------------------------

int32_t uartlink_port_last_status(void) noexcept { return thread_status(); }

int32_t uartlink_port_last_errno(void) noexcept { return thread_errno(); }

}  // extern "C"
