package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * The frame reader and request against the module simulator's frame
 * scenario: answers split across bursts, frames joined in one write, noise,
 * a spoilt check, and tag reports among the answers.
 */
class UartLinkPortFramesTest {
    static final byte[] INVENTORY = UartLinkPortExchangeTest.INVENTORY;
    static final byte[] TAG = UartLinkPortExchangeTest.TAG;
    static final byte[] VERSION = UartLinkPortExchangeTest.VERSION;
    static final byte[] VERSION_ANSWER = UartLinkPortExchangeTest.VERSION_ANSWER;
    static final byte[] QUERY = Simulator.hex("a0 04 01 73 e8");
    static final byte[] QUERY_ANSWER = Simulator.hex("a0 06 01 73 01 07 de");
    static final byte[] REPORT = Simulator.hex("a0 14 01 8a 01 34 00 e2 00 00 17 22 0a 01 23 45 67 8a 01 52 ba");

    Simulator sim;
    UartLinkPort port;

    /** What the listener got, in order. */
    static final class Seen implements FrameListener {
        final List<byte[]> frames = new ArrayList<>();
        final List<FrameDecoder.Drop> drops = new ArrayList<>();
        final List<Exception> errors = new ArrayList<>();
        final CountDownLatch ended = new CountDownLatch(1);

        @Override public synchronized void onFrame(byte[] frame) {
            frames.add(frame);
            notifyAll();
        }

        @Override public synchronized void onDropped(byte[] bytes, FrameDecoder.Drop reason) {
            drops.add(reason);
        }

        @Override public synchronized void onRunError(Exception e) {
            errors.add(e);
            ended.countDown();
        }

        synchronized List<byte[]> awaitFrames(int n, long ms) throws InterruptedException {
            long end = System.nanoTime() + ms * 1_000_000L;
            while (frames.size() < n && System.nanoTime() < end) wait(Math.max(1, (end - System.nanoTime()) / 1_000_000));
            return new ArrayList<>(frames);
        }
    }

    static FrameDecoder demoDecoder() {
        return FrameDecoder.lengthField(1, 1, ByteOrder.BIG_ENDIAN, -1).startMarker((byte) 0xa0)
                .check(FrameDecoder.Check.sumComplement()).maxFrameLength(256).partialTimeout(200).build();
    }

    static Predicate<byte[]> command(int cmd) {
        return f -> f.length > 3 && f[3] == (byte) cmd;
    }

    void start(String rules, String... options) throws Exception {
        sim = Simulator.start(rules, options);
        port = UartLinkPort.open(sim.path(), SerialSettings.raw8N1(115200));
    }

    @AfterEach
    void stop() throws Exception {
        if (port != null) port.close();
        if (sim != null) sim.close();
    }

    static String scenario(String name) throws Exception {
        String dir = System.getProperty("uartlink.scenarios");
        if (dir == null) throw new IllegalStateException("the system property uartlink.scenarios names no folder");
        return new String(Files.readAllBytes(Paths.get(dir, name)), StandardCharsets.UTF_8);
    }

    @Test
    void requestsGetTheirAnswersAndTheListenerEveryReportThroughSplitJoinedNoisyAndSpoiltFrames() throws Exception {
        // A frame gap shorter than the library's pause after a write, so
        // that two requests written back to back are two frames; and, for a
        // simulator that wakes too late to tell them apart, rules for the two
        // commands as one frame (with the version's answer joined to a report
        // as ever).
        String both = "a0 06 01 72 01 07 df a0 14 01 8a 01 34 00 e2 00 00 17 22 0a 01 23 45 67 8a 01 52 ba"
                + " a0 14 01 89 01 34 00 e2 00 00 17 22 0a 01 23 45 67 89 ab 58 0c";
        start(scenario("frames.rules"), "--frame-gap", "3", "--rule", "a0 04 01 72 e9 a0 04 01 89 d2 => " + both,
                "--rule", "a0 04 01 89 d2 a0 04 01 72 e9 => " + both);
        Seen seen = new Seen();
        FrameDecoder decoder = demoDecoder();
        port.startReading(decoder, seen);
        // Split by a pause in its middle.
        assertArrayEquals(TAG, port.request(INVENTORY, command(0x89), 3000));
        // Behind noise, joined in one write with a report.
        assertArrayEquals(VERSION_ANSWER, port.request(VERSION, command(0x72), 3000));
        // Behind a copy whose check is spoilt.
        assertArrayEquals(QUERY_ANSWER, port.request(QUERY, command(0x73), 3000));
        // Two requests at once, from two threads: each gets its own answer.
        CompletableFuture<byte[]> other = CompletableFuture.supplyAsync(() -> {
            try {
                return port.request(VERSION, command(0x72), 3000);
            } catch (Exception e) {
                throw new IllegalStateException(e);
            }
        });
        assertArrayEquals(TAG, port.request(INVENTORY, command(0x89), 3000));
        assertArrayEquals(VERSION_ANSWER, other.get(5, TimeUnit.SECONDS));

        // The ten reports and the two joined to version answers, nothing else.
        List<byte[]> frames = seen.awaitFrames(12, 5000);
        assertEquals(12, frames.size());
        for (byte[] f : frames) assertArrayEquals(REPORT, f);
        assertEquals(12 + 5, decoder.frames(), "answers and reports");
        synchronized (seen) {
            assertTrue(seen.drops.contains(FrameDecoder.Drop.CHECK), "the spoilt copy: " + seen.drops);
            assertTrue(seen.errors.isEmpty(), seen.errors.toString());
        }
        assertEquals(1, decoder.drops(FrameDecoder.Drop.CHECK));
        assertTrue(decoder.droppedBytes() >= 5 + 7, "noise and the spoilt copy: " + decoder.droppedBytes());
    }

