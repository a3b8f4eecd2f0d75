package com.norvane.rfid.uartlink;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.function.Predicate;

/**
 * The serial port to the RFID module, opened, set and read back in one call,
 * with exceptions instead of null and -1, streams, and a reader thread.
 * Each port is a handle of the library's own, apart from the default port
 * that the natives of {@link uartlink} drive.
 *
 * <pre>{@code
 * try (UartLinkPort port = UartLinkPort.open("/dev/ttyS1", SerialSettings.raw8N1(115200))) {
 *     port.write(command, 1000);
 *     byte[] answer = port.read(2000);   // one burst; empty when nothing came in 2 s
 * }
 * }</pre>
 *
 * <h2>Several ports</h2>
 * Any number of ports may be open at once, each with its own settings,
 * burst gap, reads, writes and close: a close, a hang-up or a slow call on
 * one holds up no call on another. A path that is open already in this
 * process (under that name or another for the same device) is refused with
 * an exception that names the open one. The natives of {@link uartlink}
 * drive a port of their own, the default port, which this class never
 * touches: do not open the same tty there too.
 *
 * <p>A port is taken exclusively by default ({@code TIOCEXCL}): while it is
 * open, another process that opens the tty gets "busy" (root passes it);
 * {@link #open(String, SerialSettings, boolean)} turns that off.
 * {@link #list()} tells which serial ports the machine has.
 *
 * <h2>Threads</h2>
 * One reader and one writer may run at the same time, on different threads:
 * a reader is {@link #read(int)}, the {@link #getInputStream() input stream},
 * or the reader thread of {@link #startReading}; a writer is
 * {@link #write(byte[], int)} or the {@link #getOutputStream() output stream}.
 * Reads among themselves and writes among themselves are serialised by the
 * library; use one of the three ways of reading at a time (while the reader
 * thread runs, the others are refused). {@link #close()}, {@link #getSettings},
 * {@link #setSettings}, {@link #setBurstGap}, {@link #setWritePause}, {@link #available()},
 * {@link #flush}, {@link #sendBreak}, {@link #setDtr}, {@link #setRts},
 * {@link #getModemLines} and {@link #getErrorCounts} may be called from any
 * thread at any time, beside a read and a write. {@link #read(int, int)}
 * is a read like {@link #read(int)}. While a frame reader runs
 * ({@link #startReading(FrameDecoder, FrameListener)}), {@link #request} may
 * be called from any number of threads at once, beside writes, but not from
 * the reader's callbacks.
 *
 * <h2>Bursts and time-outs</h2>
 * A read waits up to its time-out for the first byte, then gathers the burst
 * until the line has been silent for half a second (the raw mode the settings
 * set), or for the gap of {@link #setBurstGap}. Time-outs are in
 * milliseconds: -1 waits without limit, 0 only looks.
 *
 * <h2>Writes at the line's pace</h2>
 * A write returns when its bytes are out: after it the port pauses for the
 * bytes' own time on the wire at the line's rate and frame (start bit, data
 * bits, parity, stop bits), counted from the start of the write, so that a
 * command's answer is read as soon as the module can send it and a large
 * write takes the time the line needs (64 KiB at 921600 bits/s: 711 ms). The
 * {@link uartlink} class keeps the classic pause of 1.5 ms for every byte
 * after each write (6.1 s for 4 KiB at any rate), which was made for a module
 * that needed the time to take a command in; for a module that does, ask for
 * it with {@code setWritePause(UartLinkPort.WRITE_PAUSE_CLASSIC)}, or for
 * any other time a byte with {@link #setWritePause}. A close ends a pause at
 * once.
 *
 * <h2>Closing</h2>
 * {@link #close()} may be called more than once and from any thread. A read
 * waiting for its first byte ends at once with a {@link UartLinkException}
 * ({@link UartLinkException#isClosed()}); a read gathering a burst ends
 * within the line's silence time; the reader thread ends without a callback;
 * a write in its pause returns at once with the count it wrote.
 * A write blocked inside the kernel (flow control holding the line back) is
 * not woken, and the close waits for it. Every call after the close throws.
 *
 * <h2>The whole line</h2>
 * {@link #getModemLines()} reads all six modem lines at once, {@link #setRts}
 * and {@link #setDtr} drive the two outputs each alone, and
 * {@link #startReading(Listener, LineListener)} reports each change of CTS,
 * DSR, CD and RI and each break received. {@link #getErrorCounts()} says
 * what the receiver lost or found wrong since the open (framing and parity
 * errors, overruns, breaks). A tty without modem lines or counts (a
 * pseudo-terminal, many USB adapters) makes each of these throw an
 * exception that says so. The line may run at any rate (250000 for a
 * DMX-style module, 74880, 31250): one outside the standard table is set by
 * its number, and refused when the UART cannot come within 3 % of it.
 * {@link #getSettings()} reads back what {@link #setSettings} takes, so
 * changing one field of it and writing it back changes only that field.
 *
 * <h2>Hang-up</h2>
 * When the line ends (a USB adapter unplugged, the far end gone) a read
 * throws a {@link UartLinkException} whose {@link UartLinkException#isHangup()}
 * is true, the input stream returns -1, and the reader thread calls
 * {@link Listener#onRunError} once. Close the port and open it again.
 */
public final class UartLinkPort implements AutoCloseable {

    /** Receives the bursts of the reader thread of {@link #startReading}. */
    public interface Listener {
        /** One burst, never empty; called on the reader thread, one call at a time. */
        void onNewData(byte[] data);

        /**
         * The reader thread ends: the line hung up or failed (a
         * {@link UartLinkException}), or {@link #onNewData} threw (that
         * exception). Called once, on the reader thread, and nothing after
         * it; not called after {@link #stopReading()} or {@link #close()}.
         */
        void onRunError(Exception e);
    }

    /** The line rates of the library's table, in bits per second: set by their speed codes. */
    static final long[] RATES = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

    /** The highest rate the port API takes, in bits per second (the kernel's rate is a 32-bit number). */
    static final long MAX_RATE = Integer.MAX_VALUE;

    /** The modem lines of {@link #getModemLines()}: the outputs RTS and DTR, the inputs CTS, DSR, CD and RI. */
    public enum ModemLine {
        RTS(PortNatives.MODEM_RTS), DTR(PortNatives.MODEM_DTR), CTS(PortNatives.MODEM_CTS), DSR(PortNatives.MODEM_DSR),
        CD(PortNatives.MODEM_CD), RI(PortNatives.MODEM_RI);

        final int bit;

        ModemLine(int bit) {
            this.bit = bit;
        }

        /** The lines whose bits are set in a word of the library's. */
        static EnumSet<ModemLine> of(int word) {
            EnumSet<ModemLine> set = EnumSet.noneOf(ModemLine.class);
            for (ModemLine l : values()) {
                if ((word & l.bit) != 0) set.add(l);
            }
            return set;
        }
    }

    /**
     * Receives the changes of the inputs CTS, DSR, CD and RI and the breaks
     * received, from {@link #startReading(Listener, LineListener)}.
     */
    public interface LineListener {
        /**
         * The line changed; called on a thread of its own (not the reader's),
         * one call at a time, and not after {@link #stopReading()} or
         * {@link #close()} have returned.
         */
        void onLineChange(LineChange change);
    }

    /** One change of the line, for {@link LineListener#onLineChange}. */
    public static final class LineChange {
        /** The modem lines that are on now, inputs and outputs. */
        public final Set<ModemLine> lines;
        /**
         * The inputs that changed since the previous report: their state
         * differs, or the UART counted changes (a pulse shorter than the
         * watch's interval shows only here).
         */
        public final Set<ModemLine> changed;
        /** Breaks received since the previous report (0 where the UART keeps no counts). */
        public final long breaks;

