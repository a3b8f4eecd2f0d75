package com.norvane.rfid.uartlink.demo;

import com.norvane.rfid.uartlink.SerialSettings;
import com.norvane.rfid.uartlink.uartlink;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.channels.FileChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Drives a tty through the Java class the way an app does, and shows each
 * step: the library's version; the line settings applied and read back; RTS
 * raised, dropped and read back; a frame written, with its time and the
 * library's pause; the answer read burst by burst as hex dumps with their
 * timing; further (unsolicited) bursts; the descriptor handed to Java, used
 * through a FileOutputStream and a FileInputStream; the close.
 *
 * <p>Usage: {@code Demo [--rate N] [--frame HEX] [--timeout MS] [--listen MS]
 * [--buf PER,BULK] [--gap MS] [--flush] [--far-end TEXT] DEVICE}. tools/demo.sh
 * checks the options first with the bring-up tool's rules (tools/common/args.h,
 * through tools/demo/demo_args.cpp); the checks here follow the same rules for
 * a direct run.
 *
 * <p>Exit status: the command-line programs' one list (below). A failure
 * ends stdout with "result: failed: REASON" and puts the same one line on
 * stderr.
 */
public final class Demo {
    // Exit codes: the numbers and names of tools/common/exit_codes.h (kNoDevice
    // there is NO_DEVICE here), which the bring-up tool uses. Keep them in step.
    static final int OK = 0;            // the far end answered, and the hand-off worked
    static final int NOT_STARTED = 1;   // (tools/demo.sh) the demo not built, the simulator not started
    static final int USAGE = 2;         // bad arguments
    static final int NO_DEVICE = 3;     // no such device
    static final int PERMISSION = 4;    // permission denied
    static final int NOT_A_TTY = 5;     // not a tty: the line cannot be set
    static final int OPEN_FAILED = 6;   // the device exists but the library could not open it
    static final int SETTINGS = 7;      // the read buffers refused, or a setting not kept
    static final int WRITE_FAILED = 8;  // the write refused, short, or not taken in time
    static final int NO_ANSWER = 9;     // no answer within the time-out: nothing, or only the module's own reports
    static final int READ_FAILED = 10;  // (the tool only) a read failed
    static final int HUNG_UP = 11;      // the line hung up
    static final int MODEM_LINE = 12;   // (the tool only) a modem line cannot be driven
    static final int INTERRUPTED = 13;  // (the tool only) stopped by a signal
    static final int FAILED = 14;       // another failure: the descriptor hand-off

    /** What the line does while no byte arrives: VTIME 5 in the raw mode that native_set_params sets. */
    static final double SILENCE_MS = 500.0;
    /** The library pauses this long for every byte after a write. */
    static final double PAUSE_MS_PER_BYTE = 1.5;
    /** The driver's receive buffers until native_set_buf_size changes them. */
    static final int DEFAULT_PER_READ = 512;
    static final int DEFAULT_BULK = 4096;
    /** No more further bursts than this, so a chatty line cannot keep the demo going. */
    static final int MAX_FURTHER_BURSTS = 20;

    static final String USAGE_LINE = "usage: bash tools/demo.sh [--rate N] [--frame HEX] [--timeout MS] [--listen MS]"
            + " [--buf PER,BULK] [--gap MS] [--flush] [--scenario FILE] [--modules N] [--help] [DEVICE [DEVICE2]]";

    /** The rates the driver knows (tools/common/args.h kRates); it would run any other at 9600. */
    static final long[] RATES = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    static final int PER_READ_MAX = 16 << 20;
    static final int BULK_MAX = 64 << 20;
    static final int GAP_MAX = 10000;

    private final PrintStream out = System.out;

    static final class Options {
        String device;
        long rate = 115200;
        byte[] frame = {(byte) 0xa0, 0x04, 0x01, (byte) 0x89, (byte) 0xd2};
        int timeoutMs = 2000;
        int listenMs = 1500;
        int perRead = 0;
        int bulk = 0;
        int gapMs = 0;
        boolean flush = false;
        String farEnd = "";
    }

    /** A failure that ends the demo with an exit status and one line of reason. */
    static final class Failure extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;

