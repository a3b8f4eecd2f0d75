import com.norvane.rfid.uartlink.FrameDecoder;
import com.norvane.rfid.uartlink.FrameListener;
import com.norvane.rfid.uartlink.SerialSettings;
import com.norvane.rfid.uartlink.UartLinkPort;
import java.nio.ByteOrder;

public class Frames {
    // The demo module's frames: a0 LEN ADDR CMD DATA... CK. LEN (offset 1,
    // one byte) counts itself and the bytes after it, so a frame is LEN + 1
    // bytes: 1 + 1 + LEN + adjustment, adjustment -1. CK makes all the
    // frame's bytes add up to 0 modulo 256.
    static final FrameDecoder.Builder DEMO = FrameDecoder.lengthField(1, 1, ByteOrder.BIG_ENDIAN, -1)
            .startMarker((byte) 0xa0)
            .check(FrameDecoder.Check.sumComplement())
            .maxFrameLength(256)      // LEN is one byte: no frame is longer
            .partialTimeout(200);     // a frame's bytes come within 200 ms, or it is dropped

    static byte[] command(int cmd) {
        byte[] f = {(byte) 0xa0, 0x04, 0x01, (byte) cmd, 0};
        f[4] = (byte) -(f[0] + f[1] + f[2] + f[3]);
        return f;
    }

    static String hex(byte[] b) {
        StringBuilder sb = new StringBuilder();
        for (byte x : b) sb.append(String.format("%02x ", x & 0xff));
        return sb.toString().trim();
    }

    public static void main(String[] args) throws Exception {
        FrameDecoder decoder = DEMO.build();
        try (UartLinkPort port = UartLinkPort.open(args[0], SerialSettings.raw8N1(115200))) {
            port.startReading(decoder, new FrameListener() {   // the reader: a thread of its own
                @Override public void onFrame(byte[] frame) {      // every frame no request took
                    System.out.println("report: " + hex(frame));
                }
                @Override public void onDropped(byte[] bytes, FrameDecoder.Drop reason) {
                    System.out.println("dropped " + hex(bytes) + " (" + reason + ")");
                }
                @Override public void onRunError(Exception e) {    // once, when the line ends or fails
                    System.out.println("reader stopped: " + e.getMessage());
                }
            });
            // Each request writes its command and waits for the frame that answers it:
            // the same command byte (offset 3). Reports meanwhile go to onFrame.
            byte[] tag = port.request(command(0x89), f -> f[3] == (byte) 0x89, 2000);
            System.out.println("inventory: " + hex(tag));
            byte[] version = port.request(command(0x72), f -> f[3] == 0x72, 2000);
            System.out.println("version: " + version[4] + "." + version[5]);
            byte[] query = port.request(command(0x73), f -> f[3] == 0x73, 2000);
            System.out.println("query: " + hex(query));
            Thread.sleep(1000);                                   // the last reports
        }                                                         // close() ends the reader too
        System.out.println(decoder.frames() + " frames, " + decoder.droppedBytes() + " bytes dropped");
    }
}