        LineChange(Set<ModemLine> lines, Set<ModemLine> changed, long breaks) {
            this.lines = Collections.unmodifiableSet(lines);
            this.changed = Collections.unmodifiableSet(changed);
            this.breaks = breaks;
        }

        /** What differs from the picture {@code was} to {@code now} (arrays of {@link PortNatives#WATCH}). */
        static LineChange between(int[] was, int[] now) {
            int lines = now[PortNatives.WATCH_LINES] < 0 ? 0 : now[PortNatives.WATCH_LINES];
            int before = was[PortNatives.WATCH_LINES] < 0 ? 0 : was[PortNatives.WATCH_LINES];
            boolean counted = was[PortNatives.WATCH_COUNTED] == 1 && now[PortNatives.WATCH_COUNTED] == 1;
            EnumSet<ModemLine> changed = EnumSet.noneOf(ModemLine.class);
            ModemLine[] inputs = {ModemLine.CTS, ModemLine.DSR, ModemLine.RI, ModemLine.CD};
            int[] counts = {PortNatives.COUNT_CTS, PortNatives.COUNT_DSR, PortNatives.COUNT_RI, PortNatives.COUNT_CD};
            for (int i = 0; i < inputs.length; i++) {
                int at = PortNatives.WATCH_COUNTS + counts[i];
                if (((lines ^ before) & inputs[i].bit) != 0 || (counted && was[at] != now[at])) changed.add(inputs[i]);
            }
            int brk = PortNatives.WATCH_COUNTS + PortNatives.COUNT_BREAK;
            long breaks = counted ? (now[brk] - was[brk]) & 0xffffffffL : 0;
            return new LineChange(ModemLine.of(lines), changed, breaks);
        }

        @Override
        public String toString() {
            return "LineChange{lines=" + lines + ", changed=" + changed + ", breaks=" + breaks + "}";
        }
    }

    /**
     * How often {@link #stopReading()} wakes the reader thread's read until the
     * thread has seen its stop flag: a read that had not begun to wait at the
     * first wake-up is caught by the next. The reader itself waits without
     * limit, so a quiet line costs it nothing.
     */
    static final int READER_WAKE_MS = 20;

    /**
     * The longest a read of the frame reader gathers the bytes the tty held
     * when it began and the rest of their frame (a partial frame's time-out,
     * when it has one, ends it sooner). Such a read is not ended by
     * stopReading's wake-up, only by this time. Where the tty holds nothing,
     * the frame reader waits for a first byte instead, without limit (or until
     * a partial frame's time-out), which the wake-up ends at once: a quiet
     * line costs it nothing.
     */
    static final int READER_POLL_MS = 500;

    /** {@link #setWritePause}: the bytes' own time on the wire, the default of this class. */
    public static final int WRITE_PAUSE_WIRE = uartlink.WRITE_PAUSE_WIRE;
    /** {@link #setWritePause}: no pause; a write returns once the tty has taken its bytes. */
    public static final int WRITE_PAUSE_NONE = uartlink.WRITE_PAUSE_NONE;
    /** {@link #setWritePause}: the classic pause of the {@link uartlink} class, 1.5 ms a byte. */
    public static final int WRITE_PAUSE_CLASSIC = uartlink.WRITE_PAUSE_CLASSIC;

    private static final byte[] EMPTY = new byte[0];

    /** The read buffers a port starts with: bytes asked of one system read, bytes one read gathers. */
    static final int PER_READ_DEFAULT = 512, BULK_DEFAULT = 4096;

    private static final Object OPEN_LOCK = new Object();
    /**
     * The ports of this process that are open or being opened, by the device
     * behind their path (see {@link #deviceKey}). Guarded by OPEN_LOCK.
     */
    private static final Map<Object, UartLinkPort> OPEN = new HashMap<>();

    private final String path;
    private final Object key;
    /** The library's handle of this port; set once by open, before the port is handed out. */
    private long handle;
    /** The most bytes one read of a burst returns: the bulk read buffer. */
    private volatile int readCapacity = BULK_DEFAULT;

    private final Object stateLock = new Object();
    /** Set once by close; no native call starts after it. Guarded by stateLock (read without it too). */
    private volatile boolean closed;
    /** Native calls under way. Guarded by stateLock. */
    private int inFlight;
    /** The reader thread of startReading while it reads, or null. Guarded by stateLock. */
    private ReaderThread reader;
    /**
     * The latest reader thread, also once it has stopped reading: it may
     * still be in onRunError, which stopReading and close wait for.
     * Guarded by stateLock.
     */
    private ReaderThread lastReader;
    /** Whether the first close has finished. Guarded by stateLock. */
    private boolean closeDone;
    /** Whether this port's burst gap is set (not the line's silence): what may end a counted read short. */
    private volatile boolean gapSet;
    /** The pause after each write, as last set (a close of the library keeps it). */
    private volatile int writePause = WRITE_PAUSE_CLASSIC;
    /**
     * The UART's counts when the port was opened (or, on a line that had none
     * then, when they were first read), against which getErrorCounts counts;
     * null while none were read. Guarded by stateLock.
     */
    private int[] countsAtOpen;
    /** What ended each thread's latest counted read. */
    private final ThreadLocal<CountedEnd> lastCountedEnd = new ThreadLocal<>();

    private final PortInputStream input = new PortInputStream();
    private final PortOutputStream output = new PortOutputStream();

    private UartLinkPort(String path, Object key) {
        this.path = path;
        this.key = key;
    }

    // --- Open ------------------------------------------------------------------

    /**
     * Opens the tty at {@code path}, applies {@code settings} and reads them
     * back. Throws a {@link UartLinkException} that says what failed: no such
     * device; permission denied, with the node's owner, group and mode; a
     * path that is not a terminal; a rate the UART cannot come within 3 % of,
     * or a code the library does not know; a setting the line did not keep,
     * with the value asked for and the value read back; the device busy
     * (held exclusively by another process, which the message names where
     * it can); the same tty open already in this process. The port is
     * closed again on every failure.
     *
     * <p>Any rate from 1 to 2147483647 bits/s: one of the standard table
     * (300 ... 921600) is set by its speed code, any other by its number
     * (termios2). Then the rate the UART took is read back (for a PC-style
     * 16550, the rate its divisor makes), and one more than 3 % away from
     * the rate asked for is refused with both rates in the message.
     *
     * <p>Read back and compared are the rate, data bits, parity, stop bits,
     * XON/XOFF flow control and its two characters (their low 8 bits).
     * Not compared: the modem-line switches (see {@link #getSettings}), and
     * {@code swXOnLim}/{@code swXOffLim}, which never reach the line.
     */
    public static UartLinkPort open(String path, SerialSettings settings) throws IOException {
        return open(path, settings, true);
    }

