package com.norvane.rfid.uartlink;

import java.lang.reflect.Field;
import java.lang.reflect.Method;

/**
 * Hands the settings natives an object of a class other than SerialSettings.
 *
 * <p>The natives take any object whose class declares the fourteen fields,
 * and look each field up on the object's own class; the Java declaration,
 * though, lets only a SerialSettings through. To reach the natives' handling
 * of a class that lacks a field, or declares one with another type, the
 * object's reference is stored into a SerialSettings-typed field with the
 * JVM's unchecked store and read back from there, so no cast ever checks it.
 * Use the result only as an argument of a native; call nothing on it.
 */
final class ForeignSettings {
    private ForeignSettings() {}

    private static final class Slot {
        SerialSettings settings;
    }

    static SerialSettings disguise(Object foreign) {
        Slot slot = new Slot();
        try {
            Class<?> unsafeClass = Class.forName("sun.misc.Unsafe");
            Field theUnsafe = unsafeClass.getDeclaredField("theUnsafe");
            theUnsafe.setAccessible(true);
            Object unsafe = theUnsafe.get(null);
            Method offsetOf = unsafeClass.getMethod("objectFieldOffset", Field.class);
            Method putObject = unsafeClass.getMethod("putObject", Object.class, long.class, Object.class);
            long offset = (Long) offsetOf.invoke(unsafe, Slot.class.getDeclaredField("settings"));
            putObject.invoke(unsafe, slot, offset, foreign);
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException("cannot store the foreign settings object", e);
        }
        return slot.settings;
    }
}
