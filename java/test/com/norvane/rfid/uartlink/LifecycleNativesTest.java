package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.NativeLog;
import com.norvane.rfid.uartlink.testing.Pty;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class LifecycleNativesTest extends PtyFixture {
    static final String PERMISSION_ENOENT =
            "uartlink : open_uartlink_internal: failed, check permissions! errno = 2)";

    /** Sends through the port and checks the far end got exactly that. */
    void assertPortCarries(byte[] bytes) {
        assertEquals(bytes.length, uartlink.native_write(bytes, bytes.length, 1000));
        assertArrayEquals(bytes, pty.receive(bytes.length, 2000));
    }

    @Test
    void versionIsOnePointZero() {
        assertEquals("1.0", uartlink.native_getJniVer());
    }

    @Test
    void openOfAPtyLogsSuccessAndCarriesBytes() {
        assertTrue(uartlink.native_open(pty.slavePath()));
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(1, NativeLog.count(log, NativeLog.JNI, NativeLog.VERBOSE, "JNI: uartlink_device_open success"), log::toString);
        assertPortCarries(new byte[] {0x02, 0x00, 0x7f, (byte) 0xff});
    }

    @Test
    void openOfAMissingPathStillAnswersTrue() {
        assertTrue(uartlink.native_open("/nonexistent/ttyX"));
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(1, NativeLog.count(log, NativeLog.DRIVER, NativeLog.ERROR, PERMISSION_ENOENT), log::toString);
        assertEquals(-1, uartlink.native_write(new byte[] {1}, 1, 100));
    }

    @Test
    void nullPathIsRefusedAndLeavesTheOpenPortAlone() {
        assertTrue(uartlink.native_open(pty.slavePath()));
        NativeLog.drain();
        assertFalse(uartlink.native_open(null));
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(1, NativeLog.count(log, NativeLog.JNI, NativeLog.ERROR, "JNI: uartlinkPortName is null"), log::toString);
        assertPortCarries(new byte[] {0x31, 0x32});
    }

    /** What a thread asks after its native_open; another thread that opened nothing asks in parallel. */
    static int[] statusAfter(java.util.function.BooleanSupplier open) throws Exception {
        int[] got = new int[4];
        Thread opener = new Thread(() -> {
            got[0] = open.getAsBoolean() ? 1 : 0;
            got[1] = uartlink.native_last_status();
            got[2] = uartlink.native_last_errno();
        });
        opener.start();
        opener.join(10000);
        Thread bystander = new Thread(() -> got[3] = uartlink.native_last_status());
        bystander.start();
        bystander.join(10000);
        return got;
    }

    /** native_open leaves the open's outcome and errno for the calling thread only. */
    @Test
    void openLeavesItsOutcomeForTheCallingThread() throws Exception {
        String pty0 = pty.slavePath();
        Object[][] cases = {
            // path, returns, status, errno
            {"/nonexistent/ttyUSB9", 1, uartlink.STATUS_FAILED, 2},
            {"/proc/sys/kernel/osrelease", 1, uartlink.STATUS_FAILED, 13},  // read-only, also for root
            {pty0, 1, uartlink.STATUS_OK, 0},
            {null, 0, uartlink.STATUS_INVALID, 0},
        };
        for (Object[] c : cases) {
            String path = (String) c[0];
            int[] got = statusAfter(() -> uartlink.native_open(path));
            assertEquals(c[1], got[0], "native_open of " + path);
            assertEquals(c[2], got[1], "status after native_open of " + path);
            assertEquals(c[3], got[2], "errno after native_open of " + path);
            assertEquals(uartlink.STATUS_NONE, got[3], "another thread sees the opener's status");
        }
    }

    /** The whole path is opened: its first 49 bytes, which name another pty here, are not. */
    @Test
    void theWholeOfALongPathIsOpened(@TempDir Path dir) throws IOException {
        String base = dir.toString() + "/";
        String name49 = base + "p".repeat(49 - base.length());
        assertEquals(49, name49.length());
        try (Pty other = Pty.open()) {
            Files.createSymbolicLink(Paths.get(name49), Paths.get(other.slavePath()));
            String sixty = name49 + "-whole-pty";
            assertEquals(59, sixty.length());
            Files.createSymbolicLink(Paths.get(sixty), Paths.get(pty.slavePath()));

            assertTrue(uartlink.native_open(sixty));
            assertPortCarries(new byte[] {0x49});
            assertEquals(0, other.receive(1, 50).length, "the cut path opened the other pty");
        }
    }

    @Test
    void closeTwiceAnswersTrueBothTimes() {
        assertTrue(uartlink.native_open(pty.slavePath()));
        NativeLog.drain();
        assertTrue(uartlink.native_close());
        assertTrue(uartlink.native_close());
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(2, NativeLog.count(log, NativeLog.JNI, NativeLog.VERBOSE, "JNI: close ......"), log::toString);
        // Closed: transfers fail until the next open.
        assertEquals(-1, uartlink.native_write(new byte[] {1}, 1, 100));
        assertTrue(uartlink.native_open(pty.slavePath()));
        assertPortCarries(new byte[] {0x0a});
    }

    @Test
    void closeAfterAFailedOpenDoesNotBlockTheStoredPath(@TempDir Path dir) throws IOException {
        Path later = dir.resolve("port");
        assertTrue(uartlink.native_open(later.toString()));
        assertTrue(uartlink.native_close());
        Files.createSymbolicLink(later, Paths.get(pty.slavePath()));
        assertPortCarries(new byte[] {0x55, 0x66});
    }
}