    /**
     * Opens the port as {@link #open(String, SerialSettings)} does; with
     * {@code exclusive} false, without taking the tty exclusively, so that
     * other processes may open it too (as a monitor beside the app). With
     * {@code exclusive} true (the default), another process's open of the
     * tty fails with "busy" while this port is open, and an open here of a
     * tty that another process holds exclusively fails with a message that
     * says who holds it, where this process may see that.
     */
    public static UartLinkPort open(String path, SerialSettings settings, boolean exclusive) throws IOException {
        Objects.requireNonNull(path, "path");
        Objects.requireNonNull(settings, "settings");
        checkPath(path);
        checkSettings(path, settings);
        Object key = deviceKey(path);
        UartLinkPort port = new UartLinkPort(path, key);
        synchronized (OPEN_LOCK) {
            UartLinkPort other = OPEN.get(key);
            if (other != null) {
                throw new UartLinkException("could not open " + path + ": " + (other.path.equals(path)
                        ? "it is open already in this process"
                        : other.path + ", the same device, is open already in this process")
                        + "; close that port first", uartlink.STATUS_INVALID, 0);
            }
            // Held while the port opens, outside the lock: an open that takes
            // its time holds up no other port's open or close.
            OPEN.put(key, port);
        }
        boolean ok = false;
        try {
            long h = PortNatives.native_open(path, exclusive ? PortNatives.OPEN_EXCLUSIVE : 0);
            if (h <= 0) {
                throw Messages.openFailure(path, PortNatives.native_last_status(), PortNatives.native_last_errno());
            }
            port.handle = h;
            try {
                port.apply(settings);
                port.applyWritePause(WRITE_PAUSE_WIRE);
                int[] counts = new int[PortNatives.COUNTS];
                if (PortNatives.native_line_counts(h, counts) == 0) port.countsAtOpen = counts;
                ok = true;
            } finally {
                // Closes a tty that opened but could not be set up.
                if (!ok) PortNatives.native_close(h);
            }
            return port;
        } finally {
            // A port that failed to open or to be set up leaves the table; one
            // that opened stays until its close. When a native threw (no
            // library, or a release build that renamed it) nothing was opened.
            if (!ok) {
                synchronized (OPEN_LOCK) {
                    OPEN.remove(key, port);
                }
            }
        }
    }

    /**
     * What identifies the device behind {@code path} for the table of open
     * ports: its device number where it is a character device (so that
     * /dev/serial/by-id/... and the /dev/ttyUSB0 it leads to are one port),
     * else the path with its links resolved.
     */
    private static Object deviceKey(String path) {
        long id = PortNatives.native_device_id(path);
        if (id >= 0) return id;
        try {
            return new File(path).getCanonicalPath();
        } catch (IOException | SecurityException e) {
            return path;
        }
    }

    /**
     * The machine's serial ports, each with its driver, bus, its
     * {@code /dev/serial/by-id} name and whether this process may open it,
     * as {@code uartlinkctl list} shows them; ttyS2 before ttyS10. Empty
     * where {@code /sys/class/tty} cannot be read (as for an app under
     * SELinux on some Android releases). Ports where no UART answers (the
     * spare ports the 8250 driver registers) are left out.
     */
    public static List<SerialPortInfo> list() {
        return SerialPortInfo.list("");
    }

    static void checkPath(String path) throws UartLinkException {
        if (path.isEmpty() || path.indexOf('\0') >= 0) {
            throw new UartLinkException("could not open \"" + path + "\": not a device path",
                    uartlink.STATUS_INVALID, 0);
        }
    }

    /** Refuses codes the library does not know, before anything is opened. */
    static void checkSettings(String path, SerialSettings s) throws UartLinkException {
        List<String> bad = new ArrayList<>();
        if (s.baudRates < 1 || s.baudRates > MAX_RATE) {
            bad.add("the rate " + s.baudRates + " bits/s is not 1 to " + MAX_RATE + " bits/s");
        }
        if (s.dataBits != SerialSettings.DATA_BITS_7 && s.dataBits != SerialSettings.DATA_BITS_8) {
            bad.add("dataBits " + s.dataBits + " is neither DATA_BITS_7 (0) nor DATA_BITS_8 (1)");
        }
        if (s.parity < SerialSettings.PARITY_NONE || s.parity > SerialSettings.PARITY_SPACE) {
            bad.add("parity " + s.parity + " is none of the PARITY_ codes (0 to 4)");
        } else if (s.parity >= SerialSettings.PARITY_MARK && s.dataBits == SerialSettings.DATA_BITS_7) {
            bad.add("parity " + Messages.parity(s.parity) + " needs eight data bits (DATA_BITS_8)");
        }
        if (s.stopBits == 1) {
            bad.add("stopBits 1: the library takes it as two stop bits; say STOP_BITS_1 (0) for one or"
                    + " STOP_BITS_2 (2) for two");
        } else if (s.stopBits != SerialSettings.STOP_BITS_1 && s.stopBits != SerialSettings.STOP_BITS_2) {
            bad.add("stopBits " + s.stopBits + " is neither STOP_BITS_1 (0) nor STOP_BITS_2 (2)");
        }
        if (!bad.isEmpty()) {
            throw new UartLinkException("could not set up " + path + ": " + Messages.join("; ", bad),
                    uartlink.STATUS_INVALID, 0);
        }
    }

    /** Applies the settings, reads them back and compares. */
    private void apply(SerialSettings settings) throws UartLinkException {
        int set = PortNatives.native_set_settings(handle, settings);
        int setStatus = PortNatives.native_last_status();
        int setErrno = PortNatives.native_last_errno();
        long[] rates = new long[2];
        long took = PortNatives.native_line_rate(handle, rates) == 0 ? rates[1] : 0;
        SerialSettings back = new SerialSettings();
        int got = PortNatives.native_get_settings(handle, back);
        if (got != 0) throw Messages.notATerminal(path, 0);
        List<String> differ = Messages.differences(settings, back);
        if (!differ.isEmpty()) {
            throw new UartLinkException("could not set up " + path + ": the line did not keep "
                    + Messages.join("; nor ", differ), uartlink.STATUS_FAILED, 0);
        }
        if (set != 0 && setStatus == uartlink.STATUS_FAILED && setErrno == ERANGE) {
            throw new UartLinkException("could not set up " + path + ": the UART runs at " + took
                    + " bits/s when asked for " + settings.baudRates + " bits/s, " + percentOff(settings.baudRates, took)
                    + " off (3 % at most): its clock cannot make this rate", setStatus, setErrno);
        }
        if (set != 0 && setStatus == uartlink.STATUS_FAILED && setErrno == ENOSYS) {
            throw new UartLinkException("could not set up " + path + ": this system sets no rate outside the table"
                    + " (300 ... 921600): termios2 is not there " + Messages.errno(setErrno), setStatus, setErrno);
        }
        if (set != 0) {
            throw new UartLinkException("could not set up " + path + ": the line refused the settings"
                    + " (see the log, tag RFIDUARTLINK_C), though they read back as asked",
                    uartlink.STATUS_FAILED, 0);
        }
    }

    private static final int ERANGE = 34;
    private static final int ENOSYS = 38;
    private static final int ENOTTY = 25;

    /** "+2.56 %", "-7.84 %": how far {@code took} is from {@code asked}. */
    static String percentOff(long asked, long took) {
        long centi = asked <= 0 ? 0 : (took - asked) * 10000 / asked;
        long mag = Math.abs(centi);
        return (centi < 0 ? "-" : "+") + mag / 100 + "." + (mag % 100 < 10 ? "0" : "") + mag % 100 + " %";
    }

    // --- Settings ---------------------------------------------------------------

    /** The path this port was opened with. */
    public String getPath() {
        return path;
    }

    /**
     * The line's settings as read back now, in the form {@link #setSettings}
     * takes: giving them back unchanged changes nothing, so a caller may
     * change one field and write them back. The rate is the one the kernel
     * has (any rate). The switches say what the line has, not how its
     * inputs stand: {@code hwOutXCtsFlow} is true with RTS/CTS flow control
     * on, {@code hwRtsControls} 1 with it on and RTS up, {@code hwDtrControls}
     * 1 with DTR up, {@code hwOutXDsrFlow} false, and XON/XOFF as set. The
     * lines' states are {@link #getModemLines()}'. RTS raised by
     * {@link #setRts} without flow control reads as {@code hwRtsControls} 0
     * (1 would ask for flow control), so settings written back then drop
     * RTS, as any settings with {@code hwRtsControls} 0 do: raise it again
     * with {@link #setRts} after.
     */
    public SerialSettings getSettings() throws IOException {
        enter();
        try {
            SerialSettings back = new SerialSettings();
            if (PortNatives.native_get_settings(handle, back) != 0) {
                if (closed) throw closedException();
                int status = PortNatives.native_last_status();
                if (status == uartlink.STATUS_HANGUP) throw failure("read of the line settings", status, 0);
                throw new UartLinkException(path + ": the line settings cannot be read", uartlink.STATUS_FAILED, 0);
            }
            return back;
        } finally {
            exit();
        }
    }