    @Test
    void aRequestWithoutAnAnswerTimesOutWithTheFramesThatCameMeanwhile() throws Exception {
        start("report every 40 count 50 => a0 14 01 8a 01 34 00 e2 00 00 17 22 0a 01 23 45 67 8a 01 52 ba\n");
        Seen seen = new Seen();
        port.startReading(demoDecoder(), seen);
        long t = System.nanoTime();
        RequestTimeoutException e = assertThrows(RequestTimeoutException.class,
                () -> port.request(VERSION, command(0x72), 400));
        long ms = (System.nanoTime() - t) / 1_000_000;
        assertTrue(ms >= 350, "waited " + ms + " ms");
        assertTrue(e.getFramesMeanwhile().size() >= 2, e.getMessage());
        assertEquals(e.getFramesMeanwhile().size(), e.getFrameCountMeanwhile());
        for (byte[] f : e.getFramesMeanwhile()) assertArrayEquals(REPORT, f);
        assertEquals(uartlink.STATUS_TIMEOUT, e.getStatus());
        // They went to the listener too.
        assertTrue(seen.awaitFrames(e.getFramesMeanwhile().size(), 0).size() >= e.getFramesMeanwhile().size());

        // A test that throws ends its own request with that, and the reader goes on.
        IllegalArgumentException thrown = assertThrows(IllegalArgumentException.class,
                () -> port.request(VERSION, f -> {
                    throw new IllegalArgumentException("not a frame this test can read");
                }, 2000));
        assertEquals("not a frame this test can read", thrown.getMessage());
        int before = seen.awaitFrames(0, 0).size();
        assertTrue(seen.awaitFrames(before + 1, 2000).size() > before, "the reader goes on");
        assertTrue(port.isReading());
    }

    /** A request ends with the reader: the line's hang-up, the port's close; and it needs a frame reader. */
    @Test
    void aWaitingRequestEndsWithTheReaderAndNeedsOne() throws Exception {
        start("a0 03 03 ?? => a0 03 03 hangup\n");
        assertThrows(IllegalStateException.class, () -> port.request(VERSION, command(0x72), 100));
        Seen seen = new Seen();
        port.startReading(demoDecoder(), seen);
        UartLinkException hung = assertThrows(UartLinkException.class,
                () -> port.request(Simulator.hex("a0 03 03 5a"), command(0x99), 10_000));
        assertTrue(hung.isHangup(), hung.getMessage());
        assertTrue(seen.ended.await(5, TimeUnit.SECONDS));
        synchronized (seen) {
            assertEquals(1, seen.errors.size());
        }
        assertFalse(port.isReading());
        port.close();
        sim.close();

        // A partial frame whose rest never comes is dropped at its time-out
        // while the line is quiet, and counted in the request's time-out.
        start("07 => a0 06 01 72\n");
        Seen partial = new Seen();
        port.startReading(demoDecoder(), partial);
        RequestTimeoutException none = assertThrows(RequestTimeoutException.class,
                () -> port.request(new byte[] {0x07}, command(0x72), 1000));
        assertEquals(4, none.getDroppedBytesMeanwhile(), none.getMessage());
        synchronized (partial) {
            assertEquals(java.util.Collections.singletonList(FrameDecoder.Drop.TIMEOUT), partial.drops);
        }
        CompletableFuture<Exception> result = new CompletableFuture<>();
        Thread requester = new Thread(() -> {
            try {
                port.request(VERSION, command(0x72), -1);
                result.complete(null);
            } catch (Exception e) {
                result.complete(e);
            }
        });
        requester.start();
        // Closed while it waits for its answer, without a limit.
        long end = System.nanoTime() + 5_000_000_000L;
        while (requester.getState() != Thread.State.WAITING && System.nanoTime() < end) Thread.yield();
        assertEquals(Thread.State.WAITING, requester.getState());
        port.close();
        Exception closed = result.get(5, TimeUnit.SECONDS);
        assertTrue(closed instanceof UartLinkException && ((UartLinkException) closed).isClosed(), String.valueOf(closed));
        requester.join(5000);
    }
}
