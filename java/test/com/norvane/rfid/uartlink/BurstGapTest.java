package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.NativeLog;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class BurstGapTest extends PtyFixture.OpenPort {
    static final byte[] FIRST = DataNativesTest.pattern(20, 41);
    static final byte[] SECOND = DataNativesTest.pattern(20, 42);

    @BeforeEach
    void defaultSizes() {
        assertEquals(1, uartlink.native_set_buf_size(512, 4096));
        NativeLog.drain();
    }

    @AfterEach
    void defaultGap() {
        assertEquals(0, uartlink.native_set_burst_gap(0));
    }

    /** 20 bytes, 200 ms of silence, 20 more: what the reads return, until one is empty. */
    byte[][] twoPieces() throws Exception {
        CompletableFuture<Void> farEnd = CompletableFuture.runAsync(() -> {
            try {
                Thread.sleep(50);
                pty.send(FIRST);
                Thread.sleep(200);
                pty.send(SECOND);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        });
        byte[][] reads = new byte[4][];
        int n = 0;
        byte[] got;
        while (n < reads.length && (got = uartlink.native_read(1000)) != null) reads[n++] = got;
        farEnd.get();
        return Arrays.copyOf(reads, n);
    }

    /**
     * What only the Java side shows: the native hands the value to the driver
     * and its answer back, with no port open too, and the gap it set splits
     * what native_read returns. The gap's own rules (its range, its timing,
     * zero restoring the line's silence, the waits it costs) are the driver's
     * tests (tests/burst_gap_test.cpp and the chunk cases beside it).
     */
    @Test
    void aGapSetWithNoPortOpenSplitsTheReadsAndARefusedOneChangesNothing() throws Exception {
        assertTrue(uartlink.native_close());
        assertEquals(0, uartlink.native_set_burst_gap(5));
        assertEquals(-1, uartlink.native_set_burst_gap(10001));
        assertTrue(uartlink.native_open(pty.slavePath()));
        byte[][] split = twoPieces();
        assertEquals(2, split.length);
        assertArrayEquals(FIRST, split[0]);
        assertArrayEquals(SECOND, split[1]);
    }
}
