package com.norvane.rfid.uartlink;

import java.nio.ByteOrder;
import java.util.Arrays;
import java.util.Objects;

/**
 * Cuts a byte stream into frames, whatever the chunks it comes in: a frame
 * split over two reads, or two frames in one read, come out as the same
 * frames as one read each would. Three ways to find where a frame ends, each
 * optionally with a start marker and a check:
 *
 * <ul>
 *   <li>{@link #fixedLength(int)}: every frame has the same length;
 *   <li>{@link #delimited(byte[], boolean)}: a frame ends with a delimiter of
 *       one or more bytes (kept in the frame or stripped);
 *   <li>{@link #lengthField(int, int, ByteOrder, int)}: a field at a fixed
 *       offset says how long the frame is.
 * </ul>
 *
 * The demo module's frames ({@code a0 LEN ADDR CMD DATA... CK}, LEN counting
 * the bytes from itself to the end, CK the two's complement of the sum of the
 * bytes before it):
 *
 * <pre>{@code
 * FrameDecoder d = FrameDecoder.lengthField(1, 1, ByteOrder.BIG_ENDIAN, -1)
 *         .startMarker((byte) 0xa0)
 *         .check(FrameDecoder.Check.sumComplement())
 *         .maxFrameLength(256)
 *         .partialTimeout(200)
 *         .build();
 * }</pre>
 *
 * or, in the bring-up tool's text ({@code uartlinkctl watch --frames}),
 * {@code FrameDecoder.parse("length=1:1,adjust=-1,start=a0,check=sum,max=256,timeout=200").build()}.
 *
 * <h2>Bad input</h2>
 * Nothing makes the decoder stall or hold more than its maximum frame length.
 * Bytes before a start marker, a frame whose length is out of range, a frame
 * whose check fails, and a delimited frame longer than the maximum are
 * dropped up to the next place a frame could start (the next start marker;
 * without one, the next byte, or for delimited frames the byte after the next
 * delimiter), and decoding goes on from there. A partial frame that has waited
 * longer than the {@link Builder#partialTimeout partial time-out} is dropped
 * up to the next place a frame could start, and what follows is decoded again.
 * Each drop goes to {@link Sink#onDropped} with the bytes and the
 * {@link Drop reason}, and is counted ({@link #droppedBytes}, {@link #drops}).
 * Adjacent drops for the same reason within one {@link #feed} are reported as one.
 *
 * <h2>Threads</h2>
 * A decoder holds the partial frame between calls: feed it from one thread at
 * a time (the reader thread of {@link UartLinkPort#startReading(FrameDecoder,
 * FrameListener)} owns it while it runs). The counters may be read from any thread.
 */
public final class FrameDecoder {

    /** Why bytes were dropped. */
    public enum Drop {
        /** Bytes before a start marker. */
        NOISE("noise before a start marker"),
        /** A length field below the frame's minimum or above its maximum. */
        LENGTH("length out of range"),
        /** A whole frame whose check did not match. */
        CHECK("check failed"),
        /** A delimited frame with no delimiter within the maximum length. */
        TOO_LONG("no delimiter within the maximum length"),
        /** A partial frame older than the partial time-out. */
        TIMEOUT("partial frame timed out");

        private final String text;

        Drop(String text) {
            this.text = text;
        }

        /** The reason in words, e.g. "check failed". */
        @Override
        public String toString() {
            return text;
        }
    }

    /**
     * Where the decoder's results go; called on the thread that feeds it, in
     * stream order. A call that throws ends that {@link #feed} at once, and
     * the bytes of it not yet decoded are lost (the reader thread ends at
     * such an exception anyway).
     */
    public interface Sink {
        /** One whole frame (its check passed, if it has one); a new array each time. */
        void onFrame(byte[] frame);

        /** Bytes that made no frame, and why; a new array each time, never empty. */
        void onDropped(byte[] bytes, Drop reason);
    }

