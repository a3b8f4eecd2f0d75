package com.norvane.rfid.uartlink;

/**
 * What the UART's receiver lost or found wrong since the port was opened,
 * from {@link UartLinkPort#getErrorCounts()}: bytes with a framing error (the
 * far end sends another frame or rate, or noise on the line), with a parity
 * error, bytes lost because the UART's receiver was full (a hardware
 * overrun: the system did not empty it in time) or because the tty's buffer
 * was full (nobody read), and breaks received. Counted by the UART's driver
 * in the kernel; a line that keeps no counts (a pseudo-terminal, many USB
 * adapters) gives none, never zeros.
 */
public final class ErrorCounts {
    /** Bytes received with a framing error. */
    public final long framing;
    /** Bytes received with a parity error. */
    public final long parity;
    /** Bytes lost: the UART's receiver was full. */
    public final long overrun;
    /** Bytes lost: the tty's buffer was full. */
    public final long bufferOverrun;
    /** Breaks received. */
    public final long breaks;

    ErrorCounts(long framing, long parity, long overrun, long bufferOverrun, long breaks) {
        this.framing = framing;
        this.parity = parity;
        this.overrun = overrun;
        this.bufferOverrun = bufferOverrun;
        this.breaks = breaks;
    }

    /** The counts from {@code base} to {@code now}, arrays of the driver's counts ({@link PortNatives#COUNTS}). */
    static ErrorCounts between(int[] base, int[] now) {
        return new ErrorCounts(since(base, now, PortNatives.COUNT_FRAME), since(base, now, PortNatives.COUNT_PARITY),
                since(base, now, PortNatives.COUNT_OVERRUN), since(base, now, PortNatives.COUNT_BUF_OVERRUN),
                since(base, now, PortNatives.COUNT_BREAK));
    }

    /** The kernel's counters are 32-bit and wrap: their difference does too. */
    private static long since(int[] base, int[] now, int at) {
        return (now[at] - base[at]) & 0xffffffffL;
    }

    /** Whether nothing was lost or found wrong. */
    public boolean none() {
        return framing == 0 && parity == 0 && overrun == 0 && bufferOverrun == 0 && breaks == 0;
    }

    @Override
    public String toString() {
        return "ErrorCounts{framing=" + framing + ", parity=" + parity + ", overrun=" + overrun + ", bufferOverrun="
                + bufferOverrun + ", breaks=" + breaks + "}";
    }
}
