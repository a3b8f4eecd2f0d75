// The device API: the exported records and functions of uartlink.h, each a
// thin call on the default port.
//
// The default port's record is the global `uartlink` and its receive buffers
// are the four globals, so what a caller reads there is the port's own state,
// never a copy. Its voice is the device API's: the results and log lines of
// uartlink.h, exactly (port.h).

#include <android/log.h>
#include <pthread.h>
#include <sys/ioctl.h>

#include <type_traits>

#include "port.h"
#include "uartlink.h"

using namespace uartlink_detail;

extern "C" {

// Port record: fd and block_open written under the default port's open
// mutex, read atomically anywhere; path read and written under it. Zero at
// load.
uartlink_port_t uartlink;

// Device record: zero at load, slots stored atomically by uartlink_device_open.
uartlink_device_t suartlinkDevice;

int32_t Module_Ver = 1;

// Receive buffers of the default port: protected by its buffer mutex.
int32_t PerRead_Size;
int32_t BulkRecv_Size;
uint8_t* PerReadBuf;
uint8_t* BulkRecvBuf;

// Line number to modem-line bit: 0 RTS (an output), 1 CTS (an input).
int32_t controlSignals[2] = {TIOCM_RTS, TIOCM_CTS};

}  // extern "C"

namespace uartlink_detail {

namespace {
Port* made_default = nullptr;  // once made, read atomically
}  // namespace

Port& default_port() noexcept {
  // Never freed: a thread may still be in a call when the process exits.
  static Port* const port = [] {
    Port* p = new Port(uartlink, RecvBuffers{PerRead_Size, BulkRecv_Size, PerReadBuf, BulkRecvBuf}, true);
    __atomic_store_n(&made_default, p, __ATOMIC_RELEASE);
    reset_ports_in_child_of_fork();
    return p;
  }();
  return *port;
}

Port* default_port_if_made() noexcept { return __atomic_load_n(&made_default, __ATOMIC_ACQUIRE); }

PortUse::PortUse() noexcept { gate_enter_shared(default_port()); }
PortUse::~PortUse() { gate_leave_shared(default_port()); }

int32_t current_fd() noexcept { return load(uartlink.fd); }

bool close_pending() noexcept { return close_pending(default_port()); }

void note_raw_line(int32_t fd) noexcept { note_raw_line_on(default_port(), fd); }

}  // namespace uartlink_detail

