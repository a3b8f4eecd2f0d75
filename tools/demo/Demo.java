package com.norvane.rfid.uartlink.demo;

import com.norvane.rfid.uartlink.SerialSettings;
import com.norvane.rfid.uartlink.uartlink;
import java.nio.charset.StandardCharsets;

/**
 * Drives a tty through the Java class the way an app does: open, set the
 * line to 115200 8N1, read the settings back, send a frame, read the answer,
 * raise and test RTS, and close.
 *
 * <p>Usage: {@code Demo DEVICE}
 */
public final class Demo {
    private Demo() {}

    static String hex(byte[] bytes) {
        if (bytes == null) return "(nothing)";
        StringBuilder sb = new StringBuilder();
        for (byte b : bytes) sb.append(String.format("%02x ", b & 0xff));
        return sb.toString().trim();
    }

    public static void main(String[] args) {
        if (args.length != 1) {
            System.err.println("usage: Demo DEVICE");
            System.exit(2);
        }
        String device = args[0];
        System.out.println("library version: " + uartlink.native_getJniVer());
        System.out.println("open " + device + ": " + uartlink.native_open(device));

        SerialSettings line = SerialSettings.raw8N1(115200);
        int applied = uartlink.native_set_params(line);
        System.out.println("set 115200 8N1: " + (applied == 0 ? "applied" : "failed (" + applied + ")"));

        SerialSettings back = new SerialSettings();
        int read = uartlink.native_get_params(back);
        System.out.println("line read back: " + (read == 0 ? back : "failed (" + read + ")"));

        byte[] frame = "\u00a0\u0004\u0001\u0089\u00d2".getBytes(StandardCharsets.ISO_8859_1);
        int written = uartlink.native_write(frame, frame.length, 1000);
        System.out.println("sent " + hex(frame) + ": " + written + " bytes written");

        byte[] answer = uartlink.native_read(2000);
        System.out.println("received: " + hex(answer));

        System.out.println("raise RTS: " + uartlink.native_set_signal(uartlink.LINE_RTS, true)
                + ", RTS is " + (uartlink.native_get_signal(uartlink.LINE_RTS) ? "on" : "off (no modem lines?)"));

        try {
            System.out.println("descriptor object: " + uartlink.native_get_fd());
        } catch (NoSuchFieldError e) {
            System.out.println("descriptor object: not on this JVM (its FileDescriptor has no field \"descriptor\")");
        }

        System.out.println("close: " + uartlink.native_close());
        boolean echoed = answer != null && java.util.Arrays.equals(frame, answer);
        System.out.println(echoed ? "result: the far end answered the frame" : "result: no answer to the frame");
        System.exit(written == frame.length && answer != null ? 0 : 1);
    }
}
