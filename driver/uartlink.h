// libuartlink serial port driver: the device API.
//
// The driver serves any number of serial ports, each a port object of its
// own (its descriptor, receive buffers, burst gap, locks, close gate and
// wake-ups); uartlink_port.h opens them by handle. The device API declared
// here is one of those ports, the default port, made at the first call. Its
// state shows in the global port record, `uartlink` (descriptor, closed flag,
// tty path), and the four receive-buffer globals, which are the default
// port's own. Callers reach it through a device record of function pointers,
// `uartlink_device_t`, that uartlink_device_open() fills; every operation
// takes the record's address first and ignores it.
//
// Calling order: uartlink_device_open(), open_port(), any other operation,
// the close operation last. Opening again starts with uartlink_device_open().
// A failed open is only logged; the next transfer tries the stored path again
// (the lazy open). After the close operation every transfer fails until the
// next uartlink_device_open().
//
// Results are signed 32-bit: 0 success, -1 failure, -2 the port was closed by
// the close operation, -12 a receive buffer cannot be had (the buffer
// functions return 1 for success). A descriptor counts as open only when it
// is greater than 0.
//
// Threading contract
// ------------------
// The contract holds for each port, the default port and every port of
// uartlink_port.h alike; ports never wait for each other, and nothing below
// is shared between two ports (the handle table of uartlink_port.h is looked
// up under a short lock of its own, and a call holds its port for its
// duration, so a close of the handle cannot free the port under it).
// Any thread may call any operation at any time.
//  - send_data() runs under send_mutex and read_data() under read_mutex: one
//    write and one read may run at once; writes among themselves and reads
//    among themselves are serialised.
//  - A transfer takes the port's descriptor once, from its lazy open, and
//    uses that one descriptor for its wait, its write and every read of its
//    burst; it never reads or writes a descriptor other than the one it
//    waited on.
//  - Every use of the descriptor (a transfer from its lazy open to its last
//    read or write; the line-settings and modem-line operations) holds the
//    close gate shared. The close operation holds it exclusively while it
//    takes the descriptor out of the port record (under the open mutex),
//    frees the receive buffers (under the buffer mutex), closes the
//    descriptor and pauses 20 ms, so no descriptor number is closed while a
//    thread still uses it, and no buffer is freed while a read fills it. New
//    users wait while a close is pending, so a stream of transfers cannot
//    keep a close out.
//  - The kernel's close() may take long: a UART or USB serial port whose
//    output is held back by flow control waits up to its closing time (30 s
//    by default) for the output to drain. The close operation calls it
//    holding the gate only, so uartlink_device_open(), open_port() and
//    set_buf_size() go on meanwhile, and what they do stands; transfers and
//    the line-settings and modem-line operations wait for the close. Where
//    the kernel makes a new open of the same tty wait until its close has
//    finished, open_port() (or the lazy open) waits in open() for it, holding
//    the open mutex, and a uartlink_device_open() beside it waits as well.
//  - Before it waits for the gate, a close posts a token on a wake-up
//    descriptor that every wait polls beside the port. The wake-up
//    descriptors (the close's, the re-open's below, and the write pause's
//    timer) are made at the first call; one that cannot be made (the
//    process at its descriptor limit) is made again by the next
//    uartlink_device_open(), lazy open or close, and the first failure is
//    logged once ("uartlink : wake-up descriptor not made, errno = N: a
//    close or re-open is seen within 100 ms"). While one is missing, every
//    wait polls in slices of at most 100 ms and looks for a pending close
//    and a re-open after each, so the promises below hold with at most that
//    delay. What a close guarantees to a thread that is
//      waiting for readiness (even without limit): it returns -2 at once;
//      gathering a burst: the burst ends before its next chunk; the chunk in
//        progress takes at most the line's silence time (half a second in
//        the raw mode set_serial_settings sets; on a line the driver did not
//        make raw, and with a burst gap, each chunk is waited for on the
//        port and the wake-up first, so the close ends that wait at once;
//        on a line the driver did not make raw, a read() never asks for more
//        than the kernel says is waiting (FIONREAD), so whatever VMIN, VTIME
//        or canonical mode the line was left in, no read() blocks there);
//      pausing after write(): the pause ends at once and the write returns
//        the count it wrote. The pause holds the gate, as the wait before
//        write() does, and sleeps on the port's timer, which the close fires
//        right after posting its token (or, with the timer in another
//        sleeper's hands, on the close's wake-up), so the close waits only
//        for that; the wire pause's look at the output queue (TIOCOUTQ) is
//        made on the descriptor it wrote to.
//        Without the wake-up descriptor the pause sleeps in slices of at
//        most 100 ms and looks for a pending close between them.
//  - The open never waits for carrier: the port is opened with O_NONBLOCK,
//    which is cleared before the descriptor is used.
//  - uartlink_device_open() and open_port() take only the short open mutex
//    (as does the lazy open, so two lazy opens never both open); they never
//    wait for a transfer, nor for the kernel's close of the port (but see
//    above for a new open of the same tty). A re-open (the descriptor forgotten by
//    uartlink_device_open, or a new one opened) wakes every wait in progress
//    through a second wake-up descriptor; a woken wait goes on with the
//    descriptor the port holds now, for the time that is left (without one,
//    it waits for the next open, a close or its time-out), and a burst being
//    gathered ends with the bytes it has. A wait between two chunks of a
//    burst is not woken by a re-open: it notices it when it ends (after at
//    most the burst gap or the line's silence time) and reads nothing more.
//  - set_buf_size() takes only the buffer mutex. A read holds that mutex
//    while it installs and zeroes the buffers and while it gathers a burst,
//    never across its wait for the first byte. The close frees the buffers
//    before the kernel's close and its pause, so a resize that returns 1
//    during either stands.
//  - set_burst_gap() and set_write_pause() store one number atomically and
//    take no lock. cancel_read() takes the open mutex alone, as a re-open
//    does, and wakes the waits in progress through the re-open's wake-up.
//  - read_count() is a read: it runs under read_mutex, serialised with
//    read_data(), and gathers through the same wait and chunk waits, so a
//    close, a re-open and the burst gap act on it as on a read_data()
//    burst. Between two chunks it waits in slices of at most the burst gap
//    or the line's silence time, so a re-open ends it within one slice.
//  - flush_port(), bytes_available(), set_dtr() and send_break() take no
//    transfer lock: they may run beside a read or a write. Each holds the
//    close gate shared while it uses the descriptor. send_break() holds it
//    from setting the break to releasing it; it sleeps the break in slices
//    of 10 ms and looks for a pending close between them, so a close waits
//    for at most one slice and the release (the break then ends early and
//    send_break() returns -1).
//  - fork(): the child starts with locks and counts of its own for every
//    port (the default port and each port of a handle) and lets go of its
//    copies of the parent's wake-up descriptors and pause timers (its next
//    open, lazy open or close of a port makes that port's own), so nothing
//    the child does (a close, a re-open, a write's pause) reaches the
//    parent's waits, and the child's own close returns. A port's descriptor
//    is shared with the child as fork shares every descriptor; it is
//    close-on-exec, so a program started with exec never holds the tty.
//  - A handled signal that interrupts a wait (poll's EINTR, with or without
//    SA_RESTART) is not a failure: the wait goes on for the time left.
//  - Not covered: a write() that blocks in the kernel by itself (a write
//    larger than the room left, held back by flow control or by a far end
//    that stops reading). Nothing wakes it; a close waits until it returns.
//    A line whose mode is changed behind the driver's back (through the
//    descriptor of get_FD) after set_serial_settings made it raw is still
//    read as raw.
//
// Lock order: a transfer lock (send_mutex or read_mutex), then the close
// gate, then the buffer mutex; the open mutex is taken alone or innermost.
#ifndef UARTLINK_DRIVER_UARTLINK_H
#define UARTLINK_DRIVER_UARTLINK_H

