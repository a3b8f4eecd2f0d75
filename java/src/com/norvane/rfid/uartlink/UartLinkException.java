package com.norvane.rfid.uartlink;

import java.io.IOException;

/**
 * A failure of {@link UartLinkPort}: a sentence a person can act on, and what
 * the library said about it, {@link #getStatus()} (one of the
 * {@code uartlink.STATUS_} values) and {@link #getErrno()} (the system's
 * error number behind {@link uartlink#STATUS_FAILED}, 0 otherwise).
 *
 * <p>{@link #isHangup()} and {@link #isClosed()} tell the two ends of a port
 * apart from real failures: a hang-up is the line's end (a USB adapter
 * unplugged, the far end gone), a closed port is this process's own doing.
 */
public class UartLinkException extends IOException {
    private static final long serialVersionUID = 1L;

    private final int status;
    private final int errno;

    public UartLinkException(String message, int status, int errno) {
        super(message);
        this.status = status;
        this.errno = errno;
    }

    /** One of the {@code uartlink.STATUS_} values: why the call failed. */
    public int getStatus() {
        return status;
    }

    /** The system's error number ({@code errno}, e.g. 2 no such file, 13 permission denied), or 0. */
    public int getErrno() {
        return errno;
    }

    /** The line hung up: every read ends at once from now on, until the port is opened again. */
    public boolean isHangup() {
        return status == uartlink.STATUS_HANGUP;
    }

    /** The port was closed (by {@link UartLinkPort#close()}, from any thread) before or during the call. */
    public boolean isClosed() {
        return status == uartlink.STATUS_CLOSED;
    }
}
