package tressel.memleak;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.lang.reflect.Constructor;
import java.nio.charset.StandardCharsets;

/**
 * Classes made at run time from the class file of Gen00000: the file is copied with every
 * "Gen00000" written as another name of the same length (Gen00001 to Gen99999), which gives a
 * new class of the same shape, defined by a loader of the caller's choosing.
 */
public final class GeneratedClasses {
    private static final String TEMPLATE = "Gen00000";
    private static byte[] template;

    private GeneratedClasses() {}

    /** A loader whose only use is to define the classes it is handed. */
    public static final class Loader extends ClassLoader {
        public Loader() {
            super(GeneratedClasses.class.getClassLoader());
        }

        Class<?> define(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    /** The name of generated class number `n` (1 to 99999), with its package. */
    public static String name(int n) {
        if (n < 1 || n > 99999) {
            throw new IllegalArgumentException("class number " + n);
        }
        return "tressel.memleak." + String.format("Gen%05d", n);
    }

    private static synchronized byte[] template() {
        if (template == null) {
            try (InputStream in = GeneratedClasses.class.getResourceAsStream(TEMPLATE + ".class")) {
                template = in.readAllBytes();
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }
        return template;
    }

    /** The template's class file with every "Gen00000" written as `simpleName` (of the same length). */
    static byte[] renamed(String simpleName) {
        byte[] from = TEMPLATE.getBytes(StandardCharsets.US_ASCII);
        byte[] to = simpleName.getBytes(StandardCharsets.US_ASCII);
        byte[] out = template().clone();
        for (int i = 0; i + from.length <= out.length; i++) {
            boolean match = true;
            for (int j = 0; j < from.length && match; j++) {
                match = out[i + j] == from[j];
            }
            if (match) {
                System.arraycopy(to, 0, out, i, to.length);
            }
        }
        return out;
    }

    /** Defines classes number `first` to `first + count - 1` in `loader`, in that order. */
    public static Class<?>[] define(Loader loader, int first, int count) {
        Class<?>[] out = new Class<?>[count];
        for (int i = 0; i < count; i++) {
            String name = name(first + i);
            out[i] = loader.define(name, renamed(name.substring(name.lastIndexOf('.') + 1)));
        }
        return out;
    }

    /** The public no-argument constructor of a generated class. */
    public static Constructor<?> constructor(Class<?> c) {
        try {
            return c.getDeclaredConstructor();
        } catch (NoSuchMethodException e) {
            throw new IllegalStateException(e);
        }
    }
}
