package com.norvane.rfid.uartlink;

/**
 * Opens the port named on the command line and prints the outcome on one
 * line: "opened", "UartLinkException STATUS ERRNO MESSAGE", or any other
 * exception or linkage error as it prints itself. For the open tests that
 * need a JVM of their own: another user (permission denied), no library.
 */
public final class OpenProbe {
    private OpenProbe() {}

    public static void main(String[] args) {
        try (UartLinkPort port = UartLinkPort.open(args[0], SerialSettings.raw8N1(115200))) {
            System.out.println("opened " + port.getPath());
        } catch (UartLinkException e) {
            System.out.println("UartLinkException " + e.getStatus() + " " + e.getErrno() + " " + e.getMessage());
            System.exit(1);
        } catch (Exception | LinkageError e) {
            System.out.println(e);
            System.exit(2);
        }
    }
}
