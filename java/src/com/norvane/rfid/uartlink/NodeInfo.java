package com.norvane.rfid.uartlink;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;

/**
 * Owner, group and mode of a device node, and who this process is, for the
 * permission-denied message. java.nio.file came to Android with API 26; on an
 * older device (and wherever the file system does not tell) these give a
 * plain "unknown" instead.
 */
final class NodeInfo {
    private NodeInfo() {}

    /** "owned by root:dialout, mode rw-rw---- (0660)". */
    static String ownership(String path) {
        try {
            Path p = Paths.get(path);
            PosixFileAttributes a = Files.readAttributes(p, PosixFileAttributes.class);
            String mode = PosixFilePermissions.toString(a.permissions());
            String octal = "";
            try {
                octal = String.format(" (%04o)", ((Integer) Files.getAttribute(p, "unix:mode")) & 07777);
            } catch (Exception | LinkageError e) {
                // The "unix" view is the JDK's; the permissions alone still say it.
            }
            return "owned by " + a.owner().getName() + ":" + a.group().getName() + ", mode " + mode + octal;
        } catch (Exception | LinkageError e) {
            return "of unknown owner and mode (" + e + ")";
        }
    }

    /** "root:dialout 0660", as the list of serial ports shows it; "unknown owner and mode" where it cannot be told. */
    static String ownerGroupMode(String path) {
        try {
            Path p = Paths.get(path);
            PosixFileAttributes a = Files.readAttributes(p, PosixFileAttributes.class);
            int mode = ((Integer) Files.getAttribute(p, "unix:mode")) & 07777;
            return a.owner().getName() + ":" + a.group().getName() + " " + String.format("%04o", mode);
        } catch (Exception | LinkageError e) {
            return "unknown owner and mode";
        }
    }

    /** The node's group, or null when it cannot be told. */
    static String group(String path) {
        try {
            return Files.readAttributes(Paths.get(path), PosixFileAttributes.class).group().getName();
        } catch (Exception | LinkageError e) {
            return null;
        }
    }

    /** "user nobody (uid 65534)": the owner of /proc/self is this process's effective user. */
    static String whoAmI() {
        String name = System.getProperty("user.name", "?");
        try {
            Object uid = Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
            return "user " + name + " (uid " + uid + ")";
        } catch (Exception | LinkageError e) {
            return "user " + name;
        }
    }

    /**
     * The processes this one may see that hold {@code path} open, each as
     * "process 1234 (java)", this process as "this process (1234)"; empty
     * when none is visible; in the order of their ids. Looks through
     * /proc/PID/fd, which shows only the processes of the same user (all of
     * them to root).
     */
    static List<String> holders(String path) {
        List<String> found = new ArrayList<>();
        String target;
        try {
            target = new File(path).getCanonicalPath();
        } catch (IOException | SecurityException e) {
            return found;
        }
        String self = selfPid();
        File[] procs = new File("/proc").listFiles();
        if (procs == null) return found;
        java.util.Arrays.sort(procs, (a, b) -> SerialPortInfo.naturalCompare(a.getName(), b.getName()));
        for (File proc : procs) {
            String pid = proc.getName();
            if (pid.isEmpty() || !pid.chars().allMatch(Character::isDigit)) continue;
            File[] fds = new File(proc, "fd").listFiles();
            if (fds == null) continue;  // another user's, or gone
            for (File fd : fds) {
                String to;
                try {
                    to = fd.getCanonicalPath();
                } catch (IOException | SecurityException e) {
                    continue;
                }
                if (to.equals(target)) {
                    found.add(pid.equals(self) ? "this process (" + pid + ")" : "process " + pid + " (" + comm(proc) + ")");
                    break;
                }
            }
        }
        return found;
    }

    private static String selfPid() {
        try {
            return new File("/proc/self").getCanonicalFile().getName();
        } catch (IOException | SecurityException e) {
            return "";
        }
    }

    /** The process's command name (/proc/PID/comm), or "?". */
    private static String comm(File proc) {
        try (BufferedReader r = new BufferedReader(new InputStreamReader(
                new FileInputStream(new File(proc, "comm")), StandardCharsets.UTF_8))) {
            String line = r.readLine();
            return line == null ? "?" : line;
        } catch (IOException | SecurityException e) {
            return "?";
        }
    }

    static boolean onAndroid() {
        String vm = System.getProperty("java.vm.name", "");
        if (vm.contains("Dalvik") || vm.contains("ART")) return true;
        try {
            return Files.exists(Paths.get("/system/build.prop"));
        } catch (Exception | LinkageError e) {
            return false;
        }
    }
}
