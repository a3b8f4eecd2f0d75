package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvane.rfid.uartlink.testing.Pty;
import com.norvane.rfid.uartlink.testing.ShortWrites;
import org.junit.jupiter.api.Test;

/** A write that the line takes in pieces, against a pty far end. */
class UartLinkPortWriteTest {
    /**
     * Each piece is written from where the pieces before it ended: a line
     * that takes 30 bytes a write gets 100 in four writes, each byte once
     * and in its place.
     */
    @Test
    void aWriteTheLineTakesInPiecesArrivesByteForByte() throws Exception {
        byte[] frame = DataNativesTest.pattern(100, 29);
        try (Pty pty = Pty.open(); UartLinkPort port = UartLinkPort.open(pty.slavePath(), SerialSettings.raw8N1(115200))) {
            int wrote;
            ShortWrites.begin(30);
            try {
                wrote = port.write(frame, 2000);
                assertEquals(4, ShortWrites.writes(), "writes of 30, 30, 30 and 10 bytes");
            } finally {
                ShortWrites.end();
            }
            // One byte more is asked for: what came is all there was.
            assertArrayEquals(frame, pty.receive(frame.length + 1, 300));
            assertEquals(frame.length, wrote);
        }
    }
}
