package com.norvane.rfid.uartlink;

import java.io.IOException;

/**
 * Opens the port named on the command line and prints the outcome on one
 * line: "opened PATH", "UartLinkException STATUS ERRNO MESSAGE", or any other
 * exception or linkage error as it prints itself. For the open tests that
 * need a JVM of their own: another user (permission denied, a port held
 * exclusively), no library. After the path, "shared" opens without
 * exclusive use, and "hold" keeps the port open until stdin ends.
 */
public final class OpenProbe {
    private OpenProbe() {}

    public static void main(String[] args) {
        boolean shared = false, hold = false;
        for (int i = 1; i < args.length; i++) {
            shared |= args[i].equals("shared");
            hold |= args[i].equals("hold");
        }
        try (UartLinkPort port = UartLinkPort.open(args[0], SerialSettings.raw8N1(115200), !shared)) {
            System.out.println("opened " + port.getPath());
            System.out.flush();
            if (hold) waitForEndOfInput();
        } catch (UartLinkException e) {
            System.out.println("UartLinkException " + e.getStatus() + " " + e.getErrno() + " " + e.getMessage());
            System.exit(1);
        } catch (Exception | LinkageError e) {
            System.out.println(e);
            System.exit(2);
        }
    }

    private static void waitForEndOfInput() throws IOException {
        while (System.in.read() >= 0) {
            // nothing to do but wait
        }
    }
}
