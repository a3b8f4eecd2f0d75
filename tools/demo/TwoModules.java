package com.norvane.rfid.uartlink.demo;

import com.norvane.rfid.uartlink.SerialPortInfo;
import com.norvane.rfid.uartlink.SerialSettings;
import com.norvane.rfid.uartlink.UartLinkException;
import com.norvane.rfid.uartlink.UartLinkPort;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The demo with two modules (tools/demo.sh --modules 2): two ports open at
 * once, each a UartLinkPort of its own, as an app that drives an RFID module
 * beside a second one. It shows the machine's serial ports, both ports
 * opened and set, the same tty refused a second time, a reader thread on
 * each, the frame written to both at once and every burst that comes,
 * labelled with its module; then the first module's port is closed while
 * the second one reads on.
 *
 * <p>Usage: {@code TwoModules [the options of Demo] DEVICE1 DEVICE2}; the
 * options mean what they mean to {@link Demo}, which parses them. Exit
 * status: Demo's.
 */
public final class TwoModules {
    private final PrintStream out = System.out;
    private final long start = System.nanoTime();
    private final Object printing = new Object();

    private TwoModules() {}

    /** One module: its port and what its reader thread has seen. */
    private final class Module {
        final int number;
        final String path;
        UartLinkPort port;
        final List<byte[]> bursts = new ArrayList<>();
        final CountDownLatch answered = new CountDownLatch(1);
        volatile long lastBurstNs;
        volatile Exception error;

        Module(int number, String path) {
            this.number = number;
            this.path = path;
        }

        String name() {
            return "module " + number;
        }

        void onBurst(byte[] data) {
            // The time the burst was handed over, taken before waiting for
            // the other module's line to be printed.
            long now = System.nanoTime();
            synchronized (printing) {
                bursts.add(data);
                out.println(String.format("  %10s  %s  %3d bytes  %s", "+" + Demo.ms((now - start) / 1e6), name(),
                        data.length, Demo.hex(data)));
            }
            lastBurstNs = now;
            answered.countDown();
        }
    }

    void row(String label, String text) {
        synchronized (printing) {
            out.println(String.format("%-18s%s", label, text));
        }
    }

    void blank() {
        synchronized (printing) {
            out.println();
        }
    }

    int run(Demo.Options o, String second) throws Demo.Failure {
        Module[] modules = {new Module(1, o.device), new Module(2, second)};
        row("two modules", "each on a UartLinkPort of its own: module 1 on " + o.device + ", module 2 on " + second
                + (o.farEnd.isEmpty() ? "" : " (" + o.farEnd + ")"));
        blank();
        List<SerialPortInfo> ports = UartLinkPort.list();
        row("serial ports", "UartLinkPort.list(): " + ports.size() + " on this machine");
        for (SerialPortInfo p : ports) row("", p.toString());
        blank();
        try {
            for (Module m : modules) open(o, m);
            blank();
            try {
                UartLinkPort.open(o.device, SerialSettings.raw8N1(o.rate)).close();
                throw new Demo.Failure(Demo.FAILED, o.device + " opened twice in one process");
            } catch (UartLinkException e) {
                row("open again", "refused: " + e.getMessage());
            } catch (java.io.IOException e) {
                throw new Demo.Failure(Demo.FAILED, "the second open of " + o.device + " failed otherwise: " + e);
            }
            blank();
            for (Module m : modules) startReading(m);
            row("readers", "a reader thread on each port; times are from the demo's start");
            row("write", "to both at once, each from a thread of its own: " + o.frame.length + " bytes  "
                    + Demo.hex(o.frame));
            writeBoth(o, modules);
            for (Module m : modules) {
                if (!await(m.answered, o.timeoutMs)) {
                    throw new Demo.Failure(Demo.NO_ANSWER, m.name() + " (" + m.path + ") did not answer within "
                            + o.timeoutMs + " ms");
                }
            }
            blank();
            long t = System.nanoTime();
            modules[0].port.close();
            row("close", "module 1: took " + Demo.ms(Demo.since(t)) + "; module 2 reads on");
            listen(o, modules[1]);
            blank();
            for (Module m : modules) {
                if (m.error != null) {
                    int status = m.error instanceof UartLinkException && ((UartLinkException) m.error).isHangup()
                            ? Demo.HUNG_UP : Demo.FAILED;
                    throw new Demo.Failure(status, m.name() + " (" + m.path + "): " + m.error.getMessage());
                }
                int bytes = 0;
                for (byte[] b : m.bursts) bytes += b.length;
                row(m.name(), m.bursts.size() + (m.bursts.size() == 1 ? " burst, " : " bursts, ") + bytes
                        + " bytes, each on its own port");
            }
            return Demo.OK;
        } finally {
            for (Module m : modules) {
                if (m.port != null) m.port.close();
            }
        }
    }

