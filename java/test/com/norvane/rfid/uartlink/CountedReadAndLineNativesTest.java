package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.Arrays;
import java.util.Random;
import org.junit.jupiter.api.Test;

/**
 * What the bridge adds to read_count, flush_port, bytes_available, send_break
 * and set_dtr (the driver's behaviour is tested in tests/): the array made
 * for the bytes, null for none, and the status left for the calling thread.
 */
class CountedReadAndLineNativesTest extends PtyFixture.OpenPort {
    static byte[] pattern(int n, long seed) {
        byte[] b = new byte[n];
        new Random(seed).nextBytes(b);
        return b;
    }

    void awaitAvailable(int n) throws InterruptedException {
        for (int i = 0; i < 2000 && uartlink.native_available() < n; i++) Thread.sleep(1);
    }

    @Test
    void readCountGivesAnArrayOfExactlyTheBytesAndLeavesTheRest() throws InterruptedException {
        byte[] sent = pattern(30, 1);
        pty.send(sent);
        awaitAvailable(30);
        byte[] first = uartlink.native_read_count(20, 2000);
        assertArrayEquals(Arrays.copyOf(sent, 20), first);
        assertEquals(uartlink.STATUS_OK, uartlink.native_last_status());
        assertEquals(10, uartlink.native_available());
        // Fewer than asked by the time-out: an array of just those, and the status says time-out.
        assertArrayEquals(Arrays.copyOfRange(sent, 20, 30), uartlink.native_read_count(64, 300));
        assertEquals(uartlink.STATUS_TIMEOUT, uartlink.native_last_status());
    }

    @Test
    void readCountIsNullWhenNothingCameOrTheCountIsRefused() {
        assertNull(uartlink.native_read_count(8, 100));
        assertEquals(uartlink.STATUS_TIMEOUT, uartlink.native_last_status());
        pty.send(new byte[] {1, 2, 3});
        for (int count : new int[] {0, -1, 65537, Integer.MIN_VALUE}) {
            assertNull(uartlink.native_read_count(count, 100), "count " + count);
            assertEquals(uartlink.STATUS_INVALID, uartlink.native_last_status(), "count " + count);
        }
        assertArrayEquals(new byte[] {1, 2, 3}, uartlink.native_read_count(3, 300));
        assertEquals(uartlink.STATUS_OK, uartlink.native_last_status());
    }

    @Test
    void flushAndAvailable() throws InterruptedException {
        assertEquals(0, uartlink.native_available());
        pty.send(pattern(12, 2));
        awaitAvailable(12);
        assertEquals(12, uartlink.native_available());
        assertEquals(0, uartlink.native_flush(uartlink.FLUSH_OUTPUT));
        assertEquals(12, uartlink.native_available());
        assertEquals(0, uartlink.native_flush(uartlink.FLUSH_BOTH));
        assertEquals(0, uartlink.native_available());
        assertEquals(uartlink.STATUS_OK, uartlink.native_last_status());
        assertEquals(0, uartlink.native_flush(uartlink.FLUSH_INPUT));
        assertEquals(-1, uartlink.native_flush(3));
        assertEquals(uartlink.STATUS_INVALID, uartlink.native_last_status());
    }

    @Test
    void breakAndDtr() {
        assertEquals(0, uartlink.native_send_break(5));
        assertEquals(uartlink.STATUS_OK, uartlink.native_last_status());
        assertEquals(-1, uartlink.native_send_break(0));
        assertEquals(uartlink.STATUS_INVALID, uartlink.native_last_status());
        // A pty has no modem lines: the failure and its errno (ENOTTY) reach Java.
        for (boolean on : new boolean[] {true, false}) {
            assertEquals(-1, uartlink.native_set_dtr(on));
            assertEquals(uartlink.STATUS_FAILED, uartlink.native_last_status());
            assertEquals(25, uartlink.native_last_errno());
        }
    }

    @Test
    void afterACloseEveryOneFailsWithStatusClosed() {
        uartlink.native_close();
        assertNull(uartlink.native_read_count(4, 100));
        assertEquals(uartlink.STATUS_CLOSED, uartlink.native_last_status());
        assertEquals(-1, uartlink.native_flush(uartlink.FLUSH_BOTH));
        assertEquals(uartlink.STATUS_CLOSED, uartlink.native_last_status());
        assertEquals(-1, uartlink.native_available());
        assertEquals(-1, uartlink.native_send_break(5));
        assertEquals(-1, uartlink.native_set_dtr(true));
        assertEquals(uartlink.STATUS_CLOSED, uartlink.native_last_status());
    }
}