    /**
     * The check of a frame: the last {@link #size()} bytes of the frame (before
     * the delimiter, for a delimited one) are a value computed over the bytes
     * before them, from the builder's {@link Builder#checkFrom} offset on.
     * Implement it for a check of your own; the usual ones are here.
     */
    public interface Check {
        /** The number of bytes of the check value: 1 to 8. */
        int size();

        /**
         * Whether the check value at {@code frame[to .. to + size())} matches
         * the bytes {@code frame[from .. to)}. Must not keep or change the array.
         */
        boolean matches(byte[] frame, int from, int to);

        /** One byte: the XOR of the covered bytes. */
        static Check xor() {
            return new Check() {
                @Override public int size() {
                    return 1;
                }

                @Override public boolean matches(byte[] f, int from, int to) {
                    int x = 0;
                    for (int i = from; i < to; i++) x ^= f[i];
                    return (byte) x == f[to];
                }
            };
        }

        /** One byte that makes the covered bytes and itself add up to 0 modulo 256 (the demo module's). */
        static Check sumComplement() {
            return new Check() {
                @Override public int size() {
                    return 1;
                }

                @Override public boolean matches(byte[] f, int from, int to) {
                    int sum = 0;
                    for (int i = from; i <= to; i++) sum += f[i];
                    return (sum & 0xff) == 0;
                }
            };
        }

        /**
         * CRC-16/CCITT as most serial protocols mean it (also called
         * CCITT-FALSE or IBM-3740): polynomial 0x1021, initial value 0xffff,
         * not reflected, no final XOR, sent high byte first; "123456789"
         * gives 0x29b1.
         */
        static Check crc16Ccitt() {
            return crc16(0x1021, 0xffff, false, 0, ByteOrder.BIG_ENDIAN);
        }

        /**
         * CRC-16/MODBUS: polynomial 0x8005 reflected, initial value 0xffff,
         * no final XOR, sent low byte first; "123456789" gives 0x4b37.
         */
        static Check crc16Modbus() {
            return crc16(0x8005, 0xffff, true, 0, ByteOrder.LITTLE_ENDIAN);
        }

        /**
         * Any CRC-16: {@code poly} as written (not reflected), the register's
         * {@code init}, whether input and output are {@code reflected}, the
         * final {@code xorOut}, and the order of the value's two bytes on the line.
         */
        static Check crc16(int poly, int init, boolean reflected, int xorOut, ByteOrder order) {
            return new Crc16(poly, init, reflected, xorOut, order);
        }
    }

    /** A table-driven CRC-16, reflected or not. */
    private static final class Crc16 implements Check {
        private final int[] table = new int[256];
        private final int init;
        private final boolean reflected;
        private final int xorOut;
        private final boolean bigEndian;

        Crc16(int poly, int init, boolean reflected, int xorOut, ByteOrder order) {
            this.init = init & 0xffff;
            this.reflected = reflected;
            this.xorOut = xorOut & 0xffff;
            this.bigEndian = Objects.requireNonNull(order, "order") == ByteOrder.BIG_ENDIAN;
            int p = poly & 0xffff;
            int rp = Integer.reverse(p) >>> 16;
            for (int b = 0; b < 256; b++) {
                int c;
                if (reflected) {
                    c = b;
                    for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? (c >>> 1) ^ rp : c >>> 1;
                } else {
                    c = b << 8;
                    for (int k = 0; k < 8; k++) c = (c & 0x8000) != 0 ? ((c << 1) ^ p) & 0xffff : (c << 1) & 0xffff;
                }
                table[b] = c;
            }
        }

        @Override public int size() {
            return 2;
        }

        int compute(byte[] f, int from, int to) {
            int crc = init;
            for (int i = from; i < to; i++) {
                int b = f[i] & 0xff;
                crc = reflected ? (crc >>> 8) ^ table[(crc ^ b) & 0xff] : ((crc << 8) & 0xffff) ^ table[((crc >>> 8) ^ b) & 0xff];
            }
            return crc ^ xorOut;
        }

        @Override public boolean matches(byte[] f, int from, int to) {
            int v = bigEndian ? (f[to] & 0xff) << 8 | (f[to + 1] & 0xff) : (f[to + 1] & 0xff) << 8 | (f[to] & 0xff);
            return compute(f, from, to) == v;
        }
    }

