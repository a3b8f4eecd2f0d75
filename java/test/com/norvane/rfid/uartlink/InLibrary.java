package com.norvane.rfid.uartlink;

import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * A call run on a thread of its own, which a test can see inside the
 * library: {@link #awaitInNative()} returns once the thread's innermost
 * frame is one of the natives of {@link uartlink} or {@link PortNatives} (a read or write waiting
 * there, a break being held), so a close that follows meets the call in the
 * library rather than before it.
 */
final class InLibrary<T> {
    private final FutureTask<T> task;
    private final Thread thread;

    private InLibrary(Callable<T> call) {
        task = new FutureTask<>(call);
        thread = new Thread(task, "in-library");
        thread.setDaemon(true);
    }

    static <T> InLibrary<T> start(Callable<T> call) {
        InLibrary<T> b = new InLibrary<>(call);
        b.thread.start();
        return b;
    }

    /** Waits (5 s at most, else throws) until the thread is in a native of the library. */
    InLibrary<T> awaitInNative() throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        while (System.nanoTime() < end) {
            StackTraceElement[] st = thread.getStackTrace();
            if (st.length > 0 && st[0].isNativeMethod() && (st[0].getClassName().equals(uartlink.class.getName())
                    || st[0].getClassName().equals(PortNatives.class.getName()))) {
                return this;
            }
            if (task.isDone()) throw new IllegalStateException("the call ended before it waited in the library");
            Thread.sleep(1);
        }
        throw new IllegalStateException("the call did not reach the library within 5 s");
    }

    /** The call's result; what it threw comes as the ExecutionException's cause. */
    T get(long timeoutMs) throws InterruptedException, ExecutionException, TimeoutException {
        return task.get(timeoutMs, TimeUnit.MILLISECONDS);
    }
}
