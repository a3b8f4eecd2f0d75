package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.norvane.rfid.uartlink.testing.Pty;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/** A write that the line takes in pieces, against a pty far end. */
class UartLinkPortWriteTest {
    /**
     * Each piece is written from where the pieces before it ended: a line
     * that takes 30 bytes a write gets 100 in four writes, each byte once
     * and in its place. A pty takes every byte of a write, so the port's
     * writes go through the library narrowed to 30 bytes each.
     */
    @Test
    void aWriteTheLineTakesInPiecesArrivesByteForByte() throws Exception {
        byte[] frame = DataNativesTest.pattern(100, 29);
        try (Pty pty = Pty.open(); UartLinkPort port = UartLinkPort.open(pty.slavePath(), SerialSettings.raw8N1(115200))) {
            AtomicInteger writes = new AtomicInteger();
            int wrote = port.writeAll(frame, 2000, (h, data, offset, length, timeoutMs) -> {
                writes.incrementAndGet();
                return PortNatives.native_write(h, data, offset, Math.min(length, 30), timeoutMs);
            });
            assertEquals(4, writes.get(), "writes of 30, 30, 30 and 10 bytes");
            // One byte more is asked for: what came is all there was.
            assertArrayEquals(frame, pty.receive(frame.length + 1, 300));
            assertEquals(frame.length, wrote);
        }
    }
}