    /** Applies other settings, reads them back and compares, with the checks and messages of {@link #open}. */
    public void setSettings(SerialSettings settings) throws IOException {
        Objects.requireNonNull(settings, "settings");
        checkSettings(path, settings);
        enter();
        try {
            apply(settings);
        } catch (UartLinkException e) {
            if (closed) throw closedException();
            throw e;
        } finally {
            exit();
        }
    }

    /**
     * Lets each read end its burst after {@code gapMs} (1 to 10000) ms in
     * which no byte arrived, instead of the line's half second; 0 goes back
     * to the half second. For command/answer exchanges with a module that
     * answers in one burst: start from a few character times, no less than
     * 2 ms (5 ms at 115200 bits/s). A gap shorter than the pauses inside an
     * answer splits it over several reads. It holds for this port, until set
     * again or until the port is closed.
     */
    public void setBurstGap(int gapMs) throws IOException {
        if (gapMs < 0 || gapMs > 10000) throw new IllegalArgumentException("gapMs " + gapMs + " is not 0 to 10000");
        enter();
        try {
            if (PortNatives.native_set_burst_gap(handle, gapMs) != 0) {
                if (closed || PortNatives.native_last_status() == uartlink.STATUS_CLOSED) throw closedException();
                throw new UartLinkException(path + ": the library refused the burst gap " + gapMs,
                        uartlink.STATUS_INVALID, 0);
            }
            gapSet = gapMs != 0;
        } finally {
            exit();
        }
    }

    /**
     * Sizes this port's read buffers: {@code perRead} (1 to 1048576) bytes
     * asked of one system read, and {@code bulk} ({@code perRead} to
     * 16777216) bytes one {@link #read(int)} gathers at most; 512 and 4096
     * when the port opens. A burst longer than {@code bulk} comes over
     * several reads, and nothing is lost between them. From the next read on.
     */
    public void setReadBuffers(int perRead, int bulk) throws IOException {
        if (perRead < 1 || perRead > 1 << 20 || bulk < perRead || bulk > 1 << 24) {
            throw new IllegalArgumentException("perRead " + perRead + ", bulk " + bulk + ": perRead 1 to 1048576,"
                    + " bulk perRead to 16777216");
        }
        enter();
        try {
            if (PortNatives.native_set_buffers(handle, perRead, bulk) != 0) {
                throw failure("change of the read buffers", PortNatives.native_last_status(),
                        PortNatives.native_last_errno());
            }
            readCapacity = bulk;
        } finally {
            exit();
        }
    }

    /**
     * Sets the pause after each write, from the next write on: 0 or more is
     * that many microseconds for every byte asked to be written, counted from
     * the end of the write ({@link #WRITE_PAUSE_CLASSIC}, 1500, the pause of
     * the {@link uartlink} class; {@link #WRITE_PAUSE_NONE}, 0, none), and
     * {@link #WRITE_PAUSE_WIRE}, -1, the default, the bytes' own time on the
     * wire counted from the start of the write (see the class notes). On a
     * UART the wire pause also waits while the kernel's output queue still
     * holds bytes (flow control, a clock slower than the nominal rate), for no
     * longer than the write's time-out once their time is up; what is left
     * then is at most the UART's FIFO (16 bytes on a 16550A), on its way out.
     * It holds for this port until set again; it goes with the port when it
     * closes.
     *
     * @throws IllegalArgumentException for a value below -1
     */
    public void setWritePause(int usPerByte) throws IOException {
        if (usPerByte < WRITE_PAUSE_WIRE) {
            throw new IllegalArgumentException("usPerByte " + usPerByte + ": -1 (the wire time) or 0 or more");
        }
        enter();
        try {
            applyWritePause(usPerByte);
        } finally {
            exit();
        }
    }

    /** The pause after each write, as {@link #setWritePause} took it: -1 the wire time, else microseconds a byte. */
    public int getWritePause() {
        return writePause;
    }

    private void applyWritePause(int usPerByte) throws UartLinkException {
        if (PortNatives.native_set_write_pause(handle, usPerByte) != 0) {
            if (closed || PortNatives.native_last_status() == uartlink.STATUS_CLOSED) throw closedException();
            throw new UartLinkException(path + ": the library refused the write pause " + usPerByte,
                    uartlink.STATUS_INVALID, 0);
        }
        writePause = usPerByte;
    }

    // --- Read and write -----------------------------------------------------------

    /**
     * The bytes of one burst: waits up to {@code timeoutMs} for the first
     * byte, then gathers until the line is silent (see the class notes).
     * Returns an empty array when nothing came in time; never null.
     *
     * @throws UartLinkException the line hung up ({@link UartLinkException#isHangup()}),
     *     the port is or was being closed ({@link UartLinkException#isClosed()}), or the read failed
     * @throws IllegalStateException the reader thread of {@link #startReading} is this port's reader
     */
    public byte[] read(int timeoutMs) throws IOException {
        checkTimeout(timeoutMs);
        checkNoReaderThread();
        enter();
        try {
            byte[] b = readBurst(timeoutMs);
            return b == null ? EMPTY : b;
        } finally {
            exit();
        }
    }

    /** One native read; null at a time-out. The caller has entered. */
    private byte[] readBurst(int timeoutMs) throws UartLinkException {
        byte[] b = PortNatives.native_read(handle, readCapacity, timeoutMs);
        if (b != null) return b;
        int status = PortNatives.native_last_status();
        if (status == uartlink.STATUS_TIMEOUT) return null;
        throw failure("read", status, PortNatives.native_last_errno());
    }

    /**
     * Up to {@code count} (1 to 65536) bytes: waits up to {@code timeoutMs}
     * for the first byte, then returns as soon as {@code count} bytes have
     * come, or with fewer when {@code timeoutMs} (counted from the call) runs
     * out, when the gap of {@link #setBurstGap} (if set) passes without a
     * byte, or at a hang-up or close; the line's half second of silence does
     * not end it. An empty array when nothing came in time. For answers of
     * known length: read the header, then the rest. What it does not take
     * stays for the next read of either kind. {@link #lastCountedRead()}
     * says which of these ended it.
     *
     * @throws UartLinkException as {@link #read(int)}
     * @throws IllegalStateException as {@link #read(int)}
     */
    public byte[] read(int count, int timeoutMs) throws IOException {
        if (count < 1 || count > 65536) throw new IllegalArgumentException("count " + count + " is not 1 to 65536");
        checkTimeout(timeoutMs);
        checkNoReaderThread();
        lastCountedEnd.remove();
        enter();
        try {
            byte[] b = PortNatives.native_read_count(handle, count, timeoutMs);
            int status = PortNatives.native_last_status();
            if (b != null) {
                // The library says a time-out when the count was not met by it,
                // and OK when the gap (or the line's end) came first.
                lastCountedEnd.set(b.length == count ? CountedEnd.COUNT
                        : status == uartlink.STATUS_TIMEOUT ? CountedEnd.TIMEOUT
                        : gapSet ? CountedEnd.GAP : CountedEnd.END);
                return b;
            }
            if (status == uartlink.STATUS_TIMEOUT) {
                lastCountedEnd.set(CountedEnd.TIMEOUT);
                return EMPTY;
            }
            throw failure("read", status, PortNatives.native_last_errno());
        } finally {
            exit();
        }
    }

