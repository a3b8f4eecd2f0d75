package com.norvane.rfid.uartlink;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;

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
