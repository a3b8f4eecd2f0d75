package com.norvane.rfid.uartlink;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The module simulator (uartlink_sim, named by the system property
 * "uartlink.sim") as the far end: started with rules, it prints the
 * pseudo-terminal's path, which the tests open.
 */
final class Simulator implements AutoCloseable {
    private final Process process;
    private final String path;
    private final Path rules;

    private Simulator(Process process, String path, Path rules) {
        this.process = process;
        this.path = path;
        this.rules = rules;
    }

    /** Starts the simulator with these rules (one a line) and further options. */
    static Simulator start(String rulesText, String... options) throws IOException {
        String sim = System.getProperty("uartlink.sim");
        if (sim == null) throw new IllegalStateException("the system property uartlink.sim names no simulator");
        Path rules = Files.createTempFile("uartlink-port-test", ".rules");
        Files.write(rules, rulesText.getBytes(StandardCharsets.UTF_8));
        List<String> cmd = new ArrayList<>(Arrays.asList(sim, "--rules", rules.toString(), "--transcript", "none"));
        cmd.addAll(Arrays.asList(options));
        Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        BufferedReader out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
        String path = out.readLine();
        if (path == null || !path.startsWith("/")) {
            p.destroy();
            throw new IOException("the simulator did not start: " + path);
        }
        return new Simulator(p, path, rules);
    }

    String path() {
        return path;
    }

    /** Whether the simulator has exited within {@code ms} (it does after a hang-up it made). */
    boolean exitedWithin(long ms) throws InterruptedException {
        return process.waitFor(ms, TimeUnit.MILLISECONDS);
    }

    @Override
    public void close() throws IOException {
        process.getOutputStream().close();  // the end of its stdin stops it
        boolean interrupted = false;
        try {
            if (!process.waitFor(5, TimeUnit.SECONDS)) {
                process.destroy();
                process.waitFor(5, TimeUnit.SECONDS);
            }
        } catch (InterruptedException e) {
            interrupted = true;
            process.destroy();
        }
        Files.deleteIfExists(rules);
        if (interrupted) Thread.currentThread().interrupt();
    }

    static byte[] hex(String text) {
        String s = text.replace(" ", "");
        byte[] b = new byte[s.length() / 2];
        for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(s.substring(2 * i, 2 * i + 2), 16);
        return b;
    }
}
