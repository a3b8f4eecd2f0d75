package com.norvane.rfid.uartlink.testing;

import java.util.ArrayList;
import java.util.List;

/**
 * Captures the native library's Android log lines (verbose included) through
 * liblog's logger hook, for assertions on tag, priority and text.
 */
public final class NativeLog {
    static {
        System.loadLibrary("uartlink_testsupport");
    }

    public static final int VERBOSE = 2;
    public static final int ERROR = 6;
    public static final String JNI = "RFIDUARTLINK_JNI";
    public static final String DRIVER = "RFIDUARTLINK_C";

    private NativeLog() {}

    /** One captured line. */
    public static final class Line {
        public final String tag;
        public final int priority;
        public final String text;

        Line(String tag, int priority, String text) {
            this.tag = tag;
            this.priority = priority;
            this.text = text;
        }

        @Override
        public String toString() {
            return tag + " " + priority + " [" + text + "]";
        }
    }

    /** Starts capturing and forgets what was captured so far. */
    public static void start() {
        nInstall();
        nDrain();
    }

    /** The lines captured since the last call (or start), and forgets them. */
    public static List<Line> drain() {
        String[] raw = nDrain();
        List<Line> out = new ArrayList<>(raw.length);
        for (String r : raw) {
            String[] parts = r.split("\t", 3);
            out.add(new Line(parts[0], Integer.parseInt(parts[1]), parts[2]));
        }
        return out;
    }

    /** How many of {@code lines} carry exactly this tag, priority and text. */
    public static long count(List<Line> lines, String tag, int priority, String text) {
        return lines.stream().filter(l -> l.tag.equals(tag) && l.priority == priority && l.text.equals(text)).count();
    }

    private static native void nInstall();
    private static native String[] nDrain();
}
