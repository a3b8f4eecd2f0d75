package com.norvane.rfid.uartlink;

/**
 * Receives the frames of the reader thread of
 * {@link UartLinkPort#startReading(FrameDecoder, FrameListener)}: every frame
 * in the order it came (but the answers that {@link UartLinkPort#request}
 * took), every drop, and once, at the end, what ended the reader. All on the
 * reader thread, one call at a time.
 */
public interface FrameListener extends FrameDecoder.Sink {
    /** One whole frame that no {@link UartLinkPort#request} waiting now took as its answer. */
    @Override
    void onFrame(byte[] frame);

    /** Bytes the decoder dropped, and why; they are counted in the decoder too. */
    @Override
    void onDropped(byte[] bytes, FrameDecoder.Drop reason);

    /**
     * The reader thread ends: the line hung up or failed (a
     * {@link UartLinkException}), or a callback threw (that exception).
     * Called once, and nothing after it; not called after
     * {@link UartLinkPort#stopReading()} or {@link UartLinkPort#close()}.
     */
    void onRunError(Exception e);
}
