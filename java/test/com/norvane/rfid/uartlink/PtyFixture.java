package com.norvane.rfid.uartlink;

import com.norvane.rfid.uartlink.testing.NativeLog;
import com.norvane.rfid.uartlink.testing.Pty;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/** Each test gets a fresh pty far end and log capture; the port is closed after it. */
abstract class PtyFixture {
    Pty pty;

    @BeforeEach
    void startPtyAndLog() {
        NativeLog.start();
        pty = Pty.open();
    }

    @AfterEach
    void closePortAndPty() {
        uartlink.native_close();
        pty.close();
    }

    /** As PtyFixture, with the port opened on the pty before each test and the log of that dropped. */
    abstract static class OpenPort extends PtyFixture {
        @BeforeEach
        void openPort() {
            if (!uartlink.native_open(pty.slavePath())) throw new AssertionError("native_open failed");
            NativeLog.drain();
        }
    }
}
