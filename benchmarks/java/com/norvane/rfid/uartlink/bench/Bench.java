package com.norvane.rfid.uartlink.bench;

import com.norvane.rfid.uartlink.SerialSettings;
import com.norvane.rfid.uartlink.UartLinkPort;
import com.norvane.rfid.uartlink.uartlink;
import com.norvane.rfid.uartlink.testing.ThreadCost;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Semaphore;
import java.util.concurrent.SynchronousQueue;

/**
 * The Java side of the benchmarks: one mode per run, results as lines
 * "KEY k=v ..." on stdout for the driver script (bench.py) to collect.
 *
 * <pre>
 *   stream   MODE PATH WARM BYTES FAULT   MODE native_default | native_tuned | fis
 *   write    PATH TRIALS_1 TRIALS_16 TRIALS_256 MASTER_FD
 *   close    PATH TRIALS
 *   percall  PATH ROUNDS CALLS
 *   memory   PATH MASTER_FD CALLS
 *   growth   PATH MASTER_FD REPS
 *   exchange PATH ROUNDS COUNT_DEFAULT COUNT_GAP GAP...
 *   count_exchange PATH ROUNDS COUNT
 *   frames   PATH MASTER_FD ROUNDS FRAMES   (FramesBench)
 *   port_write PATH MASTER_FD ROUNDS
 *   idle     MODE PATH SECONDS          MODE native_read | port_reader
 * </pre>
 */
public final class Bench {
    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

    private Bench() {}

    static long cpu() {
        return THREADS.getCurrentThreadCpuTime();
    }

    static long procCpu() {
        return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
                .getProcessCpuTime();
    }

    /** The verified stream, as in stream.h: a prime-length pseudo-random block repeated. */
    static final class Verifier {
        static final int BLOCK = 131071;
        final byte[] block = new byte[BLOCK];
        final long at = 100000;
        long pos;
        int fault;

        Verifier(String f) {
            int x = (int) 2463534242L;
            for (int i = 0; i < BLOCK; i++) {
                x ^= x << 13;
                x ^= x >>> 17;
                x ^= x << 5;
                block[i] = (byte) (x >>> 24);
            }
            fault = f.equals("drop") ? 1 : f.equals("dup") ? 2 : f.equals("swap") ? 3 : 0;
        }

        boolean feed(byte[] p, int n) {
            if (fault != 0 && pos + n > at && n >= 2) {
                byte[] c = Arrays.copyOf(p, n + 1);
                int i = (int) Math.max(0, at - pos);
                if (i + 1 >= n) i = n - 2;
                int m = n;
                if (fault == 1) {
                    System.arraycopy(c, i + 1, c, i, n - i - 1);
                    m = n - 1;
                } else if (fault == 2) {
                    System.arraycopy(p, i, c, i + 1, n - i);
                    m = n + 1;
                } else {
                    while (i + 1 < n && c[i] == c[i + 1]) i++;
                    if (i + 1 < n) {
                        byte t = c[i];
                        c[i] = c[i + 1];
                        c[i + 1] = t;
                    }
                }
                fault = 0;
                return check(c, m);
            }
            return check(p, n);
        }

        boolean check(byte[] p, int n) {
            int done = 0;
            while (done < n) {
                int off = (int) (pos % BLOCK);
                int k = Math.min(n - done, BLOCK - off);
                int mis = Arrays.mismatch(p, done, done + k, block, off, off + k);
                if (mis >= 0) {
                    pos += mis;
                    return false;
                }
                pos += k;
                done += k;
            }
            return true;
        }
    }

    // ---------------------------------------------------------------- stream
    /**
     * native_get_fd stores the number in Android's field "descriptor" (patched
     * into this JVM's java.base); the desktop's streams read "fd".
     */
    static FileDescriptor desktopFd(FileDescriptor d) throws ReflectiveOperationException {
        int n = d.getClass().getField("descriptor").getInt(d);
        Field fd = FileDescriptor.class.getDeclaredField("fd");
        fd.setAccessible(true);
        fd.setInt(d, n);
        return d;
    }

