package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.Constructor;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * A memory session over many classes made at run time, each with survivors,
 * and one larger class (Leaky), stopped while another thread may end the VM
 * with System.exit a given time after the stop began.
 *
 * Arguments: classes, objects per class, exit delay in milliseconds
 * (negative: no exit), report path. Prints "STOPMS ms" and "STOP count"
 * (classes in the returned list, or NULL) when the stop returns, then "DONE".
 */
public final class ExitDuringStop {
    private static final List<Object> KEEP = new ArrayList<>();
    private static final String TEMPLATE = "Gen00000";

    private ExitDuringStop() {}

    static final class Loader extends ClassLoader {
        Loader() {
            super(ExitDuringStop.class.getClassLoader());
        }

        Class<?> define(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    /** The template's class file with every "Gen00000" written as `name` (of the same length). */
    static byte[] renamed(byte[] template, String name) {
        byte[] from = TEMPLATE.getBytes(StandardCharsets.US_ASCII);
        byte[] to = name.getBytes(StandardCharsets.US_ASCII);
        byte[] out = template.clone();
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

    public static void main(String[] args) throws IOException, ReflectiveOperationException {
        int classes = Integer.parseInt(args[0]);
        int perClass = Integer.parseInt(args[1]);
        long exitDelay = Long.parseLong(args[2]);
        String report = args[3];
        byte[] template;
        try (InputStream in = ExitDuringStop.class.getResourceAsStream(TEMPLATE + ".class")) {
            template = in.readAllBytes();
        }
        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, 51, "exit", -1, "", "", "", "");
        VXVeviveZidivProfiling.forceGarbageCollection();
        Loader loader = new Loader();
        for (int i = 1; i <= classes; i++) {
            String name = String.format("Gen%05d", i);
            Class<?> c = loader.define("tressel.memleak." + name, renamed(template, name));
            Constructor<?> make = c.getDeclaredConstructor();
            for (int j = 0; j < perClass; j++) {
                Object o = make.newInstance();
                KEEP.add(o);
                VXVeviveZidivProfiling.setObjectTag(o);
            }
        }
        for (int i = 0; i < 10 * perClass; i++) {
            Leaky o = new Leaky(i);
            KEEP.add(o);
            VXVeviveZidivProfiling.setObjectTag(o);
        }
        VXVeviveZidivProfiling.forceGarbageCollection();

        CountDownLatch stopping = new CountDownLatch(1);
        if (exitDelay >= 0) {
            Thread exiter = new Thread(() -> {
                try {
                    stopping.await();
                    Thread.sleep(exitDelay);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                System.exit(0);
            }, "exiter");
            exiter.start();
        }
        long start = System.nanoTime();
        stopping.countDown();
        String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(51, report);
        System.out.println("STOPMS " + (System.nanoTime() - start) / 1000000);
        System.out.println("STOP " + (list == null ? "NULL" : String.valueOf(list.split(",").length)));
        System.out.println("DONE");
    }
}
