package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.NativeLog;
import java.io.InputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/** How a port ends: the line hangs up, or the port is closed while it is in use. */
class UartLinkPortEndTest {
    static final byte[] INVENTORY = UartLinkPortExchangeTest.INVENTORY;
    /** The line's silence that ends a burst; generous slack on top for a shared machine. */
    static final long SILENCE_MS = 500;
    static final long SLACK_MS = 1000;

    Simulator sim;
    UartLinkPort port;

    void start(String rules) throws Exception {
        sim = Simulator.start(rules);
        port = UartLinkPort.open(sim.path(), SerialSettings.raw8N1(115200));
    }

    @AfterEach
    void stop() throws Exception {
        if (port != null) port.close();
        if (sim != null) sim.close();
    }

    static long msSince(long t) {
        return (System.nanoTime() - t) / 1_000_000;
    }

    // --- Hang-up -------------------------------------------------------------

    @Test
    void aHangUpGivesOneRunErrorAndNothingAfterIt() throws Exception {
        start("a0 04 01 89 d2 => a0 03 03 hangup\n");
        UartLinkPortExchangeTest.Collecting listener = new UartLinkPortExchangeTest.Collecting();
        port.startReading(listener);
        port.write(INVENTORY, 1000);
        assertArrayEquals(Simulator.hex("a0 03 03"), listener.data.poll(5, TimeUnit.SECONDS));
        Exception e = listener.errors.poll(10, TimeUnit.SECONDS);
        assertNotNull(e, "onRunError after the hang-up");
        UartLinkException u = (UartLinkException) e;
        assertTrue(u.isHangup(), u.getMessage());
        assertEquals(uartlink.STATUS_HANGUP, u.getStatus());
        assertTrue(u.getMessage().contains("the line hung up"), u.getMessage());
        assertNull(listener.errors.poll(1500, TimeUnit.MILLISECONDS), "onRunError once");
        assertEquals(Arrays.asList("data", "error"), new ArrayList<>(listener.order), "nothing after the error");
        assertFalse(port.isReading(), "the thread has ended");

        // Every later read throws at once: no null, no empty array, no wait.
        for (int timeout : new int[] {0, 2000, -1}) {
            long t = System.nanoTime();
            UartLinkException r = assertThrows(UartLinkException.class, () -> port.read(timeout));
            assertTrue(r.isHangup(), r.getMessage());
            assertTrue(msSince(t) < 1000, "read(" + timeout + ") took " + msSince(t) + " ms");
        }
        UartLinkException w = assertThrows(UartLinkException.class, () -> port.write(INVENTORY, 1000));
        assertTrue(w.isHangup(), w.getMessage());
        assertEquals(-1, port.getInputStream().read(), "the stream ends at the hang-up");
        assertEquals(-1, port.getInputStream().read(new byte[8]), "and stays ended");
        port.close();
        assertTrue(sim.exitedWithin(5000), "the simulator made the hang-up");
    }

    /** A close, or a stop, while onRunError runs returns after it: nothing of the listener runs on after either. */
    @Test
    void closeAndStopReadingWaitForAnOnRunErrorUnderWay() throws Exception {
        start("a0 04 01 89 d2 => a0 03 03 hangup\n");
        CountDownLatch inRunError = new CountDownLatch(1);
        List<String> events = java.util.Collections.synchronizedList(new ArrayList<>());
        port.startReading(new UartLinkPort.Listener() {
            @Override
            public void onNewData(byte[] data) {}

            @Override
            public void onRunError(Exception e) {
                inRunError.countDown();
                try {
                    Thread.sleep(400);
                } catch (InterruptedException ignored) {
                    Thread.currentThread().interrupt();
                }
                events.add("onRunError returned");
            }
        });
        port.write(INVENTORY, 1000);
        assertTrue(inRunError.await(10, TimeUnit.SECONDS), "the hang-up reached onRunError");
        port.stopReading();
        events.add("stopReading returned");
        port.close();
        assertEquals(Arrays.asList("onRunError returned", "stopReading returned"), events);
    }

    @Test
    void readThrowsAtAHangUp() throws Exception {
        start("a0 04 01 89 d2 => a0 03 03 hangup\n");
        port.write(INVENTORY, 1000);
        assertArrayEquals(Simulator.hex("a0 03 03"), port.read(2000));
        long t = System.nanoTime();
        UartLinkException e = assertThrows(UartLinkException.class, () -> port.read(10000));
        assertTrue(e.isHangup(), e.getMessage());
        assertTrue(msSince(t) < 5000, "the hang-up, not the time-out, ended the read: " + msSince(t) + " ms");
    }

