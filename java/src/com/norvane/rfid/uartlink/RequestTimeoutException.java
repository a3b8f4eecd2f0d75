package com.norvane.rfid.uartlink;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * {@link UartLinkPort#request} had no answer in time. It carries what came
 * meanwhile, which the {@link FrameListener} was given too: the frames that
 * were not the answer (the first {@value #KEPT} of them) and the bytes dropped.
 * {@link #getStatus()} is {@link uartlink#STATUS_TIMEOUT}.
 */
public final class RequestTimeoutException extends UartLinkException {
    private static final long serialVersionUID = 1L;

    /** The most frames kept for {@link #getFramesMeanwhile()}. */
    public static final int KEPT = 64;

    private final transient List<byte[]> frames;
    private final long frameCount;
    private final long droppedBytes;

    RequestTimeoutException(String message, List<byte[]> frames, long frameCount, long droppedBytes) {
        super(message, uartlink.STATUS_TIMEOUT, 0);
        this.frames = Collections.unmodifiableList(new ArrayList<>(frames));
        this.frameCount = frameCount;
        this.droppedBytes = droppedBytes;
    }

    /** The frames that came while the request waited, none of them its answer, in order (at most {@value #KEPT}). */
    public List<byte[]> getFramesMeanwhile() {
        return frames;
    }

    /** How many frames came while the request waited (also those beyond {@value #KEPT}). */
    public long getFrameCountMeanwhile() {
        return frameCount;
    }

    /** How many bytes the decoder dropped while the request waited. */
    public long getDroppedBytesMeanwhile() {
        return droppedBytes;
    }
}
