package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.Pty;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The whole line on a pseudo-terminal: any rate, settings that read back as
 * they were set, and the clear refusals of a tty without modem lines or
 * counts. (Modem lines and their changes: ModemLinesPreloadTest; a real
 * UART: the 8250 guest.)
 */
class UartLinkPortWholeLineTest {
    Pty pty;

    @BeforeEach
    void pty() {
        pty = Pty.open();
    }

    @AfterEach
    void close() {
        pty.close();
    }

    static final int CRTSCTS = 020000000000;

    @Test
    void anyRateIsSetAndReadBack() throws Exception {
        try (UartLinkPort port = UartLinkPort.open(pty.slavePath(), SerialSettings.raw8N1(250000))) {
            assertEquals(250000, port.getSettings().baudRates);
            for (long rate : new long[] {74880, 31250, 1, 4000000, 115200, 9600}) {
                port.setSettings(SerialSettings.raw8N1(rate));
                assertEquals(rate, port.getSettings().baudRates, "rate " + rate);
                assertEquals(rate, port.getRateMade(), "a pty makes every rate it is given");
            }
            byte[] frame = {(byte) 0xa0, 0x04, 0x01};
            port.setSettings(SerialSettings.raw8N1(250000));
            pty.send(frame);
            assertEquals(3, port.read(3, 2000).length, "bytes cross at 250000 bits/s");
        }
    }

    /** Read, change one field, write back: only that field changes. */
    @Test
    void settingsReadBackAsTheyWereSet() throws Exception {
        SerialSettings flow = SerialSettings.raw8N1(115200);
        flow.hwOutXCtsFlow = true;
        flow.swOutX = true;
        flow.swXOnChar = 0x05;
        try (UartLinkPort port = UartLinkPort.open(pty.slavePath(), flow)) {
            SerialSettings s = port.getSettings();
            assertTrue(s.hwOutXCtsFlow, "RTS/CTS flow control reads back as on");
            assertEquals(0, s.hwRtsControls, "a pty has no RTS to be up");
            assertTrue(s.swOutX && s.swInX);
            assertEquals(0x05, s.swXOnChar);
            int[] before = pty.slaveTermios();
            port.setSettings(s);
            assertEquals(before[2], pty.slaveTermios()[2], "writing the read-back changed the control flags");
            assertEquals(before[0], pty.slaveTermios()[0], "writing the read-back changed the input flags");

            s.baudRates = 74880;
            port.setSettings(s);
            SerialSettings back = port.getSettings();
            assertEquals(74880, back.baudRates);
            assertTrue(back.hwOutXCtsFlow && back.swOutX && back.swXOnChar == 0x05, back.toString());
            assertTrue((pty.slaveTermios()[2] & CRTSCTS) != 0);

            SerialSettings plain = SerialSettings.raw8N1(9600);
            port.setSettings(plain);
            assertFalse(port.getSettings().hwOutXCtsFlow);
            assertEquals(0, pty.slaveTermios()[2] & CRTSCTS);
        }
    }

    /** A pty has no modem lines and keeps no counts: each call says so, nothing is made up. */
    @Test
    void aTtyWithoutModemLinesOrCountsSaysSo() throws Exception {
        try (UartLinkPort port = UartLinkPort.open(pty.slavePath(), SerialSettings.raw8N1(115200))) {
            String p = pty.slavePath() + ": ";
            Object[][] cases = {
                {(Call) port::getModemLines, p + "the modem lines cannot be read: this tty has no modem lines"},
                {(Call) () -> port.setRts(true), p + "RTS cannot be driven: this tty has no modem lines"},
                {(Call) () -> port.setDtr(true), p + "DTR cannot be driven: this tty has no modem lines"},
                {(Call) port::getErrorCounts, p + "the receive errors cannot be counted: this tty keeps no counts"},
                {(Call) () -> port.startReading(quiet(), change -> { }),
                    p + "the line's changes cannot be watched: this tty has neither modem lines nor counts"},
            };
            for (Object[] c : cases) {
                UartLinkException e = assertThrows(UartLinkException.class, ((Call) c[0])::run, (String) c[1]);
                assertTrue(e.getMessage().startsWith((String) c[1]), e.getMessage());
                assertTrue(e.getMessage().endsWith("[errno 25 ENOTTY] not a terminal"), e.getMessage());
                assertEquals(uartlink.STATUS_FAILED, e.getStatus());
                assertEquals(25, e.getErrno());
            }
            assertFalse(port.isReading(), "no reader thread was left running");
            // The port itself is fine.
            port.startReading(quiet());
            assertTrue(port.isReading());
            port.stopReading();
        }
    }

    static UartLinkPort.Listener quiet() {
        return new UartLinkPort.Listener() {
            @Override public void onNewData(byte[] data) {}
            @Override public void onRunError(Exception e) {}
        };
    }

    interface Call {
        void run() throws Exception;
    }
}
