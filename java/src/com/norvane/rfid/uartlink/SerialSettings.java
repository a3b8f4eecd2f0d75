package com.norvane.rfid.uartlink;

/**
 * Line settings exchanged with {@link uartlink#native_set_params} and
 * {@link uartlink#native_get_params}. The native side reads and writes these
 * fourteen fields by name and type.
 */
public class SerialSettings {
    public static final int DATA_BITS_7 = 0;
    public static final int DATA_BITS_8 = 1;

    public static final int PARITY_NONE = 0;
    public static final int PARITY_ODD = 1;
    public static final int PARITY_EVEN = 2;
    public static final int PARITY_MARK = 3;
    public static final int PARITY_SPACE = 4;

    public static final int STOP_BITS_1 = 0;
    public static final int STOP_BITS_2 = 2;

    public static final char XON = 0x11;
    public static final char XOFF = 0x13;

    /**
     * Bits per second. {@link UartLinkPort} takes any rate from 1 to
     * 2147483647 (one outside the standard table by its number, refused when
     * the UART cannot come within 3 % of it); {@link uartlink#native_set_params}
     * takes 300 to 921600 from the standard rates and runs any other at 9600.
     */
    public long baudRates;
    /** {@link #DATA_BITS_7} or {@link #DATA_BITS_8}. */
    public int dataBits;
    /** One of the PARITY_ codes; mark and space need eight data bits. */
    public int parity;
    /** {@link #STOP_BITS_1} or {@link #STOP_BITS_2}. */
    public int stopBits;
    /**
     * 1: raise RTS and use RTS/CTS flow control. Read back by
     * {@link UartLinkPort#getSettings}: 1 with flow control on and RTS up; by
     * {@link uartlink#native_get_params}: the RTS line.
     */
    public int hwRtsControls;
    /** 1: raise DTR. Read back: the DTR line. */
    public int hwDtrControls;
    /**
     * RTS/CTS flow control. Read back by {@link UartLinkPort#getSettings}:
     * the flow control; by {@link uartlink#native_get_params}: the CTS line.
     */
    public boolean hwOutXCtsFlow;
    /**
     * Drives no line. Read back by {@link UartLinkPort#getSettings}: false;
     * by {@link uartlink#native_get_params}: the DSR line.
     */
    public boolean hwOutXDsrFlow;
    /** XON/XOFF flow control (either switch turns on both directions). */
    public boolean swOutX;
    public boolean swInX;
    /** Carried along; the line does not use them and reads them back as 0. */
    public int swXOnLim;
    public int swXOffLim;
    /** XON and XOFF characters; only their low 8 bits reach the line. */
    public char swXOnChar;
    public char swXOffChar;

    /** Eight data bits, no parity, one stop bit, no flow control. */
    public static SerialSettings raw8N1(long baudRates) {
        SerialSettings s = new SerialSettings();
        s.baudRates = baudRates;
        s.dataBits = DATA_BITS_8;
        s.parity = PARITY_NONE;
        s.stopBits = STOP_BITS_1;
        s.swXOnChar = XON;
        s.swXOffChar = XOFF;
        return s;
    }

    @Override
    public String toString() {
        return "SerialSettings{baudRates=" + baudRates + ", dataBits=" + dataBits + ", parity=" + parity
                + ", stopBits=" + stopBits + ", hwRtsControls=" + hwRtsControls + ", hwDtrControls="
                + hwDtrControls + ", hwOutXCtsFlow=" + hwOutXCtsFlow + ", hwOutXDsrFlow=" + hwOutXDsrFlow
                + ", swOutX=" + swOutX + ", swInX=" + swInX + ", swXOnLim=" + swXOnLim + ", swXOffLim="
                + swXOffLim + ", swXOnChar=0x" + Integer.toHexString(swXOnChar) + ", swXOffChar=0x"
                + Integer.toHexString(swXOffChar) + "}";
    }
}
