package com.norvane.rfid.uartlink.testing;

/**
 * A pseudo-terminal pair as the far end of the port in tests: the test holds
 * the master, the library opens the slave by {@link #slavePath()}. The slave
 * starts raw (VMIN 0, VTIME 5), and one slave descriptor stays open for the
 * life of the pair.
 */
public final class Pty implements AutoCloseable {
    static {
        System.loadLibrary("uartlink_testsupport");
    }

    private int master;
    private final int slave;
    private final String path;

    private Pty(int master, int slave, String path) {
        this.master = master;
        this.slave = slave;
        this.path = path;
    }

    public static Pty open() {
        long fds = nOpen();
        if (fds < 0) throw new IllegalStateException("openpty failed");
        int master = (int) (fds >>> 32);
        int slave = (int) fds;
        return new Pty(master, slave, nPtsName(master));
    }

    public String slavePath() {
        return path;
    }

    /** Bytes the far end sends to the port. */
    public void send(byte[] bytes) {
        if (nWriteAll(master, bytes) != bytes.length) throw new IllegalStateException("pty write failed");
    }

    /** What the port sent: read until {@code max} bytes or {@code quietMs} of silence. */
    public byte[] receive(int max, int quietMs) {
        return nRead(master, max, quietMs);
    }

    /** Bytes queued toward the port that nobody has read yet. */
    public int pendingTowardPort() {
        return nPending(slave);
    }

    /**
     * Fills the queue from the port toward the far end, which nobody reads,
     * until it stays full: refills until the slave has not been writable for
     * 100 ms in a row and a further byte is refused (tests/support/pty_fill.h).
     * Returns the bytes it took; throws IllegalStateException when the pty
     * did not stay full.
     */
    public long fillTowardFarEnd() {
        return nFill(path);
    }

    /** The slave's termios: iflag, oflag, cflag, lflag, ispeed, ospeed, VMIN, VTIME, VSTART, VSTOP. */
    public int[] slaveTermios() {
        return nTermios(slave);
    }

    /** The far end hangs up. */
    public void closeMaster() {
        if (master >= 0) nClose(master);
        master = -1;
    }

    @Override
    public void close() {
        closeMaster();
        nClose(slave);
    }

    /** Whether {@code fd} is an open descriptor of this process. */
    public static boolean isOpen(int fd) {
        return nIsOpen(fd);
    }

    /** Closes a descriptor of this process (one the library forgot). */
    public static void closeFd(int fd) {
        nClose(fd);
    }

    private static native long nOpen();
    private static native String nPtsName(int master);
    private static native int nWriteAll(int fd, byte[] bytes);
    private static native byte[] nRead(int fd, int max, int quietMs);
    private static native int nPending(int fd);
    private static native long nFill(String slavePath);
    private static native int[] nTermios(int fd);
    private static native void nClose(int fd);
    private static native boolean nIsOpen(int fd);
}
