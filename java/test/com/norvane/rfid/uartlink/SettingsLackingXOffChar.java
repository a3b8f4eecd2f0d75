package com.norvane.rfid.uartlink;

/** A settings-like class without its last field, swXOffChar. */
public class SettingsLackingXOffChar {
    public long baudRates;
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
}
