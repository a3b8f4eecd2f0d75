/* libuartlink: any number of serial ports in one process, by handle.
 *
 * uartlink_port_open() opens a tty and gives a handle; every other call takes
 * the handle first. Each port has all of its own: descriptor, receive
 * buffers, burst gap, write pause, locks, close gate and wake-ups. Ports
 * never wait for each other: a close, a hang-up, a slow kernel close or the
 * descriptor limit on one port holds up no call on another. The device API
 * of uartlink.h (open_port, send_data, read_data, ...) is one more port of
 * this kind, the default port; a handle never reaches it.
 *
 * Handles
 * -------
 * A handle is a positive number, opaque to the caller. A handle that was
 * closed answers UARTLINK_PORT_CLOSED for ever: handle numbers carry a
 * generation and are not handed out again, so a stale handle never reaches
 * a port opened later.
 *
 * Results
 * -------
 * Every call returns 0 or a count when it did what it was asked, and one of
 * the negative results below when it did not. A time-out is not a failure:
 * a read or write that it ends returns the bytes it moved (0 or more) with
 * UARTLINK_STATUS_TIMEOUT. Beside the result, each call records for the
 * calling thread why it returned what it did (uartlink_port_last_status(),
 * with the errno of a failed system call in uartlink_port_last_errno()): one
 * thread's time-out never hides another's hang-up. The status values are
 * those of uartlink.h (UARTLINK_STATUS_*); a negative result is its status
 * negated.
 *
 * Threading
 * ---------
 * Any thread may call any function on any handle at any time, and the
 * promises of uartlink.h's threading contract hold for each port:
 *  - one read (uartlink_port_read, uartlink_port_read_count) and one write
 *    may run at once on a port; reads among themselves and writes among
 *    themselves are serialised;
 *  - the line, modem-line, flush, available, break and buffer calls may run
 *    beside a read or a write;
 *  - uartlink_port_close() never waits for a read or a write that waits:
 *    a wait for the first byte or for room to write returns
 *    UARTLINK_PORT_CLOSED at once, a burst being gathered ends before its
 *    next chunk, a break ends within 10 ms. The close returns once the
 *    descriptor is closed (the kernel's close may wait for output held back
 *    by flow control). Calls made on the handle after the close began
 *    return UARTLINK_PORT_CLOSED.
 *  - A write() that blocks in the kernel by itself (held back by flow
 *    control, more than the room left) is not woken: a close waits for it.
 *
 * Log
 * ---
 * The calls log to the Android log under the tag "RFIDUARTLINK_C" what a
 * person acts on: a failure at error priority (the call, the port's path,
 * the errno), a line that hung up once per port at warning priority. A
 * time-out, a modem line that is off, a call on a closed handle are not
 * logged.
 *
 * The header is plain C (C99 or later) and C++.
 */
#ifndef UARTLINK_DRIVER_UARTLINK_PORT_H
#define UARTLINK_DRIVER_UARTLINK_PORT_H

#include <stdint.h>

#include "uartlink.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A port's handle: > 0. */
typedef int64_t uartlink_handle_t;

/* Negative results: the status (UARTLINK_STATUS_*) negated. */
enum {
  UARTLINK_PORT_CLOSED = -UARTLINK_STATUS_CLOSED,   /* not open: closed, being closed, or never a handle */
  UARTLINK_PORT_HANGUP = -UARTLINK_STATUS_HANGUP,   /* the line ended (far end gone, adapter unplugged) */
  UARTLINK_PORT_FAILED = -UARTLINK_STATUS_FAILED,   /* a system call failed: see uartlink_port_last_errno() */
  UARTLINK_PORT_INVALID = -UARTLINK_STATUS_INVALID  /* an argument was refused before any system call */
};

/* --- Opening and closing ----------------------------------------------------- */

/* Flags of uartlink_port_open. */
enum {
  /* Takes the tty exclusively (TIOCEXCL): a later open of it by another
   * process fails with EBUSY, until this handle is closed. Root passes it. */
  UARTLINK_OPEN_EXCLUSIVE = 1
};

/* Opens the tty at `path` (any length) for reading and writing, without
 * making it the controlling terminal and without waiting for carrier, and
 * gives its handle. The line is left as it is: set it with
 * uartlink_port_set_settings. A path that another handle of this process
 * holds open (the same device, by whatever name) is refused:
 * UARTLINK_PORT_FAILED with EBUSY, nothing opened. `flags`: 0 or
 * UARTLINK_OPEN_EXCLUSIVE; other bits are refused.
 * Returns the handle (> 0), or UARTLINK_PORT_FAILED (errno of open(), e.g.
 * ENOENT, EACCES, EBUSY; EMFILE at the descriptor limit; ENFILE when this
 * process has as many ports open as it may have), or UARTLINK_PORT_INVALID
 * (a null or empty path, an unknown flag). */