#include <stddef.h>
#include <stdint.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>

#define UARTLINK_EXPORT __attribute__((visibility("default")))

// The header is C as well as C++; the exported entries never throw.
#ifdef __cplusplus
#define UARTLINK_NOEXCEPT noexcept
#else
#define UARTLINK_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Line settings exchanged between the Java bridge and the driver. The first
// fourteen fields mirror the Java settings object field for field.
typedef struct SerialSettings {
  int64_t baudRates;      // bits per second
  int32_t dataBits;       // 0 seven, 1 eight
  int32_t parity;         // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int32_t stopBits;       // 0 one, 1 or 2 two
  int32_t hwRtsControls;  // switch, on only when exactly 1
  int32_t hwDtrControls;  // switch
  int32_t hwOutXCtsFlow;  // switch (Java boolean, 0 or 1)
  int32_t hwOutXDsrFlow;  // switch (Java boolean)
  int32_t swOutX;         // switch (Java boolean)
  int32_t swInX;          // switch (Java boolean)
  int32_t swXOnLim;       // carried, never used by the driver
  int32_t swXOffLim;      // carried, never used by the driver
  int32_t swXOnChar;      // Java char, zero-extended; low 8 bits reach the line
  int32_t swXOffChar;     // Java char, zero-extended; low 8 bits reach the line
  int32_t perReadSize;    // bridge only: last per-read size given to it
  int32_t bulkRecvSize;   // bridge only: size of its read buffer, 0 = unset
} SerialSettings;

