package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.lang.reflect.Constructor;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;

/**
 * One memory session over survivors of two classes both named
 * tressel.memleak.Leaky: the application loader's, and a second one defined
 * by a loader of its own over the same class path. Stops with the report
 * path given as the argument and prints "DISTINCT true" (the two classes are
 * not the same), "STOP list" (NULL for null) and "DONE".
 */
public final class TwoLoaders {
    private static final List<Object> KEEP = new ArrayList<>();

    private TwoLoaders() {}

    private static void keep(Object o) {
        KEEP.add(o);
        VXVeviveZidivProfiling.setObjectTag(o);
    }

    public static void main(String[] args) throws Exception {
        URL where = Leaky.class.getProtectionDomain().getCodeSource().getLocation();
        try (URLClassLoader own = new URLClassLoader(new URL[] {where}, null)) {
            Class<?> other = own.loadClass(Leaky.class.getName());
            System.out.println("DISTINCT " + (other != Leaky.class));
            Constructor<?> make = other.getConstructor(long.class);
            VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, 33, "twoLoaders", 5, "", "",
                    "", "");
            VXVeviveZidivProfiling.forceGarbageCollection();
            for (int i = 0; i < 300; i++) {
                keep(new Leaky(i));
            }
            for (int i = 0; i < 200; i++) {
                keep(make.newInstance((long) i));
            }
            VXVeviveZidivProfiling.forceGarbageCollection();
            String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(33, args[0]);
            System.out.println("STOP " + (list == null ? "NULL" : list));
        }
        System.out.println("DONE");
    }
}
