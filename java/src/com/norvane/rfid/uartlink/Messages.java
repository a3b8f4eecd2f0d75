package com.norvane.rfid.uartlink;

import java.util.ArrayList;
import java.util.List;

/**
 * The sentences of {@link UartLinkPort}'s exceptions: why an open failed, in
 * terms a person acts on, and which settings the line did not keep.
 */
final class Messages {
    private Messages() {}

    /** errno values of Linux (the same on x86-64 and arm64) that an open or a transfer meets. */
    private static final Object[][] ERRNOS = {
        {1, "EPERM", "operation not permitted"},
        {2, "ENOENT", "no such file or directory"},
        {5, "EIO", "input/output error"},
        {6, "ENXIO", "no such device or address"},
        {11, "EAGAIN", "resource temporarily unavailable"},
        {12, "ENOMEM", "out of memory"},
        {13, "EACCES", "permission denied"},
        {16, "EBUSY", "device or resource busy"},
        {19, "ENODEV", "no such device"},
        {20, "ENOTDIR", "not a directory"},
        {21, "EISDIR", "is a directory"},
        {23, "ENFILE", "too many open files in the system"},
        {24, "EMFILE", "too many open files"},
        {25, "ENOTTY", "not a terminal"},
        {30, "EROFS", "read-only file system"},
        {36, "ENAMETOOLONG", "file name too long"},
        {40, "ELOOP", "too many levels of symbolic links"},
    };

    /** "[errno 13 EACCES] permission denied", or "[errno N]" for one not in the table. */
    static String errno(int errno) {
        for (Object[] e : ERRNOS) {
            if ((Integer) e[0] == errno) return "[errno " + errno + " " + e[1] + "] " + e[2];
        }
        return "[errno " + errno + "]";
    }

    static UartLinkException openFailure(String path, int status, int errno) {
        String head = "could not open " + path + ": ";
        if (status != uartlink.STATUS_FAILED) {
            return new UartLinkException(head + "the library did not open it (status " + status + ")", status, errno);
        }
        String why;
        switch (errno) {
            case 2:   // ENOENT
            case 6:   // ENXIO
            case 19:  // ENODEV
                why = "no such device " + errno(errno) + ". Is the module powered and its driver loaded?"
                        + " (ls -l /dev/tty*)";
                break;
            case 1:   // EPERM
            case 13:  // EACCES
                why = "permission denied " + errno(errno) + ": " + path + " is " + NodeInfo.ownership(path)
                        + "; this process runs as " + NodeInfo.whoAmI() + ". " + permissionHint(path);
                break;
            case 16:  // EBUSY
                why = "the device is busy " + errno(errno) + ": " + busyHolders(path);
                break;
            case 21:  // EISDIR
                why = "it is a directory " + errno(errno) + ", not a serial port";
                break;
            case 25:  // ENOTTY
                return notATerminal(path, errno);
            default:
                why = errno(errno);
        }
        return new UartLinkException(head + why, status, errno);
    }

    /**
     * Who may hold a busy tty: the processes this one may see with it open
     * (their descriptors in /proc), or where to look when it sees none
     * (another user's processes are hidden from it).
     */
    static String busyHolders(String path) {
        List<String> holders = NodeInfo.holders(path);
        if (!holders.isEmpty()) {
            return "held open by " + join(", ", holders) + ", exclusively (TIOCEXCL, as a UartLinkPort takes its"
                    + " port) or as the only user its driver allows; close it there, or open both ports with"
                    + " exclusive use turned off";
        }
        return "another process holds it exclusively (TIOCEXCL, as a UartLinkPort takes its port), or its driver"
                + " allows one user only; this process sees no holder, so it is another user's: lsof " + path
                + " or fuser " + path + " as root names it";
    }

    /** A path that opened but is not a terminal (a plain file, /dev/null). */
    static UartLinkException notATerminal(String path, int errno) {
        return new UartLinkException("could not set up " + path + ": not a terminal, the line settings can be"
                + " neither applied nor read back (a serial port is a character device such as /dev/ttyS1 or"
                + " /dev/ttyUSB0)", uartlink.STATUS_FAILED, errno);
    }

    static String permissionHint(String path) {
        if (NodeInfo.onAndroid()) {
            return "On Android the node's owner and mode come from a ueventd.rc line, and SELinux must allow"
                    + " the app's domain as well (adb logcat | grep avc); see docs/android.md";
        }
        return groupHint(NodeInfo.group(path));
    }

    /**
     * What to do about a node of this group (null: it cannot be told); the
     * bring-up tool says the same (tests/access_hints.txt is the table both
     * are checked against).
     */
    static String groupHint(String group) {
        if (group == null || group.equals("root") || group.equals("tty")) {
            return "Serial ports belong to group dialout (Debian, Ubuntu) or uucp (Arch, Fedora)"
                    + (group == null ? "" : "; this one's group is " + group + ": a udev rule can give it to dialout");
        }
        return "Join its group " + group + " (sudo usermod -aG " + group + " $USER, then log in again)";
    }

    static String join(String between, List<String> parts) {
        StringBuilder sb = new StringBuilder();
        for (String p : parts) sb.append(sb.length() == 0 ? "" : between).append(p);
        return sb.toString();
    }

    static String parity(int code) {
        String[] names = {"none", "odd", "even", "mark", "space"};
        return code >= 0 && code < names.length ? code + " (" + names[code] + ")" : String.valueOf(code);
    }

    static String dataBits(int code) {
        return code == SerialSettings.DATA_BITS_8 ? code + " (8 bits)"
                : code == SerialSettings.DATA_BITS_7 ? code + " (7 bits)" : String.valueOf(code);
    }

    static String stopBits(int code) {
        return code == SerialSettings.STOP_BITS_1 ? code + " (one)"
                : code == SerialSettings.STOP_BITS_2 ? code + " (two)" : String.valueOf(code);
    }

    static String character(int c) {
        return String.format("0x%02x", c);
    }

    /**
     * The settings that read back otherwise than asked, each as "NAME (asked
     * A, reads back B)". Field by field, without reflection, so that a
     * shrunk and renamed app still compares the same fields.
     */
    static List<String> differences(SerialSettings asked, SerialSettings back) {
        List<String> d = new ArrayList<>();
        if (asked.baudRates != back.baudRates) {
            d.add(diff("baudRates", asked.baudRates + " bits/s", back.baudRates + " bits/s"));
        }
        if (asked.dataBits != back.dataBits) d.add(diff("dataBits", dataBits(asked.dataBits), dataBits(back.dataBits)));
        if (asked.parity != back.parity) d.add(diff("parity", parity(asked.parity), parity(back.parity)));
        if (asked.stopBits != back.stopBits) d.add(diff("stopBits", stopBits(asked.stopBits), stopBits(back.stopBits)));
        // Either switch turns XON/XOFF on for both directions; both read back alike.
        boolean soft = asked.swOutX || asked.swInX;
        if (soft != back.swOutX) d.add(diff("swOutX/swInX (XON/XOFF)", String.valueOf(soft), String.valueOf(back.swOutX)));
        if ((asked.swXOnChar & 0xff) != back.swXOnChar) {
            d.add(diff("swXOnChar", character(asked.swXOnChar & 0xff), character(back.swXOnChar)));
        }
        if ((asked.swXOffChar & 0xff) != back.swXOffChar) {
            d.add(diff("swXOffChar", character(asked.swXOffChar & 0xff), character(back.swXOffChar)));
        }
        return d;
    }

    private static String diff(String name, String asked, String back) {
        return name + " (asked " + asked + ", reads back " + back + ")";
    }
}
