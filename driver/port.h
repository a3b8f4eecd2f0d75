// The port object: everything one serial port needs, and the operations on
// it. Inside the library only.
//
// A Port holds exactly what the threading contract of uartlink.h describes:
// the record (descriptor, closed flag, path), the transfer locks, the open
// mutex, the close gate, the wake-up descriptors and the pause timer, the
// receive buffers and their mutex, the burst gap and the write pause. Nothing
// is shared between two ports, so no call on one port ever waits for another.
//
// The operations live in one file per concern:
//   port_lifecycle.cpp  making and freeing a port, the close gate, the open
//                       (lazy or by handle), the reset, the close
//   port_wakeup.cpp     the close's and the re-open's wake-up descriptors,
//                       the pause timer
//   port_transfer.cpp   the readiness wait, bursts, counted reads, writes,
//                       the receive buffers, flush and available
//   port_line.cpp       line settings, modem lines, DTR, break
// device_api.cpp is the device API over the default port; handle_api.cpp the
// handle API over ports of their own.
//
// Two voices. The default port (device_api set) answers with the device
// API's results and log lines, exactly; a port of the handle API logs
// nothing in here (handle_api.cpp logs what a person acts on, from the status
// each call records).
//
// Lock order: a transfer lock (send_mutex or read_mutex), then the close
// gate, then buf_mutex; open_mutex is taken alone or innermost, and
// pause_timer_mutex only by a sleeper (with a transfer lock or the gate
// held) or by trylock under open_mutex.
#ifndef UARTLINK_DRIVER_PORT_H
#define UARTLINK_DRIVER_PORT_H

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include "uartlink.h"
#include "write_pause.h"

