package com.norvane.rfid.uartlink.bench;

/** Natives of the benchmark's own library, libbench_jni.so (see bench_jni.cpp). */
final class BenchNative {
    static {
        System.loadLibrary("bench_jni");
    }

    private BenchNative() {}

    static native void nEmpty();
    static native void nSilenceLog();
    static native int nTimerfdWrite(int fd, byte[] data, int n);
    static native void nStartDrain(int fd);
    static native void nStopDrain();
    static native long nFeed(int fd, long n);
    static native long nMonoNs();
    static native boolean nAllocBegin();
    static native long[] nAllocEnd();
    static native void nFlushInput(int fd);
    static native int nOpen(String path);
}
