package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.NativeLog;
import com.norvane.rfid.uartlink.testing.Pty;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * native_set_params and native_get_params with real settings objects on a pty,
 * and with objects of classes that lack a field or declare one with another
 * type.
 */
class SettingsNativesTest extends PtyFixture.OpenPort {
    // Linux termios values, as Pty.slaveTermios() reports them.
    static final int IFLAG = 0, OFLAG = 1, CFLAG = 2, LFLAG = 3, ISPEED = 4, OSPEED = 5;
    static final int VMIN = 6, VTIME = 7, VSTART = 8, VSTOP = 9;
    static final int ICRNL = 0x100, IXON = 0x400, IXANY = 0x800, IXOFF = 0x1000;
    static final int CSTOPB = 0x40, CRTSCTS = 0x80000000;
    static final int B9600 = 13, B115200 = 0x1002;

    static final String GET_NO_PORT = "uartlink_hw/get_serial_settings error : uartlink.fd == 0";
    static final String GET_NOT_OPENED = "JNI: uartlink_getConfig : port is not opened";

    /**
     * Fills every settings field of {@code s} with a value that no read-back
     * gives, to see what was written: longs -7, ints 77, chars 0x7777, the hw
     * switches true and the sw switches false.
     */
    static <T> T junk(T s) {
        try {
            for (Field f : s.getClass().getDeclaredFields()) {
                if (Modifier.isStatic(f.getModifiers())) continue;
                Class<?> t = f.getType();
                if (t == long.class) f.setLong(s, -7);
                else if (t == int.class) f.setInt(s, 77);
                else if (t == char.class) f.setChar(s, (char) 0x7777);
                else if (t == boolean.class) f.setBoolean(s, f.getName().startsWith("hw"));
            }
        } catch (IllegalAccessException e) {
            throw new AssertionError(e);
        }
        return s;
    }

    static SerialSettings junk() {
        return junk(new SerialSettings());
    }

    static SettingsLackingXOffChar junkLackingXOffChar() {
        return junk(new SettingsLackingXOffChar());
    }

    static SettingsWithIntBaudRates junkWithIntBaudRates() {
        return junk(new SettingsWithIntBaudRates());
    }

    /** 115200 8N1 with RTS/CTS and XON/XOFF on custom characters. */
    static SerialSettings flowControlled() {
        SerialSettings s = SerialSettings.raw8N1(115200);
        s.hwRtsControls = 1;
        s.hwOutXCtsFlow = true;
        s.swOutX = true;
        s.swInX = false;
        s.swXOnChar = 0x21;
        s.swXOffChar = 0x23;
        s.swXOnLim = 17;
        s.swXOffLim = 80;
        return s;
    }

    /** Bytes from the far end, queued at the port; returns how many are pending. */
    int queueInput() throws InterruptedException {
        pty.send(new byte[] {1, 2, 3});
        for (int i = 0; i < 500 && pty.pendingTowardPort() < 3; i++) Thread.sleep(10);
        assertEquals(3, pty.pendingTowardPort());
        return 3;
    }

    @Test
    void aFullObjectRoundTripsThroughThePty() {
        assertEquals(0, uartlink.native_set_params(flowControlled()));

        int[] t = pty.slaveTermios();
        assertEquals(B115200, t[ISPEED]);
        assertEquals(B115200, t[OSPEED]);
        assertEquals(0, t[CFLAG] & CSTOPB);
        assertEquals(CRTSCTS, t[CFLAG] & CRTSCTS);
        assertEquals(IXON | IXANY | IXOFF, t[IFLAG] & (IXON | IXANY | IXOFF));
        assertEquals(0, t[IFLAG] & ICRNL);
        assertEquals(0, t[LFLAG]);
        assertEquals(0, t[OFLAG]);
        assertEquals(0, t[VMIN]);
        assertEquals(5, t[VTIME]);
        assertEquals(0x21, t[VSTART]);
        assertEquals(0x23, t[VSTOP]);

        SerialSettings back = junk();
        assertEquals(0, uartlink.native_get_params(back));
        assertEquals(115200, back.baudRates);
        assertEquals(SerialSettings.DATA_BITS_8, back.dataBits);
        assertEquals(SerialSettings.PARITY_NONE, back.parity);
        assertEquals(SerialSettings.STOP_BITS_1, back.stopBits);
        assertTrue(back.swOutX);
        assertTrue(back.swInX);
        assertEquals(0x21, back.swXOnChar);
        assertEquals(0x23, back.swXOffChar);
        // The limits never reach the line and read back as 0.
        assertEquals(0, back.swXOnLim);
        assertEquals(0, back.swXOffLim);
        // A pty has no modem lines: all read as off.
        assertEquals(0, back.hwRtsControls);
        assertEquals(0, back.hwDtrControls);
        assertFalse(back.hwOutXCtsFlow);
        assertFalse(back.hwOutXDsrFlow);
        assertEquals(List.of(), NativeLog.drain());
    }

    @Test
    void twoStopBitsAndNoFlowControlReadBackAsSuch() {
        SerialSettings s = SerialSettings.raw8N1(9600);
        s.stopBits = 1;  // two stop bits, read back as 2
        assertEquals(0, uartlink.native_set_params(s));
        int[] t = pty.slaveTermios();
        assertEquals(B9600, t[OSPEED]);
        assertEquals(CSTOPB, t[CFLAG] & CSTOPB);
        assertEquals(0, t[CFLAG] & CRTSCTS);
        assertEquals(0, t[IFLAG] & (IXON | IXANY | IXOFF));

        SerialSettings back = junk();
        assertEquals(0, uartlink.native_get_params(back));
        assertEquals(9600, back.baudRates);
        assertEquals(SerialSettings.STOP_BITS_2, back.stopBits);
        assertFalse(back.swOutX);
        assertFalse(back.swInX);
        assertEquals(SerialSettings.XON, back.swXOnChar);
        assertEquals(SerialSettings.XOFF, back.swXOffChar);
    }

