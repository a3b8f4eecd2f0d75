package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.NativeLog;
import java.io.ByteArrayOutputStream;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class DataNativesTest extends PtyFixture.OpenPort {
    static final String READ_TIMEOUT = "===== JNI : Read data : got Timeout or other Error happen =====";
    static final String DRIVER_NO_READABLE =
            "===== uartlink : no readable fd  : got Timeout or other Error happen =====";

    @BeforeEach
    void defaultBufferSizes() {
        // The bridge keeps its sizes across tests; start each from the defaults.
        assertEquals(1, uartlink.native_set_buf_size(512, 4096));
        NativeLog.drain();
    }

    static byte[] pattern(int n, long seed) {
        byte[] b = new byte[n];
        new Random(seed).nextBytes(b);
        return b;
    }

    /** Reads until a read comes back empty, concatenating what came. */
    static byte[] readAll(int timeoutMs) {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        byte[] got;
        while ((got = uartlink.native_read(timeoutMs)) != null) all.write(got, 0, got.length);
        return all.toByteArray();
    }

    @Test
    void bytesGoOutAndComeInExactly() {
        byte[] out = pattern(300, 1);
        assertEquals(300, uartlink.native_write(out, out.length, 1000));
        assertArrayEquals(out, pty.receive(300, 2000));

        byte[] in = pattern(100, 2);
        pty.send(in);
        assertArrayEquals(in, uartlink.native_read(2000));
    }

    @Test
    void writeSendsTheSmallerOfLengthAndArray() {
        byte[] out = pattern(10, 3);
        assertEquals(10, uartlink.native_write(out, 1000, 1000));
        assertArrayEquals(out, pty.receive(1000, 1000));
        assertEquals(4, uartlink.native_write(out, 4, 1000));
        assertArrayEquals(java.util.Arrays.copyOf(out, 4), pty.receive(1000, 1000));
    }

    @Test
    void nothingToSendIsMinusOneWithoutALogLine() {
        assertEquals(-1, uartlink.native_write(new byte[] {1, 2}, 0, 1000));
        assertEquals(-1, uartlink.native_write(new byte[] {1, 2}, -5, 1000));
        assertEquals(-1, uartlink.native_write(new byte[0], 10, 1000));
        assertEquals(-1, uartlink.native_write(null, 10, 1000));
        assertEquals(List.of(), NativeLog.drain());
        assertEquals(0, pty.receive(10, 300).length);
    }

    @Test
    void writeThatCannotOpenLogsTheFailLine() {
        assertTrue(uartlink.native_open("/nonexistent/ttyX"));
        NativeLog.drain();
        assertEquals(-1, uartlink.native_write(new byte[] {1}, 1, 100));
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(NativeLog.JNI, log.get(log.size() - 1).tag, log::toString);
        assertEquals("JNI: uartlink_write FAIL jres=-1", log.get(log.size() - 1).text, log::toString);
        assertEquals(1, NativeLog.count(log, NativeLog.DRIVER, NativeLog.ERROR, "send_data: open_uartlink_internal FAIL \n"));
    }

    @Test
    void writeIntoAFullLineTimesOutWithZero() {
        assertTrue(pty.fillTowardFarEnd() > 0);
        assertEquals(0, uartlink.native_write(new byte[] {1, 2, 3}, 3, 200));
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(1, NativeLog.count(log, NativeLog.JNI, NativeLog.ERROR, "JNI: uartlink_write FAIL jres=0"), log::toString);
        assertEquals(1, NativeLog.count(log, NativeLog.DRIVER, NativeLog.ERROR, "Fail : ret != fd_writeable"));
    }

    @Test
    void readWithNothingArrivingIsNullAndLogsBothLayers() {
        assertNull(uartlink.native_read(100));
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(1, NativeLog.count(log, NativeLog.DRIVER, NativeLog.ERROR, DRIVER_NO_READABLE), log::toString);
        assertEquals(1, NativeLog.count(log, NativeLog.JNI, NativeLog.ERROR, READ_TIMEOUT));
    }

    @Test
    void readAfterCloseIsNull() {
        assertTrue(uartlink.native_close());
        NativeLog.drain();
        pty.send(new byte[] {1, 2, 3});
        assertNull(uartlink.native_read(100));
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(1, NativeLog.count(log, NativeLog.DRIVER, NativeLog.ERROR,
                "uartlink : open_uartlink_internal/uartlink.block_open == 1 "), log::toString);
        assertEquals(1, NativeLog.count(log, NativeLog.DRIVER, NativeLog.ERROR, "read_data : open_uartlink_internal fail"));
        assertEquals(1, NativeLog.count(log, NativeLog.JNI, NativeLog.ERROR, READ_TIMEOUT));
    }

    @Test
    void aLongBurstComesOverSeveralReadsWithNothingLost() {
        byte[] in = pattern(10_000, 4);
        pty.send(in);
        byte[] first = uartlink.native_read(2000);
        assertNotNull(first);
        assertTrue(first.length >= 4096 - 512 && first.length < 4096, "first read: " + first.length);
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        all.write(first, 0, first.length);
        byte[] rest = readAll(1000);
        all.write(rest, 0, rest.length);
        assertArrayEquals(in, all.toByteArray());
    }

    @Test
    void refusedBufferSizes() {
        // No bulk buffer: refused, and the next read falls back to the defaults.
        assertEquals(-12, uartlink.native_set_buf_size(512, 0));
        pty.send(pattern(50, 5));
        assertArrayEquals(pattern(50, 5), uartlink.native_read(2000));

        // A refused size changes nothing in the bridge: a negative bulk size
        // leaves every later read working, on this port and the next.
        assertEquals(-12, uartlink.native_set_buf_size(512, -1));
        NativeLog.drain();
        pty.send(pattern(20, 6));
        assertArrayEquals(pattern(20, 6), uartlink.native_read(2000));
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(0, NativeLog.count(log, NativeLog.JNI, NativeLog.ERROR, "JNI: uartlink_read : response == NULL"), log::toString);
        assertTrue(uartlink.native_close());
        assertTrue(uartlink.native_open(pty.slavePath()));
        pty.send(pattern(30, 8));
        assertArrayEquals(pattern(30, 8), uartlink.native_read(2000));
        assertEquals(1, uartlink.native_set_buf_size(256, 2048));
        pty.send(pattern(20, 9));
        assertArrayEquals(pattern(20, 9), uartlink.native_read(2000));
    }

    @Test
    void aReadNeverReturnsMoreThanTheBridgeBufferNorLosesTheRest() {
        // The bridge keeps 2048; after close and open the driver is back at
        // 4096 while the bridge still reads into 2048 bytes.
        assertEquals(1, uartlink.native_set_buf_size(256, 2048));
        assertTrue(uartlink.native_close());
        assertTrue(uartlink.native_open(pty.slavePath()));
        byte[] in = pattern(6000, 7);
        pty.send(in);
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        byte[] got;
        while ((got = uartlink.native_read(1000)) != null) {
            assertTrue(got.length <= 2048, "read of " + got.length);
            all.write(got, 0, got.length);
        }
        assertArrayEquals(in, all.toByteArray());
    }

    @Test
    void closeWakesAReadThatWaitsWithoutLimit() throws Exception {
        for (int round = 0; round < 10; round++) {
            assertTrue(uartlink.native_open(pty.slavePath()));
            InLibrary<byte[]> read = InLibrary.start(() -> uartlink.native_read(-1)).awaitInNative();
            CompletableFuture<Boolean> close = CompletableFuture.supplyAsync(uartlink::native_close);
            assertTrue(close.get(5, TimeUnit.SECONDS));
            assertNull(read.get(5000));
        }
    }

    @Test
    void closeWakesAWriteThatWaitsWithoutLimit() throws Exception {
        assertTrue(pty.fillTowardFarEnd() > 0);
        InLibrary<Integer> write =
                InLibrary.start(() -> uartlink.native_write(new byte[] {1, 2, 3}, 3, -1)).awaitInNative();
        assertTrue(CompletableFuture.supplyAsync(uartlink::native_close).get(5, TimeUnit.SECONDS));
        assertEquals(-2, write.get(5000));
    }

    static final VarHandle BYTES = MethodHandles.arrayElementVarHandle(byte[].class);

    /**
     * A write only reads its array: stores that another thread makes into
     * it meanwhile are never put back to what they were. The storing thread
     * checks, before each store, that the slot still holds its last store.
     */
    @Test
    void writeNeverRevertsStoresOfAnotherThread() throws Exception {
        byte[] shared = new byte[64];
        byte[] last = new byte[64];  // the storer's own record of its stores
        AtomicBoolean stop = new AtomicBoolean();
        AtomicLong stores = new AtomicLong();
        AtomicLong reverted = new AtomicLong();
        Thread storer = new Thread(() -> {
            for (long k = 1; !stop.get(); k++) {
                int i = (int) (k % 64);
                if ((byte) BYTES.getVolatile(shared, i) != last[i]) reverted.incrementAndGet();
                last[i] = (byte) (k / 64 + 1);
                BYTES.setVolatile(shared, i, last[i]);
                stores.incrementAndGet();
            }
        });
        storer.start();
        int writes = 0;
        try {
            // One byte each, so the write's pause is short; the whole array is
            // what the copy-back would have put back.
            for (; writes < 1500 && reverted.get() == 0; writes++) {
                assertEquals(1, uartlink.native_write(shared, 1, 1000));
                if (writes % 500 == 499) pty.receive(1 << 16, 20);
            }
        } finally {
            stop.set(true);
            storer.join(5000);
        }
        assertTrue(stores.get() > writes, "the storer ran " + stores.get() + " stores");
        assertEquals(0, reverted.get(), "stores reverted in " + writes + " writes beside " + stores.get() + " stores");
    }
}
