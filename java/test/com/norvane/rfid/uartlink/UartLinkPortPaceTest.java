package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.Pty;
import com.norvane.rfid.uartlink.testing.ThreadCost;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.Arrays;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/** Writes at the line's pace, a close that ends a pause, and a reader thread that costs nothing while the line is quiet. */
class UartLinkPortPaceTest {
    Pty pty;
    UartLinkPort port;

    @BeforeEach
    void open() throws Exception {
        pty = Pty.open();
        port = UartLinkPort.open(pty.slavePath(), SerialSettings.raw8N1(921600));
    }

    @AfterEach
    void close() {
        if (port != null) port.close();
        uartlink.native_close();
        pty.close();
    }

    static long msSince(long t) {
        return (System.nanoTime() - t) / 1_000_000;
    }

    static byte[] pattern(int n) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) b[i] = (byte) (i * 7 + 3);
        return b;
    }

    @Test
    void theDefaultIsTheWireTimeAndTheClassicPauseIsAskedFor() throws Exception {
        assertEquals(UartLinkPort.WRITE_PAUSE_WIRE, port.getWritePause());
        // 4096 bytes at 921600 8N1: 44 ms on the wire, where 1.5 ms a byte is 6.1 s.
        byte[] big = pattern(4096);
        long t = System.nanoTime();
        assertEquals(4096, port.write(big, 1000));
        long took = msSince(t);
        assertArrayEquals(big, pty.receive(4096, 500));
        assertTrue(took >= 44 && took < 3000, "the write took " + took + " ms");

        port.setWritePause(UartLinkPort.WRITE_PAUSE_CLASSIC);
        assertEquals(UartLinkPort.WRITE_PAUSE_CLASSIC, port.getWritePause());
        t = System.nanoTime();
        assertEquals(200, port.write(pattern(200), 1000));
        assertTrue(msSince(t) >= 300, "the classic pause of 200 bytes took " + msSince(t) + " ms");
        pty.receive(200, 200);
        assertThrows(IllegalArgumentException.class, () -> port.setWritePause(-2));
        assertEquals(UartLinkPort.WRITE_PAUSE_CLASSIC, port.getWritePause(), "a refused value changes nothing");

        // The port's pause goes with it: the uartlink class has the classic pause again.
        port.setWritePause(UartLinkPort.WRITE_PAUSE_NONE);
        port.close();
        assertTrue(uartlink.native_open(pty.slavePath()));
        t = System.nanoTime();
        assertEquals(100, uartlink.native_write(pattern(100), 100, 1000));
        assertTrue(msSince(t) >= 150, "native_write after the port's close paused " + msSince(t) + " ms");
        pty.receive(100, 200);
    }

    @Test
    void theNativeTakesMinusOneAndUpAndRefusesTheRest() {
        for (int v : new int[] {-1, 0, 1500, Integer.MAX_VALUE}) assertEquals(0, uartlink.native_set_write_pause(v), "" + v);
        for (int v : new int[] {-2, Integer.MIN_VALUE}) assertEquals(-1, uartlink.native_set_write_pause(v), "" + v);
        assertEquals(0, uartlink.native_set_write_pause(uartlink.WRITE_PAUSE_CLASSIC));
    }

    @Test
    void aCloseDuringATenSecondPauseReturnsAtOnceAndTheWriteKeepsItsCount() throws Exception {
        port.setWritePause(1_000_000);  // a second a byte: 10 s for 10 bytes
        byte[] ten = pattern(10);
        InLibrary<Integer> writer = InLibrary.start(() -> port.write(ten, 1000));
        writer.awaitInNative();
        assertArrayEquals(ten, pty.receive(10, 2000), "written: the pause runs");
        long t = System.nanoTime();
        port.close();
        assertTrue(msSince(t) < 2000, "close took " + msSince(t) + " ms");
        assertEquals(10, writer.get(2000).intValue());
    }

    @Test
    void aWriteReturnsWithinItsTimeOutPlusTheWireTimeWithTheCountWritten() throws Exception {
        // Nobody reads the far end: the line takes nothing more once full.
        pty.fillTowardFarEnd();
        long t = System.nanoTime();
        int n = port.write(pattern(4096), 300);
        long took = msSince(t);
        assertTrue(n >= 0 && n < 4096, "wrote " + n);
        // 300 ms, the wire time of n bytes (under 45 ms), and slack.
        assertTrue(took >= 300 && took < 1300, "the write took " + took + " ms for " + n + " bytes");
    }

    // --- The reader thread on a quiet line ---------------------------------------

    static Thread thread(String prefix) {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith(prefix)) return t;
        }
        return null;
    }

    /** A reader thread of each kind, started and seen to hand over what came first. */
    enum Reader {
        /** startReading(Listener): one burst. */
        BURSTS {
            @Override
            BlockingQueue<String> startAndFeed(UartLinkPort port, Pty pty) throws Exception {
                UartLinkPortExchangeTest.Collecting listener = new UartLinkPortExchangeTest.Collecting();
                port.startReading(listener);
                pty.send(new byte[] {1, 2, 3});
                assertEquals("data", listener.order.poll(5, TimeUnit.SECONDS));
                assertArrayEquals(new byte[] {1, 2, 3}, listener.data.poll());
                return listener.order;
            }
        },
        /**
         * startReading(FrameDecoder, FrameListener): a frame, then the start
         * of another that the partial time-out drops, so that the window
         * begins with the decoder empty again after a time-out.
         */
        FRAMES {
            @Override
            BlockingQueue<String> startAndFeed(UartLinkPort port, Pty pty) throws Exception {
                BlockingQueue<String> order = new LinkedBlockingQueue<>();
                port.startReading(FrameDecoder.fixedLength(4).partialTimeout(100).build(), new FrameListener() {
                    @Override public void onFrame(byte[] frame) {
                        order.add("frame " + Arrays.toString(frame));
                    }

                    @Override public void onDropped(byte[] bytes, FrameDecoder.Drop reason) {
                        order.add("dropped " + reason.name() + " " + Arrays.toString(bytes));
                    }

                    @Override public void onRunError(Exception e) {
                        order.add("error");
                    }
                });
                pty.send(new byte[] {1, 2, 3, 4, 5, 6});
                assertEquals("frame [1, 2, 3, 4]", order.poll(5, TimeUnit.SECONDS));
                assertEquals("dropped TIMEOUT [5, 6]", order.poll(5, TimeUnit.SECONDS));
                return order;
            }
        };

        /** Starts the reader and feeds it its first bytes; the callbacks that come later, in order. */
        abstract BlockingQueue<String> startAndFeed(UartLinkPort port, Pty pty) throws Exception;
    }

    /** The reader thread, once it sleeps in its read; its kernel id is {@code tid[0]}. */
    Thread asleepReader(long[] tid) throws Exception {
        String name = "UartLinkPort reader " + pty.slavePath();
        Thread reader = thread(name);
        assertNotNull(reader, "the reader thread runs");
        tid[0] = ThreadCost.nativeTid(name);
        assertTrue(tid[0] > 0, "the reader's kernel thread is found by its name");
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        while (!ThreadCost.sleeping(tid[0]) || reader.getState() != Thread.State.RUNNABLE) {
            assertTrue(System.nanoTime() < end, "the reader never slept in its read");
            Thread.sleep(1);
        }
        return reader;
    }

    @ParameterizedTest(name = "{0}")
    @EnumSource(Reader.class)
    void theReaderThreadWaitsWithoutWakingAndStopReadingOrCloseEndsItAtOnce(Reader kind) throws Exception {
        BlockingQueue<String> order = kind.startAndFeed(port, pty);
        long[] tid = new long[1];
        Thread reader = asleepReader(tid);
        // At most 5 wake-ups and 1 ms of CPU in 10 s; here a tenth of that
        // (a wake-up allowed, as half of one cannot be counted).
        ThreadMXBean mx = ManagementFactory.getThreadMXBean();
        long cpu0 = mx.getThreadCpuTime(reader.getId());
        long woke0 = ThreadCost.wakeups(tid[0]);
        Thread.sleep(1000);
        long woke = ThreadCost.wakeups(tid[0]) - woke0;
        long cpuNs = mx.getThreadCpuTime(reader.getId()) - cpu0;
        assertTrue(woke <= 1, "the idle reader woke " + woke + " times in 1 s");
        assertTrue(cpuNs <= 100_000, "the idle reader spent " + cpuNs + " ns of CPU in 1 s");

        long t = System.nanoTime();
        port.stopReading();
        assertTrue(msSince(t) < 1000, "stopReading took " + msSince(t) + " ms");
        assertFalse(port.isReading());
        assertTrue(order.isEmpty(), "nothing after the first bytes, and a stop is not an error: " + order);
        // The port reads on as before.
        pty.send(new byte[] {4, 5});
        assertTrue(Arrays.equals(new byte[] {4, 5}, port.read(2000)));

        // Started again and asleep once more, it ends with the port's close.
        order = kind.startAndFeed(port, pty);
        reader = asleepReader(tid);
        t = System.nanoTime();
        port.close();
        assertTrue(msSince(t) < 1000, "close took " + msSince(t) + " ms");
        assertFalse(reader.isAlive());
        assertTrue(order.isEmpty(), "a close is not an error: " + order);
    }
}
