import com.norvane.rfid.uartlink.SerialSettings;
import com.norvane.rfid.uartlink.UartLinkPort;

public class Inventory {
    public static void main(String[] args) throws Exception {
        byte[] inventory = {(byte) 0xa0, 0x04, 0x01, (byte) 0x89, (byte) 0xd2};
        // 115200 bits/s, 8N1, no flow control; an IOException says what failed
        try (UartLinkPort port = UartLinkPort.open(args[0], SerialSettings.raw8N1(115200))) {
            port.startReading(new UartLinkPort.Listener() {      // the reader: a thread of its own
                @Override public void onNewData(byte[] data) {   // each burst, when it has ended
                    System.out.println("burst of " + data.length + " bytes");
                }
                @Override public void onRunError(Exception e) {  // once, when the line ends or fails
                    System.out.println("reader stopped: " + e.getMessage());
                }
            });
            for (int i = 0; i < 3; i++) {                        // the writer: this thread
                port.write(inventory, 1000);
                Thread.sleep(1000);
            }
        }                                                        // close() ends the reader too
    }
}
