package com.norvane.rfid.uartlink;

import java.io.FileDescriptor;

/**
 * The serial link to the RFID module: the library's default port, one tty,
 * driven by the native library {@code libuartlink.so}. {@link UartLinkPort}
 * opens any number of other ports beside it, each on its own.
 *
 * <p>Call {@link #native_open} first, then any of the others from any thread,
 * and {@link #native_close} last; {@code native_open} starts again. One write
 * and one read may run at the same time; writes among themselves and reads
 * among themselves are serialised. A close returns promptly even while
 * another thread waits in {@link #native_read}, which then returns null, or
 * in {@link #native_write} for the line to take its bytes. A write that is
 * blocked inside the kernel (flow control holding the line, a far end that
 * stops reading) is not woken: a close waits until it returns.
 *
 * <p>Time-outs are in milliseconds: -1 waits without limit, 0 only looks.
 * Failures are reported as return values and to the Android log (tags
 * "RFIDUARTLINK_JNI" and "RFIDUARTLINK_C"); nothing is thrown, except that
 * a settings object lacking one of its fields leaves a NoSuchFieldError.
 */
public final class uartlink {
    static {
        System.loadLibrary("uartlink");
    }

    private uartlink() {}

    /** Modem line numbers for {@link #native_set_signal} and {@link #native_get_signal}. */
    public static final int LINE_RTS = 0;
    public static final int LINE_CTS = 1;

    /** The native library's version, "1.0". */
    public static native String native_getJniVer();

    /**
     * Opens the tty at {@code path}, the whole path however long. True for
     * every non-null path: a tty that cannot be opened yet is opened by the
     * next read or write; {@link #native_get_fd} tells whether it is open.
     */
    public static native boolean native_open(String path);

    /**
     * Closes the tty; reads and writes fail until the next {@link #native_open}.
     * A read or write waiting for the line returns at once; a read gathering a
     * burst stops within the line's silence time. A write blocked inside the
     * kernel is not woken, and the close waits for it.
     */
    public static native boolean native_close();

    /**
     * The open tty's descriptor (holding -1 when none is open), still owned by
     * the library; null before the first {@link #native_open}.
     */
    public static native FileDescriptor native_get_fd();

    /**
     * Waits up to {@code timeoutMs} for the first byte, then gathers the burst
     * until the line is silent for half a second (or for the gap of
     * {@link #native_set_burst_gap}) or the read buffer is nearly full. Returns exactly the bytes received, or null when there were none.
     *
     * <p>null means a time-out, a closed port, a hung-up line and a failure
     * alike; {@link #native_last_status}, asked on the same thread right
     * after, tells them apart. A hung-up line (a USB adapter unplugged) makes
     * every read return null at once, so a reader loop that treated every
     * null as "nothing yet" would spin; it stops instead:
     *
     * <pre>{@code
     * while (running) {
     *     byte[] burst = uartlink.native_read(1000);
     *     if (burst != null) {
     *         handle(burst);
     *         continue;
     *     }
     *     int why = uartlink.native_last_status();
     *     if (why == uartlink.STATUS_TIMEOUT) continue;      // nothing came: read again
     *     if (why == uartlink.STATUS_HANGUP) break;          // the line is gone: open it again later
     *     if (why == uartlink.STATUS_CLOSED) break;          // native_close was called
     *     if (why == uartlink.STATUS_FAILED) {
     *         log("read failed, errno " + uartlink.native_last_errno());
     *         break;
     *     }
     * }
     * }</pre>
     */
    public static native byte[] native_read(int timeoutMs);

    /**
     * Sends the first {@code min(length, data.length)} bytes with one write,
     * after waiting up to {@code timeoutMs} for the tty to take them, and then
     * paces 1.5 ms per byte (or as {@link #native_set_write_pause} says).
     * Returns the count written, 0 when the tty did not become writable in
     * time, -1 on failure (or nothing to send), -2 when the port was closed
     * meanwhile. A {@link #native_close} during the pause ends the pause at
     * once, and the count written is returned.
     */
    public static native int native_write(byte[] data, int length, int timeoutMs);