    @Test
    void flowCharactersKeepTheirLowEightBits() {
        SerialSettings s = SerialSettings.raw8N1(9600);
        s.swXOnChar = 0x1234;
        s.swXOffChar = 0xFF13;
        assertEquals(0, uartlink.native_set_params(s));
        SerialSettings back = junk();
        assertEquals(0, uartlink.native_get_params(back));
        assertEquals(0x34, back.swXOnChar);
        assertEquals(0x13, back.swXOffChar);
    }

    @Test
    void setParamsWithAFieldMissingLeavesTheErrorPendingAndTheDriverUncalled() throws Exception {
        assertEquals(0, uartlink.native_set_params(SerialSettings.raw8N1(9600)));
        int[] before = pty.slaveTermios();
        int pending = queueInput();

        SettingsLackingXOffChar lacking = junkLackingXOffChar();
        lacking.baudRates = 115200;
        lacking.dataBits = SerialSettings.DATA_BITS_8;
        lacking.stopBits = SerialSettings.STOP_BITS_2;
        NoSuchFieldError last = assertThrows(NoSuchFieldError.class, () -> uartlink.native_set_params(lacking));
        assertTrue(last.getMessage().contains("swXOffChar"), last::getMessage);

        SettingsWithIntBaudRates intRate = junkWithIntBaudRates();
        intRate.baudRates = 115200;
        NoSuchFieldError first = assertThrows(NoSuchFieldError.class, () -> uartlink.native_set_params(intRate));
        assertTrue(first.getMessage().contains("baudRates"), first::getMessage);

        // Neither reached the driver: no new attributes, no flush.
        assertArrayEquals(before, pty.slaveTermios());
        assertEquals(pending, pty.pendingTowardPort());
        assertEquals(List.of(), NativeLog.drain());
    }

    @Test
    void getParamsWritesExactlyTheFieldsBeforeTheMissingOne() {
        assertEquals(0, uartlink.native_set_params(flowControlled()));

        SettingsLackingXOffChar lacking = junkLackingXOffChar();
        assertThrows(NoSuchFieldError.class, () -> uartlink.native_get_params(lacking));
        assertEquals(115200, lacking.baudRates);
        assertEquals(SerialSettings.DATA_BITS_8, lacking.dataBits);
        assertEquals(SerialSettings.PARITY_NONE, lacking.parity);
        assertEquals(SerialSettings.STOP_BITS_1, lacking.stopBits);
        assertEquals(0, lacking.hwRtsControls);
        assertEquals(0, lacking.hwDtrControls);
        assertFalse(lacking.hwOutXCtsFlow);
        assertFalse(lacking.hwOutXDsrFlow);
        assertTrue(lacking.swOutX);
        assertTrue(lacking.swInX);
        assertEquals(0, lacking.swXOnLim);
        assertEquals(0, lacking.swXOffLim);
        assertEquals(0x21, lacking.swXOnChar);

        SettingsWithIntBaudRates intRate = junkWithIntBaudRates();
        assertThrows(NoSuchFieldError.class, () -> uartlink.native_get_params(intRate));
        assertEquals(77, intRate.baudRates);
        assertEquals(77, intRate.dataBits);
        assertEquals(77, intRate.swXOnLim);
        assertEquals(0x7777, intRate.swXOnChar);
        assertEquals(0x7777, intRate.swXOffChar);
        assertEquals(List.of(), NativeLog.drain());
    }

    @Test
    void withoutAPortGetParamsLogsAndTouchesNoField() {
        assertTrue(uartlink.native_close());
        NativeLog.drain();

        SerialSettings s = junk();
        assertEquals(-1, uartlink.native_get_params(s));
        // Not even looked at: a malformed object gives no NoSuchFieldError either.
        assertEquals(-1, uartlink.native_get_params(junkLackingXOffChar()));

        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(4, log.size(), log::toString);
        assertEquals(2, NativeLog.count(log, NativeLog.DRIVER, NativeLog.ERROR, GET_NO_PORT), log::toString);
        assertEquals(2, NativeLog.count(log, NativeLog.JNI, NativeLog.ERROR, GET_NOT_OPENED), log::toString);
        assertEquals(GET_NO_PORT, log.get(0).text);  // the driver's line first
        SerialSettings untouched = junk();
        assertEquals(untouched.toString(), s.toString());
    }

    @Test
    void withoutAPortSetParamsFailsSilently() {
        assertTrue(uartlink.native_close());
        NativeLog.drain();
        assertEquals(-1, uartlink.native_set_params(flowControlled()));
        assertEquals(List.of(), NativeLog.drain());
    }

    @Test
    void aNullObjectIsRefused() {
        assertEquals(-1, uartlink.native_set_params(null));
        assertEquals(-1, uartlink.native_get_params(null));
        assertEquals(List.of(), NativeLog.drain());
    }

    @Test
    void setParamsLeavesTheReadBufferSizeAlone() {
        try {
            // A read buffer larger than the 4096 bytes a fresh bridge uses.
            assertEquals(1, uartlink.native_set_buf_size(512, 8192));
            assertEquals(0, uartlink.native_set_params(SerialSettings.raw8N1(115200)));

            byte[] burst = new byte[6000];
            for (int i = 0; i < burst.length; i++) burst[i] = (byte) (i * 7 + 3);
            pty.send(burst);
            byte[] got = uartlink.native_read(2000);
            assertNotNull(got);
            assertArrayEquals(burst, got);
        } finally {
            uartlink.native_set_buf_size(512, 4096);
        }
    }
}