    /** What ended a {@link #read(int, int)}. */
    public enum CountedEnd {
        /** All {@code count} bytes came. */
        COUNT,
        /** The time-out passed first: fewer bytes, or none (an empty array). */
        TIMEOUT,
        /** The gap of {@link #setBurstGap} passed without a byte first: fewer bytes. */
        GAP,
        /** The line hung up, or the port was closed or opened again, with fewer bytes: the next call says which. */
        END
    }

    /**
     * What ended the calling thread's latest {@link #read(int, int)} on this
     * port; null before its first, and after one that threw.
     */
    public CountedEnd lastCountedRead() {
        return lastCountedEnd.get();
    }

    /** The queues of {@link #flush}. */
    public enum Flush {
        /** Bytes received and not read yet. */
        INPUT(uartlink.FLUSH_INPUT),
        /** Bytes written and not sent yet. */
        OUTPUT(uartlink.FLUSH_OUTPUT),
        /** Both. */
        BOTH(uartlink.FLUSH_BOTH);

        final int code;

        Flush(int code) {
            this.code = code;
        }
    }

    /**
     * Discards what the tty holds in {@code queues}: for instance the input
     * before a command whose answer must not mix with older bytes. Bytes a
     * read has already taken (the latest burst of the input stream) are not
     * the tty's. May run beside a read or a write.
     */
    public void flush(Flush queues) throws IOException {
        Objects.requireNonNull(queues, "queues");
        enter();
        try {
            if (PortNatives.native_flush(handle, queues.code) != 0) {
                throw failure("flush", PortNatives.native_last_status(), PortNatives.native_last_errno());
            }
        } finally {
            exit();
        }
    }

    /** The number of bytes received and not read yet (the tty's count). May run beside a read or a write. */
    public int available() throws IOException {
        enter();
        try {
            return availableNow();
        } finally {
            exit();
        }
    }

    /** The caller has entered. */
    private int availableNow() throws UartLinkException {
        int n = PortNatives.native_available(handle);
        if (n < 0) {
            throw failure("count of received bytes", PortNatives.native_last_status(), PortNatives.native_last_errno());
        }
        return n;
    }

    /**
     * Holds the line in break for {@code ms} (1 to 10000) milliseconds, then
     * releases it; returns when the break has ended. A close meanwhile ends
     * the break early (and this throws). May run beside a read or a write.
     */
    public void sendBreak(int ms) throws IOException {
        if (ms < 1 || ms > 10000) throw new IllegalArgumentException("ms " + ms + " is not 1 to 10000");
        enter();
        try {
            if (PortNatives.native_send_break(handle, ms) != 0) {
                throw failure("break", PortNatives.native_last_status(), PortNatives.native_last_errno());
            }
        } finally {
            exit();
        }
    }

    /**
     * Raises ({@code on}) or drops DTR, leaving RTS and the other lines as
     * they are. Throws on a tty without modem lines (a pseudo-terminal, some
     * USB adapters), with the system's error number.
     */
    public void setDtr(boolean on) throws IOException {
        enter();
        try {
            if (PortNatives.native_set_dtr(handle, on) != 0) {
                throw lineFailure("DTR change", "DTR cannot be driven", "has no modem lines");
            }
        } finally {
            exit();
        }
    }

    /**
     * Raises ({@code on}) or drops RTS, leaving DTR and the other lines as
     * they are. With RTS/CTS flow control on, the kernel drives RTS itself
     * as its buffer fills and empties. Throws on a tty without modem lines,
     * as {@link #setDtr} does.
     */
    public void setRts(boolean on) throws IOException {
        enter();
        try {
            if (PortNatives.native_set_rts(handle, on) != 0) throw lineFailure("RTS change", "RTS cannot be driven", "has no modem lines");
        } finally {
            exit();
        }
    }

    /**
     * The modem lines that are on now, all read at once: the outputs RTS and
     * DTR and the inputs CTS, DSR, CD and RI. Throws on a tty without modem
     * lines (a pseudo-terminal, some USB adapters), saying so.
     */
    public EnumSet<ModemLine> getModemLines() throws IOException {
        enter();
        try {
            int word = PortNatives.native_modem_lines(handle);
            if (word < 0) throw lineFailure("modem-line read", "the modem lines cannot be read", "has no modem lines");
            return ModemLine.of(word);
        } finally {
            exit();
        }
    }

    /**
     * The rate the UART makes, in bits per second, where it differs from the
     * line's rate ({@link #getSettings}'s {@code baudRates}): a PC-style
     * 16550 divides its clock by a whole number, so asked for 74880 on a
     * 921600 clock it runs at 76800 (+2.56 %, within the 3 % that
     * {@link #setSettings} takes). Any other UART sets its clock for the rate
     * or divides it finer, and the kernel's rate is all there is: the same
     * number as {@code baudRates}.
     */
    public long getRateMade() throws IOException {
        enter();
        try {
            long[] rates = new long[2];
            if (PortNatives.native_line_rate(handle, rates) != 0) {
                throw failure("rate read-back", PortNatives.native_last_status(), PortNatives.native_last_errno());
            }
            return rates[1];
        } finally {
            exit();
        }
    }

    /**
     * What the receiver lost or found wrong since the port was opened: bytes
     * with framing or parity errors, overruns of the UART and of the tty's
     * buffer, breaks received (see {@link ErrorCounts}). Throws on a line
     * whose driver keeps no counts (a pseudo-terminal, many USB adapters),
     * saying so: it never gives zeros it did not count. On a line that had no
     * counts when it was opened they are counted from the first call.
     */
    public ErrorCounts getErrorCounts() throws IOException {
        enter();
        try {
            int[] now = new int[PortNatives.COUNTS];
            if (PortNatives.native_line_counts(handle, now) != 0) {
                throw lineFailure("count of receive errors", "the receive errors cannot be counted", "keeps no counts");
            }
            int[] base;
            synchronized (stateLock) {
                if (countsAtOpen == null) countsAtOpen = now.clone();
                base = countsAtOpen;
            }
            return ErrorCounts.between(base, now);
        } finally {
            exit();
        }
    }

    /**
     * The exception for a failed modem-line or count call: for a tty that
     * lacks the thing (ENOTTY) a sentence that says so, else as failure().
     */
    private UartLinkException lineFailure(String what, String cannot, String lacks) {
        int status = PortNatives.native_last_status();
        int errno = PortNatives.native_last_errno();
        if (status == uartlink.STATUS_FAILED && errno == ENOTTY) {
            return new UartLinkException(path + ": " + cannot + ": this tty " + lacks + " (a pseudo-terminal, some"
                    + " USB adapters) " + Messages.errno(errno), status, errno);
        }
        return failure(what, status, errno);
    }

    /**
     * Writes {@code data}, waiting up to {@code timeoutMs} in all for the
     * line to take it (a short write is continued with the time left), and
     * returns once the bytes are out: with the default pause
     * ({@link #WRITE_PAUSE_WIRE}) within {@code timeoutMs} plus the wire
     * time of what it wrote. Returns the count written: {@code data.length},
     * or, when the time-out passed first, the count written so far (0
     * included; the rest was not sent). With a pause of so many microseconds
     * a byte ({@link #setWritePause}) each part written is followed by that
     * pause, beyond the time-out. A {@link #close()} meanwhile ends the pause
     * at once, and the count written so far is returned; a close before any
     * byte was written throws.
     *
     * @throws UartLinkException the line hung up, the port is closed, or the write failed
     */
    public int write(byte[] data, int timeoutMs) throws IOException {
        Objects.requireNonNull(data, "data");
        checkTimeout(timeoutMs);
        if (data.length == 0) return 0;
        enter();
        try {
            return writeAll(data, timeoutMs, PortNatives::native_write);
        } finally {
            exit();
        }
    }