    /** {@link #native_set_write_pause}: the bytes' own time on the wire. */
    public static final int WRITE_PAUSE_WIRE = -1;
    /** {@link #native_set_write_pause}: no pause. */
    public static final int WRITE_PAUSE_NONE = 0;
    /** {@link #native_set_write_pause}: the classic pause, 1.5 ms a byte, the default. */
    public static final int WRITE_PAUSE_CLASSIC = 1500;

    /**
     * Sets the pause that follows each {@link #native_write}, from the next
     * write on: 0 or more is that many microseconds for every byte asked to be
     * written, counted from the end of the write ({@link #WRITE_PAUSE_CLASSIC},
     * 1500, is the default; {@link #WRITE_PAUSE_NONE} none);
     * {@link #WRITE_PAUSE_WIRE} (-1) is the bytes' own time on the wire at the
     * line's rate and frame (start bit, data bits, parity, stop bits), counted
     * from the start of the write, so that the write returns when its bytes
     * are out: 4096 bytes at 921600 bits/s 8N1 take 44 ms, where the classic
     * pause takes 6.1 s. On a UART the wire pause then waits while the
     * kernel's output queue still holds bytes (flow control, a slow clock),
     * for no longer than the write's time-out once their time is up; on a
     * pseudo-terminal, which has no transmitter, the computed time is the
     * pause. Returns 0 when taken, -1 for a value below -1, which changes
     * nothing. Like the burst gap it belongs to the process: a close keeps it.
     */
    public static native int native_set_write_pause(int usPerByte);

    /**
     * Ends the wait of every {@link #native_read} and {@link #native_read_count}
     * that waits for its first byte now, on any thread: each returns null as at
     * its time-out ({@link #STATUS_TIMEOUT}), unless bytes came meanwhile. A
     * read gathering a burst, and a read that starts after this call, are not
     * touched. For a reader that waits without limit ({@code native_read(-1)},
     * which costs nothing while the line is quiet) and is to stop: set the
     * reader's own stop flag first, then call this. Always 0.
     */
    public static native int native_cancel_read();

    /**
     * Sizes the receive buffers: bytes asked of one system read, and bytes
     * of one whole read. 1 when accepted, -12 otherwise. A close puts the
     * driver's own buffers back to their defaults: 512 per read, 4096 per burst.
     */
    public static native int native_set_buf_size(int perReadSize, int bulkSize);

    /**
     * Lets a read end its burst after {@code gapMs} milliseconds in which no
     * byte arrived, instead of the line's half second of silence: from the
     * next {@link #native_read} on, for whichever port is open, until it is
     * set again (a close keeps it). 1 to 10000 sets the gap, 0 goes back to
     * the default; returns 0 when taken, -1 for any other value, which
     * changes nothing. The time-out of {@code native_read} still bounds only
     * the wait for the first byte.
     *
     * <p>Use it for command/response exchanges with a module that answers in
     * one burst: at the default every exchange costs half a second of
     * silence after the answer, with a gap of a few milliseconds it costs
     * only the gap. Start from a few character times at the line's rate, and
     * no less than 2 ms (at 115200 bits/s a byte takes 87 microseconds, so 5 ms
     * separates two frames safely). A gap shorter than the pauses inside the
     * module's answer splits it over several reads. It costs one more system
     * call (a wait of at most the gap) for each chunk of a burst after the
     * first.
     */
    public static native int native_set_burst_gap(int gapMs);

    /**
     * Applies the line settings; 0 when applied, -1 otherwise. Reads rely on
     * the raw mode it sets. {@code settings} is a {@link SerialSettings} or
     * any object whose class declares the same fourteen fields.
     */
    public static native int native_set_params(Object settings);

    /** Fills {@code settings} (as for {@link #native_set_params}) from the open tty; 0 when filled, -1 otherwise. */
    public static native int native_get_params(Object settings);

    /** Raises ({@code on}) or drops a modem line; 0 with a port open, -1 otherwise. */
    public static native int native_set_signal(int line, boolean on);

    /** True when the modem line is on. */
    public static native boolean native_get_signal(int line);