UARTLINK_EXPORT uartlink_handle_t uartlink_port_open(const char* path, uint32_t flags) UARTLINK_NOEXCEPT;

/* Closes the port: wakes every call waiting on it (see Threading above),
 * waits until none uses the descriptor, drops exclusive use, closes the
 * descriptor and frees the port's buffers. What was set on the port (line
 * settings stay with the tty; burst gap, buffers, write pause) goes with it.
 * 0, or UARTLINK_PORT_CLOSED for a handle that is not open (a second close
 * included). A failing close() of the kernel is logged and still closes the
 * handle: 0. */
UARTLINK_EXPORT int32_t uartlink_port_close(uartlink_handle_t port) UARTLINK_NOEXCEPT;

/* The port's descriptor, for poll() or for calls this library does not
 * make; it stays the port's: do not close it. > 0, or UARTLINK_PORT_CLOSED. */
UARTLINK_EXPORT int32_t uartlink_port_fd(uartlink_handle_t port) UARTLINK_NOEXCEPT;

/* --- Transfers --------------------------------------------------------------- */

/* Writes `len` bytes (0 ... INT32_MAX) once the port takes output, waiting
 * at most timeout_ms for that (-1 no limit, 0 not at all), then pauses with
 * the write lock held (the write pause: 1.5 ms per byte asked for), so that
 * consecutive writes are spaced apart; a close does not wait for the pause.
 * Returns
 * the count write() took (it may be short), 0 with UARTLINK_STATUS_TIMEOUT
 * when the port took nothing in time, or UARTLINK_PORT_CLOSED,
 * UARTLINK_PORT_HANGUP, UARTLINK_PORT_FAILED, UARTLINK_PORT_INVALID (null
 * data with len > 0, a negative len, a time-out below -1). */
UARTLINK_EXPORT int32_t uartlink_port_write(uartlink_handle_t port, const uint8_t* data, int32_t len,
                                            int32_t timeout_ms) UARTLINK_NOEXCEPT;

/* Reads one burst into dst (room for `cap` bytes, 1 ... INT32_MAX): waits at
 * most timeout_ms (-1 no limit, 0 only what is queued) for its first byte,
 * then gathers until the line falls silent for the burst gap (by default the
 * line's own silence time, half a second in the raw mode set by
 * uartlink_port_set_settings), or until the room left is less than one chunk
 * (uartlink_port_set_buffers). What the call does not take stays queued for
 * the next read. Returns the count (> 0), 0 with UARTLINK_STATUS_TIMEOUT, or
 * UARTLINK_PORT_CLOSED, UARTLINK_PORT_HANGUP (the line ended: every further
 * read gives it at once), UARTLINK_PORT_FAILED (ENOMEM: no receive buffer),
 * UARTLINK_PORT_INVALID. */
UARTLINK_EXPORT int32_t uartlink_port_read(uartlink_handle_t port, uint8_t* dst, int32_t cap,
                                           int32_t timeout_ms) UARTLINK_NOEXCEPT;

/* Reads exactly `count` bytes (1 ... 65536) into dst: returns as soon as they
 * are in. Ends with fewer when timeout_ms (counted from the call; -1 no limit,
 * 0 only what is queued) runs out (UARTLINK_STATUS_TIMEOUT), when the burst
 * gap, if set, passes without a byte (UARTLINK_STATUS_OK), or at a close or
 * a hang-up (which the next call reports). Never takes more than `count`
 * from the tty. Returns the count read (0 with UARTLINK_STATUS_TIMEOUT when
 * nothing came), or a negative result when nothing was read and the call
 * failed. */
UARTLINK_EXPORT int32_t uartlink_port_read_count(uartlink_handle_t port, uint8_t* dst, int32_t count,
                                                 int32_t timeout_ms) UARTLINK_NOEXCEPT;

/* The number of bytes received and not read yet (FIONREAD): >= 0, or a
 * negative result. */
UARTLINK_EXPORT int32_t uartlink_port_available(uartlink_handle_t port) UARTLINK_NOEXCEPT;

