package com.norvane.rfid.uartlink.testing;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * What a thread of this process costs in wake-ups, read from the kernel's
 * view of it ({@code /proc/self/task/TID/status}); its CPU time comes from
 * {@code ThreadMXBean}. Used by the tests and the benchmarks alike.
 */
public final class ThreadCost {
    private ThreadCost() {}

    /** The kernel's id of the live thread named {@code name} (the kernel keeps its first 15 bytes), or -1. */
    public static long nativeTid(String name) throws IOException {
        String comm = name.substring(0, Math.min(15, name.length()));
        try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Paths.get("/proc/self/task"))) {
            for (Path task : tasks) {
                try {
                    String c = new String(Files.readAllBytes(task.resolve("comm")), StandardCharsets.UTF_8).trim();
                    if (c.equals(comm)) return Long.parseLong(task.getFileName().toString());
                } catch (IOException gone) {
                    // the thread ended meanwhile
                }
            }
        }
        return -1;
    }

    /** The thread's context switches so far, voluntary and not: each is a time it slept and woke. */
    public static long wakeups(long tid) throws IOException {
        long sum = 0;
        for (String line : status(tid)) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:")) {
                sum += Long.parseLong(line.substring(line.indexOf(':') + 1).trim());
            }
        }
        return sum;
    }

    /** Whether the thread sleeps in the kernel now (state S, as in a poll). */
    public static boolean sleeping(long tid) throws IOException {
        for (String line : status(tid)) {
            if (line.startsWith("State:")) return line.substring(6).trim().startsWith("S");
        }
        return false;
    }

    private static java.util.List<String> status(long tid) throws IOException {
        return Files.readAllLines(Paths.get("/proc/self/task/" + tid + "/status"));
    }
}