    static int stream(String mode, String path, long warm, long bytes, String fault) throws Exception {
        uartlink.native_open(path);
        if (uartlink.native_set_params(SerialSettings.raw8N1(115200)) != 0) return 2;
        if (mode.equals("native_tuned") && uartlink.native_set_buf_size(4096, 65536) != 1) return 2;
        Verifier v = new Verifier(fault);
        FileInputStream in = mode.equals("fis") ? new FileInputStream(desktopFd(uartlink.native_get_fd())) : null;
        byte[] buf = new byte[4096];
        System.out.println("READY");  // the feeder starts from the first byte of the stream now
        System.out.flush();
        long total = 0, calls = 0, c0 = 0, p0 = 0, w0 = 0, verifyNs = 0;
        boolean started = false;
        while (total < warm + bytes) {
            if (!started && total >= warm) {
                started = true;
                calls = 0;
                verifyNs = 0;
                c0 = cpu();
                p0 = procCpu();
                w0 = System.nanoTime();
            }
            byte[] got;
            int n;
            if (in != null) {
                n = in.read(buf);
                got = buf;
            } else {
                got = uartlink.native_read(1000);
                n = got == null ? -1 : got.length;
            }
            calls++;
            if (n <= 0) {
                System.err.println(mode + ": stream stopped after " + total + " bytes");
                return 4;
            }
            long v0 = System.nanoTime();
            boolean good = v.feed(got, n);
            verifyNs += System.nanoTime() - v0;
            if (!good) {
                System.out.println("VERIFY FAIL reader=" + mode + " offset=" + v.pos);
                return 3;
            }
            total += n;
        }
        long c1 = cpu(), p1 = procCpu(), w1 = System.nanoTime();
        System.out.printf("RESULT reader=%s bytes=%d cpu_ns=%d proc_cpu_ns=%d wall_ns=%d calls=%d verify_ns=%d%n", mode,
                total - warm, c1 - c0, p1 - p0, w1 - w0, calls, verifyNs);
        return 0;
    }

    // ---------------------------------------------------------------- write
    static int write(String path, int[] trials, int master) throws InterruptedException {
        uartlink.native_open(path);
        int floorFd = BenchNative.nOpen(path);
        BenchNative.nStartDrain(master);
        int[] lengths = {1, 16, 256};
        byte[] data = new byte[256];
        for (int k = 0; k < lengths.length; k++) {
            int n = lengths[k];
            long pause = 1500000L * n;
            for (int t = -3; t < trials[k]; t++) {  // three warm-up pairs, not reported
                for (int side = 0; side < 2; side++) {
                    boolean nativeFirst = (t & 1) == 0;
                    boolean isNative = (side == 0) == nativeFirst;
                    long t0 = System.nanoTime();
                    int r = isNative ? uartlink.native_write(data, n, 1000) : BenchNative.nTimerfdWrite(floorFd, data, n);
                    long over = System.nanoTime() - t0 - pause;
                    if (r != n) {
                        System.err.println("write: " + r + " of " + n);
                        return 4;
                    }
                    if (t >= 0) System.out.printf("WRITE kind=%s n=%d over_ns=%d%n", isNative ? "native" : "floor", n, over);
                }
            }
        }
        BenchNative.nStopDrain();
        return 0;
    }

    // ---------------------------------------------------------------- close
    static int close(String path, int trials) throws InterruptedException {
        BenchNative.nSilenceLog();
        for (int t = 0; t < trials; t++) {
            uartlink.native_open(path);
            final long[] back = new long[1];
            Thread reader = new Thread(() -> {
                uartlink.native_read(-1);
                back[0] = System.nanoTime();
            });
            reader.start();
            Thread.sleep(5);
            long t0 = System.nanoTime();
            uartlink.native_close();
            long t1 = System.nanoTime();
            reader.join(5000);
            long tr = reader.isAlive() ? -1 : back[0] - t0;
            System.out.printf("CLOSE close_ns=%d reader_ns=%d%n", t1 - t0, tr);
            if (reader.isAlive()) return 4;
        }
        return 0;
    }

    // ---------------------------------------------------------------- per call
    interface Call {
        void run();
    }

    static volatile Object sink;