typedef struct uartlink_device uartlink_device_t;

// Generic device header; only its last member, the close operation, is used.
typedef struct uartlink_device_header {
  uint32_t tag;
  uint32_t version;
  void* reserved[6];
  int32_t (*close)(uartlink_device_t* dev);
} uartlink_device_header_t;

struct uartlink_device {
  uartlink_device_header_t common;
  int32_t (*reserved_op)(uartlink_device_t* dev);  // always null
  int32_t (*set_path)(uartlink_device_t* dev, void* unused, int32_t unused_len);
  int32_t (*send_data)(uartlink_device_t* dev, const uint8_t* data, int32_t len, int32_t timeout_ms);
  int32_t (*read_data)(uartlink_device_t* dev, uint8_t* dst, int32_t* len, int32_t timeout_ms);
  int32_t (*get_ver)(uartlink_device_t* dev);
  int32_t (*set_serial_settings)(uartlink_device_t* dev, SerialSettings settings);
  int32_t (*get_serial_settings)(uartlink_device_t* dev, SerialSettings* serialSettings);
  int32_t (*set_signal)(uartlink_device_t* dev, int32_t line, int32_t on);
  int32_t (*get_signal)(uartlink_device_t* dev, int32_t line);
  int32_t (*open_port)(uartlink_device_t* dev, const char* path);
  int32_t (*get_FD)(uartlink_device_t* dev);
  int32_t (*set_buf_size)(uartlink_device_t* dev, int32_t per_read_size, int32_t bulk_size);
};

enum { UARTLINK_PATH_MAX = 50 };  // characters of `path`, without its NUL

typedef struct uartlink_port {
  int32_t fd;          // -1 none; open only when > 0. Written under the open mutex.
  int32_t block_open;  // 1 after the close operation closed fd; 0 after uartlink_device_open
  // The path of the latest open_port, cut to its first 50 bytes, for whoever
  // reads it: open_port and every lazy open open the whole path, however long.
  char path[UARTLINK_PATH_MAX + 1];
} uartlink_port_t;

// --- Globals ---------------------------------------------------------------
// The port record and the device record. fd and block_open are written only
// under the open mutex and read atomically anywhere; path under the open mutex.
UARTLINK_EXPORT extern uartlink_port_t uartlink;
UARTLINK_EXPORT extern uartlink_device_t suartlinkDevice;  // filled by uartlink_device_open
UARTLINK_EXPORT extern int32_t Module_Ver;                 // 1; read only

// Receive buffers, protected by the buffer mutex. Sizes in bytes.
UARTLINK_EXPORT extern int32_t PerRead_Size;   // most bytes asked of one read()
UARTLINK_EXPORT extern int32_t BulkRecv_Size;  // size of BulkRecvBuf
UARTLINK_EXPORT extern uint8_t* PerReadBuf;    // one chunk
UARTLINK_EXPORT extern uint8_t* BulkRecvBuf;   // the chunks of one read_data

