package com.norvane.rfid.uartlink;

/**
 * The natives of {@link UartLinkPort}: any number of ports, each on a handle
 * of its own (the library's handle API), apart from the default port of
 * {@link uartlink}. Every call but {@link #native_open} takes the handle
 * first; a handle that was closed answers {@link #CLOSED} for ever.
 *
 * <p>Results: 0 or a count when the call did what it was asked, else one of
 * the negative results below; a time-out moves 0 or more bytes with
 * {@code uartlink.STATUS_TIMEOUT}. {@link #native_last_status} and
 * {@link #native_last_errno}, asked on the same thread right after, say why.
 * Nothing here throws, but a settings object lacking a field leaves its
 * NoSuchFieldError.
 */
final class PortNatives {
    static {
        System.loadLibrary("uartlink");
    }

    private PortNatives() {}

    /** The port is not open: closed, being closed, or never a handle. */
    static final int CLOSED = -uartlink.STATUS_CLOSED;
    /** The line ended (the far end gone, an adapter unplugged). */
    static final int HANGUP = -uartlink.STATUS_HANGUP;
    /** A system call failed: {@link #native_last_errno} says how. */
    static final int FAILED = -uartlink.STATUS_FAILED;
    /** An argument was refused before anything was done. */
    static final int INVALID = -uartlink.STATUS_INVALID;

    /** {@link #native_open}: take the tty exclusively (TIOCEXCL); another process's open then fails with EBUSY. */
    static final int OPEN_EXCLUSIVE = 1;

    /**
     * Opens the tty at {@code path} and gives its handle (&gt; 0), or
     * {@link #FAILED} (the open's errno; EBUSY also when a port of this
     * process holds the same device) or {@link #INVALID}. The line is left
     * as it is.
     */
    static native long native_open(String path, int flags);

    /** Closes the port, waking every call that waits on it; 0, or {@link #CLOSED}. */
    static native int native_close(long port);

    /**
     * One burst of at most {@code capacity} bytes, after waiting up to
     * {@code timeoutMs} for its first byte; null when none came or the read
     * failed (the status says which).
     */
    static native byte[] native_read(long port, int capacity, int timeoutMs);

    /** Up to {@code count} (1 to 65536) bytes, returning as soon as they are in; null when none came. */
    static native byte[] native_read_count(long port, int count, int timeoutMs);

    /**
     * Writes {@code length} bytes of {@code data} from {@code offset} with one
     * write once the port takes output (waiting up to {@code timeoutMs}),
     * then the write pause; the count taken, 0 at a time-out, or a negative
     * result. A range outside the array is {@link #INVALID}.
     */
    static native int native_write(long port, byte[] data, int offset, int length, int timeoutMs);

    /**
     * Applies the fourteen settings fields of {@code settings} at any rate
     * from 1 to 2147483647 bits/s; 0 or a negative result ({@link #FAILED}
     * with errno 34 when the UART runs more than 3 % away from the rate:
     * the settings stand; errno 38 without termios2).
     */
    static native int native_set_settings(long port, Object settings);

    /**
     * Fills the fields of {@code settings} from the line in the form
     * {@link #native_set_settings} takes (flow control from the terminal,
     * not the inputs' states); 0 or a negative result.
     */
    static native int native_get_settings(long port, Object settings);

    /** The burst gap of this port: 1 to 10000 ms, 0 for the line's silence; 0 or a negative result. */
    static native int native_set_burst_gap(long port, int gapMs);

    /**
     * The port's read buffers: bytes asked of one read() (1 to 1048576), bytes
     * one {@link #native_read} gathers (per-read to 16777216); 0 or a negative
     * result (the port keeps its buffers).
     */
    static native int native_set_buffers(long port, int perRead, int bulk);

    /**
     * The pause after each write of this port, from the next write on: 0 or
     * more microseconds a byte, or -1 the bytes' own time on the wire; 0, or
     * a negative result.
     */
    static native int native_set_write_pause(long port, int usPerByte);

    /**
     * Ends the wait of every read on this port that waits for its first byte
     * now (it returns with a time-out, or with the bytes that came); 0, or
     * {@link #CLOSED}.
     */
    static native int native_cancel_read(long port);

