package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** A command and its answer through each way of reading: read, the streams, the reader thread. */
class UartLinkPortExchangeTest {
    static final byte[] INVENTORY = Simulator.hex("a0 04 01 89 d2");
    static final byte[] TAG = Simulator.hex("a0 14 01 89 01 34 00 e2 00 00 17 22 0a 01 23 45 67 89 ab 58 0c");
    static final byte[] VERSION = Simulator.hex("a0 04 01 72 e9");
    static final byte[] VERSION_ANSWER = Simulator.hex("a0 06 01 72 01 07 df");
    static final byte[] PAUSED = Simulator.hex("a0 04 01 73 e8");
    static final byte[] PAUSED_ANSWER = Simulator.hex("a0 06 01 73 01 07 de");
    static final String RULES = "a0 04 01 89 d2 => a0 14 01 89 01 34 00 e2 00 00 17 22 0a 01 23 45 67 89 ab 58 0c\n"
            + "a0 04 01 72 e9 => a0 06 01 72 01 07 df\n"
            + "a0 04 01 73 e8 => a0 06 01 73 +100 01 07 de\n";  // a pause of 100 ms inside

    Simulator sim;
    UartLinkPort port;

    @BeforeEach
    void start() throws Exception {
        sim = Simulator.start(RULES);
        port = UartLinkPort.open(sim.path(), SerialSettings.raw8N1(115200));
    }

    @AfterEach
    void stop() throws Exception {
        if (port != null) port.close();
        sim.close();
    }

    @Test
    void readReturnsTheAnswerAsOneBurst() throws Exception {
        assertEquals(INVENTORY.length, port.write(INVENTORY, 1000));
        assertArrayEquals(TAG, port.read(2000));
        // With a burst gap an exchange ends a few ms after the answer instead of half a second.
        port.setBurstGap(5);
        assertEquals(VERSION.length, port.write(VERSION, 1000));
        long t = System.nanoTime();
        assertArrayEquals(VERSION_ANSWER, port.read(2000));
        assertTrue(System.nanoTime() - t < 400_000_000L, "the gap, not the half second, ended the burst");
    }

    /** A close gives the next port the line's own silence back: a pause of 100 ms does not end its burst. */
    @Test
    void aClosedPortLeavesNoBurstGapBehind() throws Exception {
        port.setBurstGap(5);
        port.close();
        port = UartLinkPort.open(sim.path(), SerialSettings.raw8N1(115200));
        assertEquals(PAUSED.length, port.write(PAUSED, 1000));
        assertArrayEquals(PAUSED_ANSWER, port.read(2000), "the closed port's gap of 5 ms ended the burst");
    }

    @Test
    void aReadThatTimesOutGivesAnEmptyArray() throws Exception {
        long t = System.nanoTime();
        byte[] none = port.read(200);
        long ms = (System.nanoTime() - t) / 1_000_000;
        assertNotNull(none);
        assertEquals(0, none.length);
        assertTrue(ms >= 150, "waited " + ms + " ms");
        assertEquals(0, port.read(0).length);
    }

    @Test
    void theStreamsCarryTheExchange() throws Exception {
        OutputStream out = port.getOutputStream();
        InputStream in = port.getInputStream();
        out.write(INVENTORY);
        out.flush();
        int first = in.read();
        assertEquals(TAG[0] & 0xff, first);
        assertEquals(TAG.length - 1, in.available(), "the rest of the burst is there to take");
        byte[] rest = new byte[TAG.length - 1];
        new DataInputStream(in).readFully(rest);
        assertEquals(0, in.available());
        byte[] all = new byte[TAG.length];
        all[0] = (byte) first;
        System.arraycopy(rest, 0, all, 1, rest.length);
        assertArrayEquals(TAG, all);

        // A frame written a byte at a time from an offset is still one frame.
        byte[] padded = new byte[VERSION.length + 2];
        System.arraycopy(VERSION, 0, padded, 1, VERSION.length);
        out.write(padded, 1, VERSION.length);
        byte[] answer = new byte[VERSION_ANSWER.length];
        new DataInputStream(in).readFully(answer);
        assertArrayEquals(VERSION_ANSWER, answer);
    }

