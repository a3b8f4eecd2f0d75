package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.UartLinkPort.LineChange;
import com.norvane.rfid.uartlink.UartLinkPort.ModemLine;
import com.norvane.rfid.uartlink.testing.Pty;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Modem lines and their changes through UartLinkPort, on a pty whose modem
 * lines are stood in for by the modem preload (tests/support/modem_preload.cpp)
 * in this JVM: the inputs come from the file named by the property
 * uartlink.modemFile, read again at each look. Runs in a JVM of its own
 * (java_modem_lines). The pty keeps no counts, so changes are seen by state.
 */
class ModemLinesPreloadTest {
    static final int CTS = 0x020, DSR = 0x100, CD = 0x040, RI = 0x080;

    Pty pty;
    UartLinkPort port;
    Path inputs;

    @BeforeEach
    void open() throws Exception {
        String file = System.getProperty("uartlink.modemFile");
        assertNotNull(file, "run with -Duartlink.modemFile and the modem preload");
        inputs = Paths.get(file);
        setInputs(0);
        pty = Pty.open();
        port = UartLinkPort.open(pty.slavePath(), SerialSettings.raw8N1(115200));
    }

    @AfterEach
    void close() throws Exception {
        port.close();
        pty.close();
        Files.deleteIfExists(inputs);
    }

    void setInputs(int word) throws Exception {
        Path tmp = Paths.get(inputs + ".new");
        Files.write(tmp, Integer.toHexString(word).getBytes(StandardCharsets.US_ASCII));
        Files.move(tmp, inputs, java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }

    @Test
    void everyLineIsReadAtOnceAndRtsAndDtrMoveAlone() throws Exception {
        Object[][] cases = {
            {0, false, false, EnumSet.noneOf(ModemLine.class)},
            {CTS | DSR | CD | RI, false, false, EnumSet.of(ModemLine.CTS, ModemLine.DSR, ModemLine.CD, ModemLine.RI)},
            {CD, true, false, EnumSet.of(ModemLine.RTS, ModemLine.CD)},
            {RI, false, true, EnumSet.of(ModemLine.DTR, ModemLine.RI)},
            {DSR, true, true, EnumSet.of(ModemLine.RTS, ModemLine.DTR, ModemLine.DSR)},
        };
        for (Object[] c : cases) {
            setInputs((Integer) c[0]);
            port.setRts((Boolean) c[1]);
            port.setDtr((Boolean) c[2]);
            assertEquals(c[3], port.getModemLines(), "inputs 0x" + Integer.toHexString((Integer) c[0]));
        }
    }

    /**
     * The trap of the classic read-back (native_get_params reports the CTS
     * line in hwOutXCtsFlow): CTS up turned flow control on when the
     * settings were written back.
     */
    @Test
    void writingTheSettingsBackWithCtsUpLeavesFlowControlOff() throws Exception {
        setInputs(CTS | DSR);
        SerialSettings s = port.getSettings();
        assertFalse(s.hwOutXCtsFlow);
        assertFalse(s.hwOutXDsrFlow);
        s.baudRates = 9600;
        port.setSettings(s);
        assertFalse(port.getSettings().hwOutXCtsFlow, "flow control was turned on");
        assertEquals(9600, port.getSettings().baudRates);
        assertEquals(EnumSet.of(ModemLine.CTS, ModemLine.DSR), port.getModemLines());
    }

    static class Recorder implements UartLinkPort.Listener, UartLinkPort.LineListener {
        final BlockingQueue<LineChange> changes = new LinkedBlockingQueue<>();
        final BlockingQueue<Long> at = new LinkedBlockingQueue<>();
        final BlockingQueue<Exception> errors = new LinkedBlockingQueue<>();

        @Override public void onNewData(byte[] data) {}

        @Override public void onRunError(Exception e) {
            errors.add(e);
        }

        @Override public void onLineChange(LineChange change) {
            at.add(System.nanoTime());
            changes.add(change);
        }
    }

    @Test
    void eachInputChangeIsReportedAndStopReadingAndCloseEndTheWatch() throws Exception {
        Recorder r = new Recorder();
        port.startReading(r, r);
        Object[][] steps = {
            {CTS, EnumSet.of(ModemLine.CTS)},
            {CTS | DSR, EnumSet.of(ModemLine.DSR)},
            {CTS | DSR | CD, EnumSet.of(ModemLine.CD)},
            {CTS | DSR | CD | RI, EnumSet.of(ModemLine.RI)},
            {0, EnumSet.of(ModemLine.CTS, ModemLine.DSR, ModemLine.CD, ModemLine.RI)},
        };
        List<Long> latencies = new ArrayList<>();
        for (Object[] step : steps) {
            int word = (Integer) step[0];
            long t0 = System.nanoTime();
            setInputs(word);
            LineChange c = r.changes.poll(5, TimeUnit.SECONDS);
            Long t1 = r.at.poll();
            assertNotNull(c, "no report of inputs 0x" + Integer.toHexString(word));
            latencies.add((t1 - t0) / 1_000_000);
            assertEquals(step[1], c.changed);
            assertEquals(ModemLine.of(word), c.lines);
            assertEquals(0, c.breaks);
        }
        // An output is not an input: no report.
        port.setRts(true);
        assertNull(r.changes.poll(300, TimeUnit.MILLISECONDS), "RTS was reported");
        Collections.sort(latencies);
        System.out.println("line watch: reported after " + latencies + " ms (sorted)");
        assertTrue(latencies.get(latencies.size() - 1) < 2000, "reported late: " + latencies);

        long t = System.nanoTime();
        port.stopReading();
        long stopMs = (System.nanoTime() - t) / 1_000_000;
        assertFalse(port.isReading());
        setInputs(CTS);
        assertNull(r.changes.poll(200, TimeUnit.MILLISECONDS), "a report after stopReading");
        assertTrue(stopMs < 2000, "stopReading took " + stopMs + " ms");

        // A close ends the watch at once, with no report and no error.
        port.startReading(r, r);
        t = System.nanoTime();
        port.close();
        long closeMs = (System.nanoTime() - t) / 1_000_000;
        System.out.println("line watch: stopReading took " + stopMs + " ms, close " + closeMs + " ms");
        assertTrue(closeMs < 1000, "close took " + closeMs + " ms");
        assertNull(r.errors.poll(200, TimeUnit.MILLISECONDS), "the close was reported as an error");
        r.changes.clear();
        setInputs(DSR);
        assertNull(r.changes.poll(100, TimeUnit.MILLISECONDS), "a report after close");
    }

    /** An exception thrown by the line listener ends both threads, reported once. */
    @Test
    void aListenerThatThrowsEndsTheReading() throws Exception {
        Recorder r = new Recorder() {
            @Override public void onLineChange(LineChange change) {
                throw new IllegalStateException("listener broke");
            }
        };
        port.startReading(r, r);
        setInputs(RI);
        Exception e = r.errors.poll(5, TimeUnit.SECONDS);
        assertNotNull(e);
        assertEquals("listener broke", e.getMessage());
        for (int i = 0; i < 200 && port.isReading(); i++) Thread.sleep(10);
        assertFalse(port.isReading());
        assertNull(r.errors.poll(300, TimeUnit.MILLISECONDS), "reported twice");
    }
}
