package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.NativeLog;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * native_set_signal and native_get_signal. A pty has no modem lines, so every
 * line reads as off here; the lines themselves are tested in the driver's
 * tests with a stand-in for the modem.
 */
class SignalNativesTest extends PtyFixture.OpenPort {
    static final String GET_SIGNAL_FAIL = "get signal fail";

    static long failLines(List<NativeLog.Line> log) {
        return NativeLog.count(log, NativeLog.JNI, NativeLog.ERROR, GET_SIGNAL_FAIL);
    }

    @Test
    void withAPortSetSignalSucceedsAndEveryTestOfALineThatIsOffLogsOnce() {
        assertEquals(0, uartlink.native_set_signal(uartlink.LINE_RTS, true));
        assertEquals(0, uartlink.native_set_signal(uartlink.LINE_RTS, false));
        assertEquals(0, uartlink.native_set_signal(uartlink.LINE_CTS, true));
        assertEquals(List.of(), NativeLog.drain());

        for (int line : new int[] {uartlink.LINE_RTS, uartlink.LINE_CTS, uartlink.LINE_RTS}) {
            assertFalse(uartlink.native_get_signal(line));
            List<NativeLog.Line> log = NativeLog.drain();
            assertEquals(1, failLines(log), log::toString);
            assertEquals(1, log.size(), log::toString);
        }
    }

    @Test
    void lineNumbersOutsideTheTableAreRefused() {
        for (int line : new int[] {2, -1, Integer.MAX_VALUE, Integer.MIN_VALUE}) {
            assertEquals(-1, uartlink.native_set_signal(line, true));
            assertFalse(uartlink.native_get_signal(line));
        }
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(4, failLines(log), log::toString);
        assertEquals(4, log.size(), log::toString);
    }

    @Test
    void withoutAPortSetFailsSilentlyAndGetLogsItsLine() {
        assertTrue(uartlink.native_close());
        NativeLog.drain();
        assertEquals(-1, uartlink.native_set_signal(uartlink.LINE_RTS, true));
        assertEquals(-1, uartlink.native_set_signal(uartlink.LINE_RTS, false));
        assertEquals(List.of(), NativeLog.drain());

        assertFalse(uartlink.native_get_signal(uartlink.LINE_RTS));
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(1, failLines(log), log::toString);
        assertEquals(1, log.size(), log::toString);
    }
}
