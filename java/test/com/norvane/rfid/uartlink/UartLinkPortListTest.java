package com.norvane.rfid.uartlink;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * UartLinkPort.list() shows the serial ports as uartlinkctl list does: on a
 * small sysfs tree with every kind of tty (tests/support/fake_sysfs.sh, the
 * one the tool's own test uses), and on this machine's.
 */
class UartLinkPortListTest {

    @Test
    void aSmallSysfsTreeListsAsTheToolListsIt(@TempDir Path root) throws Exception {
        run(Arrays.asList("sh", System.getProperty("uartlink.fakeSysfs"), root.toString()));
        List<SerialPortInfo> ports = SerialPortInfo.list(root.toString());
        assertEquals(Arrays.asList(
                "/dev/ttyACM0  cdc_acm  usb  -  can open",
                "/dev/ttyS0  serial8250  platform  -  can open",
                "/dev/ttyS1  serial  pnp  -  can open",
                "/dev/ttyUSB0  ftdi_sio  usb-serial  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
                        + "  can open"),
                lines(ports), "the spare port ttyS3 and tty1 (no device) are left out");
        SerialPortInfo usb = ports.get(3);
        assertEquals("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", usb.getById());
        assertEquals(null, ports.get(0).getById());
        assertTrue(usb.canOpen());
        assertEquals(rows(tool("list", "--root", root.toString())), lines(ports));
    }

    /** The machine's own ports, whatever they are, as the tool sees them. */
    @Test
    void theMachinesPortsListAsTheToolListsThem() throws Exception {
        List<SerialPortInfo> ports = UartLinkPort.list();
        assertEquals(rows(tool("list")), lines(ports));
        for (SerialPortInfo p : ports) {
            assertEquals(p.canOpen(), p.getAccess().equals("can open"), p.toString());
            assertTrue(p.getPath().startsWith("/dev/tty"), p.toString());
        }
    }

    /** Each port as a row with single spaces between the columns. */
    private static List<String> lines(List<SerialPortInfo> ports) {
        List<String> out = new ArrayList<>();
        for (SerialPortInfo p : ports) out.add(p.toString());
        return out;
    }

    /** The tool's rows, without its heading and its count, the columns' padding taken out. */
    private static List<String> rows(List<String> out) {
        List<String> rows = new ArrayList<>();
        for (String line : out) {
            if (!line.startsWith("/dev/")) continue;
            String[] c = line.trim().split(" +", 5);
            rows.add(String.join("  ", c));
        }
        return rows;
    }

    private static List<String> tool(String... args) throws Exception {
        List<String> cmd = new ArrayList<>();
        cmd.add(System.getProperty("uartlink.ctl"));
        cmd.addAll(Arrays.asList(args));
        return run(cmd);
    }

    private static List<String> run(List<String> cmd) throws Exception {
        Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        List<String> out = new ArrayList<>();
        try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) out.add(line);
        }
        assertTrue(p.waitFor(30, TimeUnit.SECONDS), cmd + " did not end");
        assertEquals(0, p.exitValue(), cmd + " says " + out);
        return out;
    }
}
