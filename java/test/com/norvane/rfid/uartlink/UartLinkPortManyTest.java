package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.Pty;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Several ports at once, each on a pty far end of its own: each gets every
 * byte in order while another is closed and opened again, resized, read
 * from a reader thread that a close ends, and hung up; settings, the burst
 * gap and the reason a call returned belong to each port.
 */
class UartLinkPortManyTest {
    private final List<Pty> ptys = new ArrayList<>();
    private final List<UartLinkPort> ports = new ArrayList<>();

    @AfterEach
    void closeAll() {
        for (UartLinkPort p : ports) p.close();
        for (Pty p : ptys) p.close();
        uartlink.native_close();
    }

    private Pty pty() {
        Pty p = Pty.open();
        ptys.add(p);
        return p;
    }

    private UartLinkPort open(Pty pty, long rate) throws Exception {
        UartLinkPort p = UartLinkPort.open(pty.slavePath(), SerialSettings.raw8N1(rate));
        ports.add(p);
        return p;
    }

    /** The byte at {@code i} of stream {@code k}: a period of 251, prime to every chunk size. */
    static byte expected(int k, long i) {
        return (byte) (i % 251 + 17 * k);
    }

    static final long[] RATES = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    static final int STREAM = 96 * 1024;

    @ParameterizedTest(name = "{0} ports")
    @ValueSource(ints = {2, 8})
    void everyByteInOrderOnEachPortWhileAnotherIsClosedReopenedAndHungUp(int n) throws Exception {
        Pty churn = pty();
        List<Thread> threads = new ArrayList<>();
        List<AtomicReference<String>> faults = new ArrayList<>();
        List<UartLinkPort> streaming = new ArrayList<>();
        for (int k = 1; k < n; k++) {
            Pty far = pty();
            UartLinkPort port = open(far, RATES[k]);
            if (k % 2 == 1) port.setBurstGap(5);
            streaming.add(port);
            AtomicReference<String> fault = new AtomicReference<>();
            faults.add(fault);
            final int stream = k;
            threads.add(new Thread(() -> {
                byte[] chunk = new byte[1000];
                for (long at = 0; at < STREAM; at += chunk.length) {
                    int len = (int) Math.min(chunk.length, STREAM - at);
                    byte[] part = len == chunk.length ? chunk : new byte[len];
                    for (int i = 0; i < len; i++) part[i] = expected(stream, at + i);
                    far.send(part);
                }
            }, "far end " + k));
            threads.add(new Thread(() -> {
                long got = 0;
                try {
                    while (got < STREAM) {
                        byte[] b = port.read(10_000);
                        if (b.length == 0) {
                            fault.set("nothing within 10 s after " + got + " bytes");
                            return;
                        }
                        for (byte x : b) {
                            if (x != expected(stream, got)) {
                                fault.set("byte " + got + " is " + x + ", not " + expected(stream, got));
                                return;
                            }
                            got++;
                        }
                    }
                } catch (Exception e) {
                    fault.set("after " + got + " bytes: " + e);
                }
            }, "reader " + k));
        }
        for (Thread t : threads) t.start();

        // Meanwhile the first port is opened, used and closed again and again:
        // an exchange, a reader thread that the close ends, settings, a gap
        // and read buffers of its own; at last its far end hangs up under a
        // waiting read.
        byte[] frame = {(byte) 0xa0, 0x04, 0x01, (byte) 0x89, (byte) 0xd2};
        for (int round = 0; round < 6; round++) {
            try (UartLinkPort p = UartLinkPort.open(churn.slavePath(), SerialSettings.raw8N1(RATES[round]))) {
                p.setBurstGap(2 + round);
                p.setReadBuffers(64 << round, 1024 << round);
                churn.send(frame);
                assertArrayEquals(frame, p.read(5000), "round " + round);
                BlockingQueue<byte[]> bursts = new LinkedBlockingQueue<>();
                p.startReading(new UartLinkPort.Listener() {
                    @Override public void onNewData(byte[] data) {
                        bursts.add(data);
                    }

                    @Override public void onRunError(Exception e) {
                        bursts.add(new byte[0]);
                    }
                });
                churn.send(frame);
                assertArrayEquals(frame, bursts.poll(5, TimeUnit.SECONDS), "round " + round + ", reader thread");
            }
        }
        UartLinkPort last = open(churn, 115200);
        CountDownLatch reading = new CountDownLatch(1);
        AtomicReference<Exception> ended = new AtomicReference<>();
        Thread waiter = new Thread(() -> {
            reading.countDown();
            try {
                last.read(-1);
            } catch (Exception e) {
                ended.set(e);
            }
        });
        waiter.start();
        reading.await();
        churn.closeMaster();
        waiter.join(10_000);
        assertTrue(ended.get() instanceof UartLinkException && ((UartLinkException) ended.get()).isHangup(),
                "the waiting read ends with the hang-up: " + ended.get());

        for (Thread t : threads) {
            t.join(60_000);
            assertTrue(!t.isAlive(), t.getName() + " did not end");
        }
        for (int k = 1; k < n; k++) {
            assertNull(faults.get(k - 1).get(), "port " + k);
            assertEquals(RATES[k], streaming.get(k - 1).getSettings().baudRates, "port " + k + "'s own rate");
        }
    }