    @Test
    void theReaderThreadHandsOverTheAnswer() throws Exception {
        BlockingQueue<byte[]> data = new LinkedBlockingQueue<>();
        BlockingQueue<Exception> errors = new LinkedBlockingQueue<>();
        port.startReading(new UartLinkPort.Listener() {
            @Override
            public void onNewData(byte[] bytes) {
                data.add(bytes);
            }

            @Override
            public void onRunError(Exception e) {
                errors.add(e);
            }
        });
        assertTrue(port.isReading());
        assertThrows(IllegalStateException.class, () -> port.read(0), "the reader thread is the reader");
        assertThrows(IllegalStateException.class, () -> port.getInputStream().read());
        assertThrows(IllegalStateException.class, () -> port.startReading(new Collecting()));
        port.write(INVENTORY, 1000);
        assertArrayEquals(TAG, data.poll(5, TimeUnit.SECONDS));
        port.write(VERSION, 1000);
        assertArrayEquals(VERSION_ANSWER, data.poll(5, TimeUnit.SECONDS));

        long t = System.nanoTime();
        port.stopReading();
        long ms = (System.nanoTime() - t) / 1_000_000;
        assertTrue(ms < 2000, "stopReading took " + ms + " ms");
        assertFalse(port.isReading());
        assertNull(errors.poll(), "a stop is no error");
        // The port reads on without the thread, and the thread may start again.
        port.write(VERSION, 1000);
        assertArrayEquals(VERSION_ANSWER, port.read(2000));
        port.startReading(new Collecting());
        port.stopReading();
    }

    @Test
    void aListenerThatThrowsEndsTheThreadWithItsExceptionOnce() throws Exception {
        Collecting listener = new Collecting() {
            @Override
            public void onNewData(byte[] bytes) {
                super.onNewData(bytes);
                throw new IllegalArgumentException("the app's own fault");
            }
        };
        port.startReading(listener);
        port.write(INVENTORY, 1000);
        Exception e = listener.errors.poll(5, TimeUnit.SECONDS);
        assertNotNull(e);
        assertEquals("the app's own fault", e.getMessage());
        port.write(VERSION, 1000);
        assertNull(listener.errors.poll(1500, TimeUnit.MILLISECONDS), "onRunError once");
        assertEquals(1, listener.data.size(), "no data after the error");
        assertFalse(port.isReading());
        assertArrayEquals(VERSION_ANSWER, port.read(2000), "the port itself is still fine");
    }

    @Test
    void theSettingsReadBackAndChange() throws Exception {
        SerialSettings s = port.getSettings();
        assertEquals(115200, s.baudRates);
        assertEquals(SerialSettings.DATA_BITS_8, s.dataBits);
        SerialSettings other = SerialSettings.raw8N1(9600);
        other.stopBits = SerialSettings.STOP_BITS_2;
        other.swOutX = true;
        port.setSettings(other);
        SerialSettings back = port.getSettings();
        assertEquals(9600, back.baudRates);
        assertEquals(SerialSettings.STOP_BITS_2, back.stopBits);
        assertTrue(back.swInX, "either switch turns XON/XOFF on both ways");
        // A rate outside the table is set by its number, and reads back.
        other.baudRates = 250000;
        port.setSettings(other);
        assertEquals(250000, port.getSettings().baudRates);
        other.baudRates = 0;
        UartLinkException e = assertThrows(UartLinkException.class, () -> port.setSettings(other));
        assertTrue(e.getMessage().contains("the rate 0 bits/s is not 1 to 2147483647 bits/s"), e.getMessage());
        assertEquals(250000, port.getSettings().baudRates, "a refused change changes nothing");
    }

    /** A listener that keeps what it is given. */
    static class Collecting implements UartLinkPort.Listener {
        final BlockingQueue<byte[]> data = new LinkedBlockingQueue<>();
        final BlockingQueue<Exception> errors = new LinkedBlockingQueue<>();
        final BlockingQueue<String> order = new LinkedBlockingQueue<>();

        @Override
        public void onNewData(byte[] bytes) {
            order.add("data");
            data.add(bytes);
        }

        @Override
        public void onRunError(Exception e) {
            order.add("error");
            errors.add(e);
        }
    }
}