// Modem-line bits by line number: 0 RTS, 1 CTS. Read only.
UARTLINK_EXPORT extern int32_t controlSignals[2];

// --- Port lifecycle ----------------------------------------------------------
UARTLINK_EXPORT int32_t uartlink_device_open(uartlink_device_t* dev) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t uartlink_device_close(uartlink_device_t* dev) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t open_port(uartlink_device_t* dev, const char* path) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t open_uartlink_internal(int32_t unused) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t get_FD(uartlink_device_t* dev) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t get_ver(uartlink_device_t* dev) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t set_path(uartlink_device_t* dev, void* unused, int32_t unused_len) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT void init_globals(void) UARTLINK_NOEXCEPT;

// --- Readiness wait and transfers --------------------------------------------
// wait_for_data results: 1 readable, 2 writable, 0 time-out, -1 wait failed,
// -2 the port is being or has been closed.
enum { fd_readable = 1, fd_writeable = 2 };
UARTLINK_EXPORT int32_t wait_for_data(uint8_t direction, int32_t timeout_ms) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t send_data(uartlink_device_t* dev, const uint8_t* data, int32_t len,
                                  int32_t timeout_ms) UARTLINK_NOEXCEPT;
// *len on entry: the capacity of dst when greater than 0, else dst is taken
// to hold BulkRecv_Size bytes. On return: the number of bytes stored in dst
// (0 on every failure, a failed lazy open included).
UARTLINK_EXPORT int32_t read_data(uartlink_device_t* dev, uint8_t* dst, int32_t* len,
                                  int32_t timeout_ms) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t set_buf_size(uartlink_device_t* dev, int32_t per_read_size,
                                     int32_t bulk_size) UARTLINK_NOEXCEPT;
// From the next read on, a burst ends after gap_ms milliseconds in which no
// byte arrived (1 ... 10000), or after the line's own silence time (0, the
// default). 0 when taken; -1 for any other value, which changes nothing.
// Belongs to the default port, not to a tty: a close keeps it, and it
// applies to whichever tty the default port opens next. Not an operation of
// the device record.
UARTLINK_EXPORT int32_t set_burst_gap(int32_t gap_ms) UARTLINK_NOEXCEPT;
// From the next write on, the pause after each write: 0 or more
// microseconds for every byte asked to be written, counted from the end of
// write() (1500, the classic pause, until set; 0 none), or -1 the bytes'
// own time on the wire at the line's rate and frame (start bit, data bits,
// parity, stop bits), counted from the start of write(); on a UART it goes
// on while the kernel's output queue still holds bytes (TIOCOUTQ), no longer
// than the write's time-out once their time is up. 0 when taken; -1 (and a
// log line) for a value below -1, which changes nothing. Belongs to the
// default port like the burst gap: a close keeps it. Not an operation of the
// device record.
UARTLINK_EXPORT int32_t set_write_pause(int32_t us_per_byte) UARTLINK_NOEXCEPT;
// Ends the wait of every read that waits for its first byte now (read_data,
// read_count, a wait_for_data for reading): it returns as at its time-out
// (0, no bytes, UARTLINK_STATUS_TIMEOUT, the same log lines), unless bytes
// came meanwhile, which it then reads. A read gathering a burst, a write,
// and a read that starts after the call are not touched. Without the
// wake-up descriptors (the descriptor limit) the wait sees it within 100 ms.
// Always 0. Not an operation of the device record.
UARTLINK_EXPORT int32_t cancel_read(void) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t SetDefaultBufSize(void) UARTLINK_NOEXCEPT;