    /**
     * Two ports and the default port of the natives: each read ends at its
     * own port's gap, each reads back its own rate, a hang-up shows on its
     * port alone, and a gap goes with the port that set it when it closes.
     */
    @Test
    void settingsGapAndStatusBelongToEachPort() throws Exception {
        Pty fa = pty(), fb = pty(), fd = pty();
        UartLinkPort a = open(fa, 9600);
        UartLinkPort b = open(fb, 115200);
        a.setBurstGap(5);
        assertTrue(uartlink.native_open(fd.slavePath()));
        assertEquals(0, uartlink.native_set_params(SerialSettings.raw8N1(57600)));

        byte[] first = {0x01, 0x02}, second = {0x03, 0x04}, whole = {0x01, 0x02, 0x03, 0x04};
        // A pause of 100 ms inside the burst, while the three reads wait:
        // longer than a's gap, shorter than the line's half second of b and
        // of the default port.
        InLibrary<byte[]> ra = InLibrary.start(() -> a.read(2000)).awaitInNative();
        InLibrary<byte[]> rb = InLibrary.start(() -> b.read(2000)).awaitInNative();
        InLibrary<byte[]> rd = InLibrary.start(() -> uartlink.native_read(2000)).awaitInNative();
        for (Pty far : new Pty[] {fa, fb, fd}) far.send(first);
        Thread.sleep(100);
        for (Pty far : new Pty[] {fa, fb, fd}) far.send(second);
        assertArrayEquals(first, ra.get(3000));
        assertArrayEquals(second, a.read(2000));
        assertArrayEquals(whole, rb.get(3000));
        assertArrayEquals(whole, rd.get(3000));

        assertEquals(9600, a.getSettings().baudRates);
        assertEquals(115200, b.getSettings().baudRates);
        SerialSettings d = new SerialSettings();
        assertEquals(0, uartlink.native_get_params(d));
        assertEquals(57600, d.baudRates);

        fa.closeMaster();
        UartLinkException e = assertThrows(UartLinkException.class, () -> a.read(2000));
        assertTrue(e.isHangup(), e.getMessage());
        assertEquals(0, b.read(0).length, "b has not hung up");
        fb.send(first);
        assertArrayEquals(first, b.read(2000));
        assertNull(uartlink.native_read(0));
        assertEquals(uartlink.STATUS_TIMEOUT, uartlink.native_last_status(), "nor has the default port");

        // b's gap goes with b: the port opened next on its tty has the line's silence.
        b.setBurstGap(5);
        b.close();
        UartLinkPort again = open(fb, 115200);
        InLibrary<byte[]> r = InLibrary.start(() -> again.read(2000)).awaitInNative();
        fb.send(first);
        Thread.sleep(100);
        fb.send(second);
        assertArrayEquals(whole, r.get(3000));
    }

}