    static int percall(String path, int rounds, int calls) {
        uartlink.native_open(path);
        SerialSettings s = SerialSettings.raw8N1(115200);
        uartlink.native_set_params(s);
        String[] names = {"empty", "native_getJniVer", "native_get_signal", "native_set_params", "native_get_params"};
        Call[] fns = {
            BenchNative::nEmpty,
            () -> sink = uartlink.native_getJniVer(),
            () -> uartlink.native_get_signal(uartlink.LINE_RTS),
            () -> uartlink.native_set_params(s),
            () -> uartlink.native_get_params(s),
        };
        for (int r = -1; r < rounds; r++) {  // round -1 warms the JIT up
            for (int j = 0; j < fns.length; j++) {
                int i = (j + Math.max(r, 0)) % fns.length;  // rotate the order each round
                Call f = fns[i];
                int n = r < 0 ? calls / 4 : calls;
                long t0 = System.nanoTime();
                for (int c = 0; c < n; c++) f.run();
                long dt = System.nanoTime() - t0;
                if (r >= 0) System.out.printf("PERCALL round=%d name=%s ns=%.2f%n", r, names[i], (double) dt / n);
            }
        }
        return 0;
    }

    // ---------------------------------------------------------------- memory
    static long rssKb() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        return -1;
    }

    static int memory(String path, int master, int calls) throws Exception {
        BenchNative.nSilenceLog();
        uartlink.native_open(path);
        SerialSettings s = SerialSettings.raw8N1(115200);
        uartlink.native_set_params(s);
        byte[] one = {0x55};
        List<String> names = new ArrayList<>();
        List<Call> fns = new ArrayList<>();
        List<Integer> counts = new ArrayList<>();
        names.add("native_getJniVer"); fns.add(() -> sink = uartlink.native_getJniVer()); counts.add(calls);
        names.add("native_get_fd"); fns.add(() -> sink = uartlink.native_get_fd()); counts.add(calls);
        names.add("native_get_signal"); fns.add(() -> uartlink.native_get_signal(0)); counts.add(calls);
        names.add("native_set_signal"); fns.add(() -> uartlink.native_set_signal(0, true)); counts.add(calls);
        names.add("native_set_params"); fns.add(() -> uartlink.native_set_params(s)); counts.add(calls);
        names.add("native_get_params"); fns.add(() -> uartlink.native_get_params(s)); counts.add(calls);
        names.add("native_set_buf_size"); fns.add(() -> uartlink.native_set_buf_size(512, 4096)); counts.add(calls);
        names.add("native_read(timeout_0)"); fns.add(() -> sink = uartlink.native_read(0)); counts.add(calls);
        // Reads of data: the far end streams, each read returns one 512-byte chunk.
        names.add("native_read(data)"); fns.add(null); counts.add(calls / 10);
        names.add("native_write(1_byte)"); fns.add(() -> uartlink.native_write(one, 1, 1000)); counts.add(Math.max(calls / 500, 100));
        names.add("native_open+close"); fns.add(() -> { uartlink.native_close(); uartlink.native_open(path); });
        counts.add(Math.max(calls / 5000, 50));
        // One pass over the quick natives first: the JVM's own growth (compiled
        // code, class data) would otherwise show up in the first rows.
        for (int i = 0; i < names.size(); i++) {
            if (fns.get(i) != null && counts.get(i) == calls) {
                for (int c = 0; c < calls / 5; c++) fns.get(i).run();
            }
        }
        for (int i = 0; i < names.size(); i++) {
            Call f = fns.get(i);
            int n = counts.get(i);
            if (f == null) {
                uartlink.native_set_buf_size(512, 1024);
                // Each read returns 512 to 1023 bytes: enough for every read, the rest drained below.
                final long need = 1024L * (n / 10 + n + 1000 + 16);
                Thread feeder = new Thread(() -> BenchNative.nFeed(master, need));
                feeder.start();
                final long[] got = {0};
                f = () -> {
                    byte[] b = uartlink.native_read(1000);
                    if (b != null) got[0] += b.length;
                };
                for (int c = 0; c < n / 10; c++) f.run();
                System.gc();
                long r0 = rssKb();
                for (int c = 0; c < n; c++) f.run();
                System.gc();
                long r1 = rssKb();
                BenchNative.nAllocBegin();
                int m = 1000;
                for (int c = 0; c < m; c++) f.run();
                long[] af = BenchNative.nAllocEnd();
                System.out.printf("MEMORY name=%s calls=%d rss0_kb=%d rss1_kb=%d%n", names.get(i), n, r0, r1);
                System.out.printf("ALLOC name=native_read calls=%d allocs=%d frees=%d%n", m, af[0], af[1]);
                // The rest of the feeder's bytes, so that it ends.
                while (got[0] < need) {
                    long before = got[0];
                    f.run();
                    if (got[0] == before) break;
                }
                feeder.join(10000);
                uartlink.native_set_buf_size(512, 4096);
                continue;
            }
            long t0 = System.nanoTime();
            if (names.get(i).startsWith("native_write")) BenchNative.nStartDrain(master);
            for (int c = 0; c < Math.max(n / 100, 10); c++) f.run();
            System.gc();
            long r0 = rssKb();
            for (int c = 0; c < n; c++) f.run();
            System.gc();
            long r1 = rssKb();
            if (names.get(i).startsWith("native_write")) BenchNative.nStopDrain();
            System.out.printf("MEMORY name=%s calls=%d rss0_kb=%d rss1_kb=%d ms=%d%n", names.get(i), n, r0, r1,
                    (System.nanoTime() - t0) / 1000000);
        }
        // Allocations of one write and one timed-out read, on this thread.
        BenchNative.nStartDrain(master);
        BenchNative.nAllocBegin();
        for (int c = 0; c < 100; c++) uartlink.native_write(one, 1, 1000);
        long[] aw = BenchNative.nAllocEnd();
        BenchNative.nStopDrain();
        System.out.printf("ALLOC name=native_write calls=100 allocs=%d frees=%d%n", aw[0], aw[1]);
        return 0;
    }

    // ---------------------------------------------------------------- growth
    static int growth(String path, int master, int reps) throws Exception {
        uartlink.native_open(path);
        if (uartlink.native_set_params(SerialSettings.raw8N1(115200)) != 0) return 2;
        int[][] bufs = {{512, 4096}, {4096, 65536}, {65536, 1 << 21}};
        int[] sizes = {1, 16, 256, 4096, 65536, 1 << 20};
        for (int rep = 0; rep < reps; rep++) {
            for (int[] b : bufs) {
                if (uartlink.native_set_buf_size(b[0], b[1]) != 1) return 2;
                for (int n : sizes) {
                    Verifier v = new Verifier("none");
                    Thread feeder = new Thread(() -> BenchNative.nFeed(master, n));
                    long got = 0, reads = 0;
                    feeder.start();  // before the clock: starting a thread is not the read's cost
                    long c0 = cpu(), w0 = System.nanoTime();
                    while (got < n) {
                        byte[] r = uartlink.native_read(2000);
                        if (r == null) break;
                        if (!v.feed(r, r.length)) {
                            System.out.println("VERIFY FAIL reader=growth offset=" + v.pos);
                            return 3;
                        }
                        got += r.length;
                        reads++;
                    }
                    long c1 = cpu(), w1 = System.nanoTime();
                    feeder.join();
                    if (got != n) return 4;
                    System.out.printf("GROWTH rep=%d per=%d bulk=%d burst=%d reads=%d cpu_ns=%d wall_ns=%d%n", rep, b[0],
                            b[1], n, reads, c1 - c0, w1 - w0);
                }
            }
        }
        return 0;
    }

    // ---------------------------------------------------------------- exchange
    static int exchange(String path, int rounds, int countDefault, int countGap, int[] gaps) throws Exception {
        BenchNative.nSilenceLog();
        uartlink.native_open(path);
        if (uartlink.native_set_params(SerialSettings.raw8N1(115200)) != 0) return 2;
        Method setGap = null;
        try {
            setGap = uartlink.class.getMethod("native_set_burst_gap", int.class);
        } catch (NoSuchMethodException e) {
            System.out.println("NOTE native_set_burst_gap absent: gap rows skipped");
        }
        byte[] cmd = {(byte) 0xA0, 0x03, 0x01, (byte) 0x89, (byte) 0xD3};
        for (int r = 0; r < rounds; r++) {
            for (int gap : gaps) {
                if (gap != 0 && setGap == null) continue;
                if (setGap != null) setGap.invoke(null, gap);
                int n = gap == 0 ? countDefault : countGap;
                for (int i = 0; i < n; i++) {
                    long t0 = System.nanoTime();
                    int w = uartlink.native_write(cmd, cmd.length, 1000);
                    byte[] a = uartlink.native_read(1000);
                    long dt = System.nanoTime() - t0;
                    int len = a == null ? 0 : a.length;
                    System.out.printf("EXCHANGE who=native gap=%d round=%d ns=%d wrote=%d got=%d%n", gap, r, dt, w, len);
                    Thread.sleep(30);  // lets the far end see the next command as a frame of its own
                }
            }
        }
        if (setGap != null) setGap.invoke(null, 0);
        return 0;
    }

    /**
     * The exchange with an answer of known length (20 bytes): mode "thread" has
     * a reader already waiting in native_read_count(20, ...) while this thread
     * writes the command, and times from the write's start to the answer in
     * the reader's hands; mode "serial" writes, then reads, in one thread.
     */
    static int countExchange(String path, int rounds, int count) throws Exception {
        BenchNative.nSilenceLog();
        uartlink.native_open(path);
        if (uartlink.native_set_params(SerialSettings.raw8N1(115200)) != 0) return 2;
        uartlink.native_set_burst_gap(0);
        byte[] cmd = {(byte) 0xA0, 0x03, 0x01, (byte) 0x89, (byte) 0xD3};
        Semaphore go = new Semaphore(0);
        SynchronousQueue<Boolean> armed = new SynchronousQueue<>();
        SynchronousQueue<long[]> done = new SynchronousQueue<>();
        Thread reader = new Thread(() -> {
            try {
                while (true) {
                    go.acquire();
                    armed.put(true);
                    byte[] answer = uartlink.native_read_count(20, 1000);
                    long t1 = System.nanoTime();
                    done.put(new long[] {t1, answer == null ? 0 : answer.length});
                }
            } catch (InterruptedException e) {
                // the run is over
            }
        });
        reader.setDaemon(true);
        reader.start();
        for (int r = 0; r < rounds; r++) {
            for (String mode : new String[] {"thread", "serial", "serial_wire"}) {
                // serial_wire: write, then read, with the pause of the bytes' wire time
                uartlink.native_set_write_pause(mode.equals("serial_wire") ? uartlink.WRITE_PAUSE_WIRE
                        : uartlink.WRITE_PAUSE_CLASSIC);
                for (int i = 0; i < count; i++) {
                    long t0, t1;
                    int w, len;
                    if (mode.equals("thread")) {
                        go.release();
                        armed.take();
                        Thread.sleep(2);  // the reader waits in the native by now
                        t0 = System.nanoTime();
                        w = uartlink.native_write(cmd, cmd.length, 1000);
                        long[] d = done.take();
                        t1 = d[0];
                        len = (int) d[1];
                    } else {
                        t0 = System.nanoTime();
                        w = uartlink.native_write(cmd, cmd.length, 1000);
                        byte[] answer = uartlink.native_read_count(20, 1000);
                        t1 = System.nanoTime();
                        len = answer == null ? 0 : answer.length;
                    }
                    System.out.printf("EXCHANGE who=native_count mode=%s gap=0 round=%d ns=%d wrote=%d got=%d%n",
                            mode, r, t1 - t0, w, len);
                    Thread.sleep(30);  // lets the far end see the next command as a frame of its own
                }
            }
        }
        return 0;
    }

    /** 64 KiB through UartLinkPort at 921600 8N1 with its default pause, the far end drained meanwhile. */
    static int portWrite(String path, int masterFd, int rounds) throws Exception {
        BenchNative.nSilenceLog();
        byte[] data = new byte[65536];
        for (int i = 0; i < data.length; i++) data[i] = (byte) (i * 13 + 7);
        BenchNative.nStartDrain(masterFd);
        try (UartLinkPort port = UartLinkPort.open(path, SerialSettings.raw8N1(921600))) {
            for (int r = 0; r < rounds; r++) {
                long t0 = System.nanoTime();
                int n = port.write(data, 10000);
                long t1 = System.nanoTime();
                System.out.printf("PORTWRITE round=%d ns=%d wrote=%d%n", r, t1 - t0, n);
                Thread.sleep(50);
            }
        } finally {
            BenchNative.nStopDrain();
        }
        return 0;
    }

    /** A reader on a quiet line for SECONDS: what its thread costs (wake-ups, CPU). */
    static int idle(String mode, String path, int seconds) throws Exception {
        BenchNative.nSilenceLog();
        final boolean[] stop = {false};
        Thread reader = null;
        UartLinkPort port = null;
        String name;
        if (mode.equals("native_read")) {
            uartlink.native_open(path);
            if (uartlink.native_set_params(SerialSettings.raw8N1(115200)) != 0) return 2;
            name = "idle reader";
            reader = new Thread(() -> {
                while (!stop[0]) uartlink.native_read(-1);
            }, name);
            reader.setDaemon(true);
            reader.start();
        } else {
            port = UartLinkPort.open(path, SerialSettings.raw8N1(115200));
            port.startReading(new UartLinkPort.Listener() {
                @Override public void onNewData(byte[] data) {}
                @Override public void onRunError(Exception e) {}
            });
            name = "UartLinkPort reader " + path;
            for (Thread t : Thread.getAllStackTraces().keySet()) {
                if (t.getName().equals(name)) reader = t;
            }
        }
        if (reader == null) return 3;
        long tid = -1;
        long end = System.nanoTime() + 5_000_000_000L;
        while ((tid < 0 || !ThreadCost.sleeping(tid)) && System.nanoTime() < end) {
            if (tid < 0) tid = ThreadCost.nativeTid(name);
            Thread.sleep(1);
        }
        if (tid < 0) return 4;
        long w0 = ThreadCost.wakeups(tid);
        long c0 = THREADS.getThreadCpuTime(reader.getId());
        Thread.sleep(seconds * 1000L);
        long w1 = ThreadCost.wakeups(tid);
        long c1 = THREADS.getThreadCpuTime(reader.getId());
        long t = System.nanoTime();
        long stopNs;
        if (port != null) {
            port.stopReading();
            stopNs = System.nanoTime() - t;
            port.close();
        } else {
            stop[0] = true;
            while (reader.isAlive()) {
                uartlink.native_cancel_read();
                reader.join(20);
            }
            stopNs = System.nanoTime() - t;
            uartlink.native_close();
        }
        System.out.printf("IDLE who=%s seconds=%d wakeups=%d cpu_ns=%d stop_ns=%d%n", mode, seconds, w1 - w0, c1 - c0,
                stopNs);
        return 0;
    }

    public static void main(String[] a) throws Exception {
        int rc;
        switch (a[0]) {
            case "stream": rc = stream(a[1], a[2], Long.parseLong(a[3]), Long.parseLong(a[4]), a[5]); break;
            case "write":
                rc = write(a[1], new int[] {Integer.parseInt(a[2]), Integer.parseInt(a[3]), Integer.parseInt(a[4])},
                        Integer.parseInt(a[5]));
                break;
            case "close": rc = close(a[1], Integer.parseInt(a[2])); break;
            case "percall": rc = percall(a[1], Integer.parseInt(a[2]), Integer.parseInt(a[3])); break;
            case "memory": rc = memory(a[1], Integer.parseInt(a[2]), Integer.parseInt(a[3])); break;
            case "growth": rc = growth(a[1], Integer.parseInt(a[2]), Integer.parseInt(a[3])); break;
            case "exchange": {
                int[] gaps = new int[a.length - 5];
                for (int i = 5; i < a.length; i++) gaps[i - 5] = Integer.parseInt(a[i]);
                rc = exchange(a[1], Integer.parseInt(a[2]), Integer.parseInt(a[3]), Integer.parseInt(a[4]), gaps);
                break;
            }
            case "count_exchange":
                rc = countExchange(a[1], Integer.parseInt(a[2]), Integer.parseInt(a[3]));
                break;
            case "frames":
                rc = FramesBench.run(a[1], Integer.parseInt(a[2]), Integer.parseInt(a[3]), Integer.parseInt(a[4]));
                break;
            case "port_write": rc = portWrite(a[1], Integer.parseInt(a[2]), Integer.parseInt(a[3])); break;
            case "idle": rc = idle(a[1], a[2], Integer.parseInt(a[3])); break;
            default: rc = 2;
        }
        System.out.flush();
        Runtime.getRuntime().halt(rc);
    }
}