    /**
     * Waits up to {@code timeoutMs} for the first byte as {@link #native_read}
     * does, then returns as soon as {@code count} bytes have arrived; with
     * fewer when {@code timeoutMs} runs out (counted from the call: -1 no
     * limit, 0 only what is queued now), when the gap of
     * {@link #native_set_burst_gap} (if set) passes without a byte, or at a
     * close or hang-up. The line's half second of silence does not end it.
     * Returns the bytes, at most {@code count}, or null when none came
     * ({@link #native_last_status} says why; with fewer than {@code count}
     * bytes, {@link #STATUS_TIMEOUT} says the time-out ended it, and
     * {@link #STATUS_OK} the burst gap or the line's end). {@code count} is 1 to 65536;
     * any other gives null with nothing read ({@link #STATUS_INVALID}).
     *
     * <p>Made for answers of known length: with a length field, read the
     * header, then {@code native_read_count} the rest. What it does not take
     * stays for the next read of either kind; no byte is lost between calls.
     */
    public static native byte[] native_read_count(int count, int timeoutMs);

    /** {@link #native_flush}: bytes received and not read yet. */
    public static final int FLUSH_INPUT = 0;
    /** {@link #native_flush}: bytes written and not sent yet. */
    public static final int FLUSH_OUTPUT = 1;
    /** {@link #native_flush}: both queues. */
    public static final int FLUSH_BOTH = 2;

    /**
     * Discards the bytes the tty holds in {@code queues}: {@link #FLUSH_INPUT},
     * {@link #FLUSH_OUTPUT} or {@link #FLUSH_BOTH}. 0 when done, -1 otherwise
     * (no port open, or any other value, which touches nothing).
     */
    public static native int native_flush(int queues);

    /** The number of bytes received and not read yet, or -1 (no port open). */
    public static native int native_available();

    /**
     * Holds the line in break for {@code ms} milliseconds (1 to 10000), then
     * releases it; returns when the break has ended. 0 when done, -1
     * otherwise (no port open, a time outside the range, or a
     * {@link #native_close} during the break, which ends it early).
     */
    public static native int native_send_break(int ms);

    /**
     * Raises ({@code on}) or drops DTR, leaving RTS and the other lines as they
     * are. 0 when done, -1 otherwise (no port open, a tty without modem lines).
     */
    public static native int native_set_dtr(boolean on);

    /** {@link #native_last_status}: this thread has made no data call yet. */
    public static final int STATUS_NONE = 0;
    /** {@link #native_last_status}: bytes moved, or the call did what it was asked. */
    public static final int STATUS_OK = 1;
    /**
     * {@link #native_last_status}: the time-out passed and nothing was moved;
     * after {@link #native_read_count}, also the time-out passed before the
     * count was met (the bytes that came are returned).
     */
    public static final int STATUS_TIMEOUT = 2;
    /** {@link #native_last_status}: the port is closed, being closed, or was never opened. */
    public static final int STATUS_CLOSED = 3;
    /**
     * {@link #native_last_status}: the line hung up (end of file: a USB adapter
     * unplugged, the far end of a pseudo-terminal closed). Every read returns
     * at once from now on, until the port is opened again.
     */
    public static final int STATUS_HANGUP = 4;
    /** {@link #native_last_status}: a system call failed; {@link #native_last_errno} says how. */
    public static final int STATUS_FAILED = 5;
    /** {@link #native_last_status}: an argument was refused before anything was done. */
    public static final int STATUS_INVALID = 6;

    /**
     * Why the calling thread's last data native ({@link #native_read},
     * {@link #native_write} and the other calls that move or examine bytes)
     * or {@link #native_open} returned what it did: one of the
     * {@code STATUS_} values. It answers for the calling thread only, so
     * one thread's time-out never hides another's hang-up; before the
     * thread's first such call it is {@link #STATUS_NONE}.
     */
    public static native int native_last_status();

    /**
     * The {@code errno} of the failure behind {@link #STATUS_FAILED} for the
     * calling thread's last data native, also after a {@link #native_open}
     * whose device could not be opened (2 no such file, 13 permission
     * denied); 0 with any other status.
     */
    public static native int native_last_errno();
}
