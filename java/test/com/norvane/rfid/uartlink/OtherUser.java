package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * OpenProbe runs as another user than this JVM's: as root, as user nobody
 * through setpriv (root opens past a tty's exclusive use, and past its mode);
 * otherwise as this user, who is another than root already. The probe's jars
 * and the library are copied into a folder that user can reach, wherever the
 * build tree lives (its folders may be 0700), and removed at the close.
 */
final class OtherUser implements AutoCloseable {
    static final boolean ROOT = "root".equals(System.getProperty("user.name"));

    private final Path dir;
    private final List<String> prefix = new ArrayList<>();
    private final String classPath;

    /** Skips the test (with the reason) where no such user can be had. */
    OtherUser() throws Exception {
        if (ROOT) {
            assumeTrue(new File("/usr/bin/setpriv").canExecute(), "running as root, and setpriv is missing");
            prefix.addAll(Arrays.asList("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"));
        }
        Path java = Paths.get(System.getProperty("java.home"));
        assumeTrue(reachable(java), "the JDK at " + java + " is not open to all users");
        dir = Files.createTempDirectory(Paths.get("/tmp"), "uartlink-other-user");
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
        assumeTrue(reachable(dir), dir + " is not open to all users");
        classPath = UartLinkPortOpenTest.copyForAll(dir);
    }

    /** Whether every folder from the root down to {@code p} lets all users through. */
    private static boolean reachable(Path p) throws IOException {
        for (Path q = p.toRealPath(); q != null; q = q.getParent()) {
            Set<PosixFilePermission> perms = Files.getPosixFilePermissions(q);
            if (!perms.contains(PosixFilePermission.OTHERS_EXECUTE)) return false;
        }
        return true;
    }

    /** OpenProbe with these arguments as the other user; its first line is read by {@link Probe#line()}. */
    Probe start(String... args) throws IOException {
        List<String> cmd = new ArrayList<>(prefix);
        cmd.addAll(Arrays.asList(Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                "-XX:-UsePerfData", "-Djava.library.path=" + dir, "-cp", classPath, OpenProbe.class.getName()));
        cmd.addAll(Arrays.asList(args));
        return new Probe(new ProcessBuilder(cmd).directory(dir.toFile())
                .redirectError(ProcessBuilder.Redirect.DISCARD).start());
    }

    @Override
    public void close() throws IOException {
        try (Stream<Path> files = Files.walk(dir)) {
            for (Path p : (Iterable<Path>) files.sorted(Comparator.reverseOrder())::iterator) Files.delete(p);
        }
    }

    /** A running probe: its line, its end. A probe that holds its port lets it go at {@link #close()}. */
    static final class Probe implements AutoCloseable {
        final Process process;
        private final BufferedReader out;
        private String line;

        Probe(Process process) {
            this.process = process;
            this.out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        }

        /** The line the probe printed (waits for it). */
        String line() throws IOException {
            if (line == null) line = out.readLine();
            return line;
        }

        /** Ends the probe (the end of its stdin lets a holding probe close its port) and gives its exit code. */
        int finish() throws IOException {
            try (OutputStream in = process.getOutputStream()) {
                in.flush();
            }
            try {
                if (!process.waitFor(60, TimeUnit.SECONDS)) {
                    process.destroyForcibly();
                    throw new AssertionError("the probe did not end");
                }
            } catch (InterruptedException e) {
                process.destroyForcibly();
                Thread.currentThread().interrupt();
                throw new IOException("interrupted while the probe ran", e);
            }
            out.close();
            return process.exitValue();
        }

        @Override
        public void close() throws IOException {
            if (process.isAlive()) finish();
        }
    }
}