namespace {

pthread_once_t init_once = PTHREAD_ONCE_INIT;

void ensure_init() { pthread_once(&init_once, init_globals); }

template <typename T>
void publish(T& slot, typename std::common_type<T>::type value) {
  __atomic_store_n(&slot, value, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

// --- Port lifecycle ----------------------------------------------------------------

void init_globals(void) noexcept {
  Port& p = default_port();
  Lock l(p.open_mutex);
  make_missing_wakeups_locked(p);
}

int32_t uartlink_device_open(uartlink_device_t* dev) noexcept {
  ensure_init();
  if (dev != nullptr) {
    // Slot by slot, so a native reading the record meanwhile sees whole
    // pointers; the rest of the header and the reserved slot are zero.
    publish(dev->common.tag, 0u);
    publish(dev->common.version, 0u);
    for (void*& r : dev->common.reserved) publish(r, static_cast<void*>(nullptr));
    publish(dev->reserved_op, static_cast<int32_t (*)(uartlink_device_t*)>(nullptr));
    publish(dev->set_path, &set_path);
    publish(dev->send_data, &send_data);
    publish(dev->read_data, &read_data);
    publish(dev->get_ver, &get_ver);
    publish(dev->set_serial_settings, &set_serial_settings);
    publish(dev->get_serial_settings, &get_serial_settings);
    publish(dev->set_signal, &set_signal);
    publish(dev->get_signal, &get_signal);
    publish(dev->open_port, &open_port);
    publish(dev->get_FD, &get_FD);
    publish(dev->set_buf_size, &set_buf_size);
    publish(dev->common.close, &uartlink_device_close);
  }
  reset_port(default_port());
  return 0;
}

int32_t open_port(uartlink_device_t*, const char* path) noexcept {
  if (path != nullptr) store_path(default_port(), path);
  open_uartlink_internal(0);
  return 0;
}

int32_t open_uartlink_internal(int32_t) noexcept {
  PortRef ref;
  return lazy_open(default_port(), ref);
}

int32_t uartlink_device_close(uartlink_device_t*) noexcept {
  ensure_init();
  close_port(default_port());
  return 0;
}

int32_t get_FD(uartlink_device_t*) noexcept { return load(uartlink.fd); }

int32_t get_ver(uartlink_device_t*) noexcept { return Module_Ver; }

int32_t set_path(uartlink_device_t*, void*, int32_t) noexcept { return 0; }

// --- Readiness wait, transfers, receive buffers -------------------------------------

int32_t wait_for_data(uint8_t direction, int32_t timeout_ms) noexcept {
  ensure_init();
  return wait_for(default_port(), direction, timeout_ms);
}

int32_t send_data(uartlink_device_t*, const uint8_t* data, int32_t len, int32_t timeout_ms) noexcept {
  ensure_init();
  return send_on(default_port(), data, len, timeout_ms);
}

int32_t read_data(uartlink_device_t*, uint8_t* dst, int32_t* len, int32_t timeout_ms) noexcept {
  ensure_init();
  return read_on(default_port(), dst, len, timeout_ms);
}

int32_t read_count(uint8_t* dst, int32_t count, int32_t* len, int32_t timeout_ms) noexcept {
  ensure_init();
  return read_count_on(default_port(), dst, count, len, timeout_ms);
}

int32_t set_buf_size(uartlink_device_t*, int32_t per_read_size, int32_t bulk_size) noexcept {
  return set_buf_size_on(default_port(), per_read_size, bulk_size);
}

int32_t SetDefaultBufSize(void) noexcept { return default_buffers_on(default_port()); }

int32_t set_burst_gap(int32_t gap_ms) noexcept { return set_burst_gap_on(default_port(), gap_ms); }

int32_t set_write_pause(int32_t us_per_byte) noexcept {
  if (!default_port().write_pause.set(us_per_byte)) {
    drv_log(ANDROID_LOG_ERROR, "set_write_pause : %d refused, -1 the wire time, 0 or more microseconds a byte",
            us_per_byte);
    return -1;
  }
  return 0;
}

int32_t cancel_read(void) noexcept {
  ensure_init();
  cancel_reads(default_port());
  return 0;
}

int32_t flush_port(int32_t queues) noexcept { return flush_on(default_port(), queues); }

int32_t bytes_available(void) noexcept { return available_on(default_port()); }

int32_t uartlink_last_status(void) noexcept { return thread_status(); }

int32_t uartlink_last_errno(void) noexcept { return thread_errno(); }

// --- Line settings and modem lines ---------------------------------------------------

int32_t set_serial_settings(uartlink_device_t*, SerialSettings settings) noexcept {
  return set_settings_on(default_port(), settings);
}

int32_t get_serial_settings(uartlink_device_t*, SerialSettings* serialSettings) noexcept {
  return get_settings_on(default_port(), serialSettings);
}

int32_t set_signal(uartlink_device_t*, int32_t line, int32_t on) noexcept {
  return set_signal_on(default_port(), line, on);
}

int32_t get_signal(uartlink_device_t*, int32_t line) noexcept { return get_signal_on(default_port(), line); }

int32_t set_dtr(int32_t on) noexcept { return set_dtr_on(default_port(), on); }

int32_t send_break(int32_t ms) noexcept { return send_break_on(default_port(), ms); }

// --- The whole line --------------------------------------------------------------------

int32_t get_modem_lines(void) noexcept { return modem_lines_on(default_port()); }

int32_t set_rts(int32_t on) noexcept { return set_rts_on(default_port(), on); }

int32_t get_line_counts(uartlink_line_counts_t* counts) noexcept { return line_counts_on(default_port(), counts); }

int32_t wait_line_change(uartlink_line_watch_t* seen, int32_t timeout_ms) noexcept {
  return wait_line_change_on(default_port(), seen, timeout_ms);
}

int32_t set_line_settings(SerialSettings settings, int64_t* rate_taken) noexcept {
  return set_line_settings_on(default_port(), settings, rate_taken);
}

int32_t get_line_settings(SerialSettings* settings) noexcept { return get_line_settings_on(default_port(), settings); }

int32_t get_line_rate(int64_t* rate, int64_t* made) noexcept { return line_rate_on(default_port(), rate, made); }

}  // extern "C"
