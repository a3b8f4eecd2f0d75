package com.norvane.rfid.uartlink;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * A serial port of the machine, as {@link UartLinkPort#list()} finds it: a tty
 * in {@code /sys/class/tty} with a device behind it ({@code ttyS*},
 * {@code ttyAMA*}, {@code ttyHS*}, {@code ttyMSM*}, {@code ttyUSB*},
 * {@code ttyACM*} ...), with the driver and bus behind it, its name under
 * {@code /dev/serial/by-id} where udev made one, and whether this process may
 * open it. The same as {@code uartlinkctl list} shows.
 */
public final class SerialPortInfo {
    private final String path;
    private final String driver;
    private final String bus;
    private final String byId;
    private final boolean canOpen;
    private final String access;

    SerialPortInfo(String path, String driver, String bus, String byId, boolean canOpen, String access) {
        this.path = path;
        this.driver = driver;
        this.bus = bus;
        this.byId = byId;
        this.canOpen = canOpen;
        this.access = access;
    }

    /** The device node, {@code /dev/ttyS1}: the path to give {@link UartLinkPort#open}. */
    public String getPath() {
        return path;
    }

    /** The driver behind the tty ({@code serial8250}, {@code ftdi_sio}, {@code cdc_acm} ...), or "" when sysfs does not say. */
    public String getDriver() {
        return driver;
    }

    /** The bus of the device ({@code platform}, {@code pnp}, {@code amba}, {@code usb-serial}, {@code usb} ...), or "". */
    public String getBus() {
        return bus;
    }

    /**
     * The port's stable name under {@code /dev/serial/by-id} (USB adapters,
     * where udev made one), or null. It names the same adapter whichever
     * {@code ttyUSB} number it got this time.
     */
    public String getById() {
        return byId;
    }

    /** Whether this process may open the node for reading and writing (its user, groups and the node's mode). */
    public boolean canOpen() {
        return canOpen;
    }

    /**
     * "can open", or why not: "no /dev/ttyS4" (no node), "cannot open
     * (Permission denied; root:dialout 0660)" (the node's owner, group and mode).
     */
    public String getAccess() {
        return access;
    }

    /** One line as {@code uartlinkctl list} prints it: device, driver, bus, by-id, access. */
    @Override
    public String toString() {
        return path + "  " + dash(driver) + "  " + dash(bus) + "  " + dash(byId) + "  " + access;
    }

    private static String dash(String s) {
        return s == null || s.isEmpty() ? "-" : s;
    }

    // --- Finding the ports -------------------------------------------------------

    /**
     * The ports under {@code root}/sys and {@code root}/dev ("" for the
     * machine's own), ttyS2 before ttyS10. Ports where no UART answers (the
     * 8250 driver registers a fixed number, a UART or not; the serial core's
     * attribute "type" is 0 there) are left out. Nothing here throws: what
     * cannot be read is left out or shown as unknown. java.io only, for
     * Android 7.
     */
    static List<SerialPortInfo> list(String root) {
        File classDir = new File(root + "/sys/class/tty");
        String[] ttys = classDir.list();
        if (ttys == null) return Collections.emptyList();
        List<String[]> byId = byIdLinks(new File(root + "/dev/serial/by-id"));
        Arrays.sort(ttys, SerialPortInfo::naturalCompare);
        List<SerialPortInfo> ports = new ArrayList<>();
        for (String name : ttys) {
            if (name.startsWith(".")) continue;
            File dir = new File(classDir, name);
            if (!hasEntry(dir, "device")) continue;  // virtual terminals, ptys, the console
            if (readNumber(new File(dir, "type")) == 0) continue;  // no UART at this port
            File device = canonical(new File(dir, "device"));
            // Since Linux 6.5 a serial core port sits on the bus "serial-base"
            // (driver "port") below the device whose driver is the UART's.
            for (int up = 0; up < 3 && linkName(new File(device, "subsystem")).equals("serial-base"); up++) {
                File parent = device.getParentFile();
                if (parent == null) break;
                device = parent;
            }
            String link = null;
            for (String[] b : byId) {
                if (b[0].equals(name)) {
                    link = b[1];
                    break;
                }
            }
            String node = "/dev/" + name;
            File file = new File(root + node);
            boolean may = file.exists() && file.canRead() && file.canWrite();
            String access = !file.exists() ? "no " + root + node
                    : may ? "can open"
                    : "cannot open (Permission denied; " + NodeInfo.ownerGroupMode(file.getPath()) + ")";
            ports.add(new SerialPortInfo(node, linkName(new File(device, "driver")),
                    linkName(new File(device, "subsystem")), link, may, access));
        }
        return Collections.unmodifiableList(ports);
    }

    /** {tty name, "/dev/serial/by-id/NAME"} for each link there, in order of name and link. */
    private static List<String[]> byIdLinks(File dir) {
        List<String[]> links = new ArrayList<>();
        String[] names = dir.list();
        if (names == null) return links;
        for (String n : names) {
            if (n.startsWith(".")) continue;
            String target = linkName(new File(dir, n));
            if (!target.isEmpty()) links.add(new String[] {target, "/dev/serial/by-id/" + n});
        }
        links.sort((a, b) -> a[0].equals(b[0]) ? a[1].compareTo(b[1]) : a[0].compareTo(b[0]));
        return links;
    }

    /** Whether the folder has an entry of that name, a dangling link included. */
    private static boolean hasEntry(File dir, String name) {
        String[] names = dir.list();
        return names != null && Arrays.asList(names).contains(name);
    }

    private static File canonical(File f) {
        try {
            return f.getCanonicalFile();
        } catch (IOException e) {
            return f.getAbsoluteFile();
        }
    }

    /**
     * The last name of the path a link holds, or "" when it is no link (or
     * not there), as readlink gives it: also for a link to nothing. Where
     * java.nio.file is missing (Android before 8.0) the file it leads to
     * stands in, which for sysfs's links is the same.
     */
    private static String linkName(File f) {
        try {
            Path target = Files.readSymbolicLink(f.toPath()).getFileName();
            return target == null ? "" : target.toString();
        } catch (IOException | UnsupportedOperationException | SecurityException e) {
            return "";  // no link, or not there
        } catch (LinkageError e) {
            File parent = canonical(f.getAbsoluteFile().getParentFile());
            if (!hasEntry(parent, f.getName())) return "";
            File target = canonical(f);
            return target.equals(new File(parent, f.getName())) ? "" : target.getName();
        }
    }

    /** The number a sysfs attribute holds, or -1. */
    private static long readNumber(File f) {
        byte[] b = new byte[32];
        int n;
        try (InputStream in = new FileInputStream(f)) {
            n = in.read(b);
        } catch (IOException | SecurityException e) {
            return -1;
        }
        if (n <= 0) return -1;
        try {
            return Long.parseLong(new String(b, 0, n, StandardCharsets.US_ASCII).trim());
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    /** ttyS2 before ttyS10: the trailing digits compared as a number. */
    static int naturalCompare(String a, String b) {
        int ia = digitsFrom(a), ib = digitsFrom(b);
        String sa = a.substring(0, ia), sb = b.substring(0, ib);
        if (!sa.equals(sb)) return sa.compareTo(sb);
        long na = ia < a.length() ? parse(a.substring(ia)) : -1;
        long nb = ib < b.length() ? parse(b.substring(ib)) : -1;
        return Long.compare(na, nb);
    }

    private static int digitsFrom(String s) {
        int i = s.length();
        while (i > 0 && Character.isDigit(s.charAt(i - 1)) && s.charAt(i - 1) < 128) i--;
        return i;
    }

    private static long parse(String digits) {
        try {
            return Long.parseLong(digits);
        } catch (NumberFormatException e) {
            return Long.MAX_VALUE;
        }
    }
}
