package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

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

    @Test
    void aShortGapSplitsTheExchangesAndZeroRestoresTheDefault() throws Exception {
        assertEquals(0, uartlink.native_set_burst_gap(5));
        byte[][] split = twoPieces();
        assertEquals(2, split.length);
        assertArrayEquals(FIRST, split[0]);
        assertArrayEquals(SECOND, split[1]);

        assertEquals(0, uartlink.native_set_burst_gap(0));
        byte[][] whole = twoPieces();
        assertEquals(1, whole.length);
        byte[] both = Arrays.copyOf(FIRST, 40);
        System.arraycopy(SECOND, 0, both, 20, 20);
        assertArrayEquals(both, whole[0]);
    }

    @Test
    void valuesOutOfRangeAreRefusedAndChangeNothing() throws Exception {
        assertEquals(0, uartlink.native_set_burst_gap(5));
        for (int bad : new int[] {-1, 10001, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
            assertEquals(-1, uartlink.native_set_burst_gap(bad), "gap " + bad);
        }
        assertEquals(2, twoPieces().length);
        assertEquals(0, uartlink.native_set_burst_gap(10000));
        assertEquals(0, uartlink.native_set_burst_gap(1));
    }

    @Test
    void theGapOutlivesACloseAndNeedsNoPort() throws Exception {
        assertEquals(true, uartlink.native_close());
        assertEquals(0, uartlink.native_set_burst_gap(5));
        assertNull(uartlink.native_read(0));
        assertEquals(true, uartlink.native_open(pty.slavePath()));
        assertEquals(2, twoPieces().length);
    }
}