        Failure(int status, String reason) {
            super(reason, null, false, false);
            this.status = status;
        }
    }

    private Demo() {}

    // --- Arguments -------------------------------------------------------------

    static Options parse(String[] args) throws Failure {
        Options o = new Options();
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (a.equals("--flush")) {
                o.flush = true;
                continue;
            }
            if (a.startsWith("-") && a.length() > 1 && !a.startsWith("--")) {
                throw new Failure(USAGE, "unknown option '" + a + "' (options are long: --name)");
            }
            if (!a.startsWith("--")) {
                if (o.device != null) throw new Failure(USAGE, "more than one DEVICE: " + o.device + " and " + a);
                o.device = a;
                continue;
            }
            if (i + 1 >= args.length) throw new Failure(USAGE, "option '" + a + "' needs a value");
            String v = args[++i];
            switch (a) {
                case "--rate":
                    o.rate = rate(v);
                    break;
                case "--frame":
                    o.frame = parseHex(v);
                    break;
                case "--timeout":
                    o.timeoutMs = (int) number(a, v, -1, Integer.MAX_VALUE);
                    break;
                case "--listen":
                    o.listenMs = (int) number(a, v, 0, Integer.MAX_VALUE);
                    break;
                case "--gap":
                    o.gapMs = (int) number(a, v, 0, GAP_MAX);
                    break;
                case "--buf": {
                    String[] parts = v.split(",", -1);
                    if (parts.length != 2) throw new Failure(USAGE, "--buf: '" + v + "' is not PER,BULK (e.g. 512,4096)");
                    o.perRead = (int) number("--buf: PER", parts[0], 1, PER_READ_MAX);
                    o.bulk = (int) number("--buf: BULK", parts[1], 2, BULK_MAX);
                    if (o.perRead >= o.bulk) {
                        throw new Failure(USAGE, "--buf: PER (" + o.perRead + ") must be smaller than BULK (" + o.bulk + ")");
                    }
                    break;
                }
                case "--far-end":
                    o.farEnd = v;
                    break;
                default:
                    throw new Failure(USAGE, "unknown option '" + a + "'");
            }
        }
        if (o.device == null) throw new Failure(USAGE, "no DEVICE given");
        return o;
    }

    static long rate(String v) throws Failure {
        long r = number("--rate", v, 1, Integer.MAX_VALUE);
        StringBuilder known = new StringBuilder();
        for (long k : RATES) {
            if (k == r) return r;
            known.append(known.length() == 0 ? "" : " ").append(k);
        }
        throw new Failure(USAGE, "--rate: " + r + " is not a rate the driver knows (" + known + ")");
    }

    static long number(String option, String v, long min, long max) throws Failure {
        try {
            long n = Long.parseLong(v);
            if (n < min || n > max) throw new Failure(USAGE, option + ": " + n + " is out of range " + min + ".." + max);
            return n;
        } catch (NumberFormatException e) {
            throw new Failure(USAGE, option + ": '" + v + "' is not an integer");
        }
    }

    /** Hex bytes, with spaces, colons or commas between them allowed, and an optional 0x before each group. */
    static byte[] parseHex(String text) throws Failure {
        StringBuilder digits = new StringBuilder();
        for (String group : text.split("[ \\t:,]+", -1)) {
            String g = group.startsWith("0x") || group.startsWith("0X") ? group.substring(2) : group;
            if (g.isEmpty() && !group.isEmpty()) throw new Failure(USAGE, "--frame: '0x' without hex digits");
            if (g.length() % 2 != 0 || !g.matches("[0-9a-fA-F]*")) {
                throw new Failure(USAGE, "--frame: '" + group + "' is not whole hex bytes");
            }
            digits.append(g);
        }
        if (digits.length() == 0) throw new Failure(USAGE, "--frame: no hex bytes");
        byte[] b = new byte[digits.length() / 2];
        for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
        return b;
    }

    // --- Formatting --------------------------------------------------------------

    static String hex(byte[] bytes, int from, int to) {
        StringBuilder sb = new StringBuilder();
        for (int i = from; i < to; i++) {
            if (i > from) sb.append(' ');
            sb.append(String.format("%02x", bytes[i] & 0xff));
        }
        return sb.toString();
    }

    static String hex(byte[] bytes) {
        return hex(bytes, 0, bytes.length);
    }

    /** A hex dump, 16 bytes a line: offset, the bytes, and the printable ones. */
    void dump(byte[] bytes) {
        for (int off = 0; off < bytes.length; off += 16) {
            int end = Math.min(off + 16, bytes.length);
            StringBuilder line = new StringBuilder(String.format("    %06x  ", off));
            for (int i = off; i < off + 16; i++) {
                if (i == off + 8) line.append(' ');
                line.append(i < end ? String.format("%02x ", bytes[i] & 0xff) : "   ");
            }
            line.append(" |");
            for (int i = off; i < end; i++) {
                int c = bytes[i] & 0xff;
                line.append(c >= 0x20 && c < 0x7f ? (char) c : '.');
            }
            line(line.append('|').toString());
        }
    }

    static String ms(double v) {
        return v < 10 ? String.format("%.2f ms", v) : String.format("%.1f ms", v);
    }

    static double since(long startNs) {
        return (System.nanoTime() - startNs) / 1e6;
    }

    /** Sections are set apart by one empty line, however they end. */
    private boolean gapPending;

    void gap() {
        gapPending = true;
    }

    void line(String text) {
        if (gapPending) out.println();
        gapPending = false;
        out.println(text);
    }

    void row(String label, String text) {
        line(String.format("%-18s%s", label, text));
    }

    // --- The session ---------------------------------------------------------------

    private final List<String> notes = new ArrayList<>();

    int run(Options o) throws Failure {
        row("library version", uartlink.native_getJniVer());
        Path path = Paths.get(o.device);

        boolean opened = uartlink.native_open(o.device);
        int fd = descriptorNumber();
        if (fd < 0) {
            row("open", o.device + ": native_open " + opened + ", but no descriptor (native_get_fd holds -1)");
            throw diagnoseOpen(path);
        }
        row("open", o.device + ": native_open " + opened + ", descriptor " + fd
                + (o.farEnd.isEmpty() ? "" : " (" + o.farEnd + ")"));
        try {
            return session(o, path, fd);
        } finally {
            gap();
            long t = System.nanoTime();
            boolean closed = uartlink.native_close();
            row("close", closed + ", took " + ms(since(t)) + " (the library pauses 20 ms after closing)");
        }
    }

    int session(Options o, Path path, int fd) throws Failure {
        gap();
        settings(o, path);
        gap();
        modemLines(o);
        if (o.perRead > 0) {
            gap();
            int r = uartlink.native_set_buf_size(o.perRead, o.bulk);
            row("read buffers", o.perRead + " bytes a system read, " + o.bulk + " a whole read: "
                    + (r == 1 ? "set" : "refused (" + r + ")"));
            if (r != 1) throw new Failure(SETTINGS, "native_set_buf_size(" + o.perRead + ", " + o.bulk + ") returned " + r);
        }
        int perRead = o.perRead > 0 ? o.perRead : DEFAULT_PER_READ;
        int bulk = o.bulk > 0 ? o.bulk : DEFAULT_BULK;

        gap();
        backlog(o);

        gap();
        write(o);

        gap();
        answer(o, perRead, bulk, 0);
        double exchangeDefault = lastWriteMs + lastAnswerMs;
        furtherBursts(o, perRead, bulk, 0);

        if (o.gapMs > 0) {
            gap();
            exchangeAtGap(o, perRead, bulk, exchangeDefault);
        }

        gap();
        handOff(o, fd);

        if (!notes.isEmpty()) gap();
        for (String n : notes) line(n);
        return OK;
    }

    /** The descriptor the library holds, read through native_get_fd; -1 when none is open. */
    static int descriptorNumber() throws Failure {
        FileDescriptor fdo = fileDescriptor();
        try {
            return descriptorField().getInt(fdo);
        } catch (IllegalAccessException e) {
            throw new Failure(FAILED, "cannot read FileDescriptor.descriptor: " + e);
        }
    }

    static FileDescriptor fileDescriptor() throws Failure {
        try {
            FileDescriptor fdo = uartlink.native_get_fd();
            if (fdo == null) throw new Failure(FAILED, "native_get_fd returned null");
            return fdo;
        } catch (NoSuchFieldError e) {
            throw new Failure(FAILED, "this JVM's java.io.FileDescriptor has no field \"descriptor\":"
                    + " run the demo through tools/demo.sh, which patches in an Android-shaped one");
        }
    }

    static Field descriptorField() throws Failure {
        try {
            return FileDescriptor.class.getField("descriptor");
        } catch (NoSuchFieldException e) {
            throw new Failure(FAILED, "java.io.FileDescriptor has no field \"descriptor\"");
        }
    }

    /** Why the library could not open the path: asks the system the same question. */
    static Failure diagnoseOpen(Path path) {
        if (!Files.exists(path, LinkOption.NOFOLLOW_LINKS) && !Files.exists(path)) {
            return new Failure(NO_DEVICE, "no such device: " + path
                    + " (is the module powered and its driver loaded? ls -l /dev/tty*)");
        }
        if (Files.isDirectory(path)) return new Failure(NOT_A_TTY, "not a tty: " + path + " is a directory");
        String reason;
        try (FileChannel probe = FileChannel.open(path, StandardOpenOption.READ, StandardOpenOption.WRITE)) {
            reason = probe.isOpen() ? "it opens now; it did not when the library tried" : "unknown";
        } catch (AccessDeniedException e) {
            return new Failure(PERMISSION, "permission denied: " + path + " is " + ownership(path)
                    + "; the demo runs as user " + whoAmI() + ". " + permissionHint(path));
        } catch (NoSuchFileException e) {
            return new Failure(NO_DEVICE, "no such device: " + path);
        } catch (IOException | RuntimeException e) {
            reason = e.getMessage() == null ? e.toString() : e.getMessage();
        }
        if (!Files.isReadable(path) || !Files.isWritable(path)) {
            return new Failure(PERMISSION, "permission denied: " + path + " is " + ownership(path)
                    + "; the demo runs as user " + whoAmI() + ". " + permissionHint(path));
        }
        return new Failure(OPEN_FAILED, "the library could not open " + path + ": " + reason
                + (onAndroid() ? "; on Android, SELinux may refuse the app's domain (adb logcat | grep avc)" : ""));
    }

    static String ownership(Path path) {
        try {
            PosixFileAttributes a = Files.readAttributes(path, PosixFileAttributes.class);
            int mode = (Integer) Files.getAttribute(path, "unix:mode");
            return "owned by " + a.owner().getName() + ":" + a.group().getName() + ", mode "
                    + PosixFilePermissions.toString(a.permissions()) + String.format(" (%04o)", mode & 07777);
        } catch (IOException | RuntimeException e) {
            return "of unknown owner and mode (" + e.getMessage() + ")";
        }
    }

    static String groupOf(Path path) {
        try {
            return Files.readAttributes(path, PosixFileAttributes.class).group().getName();
        } catch (IOException | RuntimeException e) {
            return "dialout";
        }
    }

    static String whoAmI() {
        return System.getProperty("user.name", "?");
    }

    static String permissionHint(Path path) {
        String group = groupOf(path);
        String hint;
        if (group.equals("root") || group.equals("tty")) {
            hint = "Serial ports belong to group dialout (Debian, Ubuntu) or uucp (Arch, Fedora);"
                    + " this one's group is " + group + ": a udev rule can give it to dialout";
        } else {
            hint = "Join its group " + group + " (sudo usermod -aG " + group + " $USER, then log in again);"
                    + " serial ports belong to dialout on Debian and Ubuntu, uucp on Arch and Fedora";
        }
        if (onAndroid()) hint += "; on Android SELinux must also allow the app's domain (adb logcat | grep avc)";
        return hint;
    }

    static boolean onAndroid() {
        String vm = System.getProperty("java.vm.name", "");
        return vm.contains("Dalvik") || vm.contains("ART") || Files.exists(Paths.get("/system/build.prop"));
    }

    // --- Line settings ---------------------------------------------------------------

    void settings(Options o, Path path) throws Failure {
        SerialSettings line = SerialSettings.raw8N1(o.rate);
        int applied = uartlink.native_set_params(line);
        SerialSettings back = new SerialSettings();
        int read = uartlink.native_get_params(back);
        if (applied != 0 && read != 0) {
            String what = Files.isRegularFile(path) ? "a regular file"
                    : Files.isDirectory(path) ? "a directory" : "a device that is not a terminal";
            throw new Failure(NOT_A_TTY, "not a tty: " + path + " is " + what
                    + "; native_set_params returned " + applied + ", so no line settings and no burst reads");
        }
        if (read != 0) throw new Failure(NOT_A_TTY, "not a tty: native_get_params returned " + read + " on " + path);

        line(String.format("%-18s%-16s%s", "line settings", "applied", "read back"));
        int differ = 0;
        for (Field f : SerialSettings.class.getFields()) {
            if (Modifier.isStatic(f.getModifiers())) continue;
            String a = show(f, line);
            String b = show(f, back);
            boolean same = a.equals(b);
            if (!same) differ++;
            line(String.format("  %-16s%-16s%s%s", f.getName(), a, b, same ? "" : "   <- differs"));
        }
        // The settings the line must keep; the modem lines read back as they
        // stand and the XON/XOFF limits always as 0.
        StringBuilder notKept = new StringBuilder();
        for (String name : KEPT) {
            try {
                Field f = SerialSettings.class.getField(name);
                if (!show(f, line).equals(show(f, back))) {
                    notKept.append(notKept.length() == 0 ? "" : "; ").append(name).append(' ')
                            .append(show(f, line)).append(" applied, ").append(show(f, back)).append(" read back");
                    differ--;
                }
            } catch (NoSuchFieldException e) {
                throw new Failure(FAILED, "SerialSettings has no field " + name);
            }
        }
        if (notKept.length() > 0 || applied != 0) {
            throw new Failure(SETTINGS, "settings not kept: " + (notKept.length() > 0 ? notKept.toString()
                    : "native_set_params returned " + applied) + " (see the library's log line on stderr)");
        }
        if (differ > 0) {
            notes.add("note: " + plural(differ, "setting", "settings") + " read back otherwise than applied:"
                    + " the limits swXOnLim and swXOffLim always read back as 0,"
                    + " and RTS, DTR, CTS and DSR read back as the modem lines stand");
        }
    }

    /** The fields of SerialSettings that must read back as applied. */
    static final String[] KEPT = {"baudRates", "dataBits", "parity", "stopBits", "swOutX", "swInX", "swXOnChar",
            "swXOffChar"};

    static String plural(long n, String one, String many) {
        return n + " " + (n == 1 ? one : many);
    }

    static String show(Field f, Object s) {
        try {
            Object v = f.get(s);
            switch (f.getName()) {
                case "dataBits":
                    return v + (((Integer) v) == SerialSettings.DATA_BITS_8 ? " (8 bits)"
                            : ((Integer) v) == SerialSettings.DATA_BITS_7 ? " (7 bits)" : "");
                case "parity": {
                    String[] names = {"none", "odd", "even", "mark", "space"};
                    int p = (Integer) v;
                    return p + (p >= 0 && p < names.length ? " (" + names[p] + ")" : "");
                }
                case "stopBits":
                    return v + (((Integer) v) == 0 ? " (one)" : " (two)");
                default:
                    if (v instanceof Character) return String.format("0x%02x", (int) (Character) v);
                    return String.valueOf(v);
            }
        } catch (IllegalAccessException e) {
            return "?";
        }
    }

    // --- Modem lines -------------------------------------------------------------------

    void modemLines(Options o) {
        boolean before = uartlink.native_get_signal(uartlink.LINE_RTS);
        int up = uartlink.native_set_signal(uartlink.LINE_RTS, true);
        boolean raised = uartlink.native_get_signal(uartlink.LINE_RTS);
        int down = uartlink.native_set_signal(uartlink.LINE_RTS, false);
        boolean dropped = uartlink.native_get_signal(uartlink.LINE_RTS);
        if (raised && !dropped) {
            row("modem lines", "RTS raised: reads back on (" + up + "); dropped: reads back off (" + down + ")");
            row("", "CTS from the far end: " + (uartlink.native_get_signal(uartlink.LINE_CTS) ? "on" : "off"));
            uartlink.native_set_signal(uartlink.LINE_RTS, before);
        } else if (!raised && !dropped) {
            row("modem lines", "none on this line: RTS reads back off even when raised"
                    + (o.device.startsWith("/dev/pts/") || o.device.startsWith("/dev/pty")
                            ? " (a pseudo-terminal has no modem lines)" : ""));
            row("", "(each test of a line that is off logs \"get signal fail\" on stderr)");
        } else {
            row("modem lines", "RTS raised: reads back " + (raised ? "on" : "off") + "; dropped: reads back "
                    + (dropped ? "on" : "off") + " (something else drives it?)");
        }
    }

    // --- Write and read ------------------------------------------------------------------

    /** Bytes waiting before the frame is written: stale, not part of the answer; --flush discards them. */
    void backlog(Options o) throws Failure {
        int waiting = uartlink.native_available();
        if (waiting < 0) {
            row("backlog", "native_available returned " + waiting + " (status " + uartlink.native_last_status() + ")");
            return;
        }
        if (o.flush) {
            int r = uartlink.native_flush(uartlink.FLUSH_INPUT);
            row("backlog", plural(waiting, "byte was", "bytes were") + " waiting; native_flush(FLUSH_INPUT) "
                    + (r == 0 ? "discarded " + (waiting == 1 ? "it" : "them") : "failed (" + r + ")"));
            if (r != 0) throw new Failure(FAILED, "native_flush(FLUSH_INPUT) returned " + r);
            return;
        }
        staleBytes = waiting;
        row("backlog", waiting == 0 ? "nothing waiting before the write"
                : plural(waiting, "byte was", "bytes were") + " waiting before the write: stale, they come first"
                        + " in the answer's read (--flush discards them)");
    }

    void write(Options o) throws Failure {
        long t = System.nanoTime();
        int n = uartlink.native_write(o.frame, o.frame.length, o.timeoutMs);
        double took = since(t);
        lastWriteMs = took;
        int status = uartlink.native_last_status();
        row("write", plural(o.frame.length, "byte", "bytes") + "  " + hex(o.frame));
        if (n == o.frame.length) {
            row("", "written: " + n + ", took " + ms(took) + ", of which " + ms(PAUSE_MS_PER_BYTE * o.frame.length)
                    + " is the library's pause of 1.5 ms a byte");
            return;
        }
        row("", "native_write returned " + n + " after " + ms(took));
        if (n == 0) throw new Failure(WRITE_FAILED, "the line did not take the frame within " + o.timeoutMs + " ms");
        if (n > 0) throw new Failure(WRITE_FAILED, "only " + n + " of " + o.frame.length + " bytes were written");
        if (status == uartlink.STATUS_HANGUP) {
            throw new Failure(HUNG_UP, "the line hung up: native_write returned " + n
                    + " and native_last_status says STATUS_HANGUP");
        }
        throw new Failure(WRITE_FAILED, "native_write returned " + n + " (native_last_status " + status
                + ", errno " + uartlink.native_last_errno() + ")");
    }

    /** The silence that ends a burst: the gap when one is set, else the line's. */
    static double silenceMs(int gapMs) {
        return gapMs > 0 ? gapMs : SILENCE_MS;
    }

    static String endedBy(int gapMs) {
        return gapMs > 0 ? "the gap of " + gapMs + " ms" : "the line's silence of " + Math.round(SILENCE_MS) + " ms";
    }

    /**
     * One burst, shown with the time its first byte came and the time it was
     * returned, both from the start of the wait. The first byte is waited for
     * with native_read_count(1, ...), which returns as soon as it is there
     * (the wait's end); native_read then gathers the rest of the burst, ended
     * by the gap or the line's silence (or a nearly full buffer). Returns
     * null when nothing came, with lastStatus saying why.
     */
    byte[] readOne(String label, int timeoutMs, int perRead, int bulk, int gapMs) {
        long t = System.nanoTime();
        byte[] first = uartlink.native_read_count(1, timeoutMs);
        double arrived = since(t);
        lastStatus = uartlink.native_last_status();
        lastTookMs = arrived;
        if (first == null) return null;
        byte[] rest = uartlink.native_read((int) Math.ceil(silenceMs(gapMs)));
        double took = since(t);
        int restStatus = uartlink.native_last_status();
        lastTookMs = took;
        lastStatus = rest != null ? uartlink.STATUS_OK : restStatus;
        boolean full = rest != null && rest.length >= bulk - perRead;
        // A read that returned before the line could have been quiet for the
        // silence, without a full buffer, was ended by something else: a look
        // (a read that only looks) then says whether the line hung up.
        boolean hungUpAfter = rest == null && restStatus == uartlink.STATUS_HANGUP;
        if (!full && !hungUpAfter && took - arrived < silenceMs(gapMs)) {
            byte[] look = uartlink.native_read(0);
            int lookStatus = uartlink.native_last_status();
            if (look == null && lookStatus == uartlink.STATUS_HANGUP) {
                hungUpAfter = true;
                lastStatus = uartlink.STATUS_HANGUP;
            } else if (look != null) {
                byte[] both = new byte[(rest == null ? 0 : rest.length) + look.length];
                if (rest != null) System.arraycopy(rest, 0, both, 0, rest.length);
                System.arraycopy(look, 0, both, both.length - look.length, look.length);
                rest = both;
            }
        }
        byte[] got = new byte[1 + (rest == null ? 0 : rest.length)];
        got[0] = first[0];
        if (rest != null) System.arraycopy(rest, 0, got, 1, rest.length);
        String stale = "";
        if (staleBytes > 0) {
            stale = ", of which the first " + plural(Math.min(staleBytes, got.length), "byte is", "bytes are")
                    + " stale";
            staleBytes = Math.max(0, staleBytes - got.length);
        }
        row(label, plural(got.length, "byte", "bytes") + stale + ": first byte at " + ms(arrived)
                + (arrived < 1.0 ? " (it was there when the read began)" : "") + ", returned at "
                + ms(took) + (full ? " (buffer nearly full: the rest is read next)"
                        : hungUpAfter ? " (ended by the line hanging up: native_last_status STATUS_HANGUP)"
                                : " (ended by " + endedBy(gapMs) + ")"));
        dump(got);
        lastFull = full;
        return got;
    }

    /** Whether the latest read stopped on a nearly full buffer, how long it took, and its status. */
    private boolean lastFull;
    private double lastTookMs;
    private int lastStatus;
    /** Bytes that waited before the write (not flushed): the first ones read. */
    private int staleBytes;
    /** Reads shown so far, to number them. */
    private int reads;

    /** The latest write's time, and the time the answer's reads took (the exchange is their sum). */
    private double lastWriteMs;
    private double lastAnswerMs;

    /** The command of the module's tag report, which it sends on its own while it sees a tag. */
    static final int REPORT_COMMAND = 0x8a;

    /**
     * Whether {@code b} is exactly one whole frame of the module's (a0 LEN ADDR
     * CMD ... CK: LEN counts the bytes from itself to the end, and all bytes
     * add up to 0 modulo 256) carrying the tag report: a burst the module sent
     * on its own, not an answer. Only a frame that is itself a report (a
     * command 8a written) would be answered with one.
     */
    static boolean isReport(byte[] b, byte[] frame) {
        if (b.length < 5 || (b[0] & 0xff) != 0xa0 || (b[1] & 0xff) != b.length - 1) return false;
        if ((b[3] & 0xff) != REPORT_COMMAND) return false;
        if (frame.length >= 4 && (frame[0] & 0xff) == 0xa0 && (frame[3] & 0xff) == REPORT_COMMAND) return false;
        int sum = 0;
        for (byte x : b) sum += x & 0xff;
        return (sum & 0xff) == 0;
    }

    byte[] answer(Options o, int perRead, int bulk, int gapMs) throws Failure {
        row("answer", "waiting " + (o.timeoutMs < 0 ? "without limit" : "up to " + o.timeoutMs + " ms")
                + " for the first byte; times are from the start of each read's wait");
        java.io.ByteArrayOutputStream all = new java.io.ByteArrayOutputStream();
        int parts = 0;
        int reports = 0;
        lastAnswerMs = 0;
        final long deadline = System.nanoTime() + Math.max(o.timeoutMs, 0) * 1_000_000L;
        while (true) {
            int wait = o.timeoutMs;
            if (o.timeoutMs > 0 && parts == 0) {  // what a report took counts against the time-out
                long left = (deadline - System.nanoTime() + 999_999) / 1_000_000;
                if (left <= 0) break;
                wait = (int) Math.min(left, Integer.MAX_VALUE);
            }
            byte[] got = readOne("read " + (++reads), wait, perRead, bulk, gapMs);
            if (got == null) {
                reads--;
                break;
            }
            if (parts == 0 && !lastFull && isReport(got, o.frame)) {
                // A burst of the module's own, not the answer: wait on for the answer.
                row("", "a tag report (command 8a), which the module sends on its own: not the answer");
                reports++;
                if (lastStatus == uartlink.STATUS_HANGUP || o.timeoutMs == 0) break;
                continue;
            }
            all.write(got, 0, got.length);
            lastAnswerMs += lastTookMs;
            parts++;
            if (lastStatus == uartlink.STATUS_HANGUP || !lastFull) break;
        }
        if (parts == 0) {
            if (lastStatus == uartlink.STATUS_HANGUP) throw new Failure(HUNG_UP, "the line hung up before any answer");
            throw new Failure(NO_ANSWER, "no answer in time: nothing "
                    + (reports > 0 ? "but " + plural(reports, "tag report", "tag reports") + " " : "")
                    + "within " + o.timeoutMs + " ms to the frame " + hex(o.frame));
        }
        byte[] a = all.toByteArray();
        row("", "answer: " + plural(a.length, "byte", "bytes") + " in " + plural(parts, "read", "reads"));
        if (lastStatus == uartlink.STATUS_HANGUP) {
            throw new Failure(HUNG_UP, "the line hung up during the answer, after " + plural(a.length, "byte", "bytes")
                    + " (native_last_status: STATUS_HANGUP)");
        }
        return a;
    }

    int furtherBursts(Options o, int perRead, int bulk, int gapMs) throws Failure {
        if (o.listenMs == 0) return 0;
        gap();
        row("further bursts", "listening, up to " + o.listenMs + " ms for each to start");
        int n = 0;
        while (n < MAX_FURTHER_BURSTS) {
            byte[] got = readOne("read " + (++reads), o.listenMs, perRead, bulk, gapMs);
            if (got == null) {
                reads--;
                if (lastStatus == uartlink.STATUS_HANGUP) {
                    throw new Failure(HUNG_UP, "the line hung up" + (n == 0 ? " after the answer" : " after "
                            + plural(n, "further burst", "further bursts")) + " (native_last_status: STATUS_HANGUP)");
                }
                row("", n == 0 ? "nothing further within " + o.listenMs + " ms"
                        : plural(n, "further burst", "further bursts") + "; nothing more within "
                                + o.listenMs + " ms");
                return n;
            }
            n++;
            if (lastStatus == uartlink.STATUS_HANGUP) {
                throw new Failure(HUNG_UP, "the line hung up after " + plural(n, "further burst", "further bursts")
                        + " (native_last_status: STATUS_HANGUP)");
            }
        }
        row("", "stopped listening after " + plural(n, "further burst", "further bursts"));
        return n;
    }

    /** The exchange again with the burst gap set, timed beside the one at the line's silence. */
    void exchangeAtGap(Options o, int perRead, int bulk, double defaultMs) throws Failure {
        int r = uartlink.native_set_burst_gap(o.gapMs);
        row("burst gap", "native_set_burst_gap(" + o.gapMs + "): " + (r == 0 ? "set" : "refused (" + r + ")"));
        if (r != 0) throw new Failure(SETTINGS, "native_set_burst_gap(" + o.gapMs + ") returned " + r);
        int flushed = uartlink.native_flush(uartlink.FLUSH_INPUT);
        if (flushed != 0) throw new Failure(FAILED, "native_flush(FLUSH_INPUT) returned " + flushed);
        write(o);
        answer(o, perRead, bulk, o.gapMs);
        double atGap = lastWriteMs + lastAnswerMs;
        uartlink.native_set_burst_gap(0);
        gap();
        line(String.format("%-18s%-32s%s", "exchange", "the line's silence (default)", "--gap " + o.gapMs));
        line(String.format("%-18s%-32s%s", "  write + answer", ms(defaultMs), ms(atGap)));
        line(String.format("%-18s%-32s%s", "  per second", String.format("%.1f", 1000.0 / defaultMs),
                String.format("%.1f", 1000.0 / atGap)));
        row("", "native_write's time plus the answer's reads: a read returns once the line has been quiet for "
                + Math.round(SILENCE_MS) + " ms, or for the gap");
    }

    // --- Descriptor hand-off --------------------------------------------------------------

    void handOff(Options o, int fd) throws Failure {
        FileDescriptor fdo = fileDescriptor();
        int number;
        try {
            number = descriptorField().getInt(fdo);
        } catch (IllegalAccessException e) {
            throw new Failure(FAILED, "cannot read FileDescriptor.descriptor: " + e);
        }
        row("descriptor", "native_get_fd: a java.io.FileDescriptor with descriptor = " + number
                + (number == fd ? " (the library's own; it still owns and closes it)" : " (expected " + fd + ")"));
        if (number != fd) throw new Failure(FAILED, "native_get_fd gave " + number + ", the open gave " + fd);

        // Android's streams use the field "descriptor"; this desktop JVM's use
        // the private field "fd", so the number is copied there. The streams
        // are never closed: the descriptor stays the library's.
        Field own;
        try {
            own = FileDescriptor.class.getDeclaredField("fd");
            own.setAccessible(true);
            own.setInt(fdo, number);
        } catch (ReflectiveOperationException | RuntimeException e) {
            throw new Failure(FAILED, "cannot hand the descriptor to this JVM's streams (" + e
                    + "); run through tools/demo.sh, which opens java.io to the demo");
        }
        row("", "this JVM's streams read FileDescriptor.fd, Android's read descriptor: copied " + number + " into fd");
        try {
            FileOutputStream w = new FileOutputStream(fdo);
            long t = System.nanoTime();
            w.write(o.frame);
            row("", "FileOutputStream wrote the frame again: " + o.frame.length + " bytes  " + hex(o.frame)
                    + " in " + ms(since(t)) + " (no pause: that is native_write's)");
            FileInputStream r = new FileInputStream(fdo);
            byte[] got = readStream(r, o.timeoutMs);
            if (got.length == 0) {
                row("", "FileInputStream: nothing came back within " + o.timeoutMs + " ms");
            } else {
                row("", "FileInputStream read " + got.length + " bytes back through the same descriptor:");
                dump(got);
            }
        } catch (IOException e) {
            throw new Failure(e.getMessage() != null && e.getMessage().contains("Input/output error") ? HUNG_UP : FAILED,
                    "the stream on the handed-out descriptor failed: " + e.getMessage());
        } finally {
            try {
                own.setInt(fdo, -1);
            } catch (IllegalAccessException e) {
                // The object is dropped anyway; it never closes the number.
            }
        }
    }

    /**
     * Reads through a stream until the first byte (up to the time-out), then
     * until the line is silent. In raw mode a read(2) that meets half a second
     * of silence returns 0, which FileInputStream reports as -1.
     */
    static byte[] readStream(FileInputStream in, int timeoutMs) throws IOException {
        java.io.ByteArrayOutputStream all = new java.io.ByteArrayOutputStream();
        byte[] buf = new byte[4096];
        long start = System.nanoTime();
        while (true) {
            int n = in.read(buf);
            if (n > 0) {
                all.write(buf, 0, n);
            } else if (all.size() > 0 || since(start) >= timeoutMs) {
                return all.toByteArray();
            }
        }
    }

    // --- Main -------------------------------------------------------------------------

    public static void main(String[] args) {
        Demo demo = new Demo();
        int status;
        try {
            Options o = parse(args);
            status = demo.run(o);
            if (status == OK) {
                demo.gap();
                demo.row("result", "ok: the far end answered the frame, and the descriptor hand-off worked");
            }
        } catch (Failure f) {
            status = f.status;
            if (status == USAGE) {
                System.err.println("demo: " + f.getMessage());
                System.err.println(USAGE_LINE);
            } else {
                demo.gap();
                demo.row("result", "failed: " + f.getMessage());
                demo.out.flush();
                System.err.println("demo: " + f.getMessage());
            }
        }
        demo.out.flush();
        System.exit(status);
    }
}