    // --- Building -----------------------------------------------------------------

    private static final int FIXED = 0;
    private static final int DELIMITED = 1;
    private static final int LENGTH_FIELD = 2;

    /** The largest maximum frame length: what one decoder may hold at most. */
    public static final int MAX_FRAME_LIMIT = 16 * 1024 * 1024;

    /** Frames of exactly {@code length} bytes (1 to {@link #MAX_FRAME_LIMIT}), start marker and check included. */
    public static Builder fixedLength(int length) {
        if (length < 1 || length > MAX_FRAME_LIMIT) {
            throw new IllegalArgumentException("length " + length + " is not 1 to " + MAX_FRAME_LIMIT);
        }
        Builder b = new Builder(FIXED);
        b.fixed = length;
        b.max = length;
        return b;
    }

    /**
     * Frames that end with {@code delimiter} (one or more bytes), which the
     * frames keep ({@code keep}) or lose. The maximum length (default 4096)
     * counts the delimiter.
     */
    public static Builder delimited(byte[] delimiter, boolean keep) {
        Objects.requireNonNull(delimiter, "delimiter");
        if (delimiter.length == 0) throw new IllegalArgumentException("an empty delimiter");
        Builder b = new Builder(DELIMITED);
        b.delimiter = delimiter.clone();
        b.keepDelimiter = keep;
        return b;
    }

    /**
     * Frames whose length is in a field of {@code size} bytes (1, 2 or 4,
     * unsigned, in {@code order}) at {@code offset} from the frame's first
     * byte (the start marker's, when there is one). The frame's whole length
     * is {@code offset + size + value + adjustment}: the adjustment is what
     * the field does not count after itself (the check, say) minus what it
     * counts that comes before or is the field. A length below what the
     * frame needs (the field, the marker, the check) or above the maximum
     * (default 4096) is dropped, never waited for.
     */
    public static Builder lengthField(int offset, int size, ByteOrder order, int adjustment) {
        Objects.requireNonNull(order, "order");
        if (offset < 0 || offset > MAX_FRAME_LIMIT) throw new IllegalArgumentException("offset " + offset);
        if (size != 1 && size != 2 && size != 4) throw new IllegalArgumentException("size " + size + " is not 1, 2 or 4");
        Builder b = new Builder(LENGTH_FIELD);
        b.fieldOffset = offset;
        b.fieldSize = size;
        b.bigEndian = order == ByteOrder.BIG_ENDIAN;
        b.adjustment = adjustment;
        return b;
    }

