package tressel.natives;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Paths;

/**
 * For each folder named on the command line: loads the build of the control
 * class found there in a class loader of its own (so the agent's class lookup
 * from its native finds that build), and switches exception capture on and
 * then off through it. Prints "on=..." and "off=..." (or "THROWN ...") per
 * folder.
 */
public final class ForeignControlClass {
    private ForeignControlClass() {}

    static void switchThrough(String folder) throws Exception {
        URL[] path = {Paths.get(folder).toUri().toURL()};
        try (URLClassLoader loader = new URLClassLoader(path, ClassLoader.getPlatformClassLoader())) {
            Class<?> control = Class.forName("com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling",
                    true, loader);
            if (control.getClassLoader() != loader) throw new IllegalStateException("wrong loader");
            Method enable = control.getMethod("enableCaptureVariableinException", boolean.class,
                    boolean.class, boolean.class, boolean.class, boolean.class, int.class, int.class,
                    String.class);
            for (boolean on : new boolean[] {true, false}) {
                String result;
                try {
                    result = String.valueOf(enable.invoke(null, on, true, true, true, true, 5, 10, "[Foo]"));
                } catch (InvocationTargetException e) {
                    result = "THROWN " + e.getCause();
                }
                System.out.println((on ? "on=" : "off=") + result);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        for (String folder : args) {
            switchThrough(folder);
        }
        System.out.println("done");
    }
}