    /** One write of the library, which may take fewer bytes than it was given. */
    interface LineWrite {
        int write(long port, byte[] data, int offset, int length, int timeoutMs);
    }

    /**
     * Writes all of {@code data} through {@code line}, each write from where
     * the writes before it ended, within the time-out in all. The caller has
     * entered. A test narrows {@code line} to a line that takes a few bytes a
     * write (a pty takes them all).
     */
    int writeAll(byte[] data, int timeoutMs, LineWrite line) throws UartLinkException {
        final long deadline = System.nanoTime() + timeoutMs * 1_000_000L;
        int done = 0;
        while (done < data.length) {
            int wait = timeoutMs;
            if (timeoutMs > 0) {
                long left = (deadline - System.nanoTime() + 999_999) / 1_000_000;
                if (left <= 0) break;
                wait = (int) Math.min(left, Integer.MAX_VALUE);
            }
            int n = line.write(handle, data, done, data.length - done, wait);
            if (n > 0) {
                done += n;
                if (closed) break;  // the close ended the pause: what was written stands
                continue;
            }
            int status = PortNatives.native_last_status();
            if (n == 0 && status == uartlink.STATUS_TIMEOUT) break;
            throw failure("write", status, PortNatives.native_last_errno());
        }
        return done;
    }

    // Objects.checkFromIndexSize and String.join came to Android after API 24.
    static void checkRange(byte[] b, int off, int len) {
        if (off < 0 || len < 0 || len > b.length - off) {
            throw new IndexOutOfBoundsException("off " + off + ", len " + len + ", length " + b.length);
        }
    }

    private static void checkTimeout(int timeoutMs) {
        if (timeoutMs < -1) throw new IllegalArgumentException("timeoutMs " + timeoutMs + ": -1 (no limit) or more");
    }

    /** The exception for a failed data call, from the library's status. */
    private UartLinkException failure(String what, int status, int errno) {
        if (status == uartlink.STATUS_CLOSED || closed) return closedException();
        if (status == uartlink.STATUS_HANGUP) {
            return new UartLinkException(path + ": the line hung up (the far end went away, or the adapter was"
                    + " unplugged); close the port and open it again", uartlink.STATUS_HANGUP, 0);
        }
        if (status == uartlink.STATUS_FAILED) {
            return new UartLinkException(path + ": the " + what + " failed: " + Messages.errno(errno),
                    uartlink.STATUS_FAILED, errno);
        }
        return new UartLinkException(path + ": the " + what + " failed (the library's status " + status + ")",
                status, errno);
    }

    private UartLinkException closedException() {
        return new UartLinkException(path + ": the port is closed", uartlink.STATUS_CLOSED, 0);
    }

    // --- Streams ------------------------------------------------------------------

    /**
     * The port as an input stream: {@code read()} blocks until a byte comes
     * and returns -1 once the line has hung up; {@code available()} counts
     * the bytes of the latest burst not yet taken and those the tty holds;
     * {@code close()} closes the port. A read waiting when the port is closed throws.
     */
    public InputStream getInputStream() {
        return input;
    }

    /**
     * The port as an output stream: each {@code write} returns once the line
     * has taken every byte (no time-out) and, with the default pause, once
     * they are out on the wire; with the classic pause
     * ({@link #WRITE_PAUSE_CLASSIC}) each costs 1.5 ms a byte, so write whole
     * frames, not single bytes.
     * {@code flush()} has nothing to do; {@code close()} closes the port.
     */
    public OutputStream getOutputStream() {
        return output;
    }

    private final class PortInputStream extends InputStream {
        /** The latest burst and how far it has been taken; guarded by this (one reader). */
        private byte[] burst = EMPTY;
        private int pos;
        private boolean ended;
        /** Bytes of the burst not yet taken, for available() from any thread. */
        private volatile int left;

        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
        }

        @Override
        public synchronized int read(byte[] b, int off, int len) throws IOException {
            checkRange(b, off, len);
            if (len == 0) return 0;
            while (pos == burst.length) {
                if (ended) return -1;
                checkNoReaderThread();
                enter();
                try {
                    // Without a limit a read ends with a burst, a hang-up or
                    // a close; a time-out comes only from a re-open.
                    byte[] next = readBurst(-1);
                    if (next != null) {
                        burst = next;
                        pos = 0;
                    }
                } catch (UartLinkException e) {
                    if (!e.isHangup()) throw e;
                    ended = true;
                    return -1;
                } finally {
                    exit();
                }
            }
            int n = Math.min(len, burst.length - pos);
            System.arraycopy(burst, pos, b, off, n);
            pos += n;
            left = burst.length - pos;
            return n;
        }

        /** The bytes of the latest burst not yet taken, and those the tty holds. */
        @Override
        public int available() throws IOException {
            enter();
            try {
                long n = (long) left + availableNow();
                return (int) Math.min(n, Integer.MAX_VALUE);
            } catch (UartLinkException e) {
                if (e.isHangup()) return left;  // the tty has nothing more; the burst is still here
                throw e;
            } finally {
                exit();
            }
        }

