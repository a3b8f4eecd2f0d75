package com.norvane.rfid.uartlink;

/** A settings-like class whose first field, baudRates, is an int instead of a long. */
public class SettingsWithIntBaudRates {
    public int baudRates;
    public int dataBits;
    public int parity;
    public int stopBits;
    public int hwRtsControls;
    public int hwDtrControls;
    public boolean hwOutXCtsFlow;
    public boolean hwOutXDsrFlow;
    public boolean swOutX;
    public boolean swInX;
    public int swXOnLim;
    public int swXOffLim;
    public char swXOnChar;
    public char swXOffChar;
}
