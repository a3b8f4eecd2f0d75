package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.norvane.rfid.uartlink.testing.NativeLog;
import com.norvane.rfid.uartlink.testing.Pty;
import java.io.FileDescriptor;
import java.lang.reflect.Field;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * native_get_fd looks up Android's int field "descriptor". On the desktop JDK
 * that field is missing; the tests of the other path run on a JVM given an
 * Android-shaped FileDescriptor. That run says so with the system property
 * uartlink.test.fileDescriptor=android, and there the field must be present:
 * a run whose patch did not load fails rather than skipping the tests it
 * exists for.
 */
class FileDescriptorTest extends PtyFixture {
    static final boolean ANDROID_RUN = "android".equals(System.getProperty("uartlink.test.fileDescriptor"));

    /** Runs the test only on a JVM with the field; on the Android run, fails without it. */
    static void needAndroidField() {
        if (ANDROID_RUN) {
            assertNotNull(descriptorField(), "the run for Android's FileDescriptor has a JVM without the field "
                    + "\"descriptor\": the patched java.io.FileDescriptor was not loaded");
        } else {
            assumeFalse(descriptorField() == null, "needs an Android-shaped FileDescriptor");
        }
    }

    static Field descriptorField() {
        try {
            return FileDescriptor.class.getField("descriptor");
        } catch (NoSuchFieldException e) {
            return null;
        }
    }

    static int descriptorOf(FileDescriptor fd) throws IllegalAccessException {
        return descriptorField().getInt(fd);
    }

    @Test
    void withoutTheFieldTheLookupErrorReachesTheCaller() {
        assumeTrue(descriptorField() == null, "JVM has an Android-shaped FileDescriptor");
        assertTrue(uartlink.native_open(pty.slavePath()));
        NativeLog.drain();
        assertThrows(NoSuchFieldError.class, uartlink::native_get_fd);
        List<NativeLog.Line> log = NativeLog.drain();
        assertEquals(1, NativeLog.count(log, NativeLog.JNI, NativeLog.ERROR, "get_Fd : descriptorID is null"), log::toString);
    }

    @Test
    void descriptorOfTheOpenPortThenMinusOneAfterClose() throws Exception {
        needAndroidField();
        assertTrue(uartlink.native_open(pty.slavePath()));
        int fd = descriptorOf(uartlink.native_get_fd());
        assertTrue(fd > 0);
        assertTrue(Pty.isOpen(fd));

        assertTrue(uartlink.native_close());
        assertEquals(-1, descriptorOf(uartlink.native_get_fd()));
        assertFalse(Pty.isOpen(fd), "the library closed its descriptor");
    }

    @Test
    void minusOneWhenThePathCannotBeOpened() throws Exception {
        needAndroidField();
        assertTrue(uartlink.native_open("/nonexistent/ttyX"));
        assertEquals(-1, descriptorOf(uartlink.native_get_fd()));
    }

    @Test
    void openingAgainWithoutCloseForgetsTheFirstDescriptorButLeavesItOpen() throws Exception {
        needAndroidField();
        assertTrue(uartlink.native_open(pty.slavePath()));
        int first = descriptorOf(uartlink.native_get_fd());
        assertTrue(uartlink.native_open(pty.slavePath()));
        int second = descriptorOf(uartlink.native_get_fd());
        assertTrue(second > 0);
        assertNotEquals(first, second);
        assertTrue(Pty.isOpen(first));
        Pty.closeFd(first);
    }
}
