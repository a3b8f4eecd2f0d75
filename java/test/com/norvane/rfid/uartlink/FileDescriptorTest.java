package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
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
 * Android-shaped FileDescriptor.
 */
class FileDescriptorTest extends PtyFixture {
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
        assumeFalse(descriptorField() == null, "needs an Android-shaped FileDescriptor");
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
        assumeFalse(descriptorField() == null, "needs an Android-shaped FileDescriptor");
        assertTrue(uartlink.native_open("/nonexistent/ttyX"));
        assertEquals(-1, descriptorOf(uartlink.native_get_fd()));
    }

    @Test
    void openingAgainWithoutCloseForgetsTheFirstDescriptorButLeavesItOpen() throws Exception {
        assumeFalse(descriptorField() == null, "needs an Android-shaped FileDescriptor");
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