// The calls below are not operations of the device record. Each is safe
// before the first open and after a close (the failure result, a log line),
// refuses a bad argument before any system call (UARTLINK_STATUS_INVALID)
// and records its outcome (uartlink_last_status) on every path.
//
// Reads up to `count` bytes (1 ... 65536) into dst, which has room for them.
// Waits for the first byte as read_data does, then returns as soon as
// `count` bytes are in; with fewer when timeout_ms (counted from the call;
// -1 no limit, 0 only what is queued now) runs out, when the burst gap (if
// set) passes without a byte, at a close, a re-open or a hang-up. The line's
// own silence time does not end it. It never asks the tty for more than it
// returns: what it leaves stays queued for the next read of either kind.
// Results as read_data: 1 with *len bytes, 0 time-out, -1 failure (also
// before the first open), -2 closed, -12 no receive buffer. With 1 and
// fewer than `count` bytes, uartlink_last_status() says what ended it:
// UARTLINK_STATUS_TIMEOUT the time-out, UARTLINK_STATUS_OK the burst gap (or
// a close, re-open or hang-up, which the next call reports). A count outside
// 1 ... 65536 (or a time-out below -1, a null dst or len) gives -1 with *len
// 0 (when len is not null) and nothing read.
UARTLINK_EXPORT int32_t read_count(uint8_t* dst, int32_t count, int32_t* len, int32_t timeout_ms) UARTLINK_NOEXCEPT;
// Discards what the tty holds: 0 bytes received and not read, 1 bytes
// written and not sent, 2 both (tcflush). 0, or -1.
UARTLINK_EXPORT int32_t flush_port(int32_t queues) UARTLINK_NOEXCEPT;
// The number of bytes received and not read yet (FIONREAD), or -1.
UARTLINK_EXPORT int32_t bytes_available(void) UARTLINK_NOEXCEPT;

// --- Why the last call returned what it did ----------------------------------
// Every data call (send_data, read_data and the other calls that move or
// examine bytes) and every open (open_port, the lazy open) records its
// outcome for the calling thread only, on every path, so one thread's
// time-out never hides another's hang-up. Both functions answer for the
// calling thread; before its first call they give UARTLINK_STATUS_NONE and 0.
enum {
  UARTLINK_STATUS_NONE = 0,     // this thread has made no such call yet
  UARTLINK_STATUS_OK = 1,       // bytes moved, or the call did what it was asked
  UARTLINK_STATUS_TIMEOUT = 2,  // the time-out passed and nothing was moved (read_count: or fewer than asked)
  UARTLINK_STATUS_CLOSED = 3,   // the port is closed, being closed, or not open
  UARTLINK_STATUS_HANGUP = 4,   // the line hung up (end of file); reads end at once until a re-open
  UARTLINK_STATUS_FAILED = 5,   // a system call failed: uartlink_last_errno() says how
  UARTLINK_STATUS_INVALID = 6,  // an argument was refused before any system call
};
UARTLINK_EXPORT int32_t uartlink_last_status(void) UARTLINK_NOEXCEPT;
// The errno of the failure recorded with UARTLINK_STATUS_FAILED (also of a
// failed open); 0 with any other status.
UARTLINK_EXPORT int32_t uartlink_last_errno(void) UARTLINK_NOEXCEPT;

// --- Line settings and modem lines -------------------------------------------
UARTLINK_EXPORT int32_t set_serial_settings(uartlink_device_t* dev, SerialSettings settings) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t get_serial_settings(uartlink_device_t* dev,
                                            SerialSettings* serialSettings) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t set_signal(uartlink_device_t* dev, int32_t line, int32_t on) UARTLINK_NOEXCEPT;
UARTLINK_EXPORT int32_t get_signal(uartlink_device_t* dev, int32_t line) UARTLINK_NOEXCEPT;
// Raises (1) or drops (0) DTR alone (TIOCMBIS, TIOCMBIC), leaving RTS and
// every other line as it is. 0, or -1 (also for any other value of on).
UARTLINK_EXPORT int32_t set_dtr(int32_t on) UARTLINK_NOEXCEPT;
// Holds the line in break for ms milliseconds (1 ... 10000), then releases
// it (TIOCSBRK, TIOCCBRK); the release is made whatever happens meanwhile.
// 0, or -1 (a close during the break ends it early: -1 with
// UARTLINK_STATUS_CLOSED).
UARTLINK_EXPORT int32_t send_break(int32_t ms) UARTLINK_NOEXCEPT;

