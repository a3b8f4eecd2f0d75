package com.norvane.rfid.uartlink.testing;

/**
 * A line that takes only a few bytes a write, as a tty with little room left
 * does when written without blocking. A pty blocks a write until it has taken
 * every byte, so the write operation of the library's device record is
 * wrapped: each write hands on at most {@code most} bytes and returns that
 * count. It holds until {@link #end()} or the next {@code native_open}, which
 * fills the record afresh.
 */
public final class ShortWrites {
    static {
        System.loadLibrary("uartlink_testsupport");
    }

    private ShortWrites() {}

    /** From now on every write of the open port takes at most {@code most} bytes; the count starts at 0. */
    public static native void begin(int most);

    /** The writes made since {@link #begin}. */
    public static native int writes();

    /** Puts the library's own write back. */
    public static native void end();
}