        @Override
        public void close() {
            UartLinkPort.this.close();
        }
    }

    private final class PortOutputStream extends OutputStream {
        @Override
        public void write(int b) throws IOException {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] b, int off, int len) throws IOException {
            checkRange(b, off, len);
            if (len == 0) return;
            byte[] data = off == 0 && len == b.length ? b : Arrays.copyOfRange(b, off, off + len);
            int n = UartLinkPort.this.write(data, -1);
            if (n != len && closed) throw closedException();
            if (n != len) throw new UartLinkException(path + ": the line took " + n + " of " + len + " bytes",
                    uartlink.STATUS_TIMEOUT, 0);
        }

        @Override
        public void flush() throws IOException {
            if (closed) throw closedException();
        }

        @Override
        public void close() {
            UartLinkPort.this.close();
        }
    }

    // --- The reader thread ------------------------------------------------------------

    /**
     * Starts a thread that reads the port and hands each burst to
     * {@code listener.onNewData}, until {@link #stopReading()}, {@link #close()},
     * or the line's end, which it reports once through
     * {@code listener.onRunError}. While it runs, {@link #read(int)} and the
     * input stream are refused.
     *
     * @throws IllegalStateException a reader thread runs already, or the port is closed
     */
    public void startReading(Listener listener) {
        Objects.requireNonNull(listener, "listener");
        start(listener, null, null);
    }

    /**
     * {@link #startReading(Listener)}, and beside the reader thread a second
     * thread that hands each change of CTS, DSR, CD or RI, and each break
     * received, to {@code lineListener.onLineChange}. It looks at the line
     * every 10 ms (two system calls), so a change is reported within about
     * 10 ms, and a pulse shorter than that still shows where the UART counts
     * changes. {@link #stopReading()} ends both (the watch within 100 ms),
     * {@link #close()} ends the watch at once. A failure of either thread
     * (or an exception from either listener) ends both and is reported once,
     * through {@link Listener#onRunError}.
     *
     * @throws UartLinkException the tty has neither modem lines nor counts
     *     (a pseudo-terminal, some USB adapters), or the port is closed
     * @throws IllegalStateException a reader thread runs already
     */
    public void startReading(Listener listener, LineListener lineListener) throws IOException {
        Objects.requireNonNull(listener, "listener");
        Objects.requireNonNull(lineListener, "lineListener");
        int[] seen = new int[PortNatives.WATCH];
        enter();
        try {
            if (PortNatives.native_wait_line_change(handle, seen, 0) != 1) {
                if (closed) throw closedException();
                throw lineFailure("modem-line watch", "the line's changes cannot be watched",
                        "has neither modem lines nor counts");
            }
        } finally {
            exit();
        }
        start(listener, lineListener, seen);
    }

    private void start(Listener listener, LineListener lineListener, int[] seen) {
        synchronized (stateLock) {
            if (closed) throw new IllegalStateException(path + ": the port is closed");
            if (reader != null) throw new IllegalStateException(path + ": a reader thread runs already");
            reader = new ReaderThread(listener, null, lineListener, seen);
            lastReader = reader;
            reader.start();
        }
    }

    /** How long each of the line watch's waits runs before it looks whether to stop. */
    static final int LINE_WATCH_SLICE_MS = 100;

    /**
     * Starts a thread that reads the port and hands what {@code decoder} makes
     * of the bytes to {@code listener}: each frame to {@link FrameListener#onFrame}
     * (but an answer that a {@link #request} takes), each drop to
     * {@link FrameListener#onDropped}, in the order they came, until
     * {@link #stopReading()}, {@link #close()} or the line's end, reported
     * once through {@link FrameListener#onRunError}; the same guarantees as
     * {@link #startReading(Listener)}. A frame is handed over as soon as its
     * last byte is in when its length is known (fixed length, length field);
     * a delimited frame, once its delimiter is. The decoder belongs to the
     * thread while it runs, and keeps its partial frame when it stops.
     *
     * @throws IllegalStateException a reader thread runs already, or the port is closed
     */
    public void startReading(FrameDecoder decoder, FrameListener listener) {
        Objects.requireNonNull(decoder, "decoder");
        Objects.requireNonNull(listener, "listener");
        synchronized (stateLock) {
            if (closed) throw new IllegalStateException(path + ": the port is closed");
            if (reader != null) throw new IllegalStateException(path + ": a reader thread runs already");
            reader = new ReaderThread(null, new FrameReading(decoder, listener), null, null);
            lastReader = reader;
            reader.start();
        }
    }

    /**
     * Writes {@code command} and returns the first frame for which
     * {@code isAnswer} is true, from those that come after the call began.
     * Frames that are not its answer (tag reports, answers to others) go to
     * the {@link FrameListener} as ever, in order; the answer does not.
     * Needs the frame reader of {@link #startReading(FrameDecoder, FrameListener)}.
     * {@code timeoutMs} (-1: no limit) bounds the write and the wait together.
     *
     * <p>Several requests may wait at once, from different threads: a frame
     * goes to the oldest waiting request whose test it passes. The test runs
     * on the reader thread; when it throws, that request throws it.
     *
     * @throws RequestTimeoutException no answer in time; it carries the frames that came meanwhile
     * @throws UartLinkException the write failed or was not taken in time, the port was closed, or
     *     the reader ended (the line hung up: {@link UartLinkException#isHangup()})
     * @throws java.io.InterruptedIOException the calling thread was interrupted
     * @throws IllegalStateException no frame reader runs, it was stopped, or this is its thread
     */
    public byte[] request(byte[] command, Predicate<byte[]> isAnswer, int timeoutMs) throws IOException {
        Objects.requireNonNull(command, "command");
        Objects.requireNonNull(isAnswer, "isAnswer");
        checkTimeout(timeoutMs);
        final long deadline = timeoutMs < 0 ? Long.MAX_VALUE : System.nanoTime() + timeoutMs * 1_000_000L;
        FrameReading frames;
        synchronized (stateLock) {
            if (closed) throw closedException();
            if (reader == null || reader.frames == null) {
                throw new IllegalStateException(path + ": request needs the frame reader of"
                        + " startReading(FrameDecoder, FrameListener)");
            }
            if (reader == Thread.currentThread()) {
                throw new IllegalStateException(path + ": request called on the reader thread, which"
                        + " would have to deliver its answer");
            }
            frames = reader.frames;
        }
        FrameReading.Request r = frames.register(isAnswer);
        try {
            int n = write(command, timeoutMs);
            if (n != command.length) {
                throw new UartLinkException(path + ": the line took " + n + " of the request's " + command.length
                        + " bytes in " + timeoutMs + " ms", uartlink.STATUS_TIMEOUT, 0);
            }
            if (!FrameReading.await(r, deadline)) {
                synchronized (r) {
                    String seen = r.frameCount + (r.frameCount == 1 ? " other frame" : " other frames");
                    throw new RequestTimeoutException(path + ": no answer within " + timeoutMs + " ms; meanwhile "
                            + seen + " and " + r.droppedBytes + " dropped bytes came", r.meanwhile,
                            r.frameCount, r.droppedBytes);
                }
            }
            synchronized (r) {
                if (r.answer != null) return r.answer;
                Exception e = r.failure;
                if (r.testThrew) throw (RuntimeException) e;
                if (closed) throw closedException();
                if (e == null) throw new IllegalStateException(path + ": the frame reader stopped before the answer came");
                if (e instanceof UartLinkException) {
                    // The reader's own exception, again on this thread: a hang-up, a failed read.
                    UartLinkException u = (UartLinkException) e;
                    UartLinkException here = new UartLinkException(u.getMessage(), u.getStatus(), u.getErrno());
                    here.initCause(u);
                    throw here;
                }
                // A callback of the listener threw, which ended the reader.
                throw new IllegalStateException(path + ": the frame reader ended before the answer came: " + e, e);
            }
        } finally {
            frames.unregister(r);
        }
    }

    /**
     * Stops the reader thread and returns when it has ended (at once when
     * called from a callback on that thread): at once on a quiet line, where
     * the thread's read is woken, or once the burst being gathered (a
     * frame reader's counted read: within {@value #READER_POLL_MS} ms) has
     * ended and been handed over. No callback comes after it returns: an
     * {@link Listener#onRunError} under way is waited for; the line watch
     * beside it ends too (within 100 ms). Nothing happens
     * when no reader thread runs.
     */
    public void stopReading() {
        ReaderThread r;
        synchronized (stateLock) {
            r = lastReader;
            if (r == null) return;
            r.stopping = true;
        }
        if (r.isCurrent()) return;
        boolean interrupted = false;
        while (r.isAlive()) {
            PortNatives.native_cancel_read(handle);
            try {
                r.join(READER_WAKE_MS);
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    /** Whether the reader thread of {@link #startReading} runs. */
    public boolean isReading() {
        synchronized (stateLock) {
            return reader != null;
        }
    }

    private void checkNoReaderThread() {
        synchronized (stateLock) {
            if (reader != null && reader != Thread.currentThread()) {
                throw new IllegalStateException(path + ": the reader thread of startReading reads this port");
            }
        }
    }

    private final class ReaderThread extends Thread {
        private final Listener listener;
        /** The frame reader's decoding and requests, or null for bursts. */
        final FrameReading frames;
        /** The watch of the line beside the reader, or null. */
        private final LineWatcher watcher;
        volatile boolean stopping;
        /** Why the watch ended, when it failed; reported by this thread. */
        private volatile Exception watchError;

        ReaderThread(Listener listener, FrameReading frames, LineListener lineListener, int[] seen) {
            super("UartLinkPort reader " + path);
            this.listener = frames != null ? frames : listener;
            this.frames = frames;
            this.watcher = lineListener == null ? null : new LineWatcher(this, lineListener, seen);
            setDaemon(true);
        }

        /**
         * Whether the calling thread is this reader or its line watch: a
         * callback of either, which stopReading and close must not wait for.
         */
        boolean isCurrent() {
            Thread t = Thread.currentThread();
            return t == this || (watcher != null && t == watcher);
        }

        /** The watch failed: the reader ends too, and reports it. */
        void watchFailed(Exception e) {
            watchError = e;
            stopping = true;
            // The reader may wait for a first byte without limit: woken until
            // it has left its loop (a cancel before its wait began is lost).
            while (!readLoopDone) {
                PortNatives.native_cancel_read(handle);
                try {
                    Thread.sleep(READER_WAKE_MS);
                } catch (InterruptedException ie) {
                    Thread.currentThread().interrupt();
                    return;
                }
            }
        }

        /** Set once the reader has left its loop of reads. */
        private volatile boolean readLoopDone;

        @Override
        public void run() {
            Exception error = null;
            if (watcher != null) watcher.start();
            try {
                while (!stopping) {
                    byte[] data;
                    try {
                        enter();
                    } catch (UartLinkException closedNow) {
                        break;
                    }
                    try {
                        // Without limit: only a burst, stopReading's wake-up,
                        // a close or the line's end ends the wait.
                        data = frames == null ? readBurst(-1) : readForFrames();
                    } catch (UartLinkException e) {
                        if (!closed) error = e;
                        break;
                    } finally {
                        exit();
                    }
                    if (data == null && frames == null) continue;
                    try {
                        if (frames == null) {
                            listener.onNewData(data);
                        } else if (data != null) {
                            frames.feed(data, bytesAt);
                        } else {
                            frames.idle();
                        }
                    } catch (RuntimeException e) {
                        error = e;
                        break;
                    }
                }
            } finally {
                readLoopDone = true;
                stopping = true;
                if (watcher != null) joinUninterruptibly(watcher);
                synchronized (stateLock) {
                    if (reader == this) reader = null;
                }
                if (frames != null) frames.readerEnded(error);
            }
            if (error == null) error = watchError;
            if (error != null) listener.onRunError(error);
        }

        /** When the bytes of the latest read for frames arrived, as far as is known (nanoTime). */
        private long bytesAt;

        /**
         * One read for the frame reader; null when nothing came. When the
         * tty holds bytes, it asks for them, and at least what the decoder
         * needs to finish the frame it holds, so a frame of known length is
         * handed over as its last byte comes in, not when the line falls
         * silent; that read gathers for at most {@value #READER_POLL_MS} ms,
         * or until the partial frame would time out. When the tty holds
         * nothing, it waits for one byte: without limit when the decoder
         * holds no partial frame that can time out, else until it would,
         * so that the time-out drops it while the line is quiet. Only that
         * wait for a first byte goes on while the line is quiet, and
         * stopReading's wake-up ends it. The caller has entered.
         */
        private byte[] readForFrames() throws UartLinkException {
            FrameDecoder decoder = frames.decoder;
            // A count that fails (EIO once the line has hung up) leaves it to
            // the wait for one byte, which returns at once and says what happened.
            int queued = PortNatives.native_available(handle);
            long start = System.nanoTime();
            long expiry = decoder.nanosToExpiry(start);
            int count;
            int wait;
            if (queued > 0) {
                count = Math.min(65536, Math.max(decoder.wanted(), queued));
                wait = READER_POLL_MS;
                if (expiry >= 0) wait = (int) Math.max(1, Math.min(wait, expiry / 1_000_000 + 1));
            } else {
                count = 1;
                wait = expiry < 0 ? -1 : (int) Math.min(Integer.MAX_VALUE, expiry / 1_000_000 + 1);
            }
            byte[] b = PortNatives.native_read_count(handle, count, wait);
            if (b != null) {
                // The bytes came by now. When fewer than asked came while a
                // partial frame waited for its time-out, they came during the
                // wait: they count from its start, so that the time-out drops
                // them with the frame they belong to, not as new bytes.
                bytesAt = expiry >= 0 && b.length < count ? start : System.nanoTime();
                return b;
            }
            int status = PortNatives.native_last_status();
            if (status == uartlink.STATUS_TIMEOUT) return null;
            throw failure("read", status, PortNatives.native_last_errno());
        }
    }

    /**
     * The watch of the line: waits for a change of the inputs in slices of
     * {@link #LINE_WATCH_SLICE_MS} (a close ends a wait at once) and hands
     * each change over. It ends with its reader thread.
     */
    private final class LineWatcher extends Thread {
        private final ReaderThread reader;
        private final LineListener listener;
        /** The line as last reported; the natives' picture (PortNatives.WATCH ints). */
        private final int[] seen;

        LineWatcher(ReaderThread reader, LineListener listener, int[] seen) {
            super("UartLinkPort line watch " + path);
            this.reader = reader;
            this.listener = listener;
            this.seen = seen;
            setDaemon(true);
        }

        @Override
        public void run() {
            int[] was = seen.clone();
            while (!reader.stopping) {
                int r;
                int status = 0;
                int errno = 0;
                try {
                    enter();
                } catch (UartLinkException closedNow) {
                    break;
                }
                try {
                    r = PortNatives.native_wait_line_change(handle, seen, LINE_WATCH_SLICE_MS);
                    if (r < 0) {
                        status = PortNatives.native_last_status();
                        errno = PortNatives.native_last_errno();
                    }
                } finally {
                    exit();
                }
                if (r == 0) continue;
                if (r == PortNatives.CLOSED || closed) break;
                if (r < 0) {
                    reader.watchFailed(failure("modem-line watch", status, errno));
                    break;
                }
                LineChange change = LineChange.between(was, seen);
                was = seen.clone();
                try {
                    listener.onLineChange(change);
                } catch (RuntimeException e) {
                    reader.watchFailed(e);
                    break;
                }
            }
        }
    }

    // --- Close ---------------------------------------------------------------------------

    /**
     * Closes the port: idempotent, from any thread, also while others read
     * or write (see the class notes). Returns once the port is closed, the
     * reader thread has ended and no call of this port is left in the
     * library; then its tty may be opened again.
     */
    @Override
    public void close() {
        ReaderThread r;
        synchronized (stateLock) {
            if (closed) {
                // A second close returns when the first has finished, except
                // on the reader thread, which the first one may be waiting for.
                while (!closeDone && (lastReader == null || !lastReader.isCurrent())) waitUninterruptibly();
                return;
            }
            closed = true;
            r = lastReader;
            if (r != null) r.stopping = true;
        }
        // Wakes a read waiting for its first byte at once; a read gathering a
        // burst ends before its next chunk. What was set on the port (the
        // burst gap, the write pause) goes with its handle.
        PortNatives.native_close(handle);
        synchronized (stateLock) {
            while (inFlight > 0) waitUninterruptibly();
        }
        if (r != null && !r.isCurrent()) joinUninterruptibly(r);
        synchronized (OPEN_LOCK) {
            OPEN.remove(key, this);
        }
        synchronized (stateLock) {
            closeDone = true;
            stateLock.notifyAll();
        }
    }

    /** Whether {@link #close()} has been called. */
    public boolean isClosed() {
        return closed;
    }

    /** Counts a native call in; refuses it once the port is closed. */
    private void enter() throws UartLinkException {
        synchronized (stateLock) {
            if (closed) throw closedException();
            inFlight++;
        }
    }

    private void exit() {
        synchronized (stateLock) {
            if (--inFlight == 0 && closed) stateLock.notifyAll();
        }
    }

    /** Caller holds stateLock. */
    private void waitUninterruptibly() {
        boolean interrupted = false;
        while (true) {
            try {
                stateLock.wait();
                break;
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    private static void joinUninterruptibly(Thread t) {
        if (t == Thread.currentThread()) return;
        boolean interrupted = false;
        while (t.isAlive()) {
            try {
                t.join();
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    @Override
    public String toString() {
        return "UartLinkPort[" + path + (closed ? ", closed]" : "]");
    }
}