    /**
     * The decoder that a format text names, in the bring-up tool's form
     * ({@code uartlinkctl watch --frames FORMAT}, docs/bringup-tool.md), so
     * that what was found on the bench can be pasted into the app:
     * {@code KIND[,OPTION]...}, KIND {@code fixed=N}, {@code delim=HEX} or
     * {@code length=OFFSET:SIZE}; options {@code start=HEX},
     * {@code check=xor|sum|crc16-ccitt|crc16-modbus}, {@code check-from=N},
     * {@code max=N}, {@code timeout=MS}, {@code keep} (delimited),
     * {@code order=be|le} and {@code adjust=N} (length field). The demo
     * module's: {@code length=1:1,adjust=-1,start=a0,check=sum}.
     *
     * @throws IllegalArgumentException the text is malformed, with the reason
     */
    public static Builder parse(String format) {
        Objects.requireNonNull(format, "format");
        String[] items = format.split(",", -1);
        Builder b = null;
        for (int i = 0; i < items.length; i++) {
            String item = items[i];
            int eq = item.indexOf('=');
            String key = eq < 0 ? item : item.substring(0, eq);
            String value = eq < 0 ? "" : item.substring(eq + 1);
            if (key.isEmpty()) throw badFormat(format, "an empty item (KIND[,OPTION]...)");
            if (eq < 0 && !key.equals("keep")) throw badFormat(format, "'" + key + "' needs '=VALUE'");
            if (key.equals("fixed") || key.equals("delim") || key.equals("length")) {
                if (b != null) throw badFormat(format, "'" + key + "': one of fixed=, delim= and length= only");
                if (key.equals("fixed")) {
                    b = fixedLength(number(format, key, value, 1, MAX_FRAME_LIMIT));
                } else if (key.equals("delim")) {
                    b = delimited(hexBytes(format, key, value), false);
                } else {
                    int colon = value.indexOf(':');
                    if (colon < 0) throw badFormat(format, "length: give OFFSET:SIZE (1:1)");
                    int offset = number(format, "length OFFSET", value.substring(0, colon), 0, 65535);
                    int size = number(format, "length SIZE", value.substring(colon + 1), 1, 4);
                    if (size == 3) throw badFormat(format, "length SIZE: 1, 2 or 4 bytes, not 3");
                    b = lengthField(offset, size, ByteOrder.BIG_ENDIAN, 0);
                }
                continue;
            }
            if (b == null) {
                throw badFormat(format, "'" + key + "': the kind comes first (fixed=N, delim=HEX or length=OFFSET:SIZE)");
            }
            if (key.equals("start")) {
                b.startMarker(hexBytes(format, key, value));
            } else if (key.equals("check")) {
                b.check(checkNamed(format, value));
            } else if (key.equals("check-from")) {
                b.checkFrom(number(format, key, value, 0, 65535));
            } else if (key.equals("max")) {
                if (b.kind == FIXED) throw badFormat(format, "max: a fixed-length frame's maximum is its length");
                b.maxFrameLength(number(format, key, value, 1, MAX_FRAME_LIMIT));
            } else if (key.equals("timeout")) {
                b.partialTimeout(number(format, key, value, 0, 3600 * 1000));
            } else if (key.equals("keep") && b.kind == DELIMITED) {
                if (eq >= 0) throw badFormat(format, "keep takes no value");
                b.keepDelimiter = true;
            } else if (key.equals("order") && b.kind == LENGTH_FIELD) {
                if (!value.equals("be") && !value.equals("le")) {
                    throw badFormat(format, "order: be or le, not '" + value + "'");
                }
                b.bigEndian = value.equals("be");
            } else if (key.equals("adjust") && b.kind == LENGTH_FIELD) {
                b.adjustment = number(format, key, value, -65536, 65536);
            } else {
                throw badFormat(format, "'" + key + "' is not an option of this kind of frame");
            }
        }
        if (b == null) throw badFormat(format, "no kind of frame (fixed=N, delim=HEX or length=OFFSET:SIZE)");
        return b;
    }

    private static IllegalArgumentException badFormat(String format, String why) {
        return new IllegalArgumentException("frame format '" + format + "': " + why);
    }

    private static int number(String format, String key, String text, int min, int max) {
        long v;
        try {
            v = Long.parseLong(text);
        } catch (NumberFormatException e) {
            throw badFormat(format, key + ": '" + text + "' is not an integer");
        }
        if (v < min || v > max) throw badFormat(format, key + ": " + v + " is out of range " + min + ".." + max);
        return (int) v;
    }

    /** Hex as the tools take it: pairs of digits, groups apart by blanks or colons, "0x" before a group. */
    private static byte[] hexBytes(String format, String key, String text) {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        for (String group : text.trim().split("[\\s:]+")) {
            String g = group.startsWith("0x") || group.startsWith("0X") ? group.substring(2) : group;
            if (g.isEmpty() && !group.isEmpty()) throw badFormat(format, key + ": '0x' without digits");
            if (g.length() % 2 != 0) throw badFormat(format, key + ": odd number of hex digits in '" + group + "'");
            for (int i = 0; i < g.length(); i += 2) {
                int hi = Character.digit(g.charAt(i), 16);
                int lo = Character.digit(g.charAt(i + 1), 16);
                if (hi < 0 || lo < 0) throw badFormat(format, key + ": '" + group + "' is not hex");
                out.write(hi << 4 | lo);
            }
        }
        if (out.size() == 0) throw badFormat(format, key + ": no hex bytes");
        if (out.size() > 256) throw badFormat(format, key + ": more than 256 bytes");
        return out.toByteArray();
    }