/* Discards what the tty holds: UARTLINK_FLUSH_INPUT bytes received and not
 * read, UARTLINK_FLUSH_OUTPUT bytes written and not sent, UARTLINK_FLUSH_BOTH.
 * 0, or a negative result. */
enum { UARTLINK_FLUSH_INPUT = 0, UARTLINK_FLUSH_OUTPUT = 1, UARTLINK_FLUSH_BOTH = 2 };
UARTLINK_EXPORT int32_t uartlink_port_flush(uartlink_handle_t port, int32_t queues) UARTLINK_NOEXCEPT;

/* From the next read on, a burst ends after gap_ms milliseconds without a
 * byte (1 ... 10000), or at the line's own silence time (0, the default).
 * This port only. 0, or UARTLINK_PORT_INVALID, UARTLINK_PORT_CLOSED. */
UARTLINK_EXPORT int32_t uartlink_port_set_burst_gap(uartlink_handle_t port, int32_t gap_ms) UARTLINK_NOEXCEPT;

/* From the next write on, the pause after each write on this port (see
 * uartlink_port_write): 0 or more microseconds for every byte asked to be
 * written, counted from the end of write() (1500, the classic pause, by
 * default; 0 none), or -1 the bytes' own time on the wire at the line's rate
 * and frame (start bit, data bits, parity, stop bits), counted from the start
 * of write(); on a UART it then waits while the kernel's output queue holds
 * bytes (TIOCOUTQ), no longer than the write's time-out once their time is
 * up. A pty has no transmitter: there the computed time is the pause. A
 * close ends a pause at once. 0, or UARTLINK_PORT_INVALID (below -1),
 * UARTLINK_PORT_CLOSED. */
UARTLINK_EXPORT int32_t uartlink_port_set_write_pause(uartlink_handle_t port, int32_t us_per_byte) UARTLINK_NOEXCEPT;

/* Ends the wait of every read on this port that waits for its first byte now
 * (uartlink_port_read, uartlink_port_read_count): it returns 0 with
 * UARTLINK_STATUS_TIMEOUT, unless bytes came meanwhile, which it then reads.
 * A read gathering a burst, a write, and a read that starts later are not
 * touched. For a reader that waits without limit (costing nothing while the
 * line is quiet) and is to stop: set its own stop flag, then call this. 0, or
 * UARTLINK_PORT_CLOSED. */
UARTLINK_EXPORT int32_t uartlink_port_cancel_read(uartlink_handle_t port) UARTLINK_NOEXCEPT;

/* The receive buffers of this port: the most bytes one read() asks for
 * (per_read, 1 ... 1048576) and the most one uartlink_port_read gathers
 * (bulk, per_read ... 16777216). By default 512 and 4096. Takes effect from
 * the next read; a read in progress keeps what it has. 0, or
 * UARTLINK_PORT_INVALID, UARTLINK_PORT_FAILED (ENOMEM; the port keeps its
 * old buffers), UARTLINK_PORT_CLOSED. */
UARTLINK_EXPORT int32_t uartlink_port_set_buffers(uartlink_handle_t port, int32_t per_read,
                                                  int32_t bulk) UARTLINK_NOEXCEPT;

/* --- The line ---------------------------------------------------------------- */

/* Sets the line as the device API's set_line_settings does (raw 8-bit
 * reads, the frame, flow control and the modem lines of the record, as
 * set_serial_settings sets them; see uartlink.h's SerialSettings), at any
 * rate from 1 to 2147483647 bits/s: one outside the table by its number
 * (termios2). 0, or UARTLINK_PORT_FAILED (ERANGE when the UART runs more than
 * 3 % away from the rate asked for, the log line says at what rate: every
 * other setting stands; ENOSYS where the system has no termios2),
 * UARTLINK_PORT_INVALID (null settings, a rate outside 1 ... 2147483647),
 * UARTLINK_PORT_CLOSED. */
UARTLINK_EXPORT int32_t uartlink_port_set_settings(uartlink_handle_t port,
                                                   const SerialSettings* settings) UARTLINK_NOEXCEPT;

/* Reads the line back into *settings as the device API's get_line_settings
 * does, in the form uartlink_port_set_settings takes, so that giving them
 * back changes nothing: any rate; hwOutXCtsFlow 1 with RTS/CTS flow control
 * on, hwRtsControls 1 with it on and RTS up, hwDtrControls 1 with DTR up,
 * hwOutXDsrFlow 0 (the lines' states: uartlink_port_modem_lines). swXOnLim,
 * swXOffLim, perReadSize and bulkRecvSize are left as they are. 0, or a
 * negative result. */