    /**
     * After a hang-up every call says hang-up, not a failed system call nor a
     * port that is not open, and logs no failure; the stream still hands out
     * the burst it holds, and its available() counts it.
     */
    @Test
    void afterAHangUpEveryCallSaysSoAndTheStreamCountsWhatItHolds() throws Exception {
        start("a0 04 01 89 d2 => a0 07 01 02 03 04 05 06 hangup\n");
        port.write(INVENTORY, 1000);
        InputStream in = port.getInputStream();
        byte[] head = new byte[3];
        assertEquals(3, in.read(head));  // the stream now holds the burst's last 5 bytes
        assertArrayEquals(Simulator.hex("a0 07 01"), head);
        UartLinkException r = assertThrows(UartLinkException.class, () -> port.read(10000));
        assertTrue(r.isHangup(), r.getMessage());

        NativeLog.start();
        UartLinkException a = assertThrows(UartLinkException.class, port::available);
        assertTrue(a.isHangup(), a.getMessage());
        UartLinkException g = assertThrows(UartLinkException.class, port::getSettings);
        assertTrue(g.isHangup(), g.getMessage());
        // The port's hang-up was logged once, at the read that met it; the
        // calls after it say so to Java and log nothing more, least of all
        // a failure.
        List<NativeLog.Line> log = NativeLog.drain();
        for (NativeLog.Line l : log) assertTrue(l.priority < NativeLog.ERROR, log::toString);

        assertEquals(5, in.available());
        byte[] rest = new byte[8];
        assertEquals(5, in.read(rest));
        assertArrayEquals(Simulator.hex("02 03 04 05 06"), Arrays.copyOf(rest, 5));
        assertEquals(0, in.available());
        assertEquals(-1, in.read());
    }

    // --- Close -----------------------------------------------------------------

    @Test
    void aCloseEndsAReadWaitingForItsFirstByte() throws Exception {
        start("");
        InLibrary<Long> viaRead = InLibrary.start(() -> endOf(() -> port.read(-1))).awaitInNative();
        InLibrary<Long> viaStream =
                InLibrary.start(() -> endOf(() -> new byte[] {(byte) port.getInputStream().read()})).awaitInNative();
        long t = System.nanoTime();
        port.close();
        long closeMs = msSince(t);
        assertTrue(closeMs < SILENCE_MS + SLACK_MS, "close took " + closeMs + " ms");
        for (InLibrary<Long> f : Arrays.asList(viaRead, viaStream)) {
            long endedNs = f.get(5000);
            assertTrue((endedNs - t) / 1_000_000 < SILENCE_MS + SLACK_MS, "the read ended " + (endedNs - t) / 1_000_000
                    + " ms after the close");
        }
    }

    /** Runs a read that must end with the port's closed exception; returns when it ended (nanoTime). */
    static long endOf(ThrowingRead read) {
        try {
            read.run();
            throw new AssertionError("the read returned instead of throwing");
        } catch (UartLinkException e) {
            if (!e.isClosed()) throw new AssertionError("not the closed exception: " + e.getMessage(), e);
            return System.nanoTime();
        } catch (Exception e) {
            throw new AssertionError(e);
        }
    }

    interface ThrowingRead {
        byte[] run() throws Exception;
    }

    /**
     * The module streams for about 17 s. With big reads, a read's buffer
     * holds 64 KiB, which takes 5.6 s to arrive, so one read would gather that
     * long; otherwise a read ends every 3.5 KB (0.3 s).
     */
    void startStreaming(boolean bigReads) throws Exception {
        start("a0 04 01 89 d2 => ff*200000\n");
        if (bigReads) port.setReadBuffers(512, 65536);
        port.write(INVENTORY, 1000);
    }

