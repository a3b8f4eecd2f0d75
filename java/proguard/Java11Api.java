import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Enumeration;
import java.util.HashSet;
import java.util.Set;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * Writes a jar of the Java 11 API of java.base, for ProGuard's -libraryjars.
 *
 * <p>ProGuard 6.2.2 reads class files up to version 57 (Java 13) and refuses
 * the JDK 17's own classes (version 61). The JDK keeps the API of each
 * earlier release for javac's --release in lib/ct.sym: one folder per set of
 * releases that share a class, named by their letters ('B' is 11), holding
 * each class of a module as a stripped class file ".sig". This copies every
 * java.base class of release 11 under its ".class" name and marks it as a
 * Java 11 class file (55): the API the app is compiled against with
 * --release 11, and a version ProGuard reads.
 *
 * <p>Usage: {@code java Java11Api.java JAVA_HOME OUT.jar}
 */
public final class Java11Api {
    private static final char RELEASE = 'B';  // 11 in ct.sym's letters: 7, 8, 9, A = 10, B = 11, ...
    private static final int CLASS_VERSION = 55;

    public static void main(String[] args) throws IOException {
        if (args.length != 2) {
            System.err.println("usage: java Java11Api.java JAVA_HOME OUT.jar");
            System.exit(2);
        }
        Path ctSym = Paths.get(args[0], "lib", "ct.sym");
        Path out = Paths.get(args[1]);
        Path tmp = out.resolveSibling(out.getFileName() + ".tmp");
        int count = 0;
        Set<String> seen = new HashSet<>();
        try (ZipFile in = new ZipFile(ctSym.toFile());
             OutputStream file = Files.newOutputStream(tmp);
             ZipOutputStream jar = new ZipOutputStream(file)) {
            for (Enumeration<? extends ZipEntry> e = in.entries(); e.hasMoreElements(); ) {
                ZipEntry entry = e.nextElement();
                String name = entry.getName();
                int slash = name.indexOf('/');
                if (slash < 0 || name.substring(0, slash).indexOf(RELEASE) < 0) continue;
                String prefix = name.substring(0, slash) + "/java.base/";
                if (!name.startsWith(prefix) || !name.endsWith(".sig")) continue;
                String cls = name.substring(prefix.length(), name.length() - 4) + ".class";
                if (cls.equals("module-info.class") || !seen.add(cls)) continue;
                byte[] b;
                try (InputStream s = in.getInputStream(entry)) {
                    b = s.readAllBytes();
                }
                if (b.length < 8 || (b[0] & 0xff) != 0xca || (b[1] & 0xff) != 0xfe) {
                    throw new IOException(name + " in " + ctSym + " is not a class file");
                }
                b[6] = (byte) (CLASS_VERSION >> 8);
                b[7] = (byte) CLASS_VERSION;
                jar.putNextEntry(new ZipEntry(cls));
                jar.write(b);
                jar.closeEntry();
                count++;
            }
        }
        if (count < 1000) throw new IOException("only " + count + " java.base classes of release 11 in " + ctSym);
        Files.move(tmp, out, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
        System.out.println("Java11Api: " + count + " classes of java.base (release 11) in " + out);
    }
}