    private static Check checkNamed(String format, String name) {
        switch (name) {
            case "xor":
                return Check.xor();
            case "sum":
                return Check.sumComplement();
            case "crc16-ccitt":
                return Check.crc16Ccitt();
            case "crc16-modbus":
                return Check.crc16Modbus();
            default:
                throw badFormat(format, "check: '" + name + "' is not xor, sum, crc16-ccitt or crc16-modbus");
        }
    }

    /** The options of a decoder; {@link #build()} makes it. */
    public static final class Builder {
        final int kind;
        int fixed;
        byte[] delimiter;
        boolean keepDelimiter;
        int fieldOffset;
        int fieldSize;
        boolean bigEndian;
        int adjustment;
        byte[] marker = new byte[0];
        Check check;
        int checkFrom;
        int max = 4096;
        long timeoutNanos;

        Builder(int kind) {
            this.kind = kind;
        }

        /** Each frame starts with these bytes; what comes before them is dropped as noise. */
        public Builder startMarker(byte... marker) {
            Objects.requireNonNull(marker, "marker");
            this.marker = marker.clone();
            return this;
        }

        /** The frame's check, over its bytes from offset 0 on (see {@link #checkFrom}). */
        public Builder check(Check check) {
            this.check = Objects.requireNonNull(check, "check");
            return this;
        }

        /** The check covers the frame's bytes from {@code offset} on (e.g. 1 to leave out a start byte). */
        public Builder checkFrom(int offset) {
            if (offset < 0) throw new IllegalArgumentException("offset " + offset);
            this.checkFrom = offset;
            return this;
        }

        /** The longest frame (1 to {@link #MAX_FRAME_LIMIT} bytes), and so the most the decoder holds. */
        public Builder maxFrameLength(int max) {
            if (max < 1 || max > MAX_FRAME_LIMIT) {
                throw new IllegalArgumentException("max " + max + " is not 1 to " + MAX_FRAME_LIMIT);
            }
            if (kind == FIXED) throw new IllegalArgumentException("a fixed-length frame's maximum is its length");
            this.max = max;
            return this;
        }

        /** A partial frame older than {@code ms} (0: never) is dropped; its age counts from its first byte. */
        public Builder partialTimeout(int ms) {
            if (ms < 0) throw new IllegalArgumentException("ms " + ms);
            this.timeoutNanos = ms * 1_000_000L;
            return this;
        }

        /** The decoder; throws IllegalArgumentException when no frame could ever pass. */
        public FrameDecoder build() {
            int checkSize = check == null ? 0 : check.size();
            if (check != null && (checkSize < 1 || checkSize > 8)) {
                throw new IllegalArgumentException("a check of " + checkSize + " bytes");
            }
            // The check value comes after the marker, the length field and
            // the first byte it covers; a delimiter after all of them.
            long head = Math.max(marker.length, checkFrom);
            if (kind == LENGTH_FIELD) head = Math.max(head, (long) fieldOffset + fieldSize);
            long least = head + checkSize;
            if (kind == DELIMITED) least += delimiter.length;
            if (kind == FIXED && least > fixed) {
                throw new IllegalArgumentException("frames of " + fixed + " bytes cannot hold the marker and the check");
            }
            if (least > max) throw new IllegalArgumentException("the maximum " + max + " is below the least frame, " + least);
            return new FrameDecoder(this, (int) Math.max(least, 1));
        }
    }

    // --- State ---------------------------------------------------------------------

    private final int kind;
    private final int fixed;
    private final byte[] delimiter;
    private final boolean keepDelimiter;
    private final int fieldOffset;
    private final int fieldSize;
    private final boolean bigEndian;
    private final int adjustment;
    private final byte[] marker;
    private final Check check;
    private final int checkFrom;
    private final int checkSize;
    private final int max;
    private final int least;
    private final long timeoutNanos;