    @Test
    void aCloseEndsAReadGatheringABurstWithinTheSilenceTime() throws Exception {
        startStreaming(true);
        CountDownLatch reading = new CountDownLatch(1);
        CompletableFuture<List<Object>> reads = CompletableFuture.supplyAsync(() -> {
            List<Object> got = new ArrayList<>();
            reading.countDown();
            try {
                while (true) got.add(port.read(2000).length);
            } catch (Exception e) {
                got.add(e);
            }
            got.add(System.nanoTime());
            return got;
        });
        assertTrue(reading.await(5, TimeUnit.SECONDS));
        Thread.sleep(800);  // bytes have been coming for a while; the read is gathering
        long t = System.nanoTime();
        port.close();
        List<Object> got = reads.get(10, TimeUnit.SECONDS);
        long endedMs = ((Long) got.get(got.size() - 1) - t) / 1_000_000;
        assertTrue(msSince(t) < SILENCE_MS + SLACK_MS, "close took " + msSince(t) + " ms");
        assertTrue(endedMs < SILENCE_MS + SLACK_MS, "the read ended " + endedMs + " ms after the close");
        UartLinkException e = (UartLinkException) got.get(got.size() - 2);
        assertTrue(e.isClosed(), e.getMessage());
        assertTrue((Integer) got.get(0) > 0, "the burst gathered until the close is handed over: " + got);
        assertTrue((Integer) got.get(0) < 65024, "and it was cut short by the close: " + got);
    }

    @Test
    void closeAndStopReadingEndTheReaderThreadPromptlyAndSilently() throws Exception {
        startStreaming(false);
        UartLinkPortExchangeTest.Collecting listener = new UartLinkPortExchangeTest.Collecting();
        port.startReading(listener);
        assertNotNull(listener.data.poll(5, TimeUnit.SECONDS), "bytes are coming");
        long t = System.nanoTime();
        port.stopReading();
        assertTrue(msSince(t) < SILENCE_MS + SLACK_MS, "stopReading took " + msSince(t) + " ms");
        assertFalse(port.isReading());
        int delivered = listener.order.size();
        listener.data.clear();

        port.startReading(listener);
        assertNotNull(listener.data.poll(5, TimeUnit.SECONDS), "bytes are still coming");
        t = System.nanoTime();
        port.close();
        assertTrue(msSince(t) < SILENCE_MS + SLACK_MS, "close took " + msSince(t) + " ms");
        assertFalse(port.isReading());
        int atClose = listener.order.size();
        Thread.sleep(700);
        assertEquals(atClose, listener.order.size(), "no callback after close returned");
        assertTrue(atClose > delivered);
        assertFalse(listener.order.contains("error"), "neither a stop nor a close is an error: " + listener.order);
    }

    @Test
    void closeIsIdempotentFromAnyThreadAndEveryLaterCallThrows() throws Exception {
        start("");
        CompletableFuture<?>[] closers = new CompletableFuture<?>[4];
        for (int i = 0; i < closers.length; i++) closers[i] = CompletableFuture.runAsync(port::close);
        CompletableFuture.allOf(closers).get(5, TimeUnit.SECONDS);
        port.close();
        assertTrue(port.isClosed());

        List<ThrowingRead> calls = Arrays.asList(
                () -> port.read(0),
                () -> new byte[port.write(INVENTORY, 100)],
                () -> new byte[] {(byte) port.getSettings().dataBits},
                () -> { port.setBurstGap(5); return null; },
                () -> new byte[] {(byte) port.getInputStream().read()},
                () -> new byte[port.getInputStream().available()],
                () -> { port.getOutputStream().write(INVENTORY); return null; });
        for (ThrowingRead call : calls) {
            UartLinkException e = assertThrows(UartLinkException.class, call::run);
            assertTrue(e.isClosed(), e.getMessage());
            assertTrue(e.getMessage().endsWith("the port is closed"), e.getMessage());
        }
        assertThrows(IllegalStateException.class, () -> port.startReading(new UartLinkPortExchangeTest.Collecting()));
        port.stopReading();  // nothing to stop

        // The port is free again for this process.
        try (UartLinkPort again = UartLinkPort.open(sim.path(), SerialSettings.raw8N1(115200))) {
            assertEquals(0, again.read(0).length);
        }
    }

    @Test
    void aListenerMayCloseThePortFromItsCallback() throws Exception {
        start("a0 04 01 89 d2 => a0 03 03\n");
        CompletableFuture<Void> closedInCallback = new CompletableFuture<>();
        port.startReading(new UartLinkPort.Listener() {
            @Override
            public void onNewData(byte[] data) {
                port.close();
                closedInCallback.complete(null);
            }

            @Override
            public void onRunError(Exception e) {
                closedInCallback.completeExceptionally(e);
            }
        });
        port.write(INVENTORY, 1000);
        try {
            closedInCallback.get(5, TimeUnit.SECONDS);
        } catch (ExecutionException e) {
            throw new AssertionError("onRunError after a close", e.getCause());
        }
        assertTrue(port.isClosed());
        port.close();  // returns: the first close has finished
        for (int i = 0; i < 50 && port.isReading(); i++) Thread.sleep(20);
        assertFalse(port.isReading());
    }
}
