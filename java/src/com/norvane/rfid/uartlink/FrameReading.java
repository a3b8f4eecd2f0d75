package com.norvane.rfid.uartlink;

import java.io.InterruptedIOException;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Predicate;

/**
 * What the reader thread does with its bytes when it reads frames: feeds the
 * decoder, offers each frame to the requests waiting for an answer (oldest
 * first) and hands the rest, and every drop, to the listener in order.
 */
final class FrameReading implements UartLinkPort.Listener, FrameDecoder.Sink {
    final FrameDecoder decoder;
    private final FrameListener listener;

    /** No requests: a frame with none waiting costs no array. */
    private static final Request[] NONE = new Request[0];

    /** Requests waiting for an answer, oldest first. Guarded by itself. */
    private final List<Request> waiting = new ArrayList<>();
    /** Whether the reader thread has ended, and with what. Guarded by waiting. */
    private boolean ended;
    private Exception endError;

    FrameReading(FrameDecoder decoder, FrameListener listener) {
        this.decoder = decoder;
        this.listener = listener;
    }

    /** A request's wait: its test, and what ended it. Fields guarded by the Request. */
    static final class Request {
        final Predicate<byte[]> isAnswer;
        byte[] answer;
        /**
         * Why the wait ended without an answer: what ended the reader (null
         * when it was stopped or closed), or what the test threw.
         */
        Exception failure;
        /** The failure is the test's own. */
        boolean testThrew;
        boolean ended;
        final List<byte[]> meanwhile = new ArrayList<>();
        long frameCount;
        long droppedBytes;

        Request(Predicate<byte[]> isAnswer) {
            this.isAnswer = isAnswer;
        }
    }

    Request register(Predicate<byte[]> isAnswer) {
        Request r = new Request(isAnswer);
        synchronized (waiting) {
            if (!ended) {
                waiting.add(r);
                return r;
            }
        }
        // The reader ended after the caller saw it run: nothing will answer.
        end(r, null, endError, false);
        return r;
    }

    void unregister(Request r) {
        synchronized (waiting) {
            waiting.remove(r);
        }
    }

    // --- On the reader thread ---------------------------------------------------------

    @Override
    public void onNewData(byte[] data) {
        feed(data, System.nanoTime());
    }

    /** Bytes that arrived at {@code nanos}. */
    void feed(byte[] data, long nanos) {
        decoder.feed(data, 0, data.length, nanos, this);
    }

    /** No bytes came: a partial frame may have grown too old. */
    void idle() {
        decoder.expire(System.nanoTime(), this);
    }

    @Override
    public void onFrame(byte[] frame) {
        Request[] now;
        synchronized (waiting) {
            now = waiting.isEmpty() ? NONE : waiting.toArray(NONE);
        }
        for (Request r : now) {
            boolean answers;
            try {
                answers = r.isAnswer.test(frame);
            } catch (RuntimeException e) {
                // The request's own test failed: that request ends with it,
                // and the reader goes on.
                end(r, null, e, true);
                continue;
            }
            if (answers && end(r, frame, null, false)) return;
        }
        for (Request r : now) {
            synchronized (r) {
                if (r.ended) continue;
                r.frameCount++;
                if (r.meanwhile.size() < RequestTimeoutException.KEPT) r.meanwhile.add(frame);
            }
        }
        listener.onFrame(frame);
    }

    @Override
    public void onDropped(byte[] bytes, FrameDecoder.Drop reason) {
        Request[] now;
        synchronized (waiting) {
            now = waiting.isEmpty() ? NONE : waiting.toArray(NONE);
        }
        for (Request r : now) {
            synchronized (r) {
                if (!r.ended) r.droppedBytes += bytes.length;
            }
        }
        listener.onDropped(bytes, reason);
    }

    @Override
    public void onRunError(Exception e) {
        listener.onRunError(e);
    }

    /** The reader thread has ended (error null: stopped or closed); every wait ends. */
    void readerEnded(Exception error) {
        Request[] now;
        synchronized (waiting) {
            ended = true;
            endError = error;
            now = waiting.isEmpty() ? NONE : waiting.toArray(NONE);
        }
        for (Request r : now) end(r, null, error, false);
    }

    /** Ends a wait once; false when it had ended already. */
    private static boolean end(Request r, byte[] answer, Exception failure, boolean testThrew) {
        synchronized (r) {
            if (r.ended) return false;
            r.ended = true;
            r.answer = answer;
            r.failure = failure;
            r.testThrew = testThrew;
            r.notifyAll();
            return true;
        }
    }

    /**
     * Waits until the request ended or {@code deadline} (nanoTime;
     * Long.MAX_VALUE: none) passed; whether it ended. An interrupt ends the
     * wait with an InterruptedIOException, the thread's flag set again.
     */
    static boolean await(Request r, long deadline) throws InterruptedIOException {
        synchronized (r) {
            while (!r.ended) {
                long left = deadline - System.nanoTime();
                if (deadline != Long.MAX_VALUE && left <= 0) return false;
                try {
                    if (deadline == Long.MAX_VALUE) {
                        r.wait();
                    } else {
                        r.wait(Math.max(1, left / 1_000_000), 0);
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new InterruptedIOException("interrupted while waiting for the answer");
                }
            }
            return true;
        }
    }
}
