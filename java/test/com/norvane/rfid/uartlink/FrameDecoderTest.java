package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The frame decoders as pure functions of bytes in, frames out. */
class FrameDecoderTest {

    /** Everything a decoder gave, in order. */
    static final class Collected implements FrameDecoder.Sink {
        final List<String> frames = new ArrayList<>();
        final ByteArrayOutputStream dropped = new ByteArrayOutputStream();
        final Map<FrameDecoder.Drop, Integer> droppedBy = new EnumMap<>(FrameDecoder.Drop.class);

        @Override public void onFrame(byte[] frame) {
            frames.add(hex(frame));
        }

        @Override public void onDropped(byte[] bytes, FrameDecoder.Drop reason) {
            assertTrue(bytes.length > 0, "an empty drop");
            dropped.write(bytes, 0, bytes.length);
            droppedBy.merge(reason, bytes.length, Integer::sum);
        }
    }

    static String hex(byte[] b) {
        StringBuilder sb = new StringBuilder();
        for (byte x : b) sb.append(sb.length() == 0 ? "" : " ").append(String.format("%02x", x & 0xff));
        return sb.toString();
    }

    static byte[] cat(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] p : parts) out.write(p, 0, p.length);
        return out.toByteArray();
    }

    /** A demo module frame: a0 LEN ADDR CMD DATA... CK. */
    static byte[] demo(int cmd, int... data) {
        byte[] f = new byte[data.length + 5];
        f[0] = (byte) 0xa0;
        f[1] = (byte) (f.length - 1);
        f[2] = 0x01;
        f[3] = (byte) cmd;
        for (int i = 0; i < data.length; i++) f[4 + i] = (byte) data[i];
        int sum = 0;
        for (int i = 0; i < f.length - 1; i++) sum += f[i];
        f[f.length - 1] = (byte) -sum;
        return f;
    }

    static FrameDecoder demoDecoder() {
        return FrameDecoder.lengthField(1, 1, ByteOrder.BIG_ENDIAN, -1).startMarker((byte) 0xa0)
                .check(FrameDecoder.Check.sumComplement()).maxFrameLength(64).build();
    }

    static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.ISO_8859_1);
    }

    /** Appends a check value computed by trying every value (the checks have no other way out). */
    static byte[] withCheck(FrameDecoder.Check check, int from, byte[] body) {
        byte[] f = Arrays.copyOf(body, body.length + check.size());
        for (long v = 0; v < 1L << (8 * check.size()); v++) {
            for (int k = 0; k < check.size(); k++) f[body.length + k] = (byte) (v >>> (8 * k));
            if (check.matches(f, from, body.length)) return f;
        }
        throw new AssertionError("no check value fits");
    }

    static byte[] corrupt(byte[] f) {
        byte[] c = f.clone();
        c[c.length - 1] ^= 0x5a;
        return c;
    }

    /** A decoder kind, the good frames it must find, and a stream holding them among bad bytes. */
    static Stream<Arguments> kinds() {
        FrameDecoder.Check crc = FrameDecoder.Check.crc16Modbus();
        FrameDecoder.Check ccitt = FrameDecoder.Check.crc16Ccitt();
        byte[] t1 = demo(0x89, 0x01, 0x34, 0x00, 0xe2, 0x00, 0x00, 0x17, 0x22, 0x0a, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x58);
        byte[] t2 = demo(0x72, 0x01, 0x07);
        byte[] t3 = demo(0x8a, 0xa0, 0xa0, 0x03);  // markers inside the data
        byte[] hostile = {(byte) 0xa0, (byte) 0xff, 0x01};  // says 256 bytes: above the maximum
        byte[] shortLen = {(byte) 0xa0, 0x01};               // says 2 bytes: too short for the check

        byte[] f1 = withCheck(FrameDecoder.Check.xor(), 0, new byte[] {0x55, 1, 2, 3, 4, 5});
        byte[] f2 = withCheck(FrameDecoder.Check.xor(), 0, new byte[] {0x55, 0x55, 0x55, 9, 8, 7});

        byte[] l1 = withCheck(crc, 1, cat(ascii("$"), ascii("GPX,1,2")));
        byte[] l2 = withCheck(crc, 1, cat(ascii("$"), ascii("Q")));

        byte[] m1 = withCheck(ccitt, 2, new byte[] {(byte) 0xaa, 0x55, 0x00, 0x03, 0x10, 0x20, 0x30});
        byte[] m2 = withCheck(ccitt, 2, new byte[] {(byte) 0xaa, 0x55, 0x00, 0x00});
        byte[] m3 = withCheck(ccitt, 2, new byte[] {(byte) 0xaa, 0x55, 0x00, 0x01, (byte) 0xaa});

        byte[] w1 = cat(new byte[] {0, 0, 0, 3}, ascii("abc"));
        byte[] w2 = cat(new byte[] {0, 0, 0, 0});

        return Stream.of(
                Arguments.of("length field: the demo module's frames", "length=1:1,adjust=-1,start=a0,check=sum,max=64",
                        (Function<Void, FrameDecoder>) v -> demoDecoder(),
                        cat(ascii("xyz"), t1, hostile, t2, corrupt(t2), shortLen, t3, new byte[] {0x00, (byte) 0xa0}, t1),
                        Arrays.asList(hex(t1), hex(t2), hex(t3), hex(t1))),
                Arguments.of("fixed length with a start marker and an XOR", "fixed=7,start=55,check=xor",
                        (Function<Void, FrameDecoder>) v -> FrameDecoder.fixedLength(7).startMarker((byte) 0x55)
                                .check(FrameDecoder.Check.xor()).build(),
                        cat(new byte[] {1, 2}, f1, corrupt(f1), f2, new byte[] {0x55}, f1),
                        Arrays.asList(hex(f1), hex(f2), hex(f1))),
                Arguments.of("delimiter of two bytes, stripped, with a start marker and CRC-16/MODBUS", "delim=0d0a,start=24,check=crc16-modbus,check-from=1,max=32",
                        (Function<Void, FrameDecoder>) v -> FrameDecoder.delimited(ascii("\r\n"), false)
                                .startMarker((byte) '$').check(crc).checkFrom(1).maxFrameLength(32).build(),
                        cat(ascii("junk\r"), l1, ascii("\r\n"), corrupt(l1), ascii("\r\n"),
                                ascii("$" + "x".repeat(40) + "\r\n"), l2, ascii("\r\n"), ascii("\r\n\r"),
                                l1, ascii("\r\n")),
                        Arrays.asList(hex(l1), hex(l2), hex(l1))),
                Arguments.of("delimiter kept, no marker: a line too long is dropped through its end", "delim=0a,keep,max=8",
                        (Function<Void, FrameDecoder>) v -> FrameDecoder.delimited(ascii("\n"), true).maxFrameLength(8)
                                .build(),
                        cat(ascii("ok\n"), ascii("far too long a line\n"), ascii("\n"), ascii("again\n")),
                        Arrays.asList("6f 6b 0a", "0a", "61 67 61 69 6e 0a")),
                Arguments.of("length field of two bytes after a two-byte marker, CRC-16/CCITT", "length=2:2,adjust=2,start=aa55,check=crc16-ccitt,check-from=2,max=40",
                        (Function<Void, FrameDecoder>) v -> FrameDecoder.lengthField(2, 2, ByteOrder.BIG_ENDIAN, 2)
                                .startMarker((byte) 0xaa, (byte) 0x55).check(ccitt).checkFrom(2)
                                .maxFrameLength(40).build(),
                        cat(new byte[] {(byte) 0xaa, 0x00, (byte) 0xaa}, m1, new byte[] {(byte) 0xaa, 0x55, (byte) 0xff,
                                (byte) 0xff}, m2, corrupt(m3), m3, new byte[] {(byte) 0xaa}, m1),
                        Arrays.asList(hex(m1), hex(m2), hex(m3), hex(m1))),
                Arguments.of("length field of four bytes, no marker, no check", "length=0:4,max=16",
                        (Function<Void, FrameDecoder>) v -> FrameDecoder.lengthField(0, 4, ByteOrder.BIG_ENDIAN, 0)
                                .maxFrameLength(16).build(),
                        cat(w1, new byte[] {0x7f, (byte) 0xff, (byte) 0xff, (byte) 0xff}, w2, w1),
                        Arrays.asList(hex(w1), hex(w2), hex(w1))));
    }

    static Collected decode(FrameDecoder d, byte[] stream, int[] cuts) {
        Collected c = new Collected();
        int from = 0;
        for (int cut : cuts) {
            d.feed(stream, from, cut - from, 0, c);
            assertTrue(d.buffered() <= d.maxFrameLength(), "holds " + d.buffered());
            from = cut;
        }
        d.feed(stream, from, stream.length - from, 0, c);
        return c;
    }

    /**
     * The main invariant: the same frames and the same dropped bytes (in the
     * same order, for the same reasons) whatever the stream is cut into:
     * all at once, single bytes, two pieces at every split point, and random
     * chunks.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("kinds")
    void theSameFramesFromEveryChunking(String name, String format, Function<Void, FrameDecoder> make, byte[] stream,
            List<String> good) {
        Collected whole = decode(make.apply(null), stream, new int[0]);
        assertEquals(good, whole.frames, "all at once");
        assertTrue(whole.dropped.size() > 0, "the stream has bad bytes to drop");
        // The bring-up tool's text for the same decoder (its own tests use the same texts) decodes alike.
        Collected parsed = decode(FrameDecoder.parse(format).build(), stream, new int[0]);
        assertEquals(whole.frames, parsed.frames, format);
        assertEquals(whole.droppedBy, parsed.droppedBy, format);
        List<int[]> chunkings = new ArrayList<>();
        int[] singles = new int[stream.length - 1];
        for (int i = 0; i < singles.length; i++) singles[i] = i + 1;
        chunkings.add(singles);
        for (int i = 1; i < stream.length; i++) chunkings.add(new int[] {i});
        Random random = new Random(27);
        for (int round = 0; round < 50; round++) {
            List<Integer> cuts = new ArrayList<>();
            for (int at = 1 + random.nextInt(5); at < stream.length; at += 1 + random.nextInt(9)) cuts.add(at);
            chunkings.add(cuts.stream().mapToInt(Integer::intValue).toArray());
        }
        for (int[] cuts : chunkings) {
            FrameDecoder d = make.apply(null);
            Collected c = decode(d, stream, cuts);
            String how = "cut at " + Arrays.toString(cuts);
            assertEquals(whole.frames, c.frames, how);
            assertEquals(hex(whole.dropped.toByteArray()), hex(c.dropped.toByteArray()), how);
            assertEquals(whole.droppedBy, c.droppedBy, how);
            assertEquals(good.size(), d.frames(), how);
            assertEquals(whole.dropped.size(), d.droppedBytes(), how);
            assertEquals(0, d.buffered(), how);
        }
    }

    /** Check values of the ready-made checks on the usual test string. */
    @Test
    void theChecksGiveTheirStandardValuesFor123456789() {
        byte[] text = ascii("123456789");
        Object[][] cases = {
            {FrameDecoder.Check.crc16Ccitt(), new byte[] {0x29, (byte) 0xb1}},  // high byte first
            {FrameDecoder.Check.crc16Modbus(), new byte[] {0x37, 0x4b}},        // low byte first
            {FrameDecoder.Check.crc16(0x1021, 0x0000, true, 0, ByteOrder.LITTLE_ENDIAN), new byte[] {(byte) 0x89, 0x21}},
            {FrameDecoder.Check.crc16(0x1021, 0x0000, false, 0, ByteOrder.BIG_ENDIAN), new byte[] {0x31, (byte) 0xc3}},
            {FrameDecoder.Check.xor(), new byte[] {0x31}},
            {FrameDecoder.Check.sumComplement(), new byte[] {(byte) 0x23}},  // the sum is 0x1dd
        };
        for (Object[] c : cases) {
            FrameDecoder.Check check = (FrameDecoder.Check) c[0];
            byte[] f = cat(text, (byte[]) c[1]);
            assertTrue(check.matches(f, 0, text.length), hex((byte[]) c[1]));
            f[f.length - 1] ^= 1;
            assertFalse(check.matches(f, 0, text.length), hex((byte[]) c[1]) + " with a bit flipped");
        }
    }

    /**
     * A hostile stream (random bytes full of start markers and huge lengths,
     * or a line that never ends) never makes a decoder hold more than its
     * maximum, and the good frame after it is found.
     */
    @Test
    void hostileInputIsBoundedAndTheNextGoodFrameIsFound() {
        Random random = new Random(5);
        byte[] noise = new byte[200_000];
        random.nextBytes(noise);
        for (int i = 0; i < noise.length; i += 7) noise[i] = (byte) 0xa0;
        byte[] good = demo(0x72, 0x01, 0x07);
        FrameDecoder[] decoders = {
            demoDecoder(),
            FrameDecoder.lengthField(0, 4, ByteOrder.LITTLE_ENDIAN, 0).maxFrameLength(100).build(),
            FrameDecoder.delimited(new byte[] {0x0d, 0x0a}, false).maxFrameLength(50).build(),
        };
        for (FrameDecoder d : decoders) {
            Collected c = new Collected();
            for (int off = 0; off < noise.length; ) {
                int n = Math.min(noise.length - off, 1 + random.nextInt(3000));
                d.feed(noise, off, n, 0, c);
                assertTrue(d.buffered() <= d.maxFrameLength(), "holds " + d.buffered());
                off += n;
            }
            int before = c.frames.size();
            if (d == decoders[0]) {
                // A marker and a length at the very end may still be waited
                // for; a maximum frame's worth of good frames settles it.
                byte[] goods = new byte[0];
                while (goods.length <= d.maxFrameLength() + good.length) goods = cat(goods, good);
                d.feed(goods, 0, goods.length, 0, c);
                assertTrue(c.frames.size() > before);
                assertEquals(hex(good), c.frames.get(c.frames.size() - 1));
            } else if (d == decoders[2]) {
                d.feed(ascii("\r\nline\r\n"), 0, 8, 0, c);
                assertEquals("6c 69 6e 65", c.frames.get(c.frames.size() - 1));
            }
            assertTrue(d.droppedBytes() > noise.length / 2, "dropped " + d.droppedBytes());
        }
    }

    /** A partial frame older than the time-out is dropped, at the next bytes or when the reader looks. */
    @Test
    void aPartialFrameOlderThanTheTimeOutIsDropped() {
        FrameDecoder d = FrameDecoder.lengthField(1, 1, ByteOrder.BIG_ENDIAN, -1).startMarker((byte) 0xa0)
                .check(FrameDecoder.Check.sumComplement()).partialTimeout(100).build();
        byte[] f = demo(0x72, 0x01, 0x07);
        long ms = 1_000_000L;
        Collected c = new Collected();
        // Half a frame whose rest never comes; 150 ms later a whole frame.
        d.feed(f, 0, 3, 0, c);
        assertEquals(f.length - 3, d.wanted(), "it knows what is missing");
        assertEquals(100 * ms, d.nanosToExpiry(0));
        d.expire(99 * ms, c);
        assertEquals(3, d.buffered(), "not old yet");
        d.feed(f, 0, f.length, 150 * ms, c);
        assertEquals(Arrays.asList(hex(f)), c.frames);
        assertEquals(Integer.valueOf(3), c.droppedBy.get(FrameDecoder.Drop.TIMEOUT));
        // Bytes that keep coming do not keep a stale start alive: age counts from the frame's first byte.
        d.feed(f, 0, 2, 200 * ms, c);
        d.feed(f, 2, 1, 260 * ms, c);
        d.expire(301 * ms, c);
        assertEquals(0, d.buffered());
        assertEquals(2, d.drops(FrameDecoder.Drop.TIMEOUT));
        // Bytes left after a frame that a feed completed start their own clock.
        byte[] two = cat(f, f);
        d.feed(two, 0, 3, 400 * ms, c);
        d.feed(two, 3, f.length - 3 + 2, 450 * ms, c);
        assertEquals(2, d.buffered());
        assertEquals(100 * ms, d.nanosToExpiry(450 * ms));
        assertEquals(Arrays.asList(hex(f), hex(f)), c.frames);
        // Noise that looks like the start of a long frame, a whole frame
        // after it, then silence: the time-out drops the false start and
        // finds the frame it swallowed.
        c.frames.clear();
        d.expire(1000 * ms, c);
        d.feed(cat(new byte[] {(byte) 0xa0, 0x30}, f), 0, 2 + f.length, 1100 * ms, c);
        assertEquals(0, c.frames.size(), "the false start waits for its 48 bytes");
        d.expire(1250 * ms, c);
        assertEquals(Arrays.asList(hex(f)), c.frames);
        assertEquals(0, d.buffered());
    }

    /** Format texts that are malformed or name frames that could never pass, refused with the reason. */
    @Test
    void badFormatTextsAreRefusedWithTheReason() {
        String[][] bad = {
            {"", "an empty item"},
            {"start=a0", "the kind comes first"},
            {"fixed=0", "fixed: 0 is out of range"},
            {"fixed=x", "'x' is not an integer"},
            {"fixed=2,start=0102,check=xor", "cannot hold the marker and the check"},
            {"fixed=4,max=9", "maximum is its length"},
            {"length=1", "OFFSET:SIZE"},
            {"length=0:3", "not 3"},
            {"delim=", "no hex bytes"},
            {"delim=0a0", "odd number of hex digits"},
            {"delim=0a,order=le", "not an option of this kind"},
            {"fixed=3,check=crc32", "not xor, sum"},
            {"fixed=3,fixed=4", "one of fixed="},
            {"fixed=3,check", "needs '=VALUE'"},
        };
        for (String[] b : bad) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                    () -> FrameDecoder.parse(b[0]).build(), b[0]);
            assertTrue(e.getMessage().contains(b[1]), b[0] + ": " + e.getMessage());
        }
        FrameDecoder d = FrameDecoder.parse("length=1:2,order=le,adjust=-2,start=0x55,max=300,timeout=50").build();
        assertEquals(300, d.maxFrameLength());
        Collected c = new Collected();
        d.feed(new byte[] {0x55, 0x03, 0x00, (byte) 0xaa}, 0, 4, 0, c);
        assertEquals(Arrays.asList("55 03 00 aa"), c.frames, "little-endian 3, adjusted: 1 + 2 + 3 - 2 bytes");
        d.feed(new byte[] {0x55, 0x09}, 0, 2, 0, c);
        d.expire(60_000_000L, c);
        assertEquals(Integer.valueOf(2), c.droppedBy.get(FrameDecoder.Drop.TIMEOUT));
    }

    @Test
    void settingsThatNoFrameCouldPassAreRefused() {
        Runnable[] bad = {
            () -> FrameDecoder.fixedLength(0),
            () -> FrameDecoder.fixedLength(2).startMarker((byte) 1, (byte) 2).check(FrameDecoder.Check.xor()).build(),
            () -> FrameDecoder.lengthField(0, 3, ByteOrder.BIG_ENDIAN, 0),
            () -> FrameDecoder.lengthField(10, 2, ByteOrder.BIG_ENDIAN, 0).maxFrameLength(8).build(),
            () -> FrameDecoder.delimited(new byte[0], true),
            () -> FrameDecoder.delimited(new byte[] {0}, true).maxFrameLength(FrameDecoder.MAX_FRAME_LIMIT + 1),
        };
        for (Runnable r : bad) assertThrows(IllegalArgumentException.class, r::run);
    }
}