namespace uartlink_detail {

class Lock {
 public:
  explicit Lock(pthread_mutex_t& m) noexcept : m_(&m) { pthread_mutex_lock(m_); }
  ~Lock() { unlock(); }
  void unlock() noexcept {
    if (m_ != nullptr) {
      pthread_mutex_unlock(m_);
      m_ = nullptr;
    }
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t* m_;
};

inline int32_t load(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
inline void store(int32_t& v, int32_t value) { __atomic_store_n(&v, value, __ATOMIC_RELEASE); }

// Users of the descriptor hold the gate shared; the close holds it
// exclusively. New users wait while a close is queued, so transfers cannot
// starve a close.
struct Gate {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  int users = 0;         // threads holding the gate shared
  int closers = 0;       // closes waiting for the gate
  bool closing = false;  // a close holds the gate
};

// The receive buffers as the port sees them. The default port's are the
// four globals of the device API; another port's are its own.
struct RecvBuffers {
  int32_t& per_read_size;  // most bytes asked of one read()
  int32_t& bulk_size;      // size of bulk
  uint8_t*& per_read;      // one chunk
  uint8_t*& bulk;          // the chunks of one burst
};

struct Port {
  // The default port: the record is `uartlink`, the buffers the globals.
  Port(uartlink_port_t& record, const RecvBuffers& buffers, bool device_api) noexcept;
  // A port of the handle API, with a record and buffers of its own.
  Port() noexcept;
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // The device API's results and log lines (the default port), or the handle
  // API's (which logs nothing in here).
  const bool device_api;

  // --- The record, under open_mutex -------------------------------------------
  // fd and block_open written under open_mutex, read atomically anywhere;
  // path read and written under open_mutex.
  uartlink_port_t& rec;
  // The whole path of the latest open when it is longer than the record's
  // cut copy (rec.path keeps its first UARTLINK_PATH_MAX bytes); null
  // otherwise.
  char* whole_path = nullptr;
  // The descriptor on which the line was made raw (VMIN 0, VTIME 5), so that
  // a read() there returns within the line's silence time by itself; -1 for
  // none. Written under open_mutex, read atomically. Any change of the
  // descriptor clears it.
  int32_t raw_fd = -1;
  // Guards the record for the short steps that change it: the lazy open, the
  // reset, storing a path, the close; also the wake-up bookkeeping below.
  pthread_mutex_t open_mutex = PTHREAD_MUTEX_INITIALIZER;

  // --- Transfer locks and the close gate ----------------------------------------
  // Recursive. A write runs wholly under send_mutex, a read (burst or
  // counted) wholly under read_mutex.
  pthread_mutex_t send_mutex;
  pthread_mutex_t read_mutex;
  Gate gate;

  // --- Wake-ups (port_wakeup.cpp), under open_mutex, read atomically ------------
  // An eventfd counter: every close adds one token before it waits for the
  // gate and takes exactly that token back once it holds the gate, so a
  // token is visible to every user that holds the gate shared.
  int32_t wake_fd = -1;
  int32_t pending_closes = 0;  // tokens posted and not yet taken back
  // A second eventfd (a semaphore): a re-open posts one token for every wait
  // in progress at that moment, and each of those waits takes back exactly
  // as many tokens as re-opens happened while it waited.
  int32_t reopen_fd = -1;
  uint32_t reopen_gen = 0;     // re-opens so far (also read atomically)
  int32_t reopen_waiters = 0;  // the waits that take a token from the next one
  // Read cancels so far. A cancel posts its tokens on reopen_fd as a re-open
  // does, one for every wait counted in reopen_waiters; each wait takes back
  // one token for every cancel and every re-open that came while it waited.
  uint32_t cancel_gen = 0;
  bool wakeup_failure_logged = false;
  // The write pause's timer (a CLOCK_MONOTONIC timerfd), -1 while it cannot
  // be made. One sleeper uses it at a time (the mutex); another pausing at
  // the same moment sleeps the old way.
  int32_t pause_timer_fd = -1;
  pthread_mutex_t pause_timer_mutex = PTHREAD_MUTEX_INITIALIZER;

  // --- Receive buffers, under buf_mutex ------------------------------------------
  pthread_mutex_t buf_mutex = PTHREAD_MUTEX_INITIALIZER;
  RecvBuffers buf;

  // --- What the port's transfers do; read and written atomically -----------------
  // Milliseconds of silence that end a burst; 0 for the line's own silence
  // time. A close keeps it.
  int32_t burst_gap_ms = 0;
  // The pause after a write (write_pause.h): the classic 1.5 ms a byte until
  // set. A close keeps it.
  WritePause write_pause{WritePause::kClassicUsPerByte};

  // --- The handle API's own -------------------------------------------------------
  // The handle table's count of calls holding the port (under its lock).
  int32_t refs = 0;
  // The line's hang-up was logged (set once, atomically).
  int32_t hangup_logged = 0;

 private:
  uartlink_port_t own_rec_ = {};
  int32_t own_per_read_size_ = 0;
  int32_t own_bulk_size_ = 0;
  uint8_t* own_per_read_ = nullptr;
  uint8_t* own_bulk_ = nullptr;
  void init_locks() noexcept;

 public:
  // In a child of fork(): fresh locks and counts, no wake-ups of the parent's
  // (port_lifecycle.cpp).
  void reset_in_child() noexcept;
};

// Registers the fork child's reset of every port, once for the process
// (handle_api.cpp): the default port and each port of the handle table.
void reset_ports_in_child_of_fork() noexcept;

// The default port of the device API, made at the first call and never freed.
Port& default_port() noexcept;
// The default port when it has been made, else null.
Port* default_port_if_made() noexcept;

// The calling thread's status as set_last recorded it (sys.cpp).
int32_t thread_status() noexcept;
int32_t thread_errno() noexcept;

// Logs for the default port only: the device API's lines.
void device_log(const Port& p, int prio, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The descriptor a transfer works with, and the count of re-opens when it
// was taken: a transfer uses this one descriptor throughout, and a re-open
// since then sends its wait to the descriptor the port holds now.
struct PortRef {
  int32_t fd = -1;
  uint32_t gen = 0;
  short revents = 0;  // what the last wait saw on fd
};

// --- port_lifecycle.cpp ----------------------------------------------------------

// Users of the descriptor hold the gate shared (GateShared below).
void gate_enter_shared(Port& p) noexcept;
void gate_leave_shared(Port& p) noexcept;

// Holds the port's close gate shared for the life of the object.
class GateShared {
 public:
  explicit GateShared(Port& p) noexcept;
  ~GateShared();
  GateShared(const GateShared&) = delete;
  GateShared& operator=(const GateShared&) = delete;

 private:
  Port& p_;
};

// The lazy open: the descriptor the port holds, opening the stored path when
// it holds none. Takes open_mutex; the caller may hold a transfer lock and
// the gate. Fills `ref`; -2 after the close, -1 when the open failed.
int32_t lazy_open(Port& p, PortRef& ref) noexcept;
// Forgets the descriptor (not closed: whoever took it may still use it), the
// closed flag and the path; wakes waits on the forgotten descriptor.
void reset_port(Port& p) noexcept;
// Stores the path the next lazy open opens (any length).
void store_path(Port& p, const char* path) noexcept;
// Opens `path` now, for a port of the handle API: O_CLOEXEC, and TIOCEXCL
// when `exclusive`. 0, or the errno of the failure (nothing then held).
int open_now(Port& p, const char* path, bool exclusive) noexcept;
// The close: wakes every wait, waits for the gate, takes the descriptor out
// of the record, frees the buffers, closes the descriptor and pauses.
// False when the kernel's close failed (its errno in *err).
bool close_port(Port& p, int* err = nullptr) noexcept;

// --- port_wakeup.cpp --------------------------------------------------------------

// Caller holds open_mutex. Makes each wake-up descriptor that is missing and
// may be made now; logs the first failure.
void make_missing_wakeups_locked(Port& p) noexcept;
void post_wake_token(Port& p) noexcept;
void take_wake_token(Port& p) noexcept;
// True while a close is pending or running (its wake-up token is posted).
inline bool close_pending(const Port& p) noexcept { return load(p.pending_closes) > 0; }
inline uint32_t load_gen(const Port& p) noexcept { return __atomic_load_n(&p.reopen_gen, __ATOMIC_ACQUIRE); }
// Caller holds open_mutex. The descriptor has changed: wake every wait.
void note_reopen_locked(Port& p) noexcept;
// Ends every wait for a first byte in progress on the port as a time-out.
void cancel_reads(Port& p) noexcept;
// Caller holds open_mutex: takes back the tokens of `count` re-opens.
void take_reopen_tokens(Port& p, uint32_t count) noexcept;
// Closes the wake-up descriptors and the timer of a port nobody uses any more.
void close_wakeups(Port& p) noexcept;
// Sleeps `us` for the port (sys.sleep_us, on the port's pause timer).
void port_sleep_us(Port& p, uint64_t us) noexcept;
// The timer of the port the calling thread pauses for, with its mutex; null
// outside port_sleep_us. What the real sys.sleep_us sleeps on.
Port* pausing_port() noexcept;

// --- port_transfer.cpp ------------------------------------------------------------

// The readiness wait of the device API's wait_for_data, on the port.
int32_t wait_for(Port& p, uint8_t direction, int32_t timeout_ms) noexcept;
// A write: the device API's send_data on the port.
int32_t send_on(Port& p, const uint8_t* data, int32_t len, int32_t timeout_ms) noexcept;
// A burst: the device API's read_data on the port.
int32_t read_on(Port& p, uint8_t* dst, int32_t* len, int32_t timeout_ms) noexcept;
// A counted read: the device API's read_count on the port.
int32_t read_count_on(Port& p, uint8_t* dst, int32_t count, int32_t* len, int32_t timeout_ms) noexcept;
int32_t flush_on(Port& p, int32_t queues) noexcept;
int32_t available_on(Port& p) noexcept;
// 0, or -1 for a gap outside 0 ... 10000.
int32_t set_burst_gap_on(Port& p, int32_t gap_ms) noexcept;
// The device API's set_buf_size and SetDefaultBufSize on the port.
int32_t set_buf_size_on(Port& p, int32_t per_read_size, int32_t bulk_size) noexcept;
int32_t default_buffers_on(Port& p) noexcept;
// New buffers of these sizes, or none changed: 0, -1 for sizes refused,
// -12 when they cannot be had.
int32_t replace_buffers(Port& p, int32_t per_read_size, int32_t bulk_size) noexcept;
// Frees the buffers (the close, and a port's end).
void free_buffers(Port& p) noexcept;

// --- port_line.cpp ----------------------------------------------------------------

int32_t set_settings_on(Port& p, const SerialSettings& s) noexcept;
int32_t get_settings_on(Port& p, SerialSettings* s) noexcept;
int32_t set_signal_on(Port& p, int32_t line, int32_t on) noexcept;
int32_t get_signal_on(Port& p, int32_t line) noexcept;
int32_t set_dtr_on(Port& p, int32_t on) noexcept;
int32_t send_break_on(Port& p, int32_t ms) noexcept;
// The line was made raw on descriptor fd (see raw_fd).
void note_raw_line_on(Port& p, int32_t fd) noexcept;
// The steps of set_settings_on before the attributes are applied: reads
// them, maps the record onto them, drives the modem lines, discards the
// received input. False (logged and noted as set_settings_on does) when the
// attributes cannot be read. The caller holds the gate and found a port.
bool prepare_settings_on(Port& p, const SerialSettings& s, struct termios& t) noexcept;
// Raises (1) or drops (0) the one modem line `bit` alone (TIOCMBIS,
// TIOCMBIC): set_dtr_on and set_rts_on, whose names its log lines carry.
int32_t drive_line_on(Port& p, const char* who, const char* name, uint32_t bit, int32_t on) noexcept;

// --- port_whole_line.cpp ----------------------------------------------------------
// Every modem line at once, RTS alone, the UART's counts, the wait for a
// change of the inputs, settings at any rate and read back for writing
// again, the kernel's rate. The default port logs the device API's lines; a
// port of the handle API records its status only (as port_line.cpp).

int32_t modem_lines_on(Port& p) noexcept;
int32_t set_rts_on(Port& p, int32_t on) noexcept;
int32_t line_counts_on(Port& p, uartlink_line_counts_t* counts) noexcept;
int32_t wait_line_change_on(Port& p, uartlink_line_watch_t* seen, int32_t timeout_ms) noexcept;
int32_t set_line_settings_on(Port& p, const SerialSettings& s, int64_t* rate_taken) noexcept;
int32_t get_line_settings_on(Port& p, SerialSettings* s) noexcept;
int32_t line_rate_on(Port& p, int64_t* rate, int64_t* made) noexcept;
// The output rate of the line on `fd`, whose terminal `t` was just read
// there: the rate of its speed code, or where the code names none of the
// table (BOTHER: a rate set by number) the kernel's number (TCGETS2). 0 when
// neither says (B0, or no termios2, as under qemu-user: ENOSYS). Takes no
// lock: the caller holds the descriptor.
int64_t line_out_rate(int fd, const struct termios& t) noexcept;
// Waits up to `ms` for a close of the port: true as soon as one is pending.
bool wait_for_close_on(Port& p, int32_t ms) noexcept;

// The modem lines a SerialSettings record drives (line_mapping.cpp).
uint32_t settings_modem_mask() noexcept;

// --- Time -------------------------------------------------------------------------
void add_us(struct timespec& t, uint64_t us) noexcept;
// Milliseconds from now to `deadline`, never below 0, rounded up.
int32_t ms_until(const struct timespec& deadline) noexcept;
// The moment `ms` milliseconds from now.
struct timespec deadline_in(int32_t ms) noexcept;

}  // namespace uartlink_detail

#endif  // UARTLINK_DRIVER_PORT_H
