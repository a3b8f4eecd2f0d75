package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.concurrent.ExecutionException;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The counted read, the receive count, flush, break and DTR, against the module simulator. */
class UartLinkPortLineCallsTest {
    static final byte[] INVENTORY = UartLinkPortExchangeTest.INVENTORY;
    static final byte[] TAG = UartLinkPortExchangeTest.TAG;

    Simulator sim;
    UartLinkPort port;

    @BeforeEach
    void start() throws Exception {
        sim = Simulator.start(UartLinkPortExchangeTest.RULES);
        port = UartLinkPort.open(sim.path(), SerialSettings.raw8N1(115200));
    }

    @AfterEach
    void stop() throws Exception {
        port.close();
        sim.close();
    }

    static long msSince(long t) {
        return (System.nanoTime() - t) / 1_000_000;
    }

    /** Waits until the tty holds {@code n} bytes, for at most 5 s. */
    void awaitAvailable(int n) throws Exception {
        long t = System.nanoTime();
        while (port.available() < n && msSince(t) < 5000) Thread.sleep(5);
        assertEquals(n, port.available());
    }

    @Test
    void aCountedReadReturnsAsSoonAsTheBytesAreIn() throws Exception {
        port.write(INVENTORY, 1000);
        long t = System.nanoTime();
        byte[] head = port.read(4, 2000);
        byte[] rest = port.read(TAG.length - 4, 2000);
        long ms = msSince(t);
        assertArrayEquals(Arrays.copyOf(TAG, 4), head);
        assertArrayEquals(Arrays.copyOfRange(TAG, 4, TAG.length), rest);
        // The answer takes about 25 ms; a read of one burst would wait for the half second of silence.
        assertTrue(ms < 450, "the counted reads took " + ms + " ms");

        t = System.nanoTime();
        assertEquals(0, port.read(8, 300).length, "nothing in time: an empty array");
        assertTrue(msSince(t) >= 250, "waited " + msSince(t) + " ms");
        for (int bad : new int[] {0, -1, 65537}) {
            assertThrows(IllegalArgumentException.class, () -> port.read(bad, 100), "count " + bad);
        }
    }

    /** A counted read that falls short tells the time-out from the burst gap. */
    @Test
    void aCountedReadSaysWhatEndedIt() throws Exception {
        assertEquals(null, port.lastCountedRead(), "no counted read yet");
        port.write(INVENTORY, 1000);
        assertArrayEquals(TAG, port.read(TAG.length, 2000));
        assertEquals(UartLinkPort.CountedEnd.COUNT, port.lastCountedRead());

        port.write(INVENTORY, 1000);
        assertArrayEquals(TAG, port.read(TAG.length + 5, 400));
        assertEquals(UartLinkPort.CountedEnd.TIMEOUT, port.lastCountedRead());

        assertEquals(0, port.read(8, 100).length);
        assertEquals(UartLinkPort.CountedEnd.TIMEOUT, port.lastCountedRead());

        port.setBurstGap(50);
        port.write(INVENTORY, 1000);
        long t = System.nanoTime();
        assertArrayEquals(TAG, port.read(TAG.length + 5, 10000));
        assertEquals(UartLinkPort.CountedEnd.GAP, port.lastCountedRead());
        assertTrue(msSince(t) < 5000, "the gap, not the time-out, ended it: " + msSince(t) + " ms");
        // Each thread has its own.
        assertEquals(null, java.util.concurrent.CompletableFuture.supplyAsync(port::lastCountedRead).get());
    }

    /**
     * The example of docs/java-api.md, "Reads of a known length", as it
     * stands there: the module's length byte counts itself and the bytes
     * after it, so the rest is one byte less than it says.
     */
    @Test
    void theKnownLengthExampleOfTheDocumentReadsOneWholeFrame() throws Exception {
        // The example is the natives', on the default port: the tty is given
        // to it from UartLinkPort's port, set as that left it.
        port.close();
        assertTrue(uartlink.native_open(sim.path()));
        try {
            assertEquals(INVENTORY.length, uartlink.native_write(INVENTORY, INVENTORY.length, 1000));
            knownLengthExample();
            assertEquals(0, uartlink.native_available(), "nothing of the frame is left behind");
        } finally {
            uartlink.native_close();
        }
    }