    /** Held bytes are buf[head .. tail); never more than max of them. */
    private byte[] buf = new byte[64];
    private int head;
    private int tail;
    /** When the oldest held byte arrived (System.nanoTime), while any is held. */
    private long heldSince;
    /** When the latest bytes arrived. */
    private long lastFed;
    /** Delimited frames without a marker: dropping through the next delimiter. */
    private boolean discarding;
    /** How far past head the delimiter has been looked for already. */
    private int scanned;

    /** The drop being gathered, reported before the next frame or at the end of the call. */
    private byte[] pending = new byte[0];
    private int pendingLen;
    private Drop pendingReason;

    private volatile long frames;
    private volatile long droppedBytes;
    private final long[] dropCounts = new long[Drop.values().length];

    private FrameDecoder(Builder b, int least) {
        kind = b.kind;
        fixed = b.fixed;
        delimiter = b.delimiter;
        keepDelimiter = b.keepDelimiter;
        fieldOffset = b.fieldOffset;
        fieldSize = b.fieldSize;
        bigEndian = b.bigEndian;
        adjustment = b.adjustment;
        marker = b.marker;
        check = b.check;
        checkFrom = b.checkFrom;
        checkSize = check == null ? 0 : check.size();
        max = b.max;
        this.least = least;
        timeoutNanos = b.timeoutNanos;
    }

    /** The longest frame this decoder passes, and the most it holds. */
    public int maxFrameLength() {
        return max;
    }

    /** Whether frames carry a check. */
    public boolean hasCheck() {
        return check != null;
    }

    /** Frames given out so far. */
    public long frames() {
        return frames;
    }

    /** Bytes dropped so far, for any reason. */
    public long droppedBytes() {
        return droppedBytes;
    }

    /** Drops for this reason so far (adjacent ones within a call count once). */
    public long drops(Drop reason) {
        synchronized (dropCounts) {
            return dropCounts[reason.ordinal()];
        }
    }

    /** Bytes held now: the start of a frame not yet whole. */
    public int buffered() {
        return tail - head;
    }

    /**
     * Forgets the partial frame without reporting it (e.g. after a flush of
     * the port's input); the counters stay. A frame reader that stopped
     * leaves its decoder holding what it had, for the next to go on with.
     * Not while a reader thread feeds it.
     */
    public void reset() {
        head = tail = 0;
        discarding = false;
        scanned = 0;
    }

    /**
     * The fewest further bytes after which the decoder may have something new
     * to say: the rest of the frame when its length is known, else 1.
     */
    public int wanted() {
        int held = tail - head;
        int need = 1;
        if (!discarding && held >= marker.length && startsWithMarker(head)) {
            if (kind == FIXED) {
                need = fixed - held;
            } else if (kind == LENGTH_FIELD) {
                if (held < fieldOffset + fieldSize) {
                    need = fieldOffset + fieldSize - held;
                } else {
                    long total = frameLength();
                    if (total >= least && total <= max) need = (int) (total - held);
                }
            }
        }
        return Math.max(need, 1);
    }

    /** Feeds bytes that arrived now. */
    public void feed(byte[] data, Sink sink) {
        feed(data, 0, data.length, System.nanoTime(), sink);
    }

    /**
     * Feeds {@code data[off .. off + len)}, which arrived at {@code nowNanos}
     * ({@link System#nanoTime()}), and hands every frame and drop it completes
     * to {@code sink}. A partial frame older than the partial time-out is
     * dropped first.
     */
    public void feed(byte[] data, int off, int len, long nowNanos, Sink sink) {
        Objects.requireNonNull(sink, "sink");
        UartLinkPort.checkRange(data, off, len);
        expireHeld(nowNanos, sink);
        int before = tail - head;
        long consumed = 0;
        while (len > 0) {
            // Never more than max held: take what fits, decode, make room.
            if (head > 0 && tail + len > buf.length) compact();
            int room = Math.min(max - (tail - head), len);
            if (tail + room > buf.length) grow(tail + room);
            System.arraycopy(data, off, buf, tail, room);
            if (tail == head) heldSince = nowNanos;
            tail += room;
            off += room;
            len -= room;
            int h0 = head;
            decode(sink);
            consumed += head - h0;
            if (head == tail) head = tail = 0;
        }
        // The bytes held now all came in this call: their age starts now.
        if (consumed >= before) heldSince = nowNanos;
        lastFed = nowNanos;
        flushDrop(sink);
    }