UARTLINK_EXPORT int32_t uartlink_port_get_settings(uartlink_handle_t port,
                                                   SerialSettings* settings) UARTLINK_NOEXCEPT;

/* Modem lines by number, as the device API's set_signal and get_signal. */
enum { UARTLINK_LINE_RTS = 0, UARTLINK_LINE_CTS = 1 };

/* Raises (on 1) or drops (on 0) RTS; other lines are refused. A tty without
 * modem lines keeps what it has. 0, or a negative result. */
UARTLINK_EXPORT int32_t uartlink_port_set_signal(uartlink_handle_t port, int32_t line,
                                                 int32_t on) UARTLINK_NOEXCEPT;

/* 1 when the line is up, 0 when it is down or the tty has no modem lines,
 * or a negative result (UARTLINK_PORT_INVALID for an unknown line). */
UARTLINK_EXPORT int32_t uartlink_port_get_signal(uartlink_handle_t port, int32_t line) UARTLINK_NOEXCEPT;

/* Raises (1) or drops (0) DTR alone. 0, or a negative result. */
UARTLINK_EXPORT int32_t uartlink_port_set_dtr(uartlink_handle_t port, int32_t on) UARTLINK_NOEXCEPT;

/* Holds the line in break for ms milliseconds (1 ... 10000), then releases
 * it, whatever happens meanwhile. 0, or a negative result
 * (UARTLINK_PORT_CLOSED when a close cut it short). */
UARTLINK_EXPORT int32_t uartlink_port_send_break(uartlink_handle_t port, int32_t ms) UARTLINK_NOEXCEPT;

/* Every modem line at once, as the device API's get_modem_lines (the
 * UARTLINK_MODEM_* bits of uartlink.h): the word, 0 or more, or a negative
 * result (UARTLINK_PORT_FAILED with ENOTTY: the tty has no modem lines; this
 * and the two calls below log nothing for that answer). */
UARTLINK_EXPORT int32_t uartlink_port_modem_lines(uartlink_handle_t port) UARTLINK_NOEXCEPT;

/* Raises (1) or drops (0) RTS alone. 0, or a negative result. */
UARTLINK_EXPORT int32_t uartlink_port_set_rts(uartlink_handle_t port, int32_t on) UARTLINK_NOEXCEPT;

/* What the UART's driver counted since it started the port (framing and
 * parity errors, overruns, breaks, changes of the inputs, bytes), as the
 * device API's get_line_counts. 0, or a negative result
 * (UARTLINK_PORT_FAILED with ENOTTY: the tty keeps no counts; *counts is
 * then left as it was). */
UARTLINK_EXPORT int32_t uartlink_port_line_counts(uartlink_handle_t port,
                                                  uartlink_line_counts_t* counts) UARTLINK_NOEXCEPT;

/* Waits up to timeout_ms (-1 no limit, 0 only look) for a change of CTS,
 * DSR, CD or RI or a break, as the device API's wait_line_change: 1 with
 * *seen the line now (at once when seen->valid is 0), 0 at the time-out, or
 * a negative result; UARTLINK_PORT_CLOSED when the handle is closed, which
 * ends a wait at once. The line is looked at every UARTLINK_LINE_WATCH_MS. */
UARTLINK_EXPORT int32_t uartlink_port_wait_line_change(uartlink_handle_t port, uartlink_line_watch_t* seen,
                                                       int32_t timeout_ms) UARTLINK_NOEXCEPT;

/* The line's rate in bits per second as the kernel reports it (any rate),
 * and in *made (when not null) the rate the UART makes of it, as the device
 * API's get_line_rate. 0, or a negative result. */
UARTLINK_EXPORT int32_t uartlink_port_line_rate(uartlink_handle_t port, int64_t* rate,
                                                int64_t* made) UARTLINK_NOEXCEPT;

/* --- Why the last call returned what it did ---------------------------------- */

/* For the calling thread: the status (UARTLINK_STATUS_*) of its last call of
 * this API or of the device API; UARTLINK_STATUS_NONE before the first. */
UARTLINK_EXPORT int32_t uartlink_port_last_status(void) UARTLINK_NOEXCEPT;
/* The errno of the failure recorded with UARTLINK_STATUS_FAILED; 0 otherwise. */
UARTLINK_EXPORT int32_t uartlink_port_last_errno(void) UARTLINK_NOEXCEPT;

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* UARTLINK_DRIVER_UARTLINK_PORT_H */
