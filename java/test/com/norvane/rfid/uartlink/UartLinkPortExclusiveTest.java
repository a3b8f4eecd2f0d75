package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.Pty;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * A port is taken exclusively (TIOCEXCL) unless asked otherwise: another
 * process's open of the tty is then refused as busy, with a message that
 * says who holds it where that process may see it, and the tty is free
 * again once the port closes. The other process runs as another user than
 * root, whom TIOCEXCL does not stop.
 */
class UartLinkPortExclusiveTest {
    Pty pty;
    OtherUser other;

    @BeforeEach
    void ptyAndOtherUser() throws Exception {
        pty = Pty.open();
        // A pty's slave is its owner's, mode 0620: the other user may open it too.
        Files.setPosixFilePermissions(Paths.get(pty.slavePath()), PosixFilePermissions.fromString("rw-rw-rw-"));
        other = new OtherUser();
    }

    @AfterEach
    void closeAll() throws Exception {
        if (other != null) other.close();
        pty.close();
    }

    /** The probe's one line after a refused open: status 5 (failed), errno 16 (EBUSY), and why. */
    static String busy(String path, String why) {
        return "UartLinkException 5 16 could not open " + Pattern.quote(path) + ": the device is busy \\[errno 16"
                + " EBUSY\\] device or resource busy: " + why;
    }

    @Test
    void anotherProcessFindsTheTtyBusyUntilThePortClosesUnlessItIsShared() throws Exception {
        String path = pty.slavePath();
        UartLinkPort port = UartLinkPort.open(path, SerialSettings.raw8N1(115200));
        try (OtherUser.Probe p = other.start(path)) {
            // Root's descriptors are hidden from nobody; this user's own are not.
            String why = OtherUser.ROOT
                    ? Pattern.quote("another process holds it exclusively (TIOCEXCL, as a UartLinkPort takes its"
                            + " port), or its driver allows one user only; this process sees no holder, so it is"
                            + " another user's: lsof " + path + " or fuser " + path + " as root names it")
                    : "held open by process " + ProcessHandle.current().pid() + " \\(java\\), exclusively .*";
            String line = p.line();
            assertTrue(Pattern.matches(busy(path, why), line), "the probe says: " + line);
            assertEquals(1, p.finish());
        }
        port.close();
        try (OtherUser.Probe p = other.start(path)) {
            assertEquals("opened " + path, p.line(), "free once the port is closed");
            assertEquals(0, p.finish());
        }
        try (UartLinkPort shared = UartLinkPort.open(path, SerialSettings.raw8N1(115200), false);
                OtherUser.Probe p = other.start(path, "shared")) {
            assertEquals("opened " + path, p.line(), "not taken exclusively");
            assertEquals(0, p.finish());
            assertEquals(0, shared.read(0).length, "and still this process's port");
        }
    }

    /** A holder this process may see is named with its process id and command. */
    @Test
    void theMessageNamesAHolderItCanSee() throws Exception {
        String path = pty.slavePath();
        try (OtherUser.Probe holder = other.start(path, "hold")) {
            assertEquals("opened " + path, holder.line());
            try (OtherUser.Probe p = other.start(path)) {
                // As this user, the test's own JVM, which holds the pty's slave, is named too.
                String why = "held open by (process [0-9]+ \\(java\\), )?process " + holder.process.pid()
                        + " \\(java\\)(, process [0-9]+ \\(java\\))?, exclusively \\(TIOCEXCL, as"
                        + " a UartLinkPort takes its port\\) or as the only user its driver allows; close it there, or"
                        + " open both ports with exclusive use turned off";
                String line = p.line();
                assertTrue(Pattern.matches(busy(path, why), line), "the probe says: " + line);
                assertEquals(1, p.finish());
            }
            assertEquals(0, holder.finish());
        }
    }
}
