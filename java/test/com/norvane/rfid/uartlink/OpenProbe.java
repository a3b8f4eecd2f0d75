package com.norvane.rfid.uartlink;

/**
 * Opens the port named on the command line and prints the outcome on one
 * line: "opened", or "UartLinkException STATUS ERRNO MESSAGE". For the open
 * tests that need another user than the test's own (permission denied).
 */
public final class OpenProbe {
    private OpenProbe() {}

    public static void main(String[] args) {
        try (UartLinkPort port = UartLinkPort.open(args[0], SerialSettings.raw8N1(115200))) {
            System.out.println("opened " + port.getPath());
        } catch (UartLinkException e) {
            System.out.println("UartLinkException " + e.getStatus() + " " + e.getErrno() + " " + e.getMessage());
            System.exit(1);
        } catch (Exception e) {
            System.out.println(e);
            System.exit(2);
        }
    }
}
