package com.norvane.rfid.uartlink.bench;

import com.norvane.rfid.uartlink.FrameDecoder;
import com.norvane.rfid.uartlink.FrameListener;
import com.norvane.rfid.uartlink.SerialSettings;
import com.norvane.rfid.uartlink.UartLinkPort;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.lang.management.ManagementFactory;
import java.lang.reflect.Field;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * Frames against bursts: a stream of the demo module's frames (tag reports
 * and short answers) written into the pty's master as fast as it takes them,
 * read by the reader thread of UartLinkPort as bursts (startReading with a
 * Listener, which only counts the bytes) and as frames (startReading with the
 * demo module's FrameDecoder), and the decoder alone on the same bytes in
 * 4096-byte pieces. Figures: the reader thread's CPU time and the bytes it
 * allocated, from its first callback to its last, with the frames in them.
 *
 * <pre>
 *   frames PATH MASTER_FD ROUNDS FRAMES
 * </pre>
 * One line per round and way: "FRAMES mode=bursts|frames|decode round=R
 * frames=N bytes=B cpu_ns=C wall_ns=W alloc=A calls=K".
 */
final class FramesBench {
    private static final com.sun.management.ThreadMXBean THREADS =
            (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();

    private FramesBench() {}

    static FrameDecoder demoDecoder() {
        return FrameDecoder.parse("length=1:1,adjust=-1,start=a0,check=sum,max=256,timeout=200").build();
    }

    /** A tag report and the version's answer, as the demo module sends them. */
    static final byte[] REPORT = hex("a014018a013400e2000017220a012345678a0152ba");
    static final byte[] ANSWER = hex("a00601720107df");

    static byte[] hex(String s) {
        byte[] b = new byte[s.length() / 2];
        for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(s.substring(2 * i, 2 * i + 2), 16);
        return b;
    }

    /** Three tag reports, then an answer, over and over: 70 bytes every four frames. */
    static byte[] stream(int frames) {
        int len = 0;
        for (int i = 0; i < frames; i++) len += i % 4 == 3 ? ANSWER.length : REPORT.length;
        byte[] s = new byte[len];
        int at = 0;
        for (int i = 0; i < frames; i++) {
            byte[] f = i % 4 == 3 ? ANSWER : REPORT;
            System.arraycopy(f, 0, s, at, f.length);
            at += f.length;
        }
        return s;
    }

    /** The reader thread's figures between its first callback and its last. */
    static final class Meter {
        final long target;
        long count;
        long calls;
        long cpu0, alloc0, wall0;
        long cpu, alloc, wall;
        final CountDownLatch done = new CountDownLatch(1);

        Meter(long target) {
            this.target = target;
        }

        void add(long n) {
            if (calls++ == 0) {
                cpu0 = THREADS.getCurrentThreadCpuTime();
                alloc0 = THREADS.getThreadAllocatedBytes(Thread.currentThread().getId());
                wall0 = System.nanoTime();
            }
            count += n;
            if (count == target) {
                cpu = THREADS.getCurrentThreadCpuTime() - cpu0;
                alloc = THREADS.getThreadAllocatedBytes(Thread.currentThread().getId()) - alloc0;
                wall = System.nanoTime() - wall0;
                done.countDown();
            }
        }
    }

    static FileOutputStream master(int fd) throws Exception {
        FileDescriptor d = new FileDescriptor();
        Field f = FileDescriptor.class.getDeclaredField("fd");
        f.setAccessible(true);
        f.setInt(d, fd);
        return new FileOutputStream(d);
    }

    static int run(String path, int masterFd, int rounds, int frames) throws Exception {
        byte[] bytes = stream(frames);
        FileOutputStream master = master(masterFd);
        try (UartLinkPort port = UartLinkPort.open(path, SerialSettings.raw8N1(115200))) {
            // Bursts end after 5 ms without a byte, not the line's half second.
            port.setBurstGap(5);
            for (int r = 0; r < rounds + 1; r++) {  // round 0 warms the JIT up, and is not printed
                for (int k = 0; k < 3; k++) {
                    int way = (k + r) % 3;
                    Meter m;
                    if (way == 2) {
                        m = decodeAlone(bytes, frames);
                    } else {
                        m = new Meter(way == 0 ? bytes.length : frames);
                        Meter meter = m;
                        if (way == 0) {
                            port.startReading(new UartLinkPort.Listener() {
                                @Override public void onNewData(byte[] data) {
                                    meter.add(data.length);
                                }

                                @Override public void onRunError(Exception e) {
                                    System.out.println("NOTE frames: reader stopped: " + e.getMessage());
                                }
                            });
                        } else {
                            port.startReading(demoDecoder(), new FrameListener() {
                                @Override public void onFrame(byte[] frame) {
                                    meter.add(1);
                                }

                                @Override public void onDropped(byte[] b, FrameDecoder.Drop reason) {
                                    System.out.println("NOTE frames: dropped " + b.length + " bytes: " + reason);
                                }

                                @Override public void onRunError(Exception e) {
                                    System.out.println("NOTE frames: reader stopped: " + e.getMessage());
                                }
                            });
                        }
                        master.write(bytes);
                        boolean ok = m.done.await(60, TimeUnit.SECONDS);
                        port.stopReading();
                        if (!ok) return 3;
                    }
                    if (r > 0) {
                        System.out.printf("FRAMES mode=%s round=%d frames=%d bytes=%d cpu_ns=%d wall_ns=%d alloc=%d calls=%d%n",
                                way == 0 ? "bursts" : way == 1 ? "frames" : "decode", r - 1, frames, bytes.length,
                                m.cpu, m.wall, m.alloc, m.calls);
                    }
                }
            }
        }
        return 0;
    }

    /** The decoder by itself, the stream in 4096-byte pieces (what a read of the default buffer gives). */
    static Meter decodeAlone(byte[] bytes, int frames) {
        Meter m = new Meter(frames);
        FrameDecoder d = demoDecoder();
        FrameDecoder.Sink sink = new FrameDecoder.Sink() {
            @Override public void onFrame(byte[] frame) {
                m.add(1);
            }

            @Override public void onDropped(byte[] b, FrameDecoder.Drop reason) {
                System.out.println("NOTE frames: dropped " + b.length + " bytes: " + reason);
            }
        };
        long now = System.nanoTime();
        for (int off = 0; off < bytes.length; off += 4096) {
            d.feed(bytes, off, Math.min(4096, bytes.length - off), now, sink);
        }
        return m;
    }
}