    /** Discards what the tty holds ({@code uartlink.FLUSH_INPUT}, ..._OUTPUT, ..._BOTH); 0 or a negative result. */
    static native int native_flush(long port, int queues);

    /** Bytes received and not read yet, or a negative result. */
    static native int native_available(long port);

    /** A break of {@code ms} (1 to 10000) ms; 0 or a negative result. */
    static native int native_send_break(long port, int ms);

    /** Raises or drops DTR alone; 0 or a negative result. */
    static native int native_set_dtr(long port, boolean on);

    /** Bits of {@link #native_modem_lines}: the outputs RTS and DTR, the inputs CTS, DSR, CD and RI. */
    static final int MODEM_RTS = 0x004, MODEM_DTR = 0x002, MODEM_CTS = 0x020, MODEM_DSR = 0x100, MODEM_CD = 0x040,
            MODEM_RI = 0x080;

    /** Every modem line at once (one TIOCMGET): the {@code MODEM_} bits of those on, or a negative result. */
    static native int native_modem_lines(long port);

    /** Raises or drops RTS alone; 0 or a negative result. */
    static native int native_set_rts(long port, boolean on);

    /**
     * Places in the array of {@link #native_line_counts}: changes of each
     * input line; bytes received and sent; bytes received with a framing or a
     * parity error, lost to the UART's full receiver (overrun) or to the
     * tty's full buffer; breaks received.
     */
    static final int COUNT_CTS = 0, COUNT_DSR = 1, COUNT_RI = 2, COUNT_CD = 3, COUNT_RX = 4, COUNT_TX = 5,
            COUNT_FRAME = 6, COUNT_PARITY = 7, COUNT_OVERRUN = 8, COUNT_BUF_OVERRUN = 9, COUNT_BREAK = 10;
    /** The length of the array of {@link #native_line_counts}. */
    static final int COUNTS = 11;

    /**
     * Fills {@code counts} (an {@code int[COUNTS]}) with what the UART's
     * driver counted since it started the port (TIOCGICOUNT); 0, or a
     * negative result ({@link #FAILED} with errno 25 where the tty keeps no
     * counts, the array untouched).
     */
    static native int native_line_counts(long port, int[] counts);

    /** Places in the array of {@link #native_wait_line_change}: 1 once filled; the modem lines (-1 none); 1 when counted. */
    static final int WATCH_VALID = 0, WATCH_LINES = 1, WATCH_COUNTED = 2;
    /** Where the counts start in the array of {@link #native_wait_line_change}, in the order of the COUNT_ places. */
    static final int WATCH_COUNTS = 3;
    /** The length of the array of {@link #native_wait_line_change}. */
    static final int WATCH = WATCH_COUNTS + COUNTS;

    /**
     * Waits up to {@code timeoutMs} until CTS, DSR, CD or RI is not as
     * {@code seen} (an {@code int[WATCH]}, all 0 at first) shows it, or the
     * UART counted a change of one of them or a break since; then stores the
     * line as it is now in {@code seen} and returns 1 (at once when it was
     * never filled). The line is looked at every 10 ms. 0 at the time-out,
     * {@link #CLOSED} when the port is closed (a close ends the wait at once),
     * or another negative result ({@link #FAILED} with errno 25: neither
     * modem lines nor counts).
     */
    static native int native_wait_line_change(long port, int[] seen, int timeoutMs);

    /**
     * The line's rate as the kernel has it in {@code rates[0]}, and the rate
     * the UART makes of it in {@code rates[1]} (a PC-style 16550's divisor's,
     * else the kernel's); 0 or a negative result.
     */
    static native int native_line_rate(long port, long[] rates);

    /** The calling thread's status ({@code uartlink.STATUS_}) after its last call here. */
    static native int native_last_status();

    /** The errno behind {@code uartlink.STATUS_FAILED}, else 0. */
    static native int native_last_errno();

    /**
     * The device number (st_rdev) of the character device at {@code path},
     * following links, or -1 when it is none or cannot be told: which names
     * mean the same port.
     */
    static native long native_device_id(String path);
}