    private void open(Demo.Options o, Module m) throws Demo.Failure {
        SerialSettings s = SerialSettings.raw8N1(o.rate);
        try {
            m.port = UartLinkPort.open(m.path, s);
            if (o.gapMs > 0) m.port.setBurstGap(o.gapMs);
            if (o.perRead > 0) m.port.setReadBuffers(o.perRead, o.bulk);
            if (o.flush) m.port.flush(UartLinkPort.Flush.INPUT);
            SerialSettings back = m.port.getSettings();
            row("open", m.name() + ": " + m.path + ", exclusive, " + back.baudRates + " bits/s 8N1 read back"
                    + (o.gapMs > 0 ? ", burst gap " + o.gapMs + " ms" : ", bursts end at the line's silence")
                    + (o.perRead > 0 ? ", read buffers " + o.perRead + "," + o.bulk : ""));
        } catch (UartLinkException e) {
            throw new Demo.Failure(exitFor(e), m.name() + ": " + e.getMessage());
        } catch (java.io.IOException e) {
            throw new Demo.Failure(Demo.FAILED, m.name() + ": " + e);
        }
    }

    /** Demo's exit status for a failed open: by the errno behind it, else a setting. */
    static int exitFor(UartLinkException e) {
        switch (e.getErrno()) {
            case 2:   // ENOENT
            case 6:   // ENXIO
            case 19:  // ENODEV
                return Demo.NO_DEVICE;
            case 1:   // EPERM
            case 13:  // EACCES
                return Demo.PERMISSION;
            case 21:  // EISDIR
            case 25:  // ENOTTY
                return Demo.NOT_A_TTY;
            case 0:
                return Demo.SETTINGS;
            default:
                return Demo.OPEN_FAILED;
        }
    }

    private void startReading(Module m) {
        m.port.startReading(new UartLinkPort.Listener() {
            @Override
            public void onNewData(byte[] data) {
                m.onBurst(data);
            }

            @Override
            public void onRunError(Exception e) {
                m.error = e;
                m.answered.countDown();
            }
        });
    }

    private void writeBoth(Demo.Options o, Module[] modules) throws Demo.Failure {
        CountDownLatch go = new CountDownLatch(1);
        int[] written = new int[modules.length];
        Exception[] failed = new Exception[modules.length];
        List<Thread> writers = new ArrayList<>();
        for (int i = 0; i < modules.length; i++) {
            final int k = i;
            Thread w = new Thread(() -> {
                try {
                    go.await();
                    written[k] = modules[k].port.write(o.frame, o.timeoutMs);
                } catch (Exception e) {
                    failed[k] = e;
                }
            }, "writer " + modules[i].name());
            writers.add(w);
            w.start();
        }
        go.countDown();
        for (Thread w : writers) {
            try {
                w.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new Demo.Failure(Demo.FAILED, "interrupted while the frames were written");
            }
        }
        for (int i = 0; i < modules.length; i++) {
            if (failed[i] != null || written[i] != o.frame.length) {
                throw new Demo.Failure(Demo.WRITE_FAILED, modules[i].name() + ": the write "
                        + (failed[i] != null ? "failed: " + failed[i].getMessage() : "took " + written[i] + " of "
                        + o.frame.length + " bytes"));
            }
        }
    }

    /** Further bursts of the module while each starts within the listen time of the one before. */
    private void listen(Demo.Options o, Module m) {
        if (o.listenMs <= 0) return;
        long quiet = TimeUnit.MILLISECONDS.toNanos(o.listenMs);
        long from = Math.max(m.lastBurstNs, System.nanoTime());
        while (m.error == null && System.nanoTime() - Math.max(from, m.lastBurstNs) < quiet) {
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            }
        }
        row("", "nothing more from " + m.name() + " within " + o.listenMs + " ms");
    }

    private static boolean await(CountDownLatch l, int timeoutMs) {
        try {
            if (timeoutMs < 0) {
                l.await();
                return true;
            }
            return l.await(timeoutMs, TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        }
    }

    public static void main(String[] args) {
        TwoModules demo = new TwoModules();
        int status;
        try {
            if (args.length < 2) throw new Demo.Failure(Demo.USAGE, "two DEVICEs are needed");
            String second = args[args.length - 1];
            Demo.Options o = Demo.parse(Arrays.copyOf(args, args.length - 1));
            status = demo.run(o, second);
            demo.blank();
            demo.row("result", "ok: both modules answered at once, each burst on its own port");
        } catch (Demo.Failure f) {
            status = f.status;
            demo.blank();
            demo.row("result", "failed: " + f.getMessage());
            System.out.flush();
            System.err.println("demo: " + f.getMessage());
        }
        System.out.flush();
        System.exit(status);
    }
}