// --- The whole line: every modem line, the receiver's counts, any rate -------
// Calls on the open port beside set_dtr: safe before the first open and
// after a close (-1 with UARTLINK_STATUS_CLOSED), with a clear result for a
// bad argument (UARTLINK_STATUS_INVALID), the outcome recorded for the
// calling thread (uartlink_last_status) on every path, and a log line for
// every failure. None takes a transfer lock: each may run beside a read and
// a write. A tty without modem lines or counts (a pseudo-terminal, some USB
// adapters) answers -1 with UARTLINK_STATUS_FAILED and errno ENOTTY; asked
// for the lines, the counts or a change of them, that is what the tty is,
// and no log line is written for it.

// The modem lines as bits of the TIOCMGET word: RTS 0x004 and DTR 0x002 (the
// outputs), CTS 0x020, DSR 0x100, CD 0x040 and RI 0x080 (the inputs), all
// read at once; every other bit cleared. The word (0 or more), or -1.
enum {
  UARTLINK_MODEM_RTS = TIOCM_RTS,
  UARTLINK_MODEM_DTR = TIOCM_DTR,
  UARTLINK_MODEM_CTS = TIOCM_CTS,
  UARTLINK_MODEM_DSR = TIOCM_DSR,
  UARTLINK_MODEM_CD = TIOCM_CAR,
  UARTLINK_MODEM_RI = TIOCM_RNG,
  UARTLINK_MODEM_ALL = TIOCM_RTS | TIOCM_DTR | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG,
  // The inputs whose changes wait_line_change reports.
  UARTLINK_MODEM_WATCHED = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG,
};
UARTLINK_EXPORT int32_t get_modem_lines(void) UARTLINK_NOEXCEPT;
// Raises (1) or drops (0) RTS alone (TIOCMBIS, TIOCMBIC), leaving DTR and
// every other line as it is. 0, or -1 (also for any other value of on).
UARTLINK_EXPORT int32_t set_rts(int32_t on) UARTLINK_NOEXCEPT;

// What the UART's driver has counted since it started the port (TIOCGICOUNT):
// changes of the four inputs, bytes moved, and the receiver's errors.
typedef struct uartlink_line_counts {
  int32_t cts, dsr, ri, cd;  // changes of each input line
  int32_t rx, tx;            // bytes received and sent
  int32_t frame;             // bytes received with a framing error
  int32_t parity;            // bytes received with a parity error
  int32_t overrun;           // bytes lost: the UART's receiver was full
  int32_t buf_overrun;       // bytes lost: the tty's buffer was full
  int32_t brk;               // breaks received
} uartlink_line_counts_t;
// Fills *counts. 0, or -1 (a null counts is refused): a tty that keeps no
// counts gives -1 with errno ENOTTY, never zeros.
UARTLINK_EXPORT int32_t get_line_counts(uartlink_line_counts_t* counts) UARTLINK_NOEXCEPT;

// A picture of the line for wait_line_change.
typedef struct uartlink_line_watch {
  int32_t valid;    // 0: nothing seen yet (the next wait fills it and returns 1)
  int32_t lines;    // the six modem lines as get_modem_lines gives them; -1 the tty has none
  int32_t counted;  // 1: counts holds the UART's counts; 0: it keeps none
  uartlink_line_counts_t counts;
} uartlink_line_watch_t;
// Waits up to timeout_ms (-1 no limit, 0 only look) until CTS, DSR, CD or RI
// is not as *seen shows it, or the UART counted a change of one of them or a
// break since; then stores the line as it is now in *seen and returns 1. The
// line is looked at every UARTLINK_LINE_WATCH_MS milliseconds (TIOCMGET and
// TIOCGICOUNT, so a pulse shorter than that is still seen where the UART
// counts it), which bounds the delay before a change is reported. 0 at the
// time-out (*seen unchanged), -1 on failure (a tty with neither modem lines
// nor counts: ENOTTY), -2 when the port is closed or being closed: a close
// ends the wait at once, and so does a re-open.
enum { UARTLINK_LINE_WATCH_MS = 10 };
UARTLINK_EXPORT int32_t wait_line_change(uartlink_line_watch_t* seen, int32_t timeout_ms) UARTLINK_NOEXCEPT;