    /**
     * Drops a partial frame older than the partial time-out at {@code nowNanos};
     * the reader thread calls it when no bytes came.
     */
    public void expire(long nowNanos, Sink sink) {
        expireHeld(nowNanos, sink);
        flushDrop(sink);
    }

    /** Nanoseconds until the partial frame times out, or -1 when none can. */
    public long nanosToExpiry(long nowNanos) {
        if (timeoutNanos == 0 || tail == head) return -1;
        return Math.max(0, heldSince + timeoutNanos - nowNanos);
    }

    /**
     * A partial frame that waited too long is dropped up to the next place
     * a frame could start, and what follows it decoded again: noise that
     * looked like a start with a long length must not take a whole frame
     * behind it down too. When the line has been quiet for the time-out,
     * every held byte is old and this goes on until none is held; otherwise
     * the bytes left count as new.
     */
    private void expireHeld(long nowNanos, Sink sink) {
        if (timeoutNanos == 0 || tail == head || nowNanos - heldSince < timeoutNanos) return;
        boolean allOld = nowNanos - lastFed >= timeoutNanos;
        do {
            int to;
            if (discarding || (kind == DELIMITED && marker.length == 0)) {
                to = tail;
                discarding = false;
            } else if (marker.length > 0) {
                to = findMarker(head + 1);
            } else {
                to = head + 1;
            }
            drop(to - head, Drop.TIMEOUT, sink);
            decode(sink);
        } while (allOld && tail > head);
        if (head == tail) head = tail = 0;
        heldSince = nowNanos;
    }

    // --- The one decoding loop ------------------------------------------------------

    /** Decodes what is held: frames out, bad bytes dropped, until more bytes are needed. */
    private void decode(Sink sink) {
        while (tail > head) {
            int held = tail - head;
            if (discarding) {
                int end = findDelimiter(head);
                if (end < 0) {
                    // Keep what could be the start of the delimiter.
                    int keep = Math.min(held, delimiter.length - 1);
                    if (held > keep) drop(held - keep, Drop.TOO_LONG, sink);
                    return;
                }
                drop(end - head, Drop.TOO_LONG, sink);
                discarding = false;
                continue;
            }
            if (marker.length > 0 && !syncToMarker(sink)) return;
            held = tail - head;
            long total;
            int body;  // the frame's bytes without a stripped delimiter
            if (kind == FIXED) {
                if (held < fixed) return;
                total = body = fixed;
            } else if (kind == LENGTH_FIELD) {
                if (held < fieldOffset + fieldSize) return;
                total = frameLength();
                if (total < least || total > max) {
                    resync(Drop.LENGTH, head + fieldOffset + fieldSize, sink);
                    continue;
                }
                if (held < total) return;
                body = (int) total;
            } else {
                int end = findDelimiter(head + marker.length);
                if (end < 0) {
                    if (held < max) return;
                    // A full buffer and no delimiter: this frame cannot end in time.
                    if (marker.length > 0) {
                        resync(Drop.TOO_LONG, head + max, sink);
                    } else {
                        discarding = true;
                    }
                    continue;
                }
                total = end - head;
                body = keepDelimiter ? (int) total : (int) total - delimiter.length;
                int content = (int) total - delimiter.length;
                if (content < least - delimiter.length) {
                    resync(Drop.LENGTH, end, sink);
                    continue;
                }
            }
            int checked = kind == DELIMITED ? (int) total - delimiter.length : body;
            if (check != null && !check.matches(buf, head + checkFrom, head + checked - checkSize)) {
                resync(Drop.CHECK, head + (int) total, sink);
                continue;
            }
            flushDrop(sink);
            byte[] frame = Arrays.copyOfRange(buf, head, head + body);
            head += (int) total;
            scanned = 0;
            frames++;
            sink.onFrame(frame);
        }
    }

