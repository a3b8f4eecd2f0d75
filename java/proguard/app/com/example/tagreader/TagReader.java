package com.example.tagreader;

import com.norvane.rfid.uartlink.SerialSettings;
import com.norvane.rfid.uartlink.UartLinkPort;
import com.norvane.rfid.uartlink.uartlink;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A small app as a release build shrinks and renames it: it opens the port
 * with a settings class of its own, reads the line back through the Java
 * layer and through another class of its own, and exchanges two frames with
 * the module, once through read and once through the reader thread.
 *
 * <p>Usage: {@code TagReader DEVICE}; exit status 0 when every step gave what
 * it should, 1 otherwise (an exception or error ends it with its own status).
 */
public final class TagReader {
    static final byte[] INVENTORY = {(byte) 0xa0, 0x04, 0x01, (byte) 0x89, (byte) 0xd2};
    static final byte[] VERSION = {(byte) 0xa0, 0x04, 0x01, 0x72, (byte) 0xe9};
    static final String VERSION_ANSWER = "a0 06 01 72 01 07 df";

    /** The app's line: the library's settings, with a name of the app's own. */
    static final class ModuleLine extends SerialSettings {
        final String name;

        ModuleLine(String name, long rate) {
            this.name = name;
            baudRates = rate;
            dataBits = DATA_BITS_8;
            parity = PARITY_NONE;
            stopBits = STOP_BITS_2;
            swOutX = true;
            swXOnChar = XON;
            swXOffChar = XOFF;
        }
    }

    /** Not a SerialSettings: any object with the fourteen fields will do for the natives. */
    static final class LineReport {
        long baudRates;
        int dataBits;
        int parity;
        int stopBits;
        int hwRtsControls;
        int hwDtrControls;
        boolean hwOutXCtsFlow;
        boolean hwOutXDsrFlow;
        boolean swOutX;
        boolean swInX;
        int swXOnLim;
        int swXOffLim;
        char swXOnChar;
        char swXOffChar;
    }

    private TagReader() {}

    static String hex(byte[] b) {
        StringBuilder sb = new StringBuilder();
        for (byte x : b) sb.append(sb.length() == 0 ? "" : " ").append(String.format("%02x", x & 0xff));
        return sb.toString();
    }

    public static void main(String[] args) throws Exception {
        boolean ok = true;
        ModuleLine line = new ModuleLine("reader module", 57600);
        try (UartLinkPort port = UartLinkPort.open(args[0], line)) {
            SerialSettings back = port.getSettings();
            System.out.println("settings (" + line.name + "): " + back.baudRates + " bits/s, stop bits code "
                    + back.stopBits + ", XON/XOFF " + back.swInX + ", XON 0x" + Integer.toHexString(back.swXOnChar));
            ok &= back.baudRates == 57600 && back.stopBits == SerialSettings.STOP_BITS_2 && back.swInX
                    && back.swXOnChar == SerialSettings.XON;

            port.setBurstGap(5);
            port.write(INVENTORY, 1000);
            byte[] answer = port.read(2000);
            System.out.println("read: " + hex(answer));
            ok &= answer.length == 21;

            BlockingQueue<byte[]> bursts = new LinkedBlockingQueue<>();
            port.startReading(new UartLinkPort.Listener() {
                @Override
                public void onNewData(byte[] data) {
                    bursts.add(data);
                }

                @Override
                public void onRunError(Exception e) {
                    System.out.println("onRunError: " + e);
                }
            });
            port.write(VERSION, 1000);
            byte[] version = bursts.poll(5, TimeUnit.SECONDS);
            port.stopReading();
            System.out.println("listener: " + (version == null ? "nothing" : hex(version)));
            ok &= version != null && hex(version).equals(VERSION_ANSWER);
        }
        // The line as the port left it, read into the app's own class on
        // the default port of the natives.
        LineReport report = new LineReport();
        uartlink.native_open(args[0]);
        int r = uartlink.native_get_params(report);
        uartlink.native_close();
        System.out.println("report: native_get_params " + r + ", " + report.baudRates + " bits/s, XOFF 0x"
                + Integer.toHexString(report.swXOffChar));
        ok &= r == 0 && report.baudRates == 57600 && report.swXOffChar == SerialSettings.XOFF;
        System.out.println(ok ? "result: ok" : "result: failed");
        System.exit(ok ? 0 : 1);
    }
}