    private void knownLengthExample() {
        byte[] frame = null;
        // --- as in the document
        byte[] head = uartlink.native_read_count(2, 1000);      // 0xA0 and the length
        if (head != null && head.length == 2 && (head[1] & 0xFF) >= 2) {
            byte[] rest = uartlink.native_read_count((head[1] & 0xFF) - 1, 100);
            // --- end of the example
            assertEquals(uartlink.STATUS_OK, uartlink.native_last_status(), "the rest came whole, not at the time-out");
            frame = new byte[2 + rest.length];
            System.arraycopy(head, 0, frame, 0, 2);
            System.arraycopy(rest, 0, frame, 2, rest.length);
        }
        assertArrayEquals(TAG, frame);
    }

    @Test
    void availableCountsWhatTheTtyHoldsAndFlushDiscardsIt() throws Exception {
        assertEquals(0, port.available());
        port.write(INVENTORY, 1000);
        awaitAvailable(TAG.length);
        assertEquals(TAG.length, port.getInputStream().available());
        port.flush(UartLinkPort.Flush.INPUT);
        assertEquals(0, port.available());
        assertEquals(0, port.read(300).length, "the answer was discarded");

        port.write(INVENTORY, 1000);
        awaitAvailable(TAG.length);
        port.flush(UartLinkPort.Flush.OUTPUT);
        assertEquals(TAG.length, port.available(), "the output queue only");
        port.flush(UartLinkPort.Flush.BOTH);
        assertEquals(0, port.available());
    }

    @Test
    void aBreakIsHeldForItsTimeAndACloseCutsItShort() throws Exception {
        long t = System.nanoTime();
        port.sendBreak(40);
        assertTrue(msSince(t) >= 40, "the break lasted " + msSince(t) + " ms");
        assertThrows(IllegalArgumentException.class, () -> port.sendBreak(0));
        assertThrows(IllegalArgumentException.class, () -> port.sendBreak(10001));
        // The line still carries the exchange after a break.
        port.write(INVENTORY, 1000);
        assertArrayEquals(TAG, port.read(TAG.length, 2000));

        InLibrary<Void> longBreak = InLibrary.<Void>start(() -> {
            port.sendBreak(10000);
            return null;
        }).awaitInNative();
        t = System.nanoTime();
        port.close();
        assertTrue(msSince(t) < 1500, "close took " + msSince(t) + " ms");
        ExecutionException e = assertThrows(ExecutionException.class, () -> longBreak.get(5000));
        assertTrue(((UartLinkException) e.getCause()).isClosed(), e.getCause().getMessage());
    }

    @Test
    void dtrOnAPseudoTerminalSaysItHasNoModemLines() throws Exception {
        UartLinkException e = assertThrows(UartLinkException.class, () -> port.setDtr(true));
        assertEquals(sim.path() + ": DTR cannot be driven: this tty has no modem lines (a pseudo-terminal, some USB"
                + " adapters) [errno 25 ENOTTY] not a terminal", e.getMessage());
        assertEquals(25, e.getErrno());
        assertEquals(uartlink.STATUS_FAILED, e.getStatus());
    }

    @Test
    void everyCallThrowsOnceClosed() throws Exception {
        port.close();
        for (UartLinkPortEndTest.ThrowingRead call : Arrays.<UartLinkPortEndTest.ThrowingRead>asList(
                () -> port.read(4, 0),
                () -> new byte[port.available()],
                () -> { port.flush(UartLinkPort.Flush.BOTH); return null; },
                () -> { port.sendBreak(5); return null; },
                () -> { port.setDtr(false); return null; })) {
            UartLinkException e = assertThrows(UartLinkException.class, call::run);
            assertTrue(e.isClosed(), e.getMessage());
        }
    }
}