// set_serial_settings for any rate from 1 to 2147483647 bits/s: a rate of
// the driver's table is set by its speed code as set_serial_settings sets it,
// any other through termios2 (TCSETS2 with BOTHER), in one step with the rest
// of the settings. Then the rate the UART took is read back: the kernel's
// (TCGETS2), or for a 16550 on an I/O port (a PC's or a PCI card's, which
// divides its clock by a whole number) the rate its divisor makes. 0 when it
// is within 3 % of the rate asked for, -1 otherwise (logged with both rates
// and how far apart they are; every setting stands all the same) and on
// every other failure. *rate_taken (when not null) gets the rate the UART
// took, or 0 when it is not known.
UARTLINK_EXPORT int32_t set_line_settings(SerialSettings settings, int64_t* rate_taken) UARTLINK_NOEXCEPT;
// The line's settings as set_line_settings takes them, so that a record read
// here and given back to it changes nothing: the rate as the kernel reports
// it (any rate), the frame and XON/XOFF as get_serial_settings reports them,
// and the switches for what the line has, not for the states of its inputs:
// hwOutXCtsFlow 1 with RTS/CTS flow control on, hwRtsControls 1 with it on
// and RTS up, hwDtrControls 1 with DTR up, hwOutXDsrFlow 0. (RTS raised by
// set_rts without flow control reads as 0: no record can say it, and a
// record written back then drops RTS, as any record with hwRtsControls 0
// does.) The line states themselves are get_modem_lines'. 0, or -1.
UARTLINK_EXPORT int32_t get_line_settings(SerialSettings* settings) UARTLINK_NOEXCEPT;
// The line's rate in bits per second as the kernel reports it (TCGETS2),
// whatever set it (a speed code or BOTHER), in *rate; in *made (when not
// null) the rate the UART makes of it, as set_line_settings reads it back
// (for a 16550 on an I/O port its divisor's, else the kernel's). 0, or -1.
UARTLINK_EXPORT int32_t get_line_rate(int64_t* rate, int64_t* made) UARTLINK_NOEXCEPT;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(int32_t) == 4 && sizeof(int64_t) == 8, "fixed widths");
static_assert(offsetof(SerialSettings, baudRates) == 0, "SerialSettings layout");
static_assert(offsetof(SerialSettings, dataBits) == 8, "SerialSettings layout");
static_assert(offsetof(SerialSettings, hwOutXCtsFlow) == 28, "SerialSettings layout");
static_assert(offsetof(SerialSettings, swXOnChar) == 52, "SerialSettings layout");
static_assert(offsetof(SerialSettings, perReadSize) == 60, "SerialSettings layout");
static_assert(offsetof(SerialSettings, bulkRecvSize) == 64, "SerialSettings layout");
static_assert(sizeof(SerialSettings) == 72, "SerialSettings layout");
static_assert(offsetof(uartlink_port_t, fd) == 0 && offsetof(uartlink_port_t, block_open) == 4 &&
                  offsetof(uartlink_port_t, path) == 8 && sizeof(uartlink_port_t::path) == 51,
              "uartlink_port_t layout");
static_assert(offsetof(uartlink_device_t, reserved_op) == sizeof(uartlink_device_header_t),
              "the reserved slot follows the header");
static_assert(offsetof(uartlink_device_t, set_buf_size) ==
                  sizeof(uartlink_device_header_t) + 11 * sizeof(void*),
              "eleven operations after the reserved slot");

// The driver's own seams (system-call table, log helper, the default port's
// gate), for the library and its tests. The installed tree carries only the
// public headers, so there the C++ view ends here.
#if __has_include("uartlink_detail.h")
#include "uartlink_detail.h"
#endif
#endif  // __cplusplus

#endif  // UARTLINK_DRIVER_UARTLINK_H