    /**
     * Drops what comes before the start marker; false when the marker is not
     * (wholly) held yet, after keeping what could be its first bytes.
     */
    private boolean syncToMarker(Sink sink) {
        // At head when the marker, or a held tail that may grow into it, is there.
        int at = findMarker(head);
        drop(at - head, Drop.NOISE, sink);
        return tail - head >= marker.length;
    }

    /**
     * Drops the frame start at head that turned out wrong, up to the next
     * place a frame could start: the next marker within the bytes the
     * verdict was made on (head to {@code limit}, all held), or without a
     * marker the next byte, or for a delimited frame the delimiter's end
     * ({@code limit}). Only those bytes are looked at, so what is dropped for
     * this reason does not depend on how many more bytes happen to be held;
     * bytes after them up to a marker go as noise.
     */
    private void resync(Drop reason, int limit, Sink sink) {
        int to;
        if (marker.length > 0) {
            to = findMarker(head + 1, limit);
        } else if (kind == DELIMITED) {
            to = limit;
        } else {
            to = head + 1;
        }
        drop(to - head, reason, sink);
    }

    private int findMarker(int from) {
        return findMarker(from, tail);
    }

    /**
     * The first place in {@code [from, limit)} where the marker starts, or
     * where the bytes up to {@code limit} could still grow into it; limit
     * when neither.
     */
    private int findMarker(int from, int limit) {
        for (int i = from; i < limit; i++) {
            int n = Math.min(marker.length, limit - i);
            boolean same = true;
            for (int k = 0; k < n && same; k++) same = buf[i + k] == marker[k];
            if (same) return i;
        }
        return limit;
    }

    private boolean startsWithMarker(int at) {
        for (int k = 0; k < marker.length; k++) {
            if (buf[at + k] != marker[k]) return false;
        }
        return true;
    }

    /** The end (one past) of the first delimiter that starts at or after {@code from}, or -1. */
    private int findDelimiter(int from) {
        int start = Math.max(from, head + scanned);
        int n = delimiter.length;
        // Within the maximum only: a delimiter past it cannot end this frame.
        int last = Math.min(tail, head + max) - n;
        for (int i = start; i <= last; i++) {
            boolean same = true;
            for (int k = 0; k < n && same; k++) same = buf[i + k] == delimiter[k];
            if (same) return i + n;
        }
        scanned = Math.max(0, Math.max(start, last + 1) - head);
        return -1;
    }

    /** The frame's whole length from its length field (held). */
    private long frameLength() {
        long v = 0;
        int at = head + fieldOffset;
        for (int k = 0; k < fieldSize; k++) {
            int b = buf[at + (bigEndian ? k : fieldSize - 1 - k)] & 0xff;
            v = v << 8 | b;
        }
        return fieldOffset + fieldSize + v + adjustment;
    }

    /** Drops {@code n} bytes at head, gathered with an adjacent drop of the same reason. */
    private void drop(int n, Drop reason, Sink sink) {
        if (n <= 0) return;
        if (pendingReason != reason || pendingLen + n > max) flushDrop(sink);
        if (pendingLen + n > pending.length) pending = Arrays.copyOf(pending, Math.max(pendingLen + n, 2 * pending.length));
        System.arraycopy(buf, head, pending, pendingLen, n);
        pendingLen += n;
        pendingReason = reason;
        head += n;
        scanned = 0;
        droppedBytes += n;
    }

    private void flushDrop(Sink sink) {
        if (pendingLen == 0) return;
        byte[] bytes = Arrays.copyOf(pending, pendingLen);
        Drop reason = pendingReason;
        pendingLen = 0;
        pendingReason = null;
        if (pending.length > 4096) pending = new byte[0];
        synchronized (dropCounts) {
            dropCounts[reason.ordinal()]++;
        }
        sink.onDropped(bytes, reason);
    }

    private void compact() {
        System.arraycopy(buf, head, buf, 0, tail - head);
        tail -= head;
        head = 0;
    }

    private void grow(int need) {
        buf = Arrays.copyOf(buf, Math.min(Math.max(need, 2 * buf.length), Math.max(need, max)));
    }
}
