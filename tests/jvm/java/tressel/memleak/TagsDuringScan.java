package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.lang.reflect.Array;
import java.util.ArrayList;
import java.util.List;

/**
 * Tags set while a memory stop scans the heap: one thread tags thousands of
 * class objects, one after the other, while the main thread stops a session
 * whose heap holds many tagged survivors. Run with the test-only probe
 * agent, whose tagOf reads an object's tag.
 *
 * Argument: the report path. Prints "STOP list", "DURING n" (tags set while
 * the stop ran), "TAGGED n" and "LOST n" (class objects whose tag is not the
 * one set), then "DONE".
 */
public final class TagsDuringScan {
    private static volatile boolean stopping;
    private static volatile boolean stopped;

    private TagsDuringScan() {}

    private static native long tagOf(Object o);

    // Distinct class objects: arrays of every depth over a few element types.
    private static List<Class<?>> classes() {
        Class<?>[] bases = {Object.class, String.class, Integer.class, Long.class, Short.class,
            Byte.class, Character.class, Boolean.class, Double.class, Float.class, Thread.class,
            Runnable.class, Number.class, CharSequence.class, Comparable.class, Iterable.class,
            List.class, ArrayList.class, StringBuilder.class, Leaky.class};
        List<Class<?>> out = new ArrayList<>();
        for (Class<?> c : bases) {
            for (int depth = 1; depth <= 200; depth++) {
                c = Array.newInstance(c, 0).getClass();
                out.add(c);
            }
        }
        return out;
    }

    private static void spin(long nanos) {
        long end = System.nanoTime() + nanos;
        while (System.nanoTime() < end) Thread.onSpinWait();
    }

    public static void main(String[] args) throws Exception {
        List<Class<?>> targets = classes();
        MemoryReportOnce.startWithSurvivors(21, "tags", 400000);

        int[] during = {0};
        int[] tagged = {0};
        Thread tagger = new Thread(() -> {
            while (!stopping) Thread.onSpinWait();
            for (Class<?> c : targets) {
                boolean before = !stopped;
                VXVeviveZidivProfiling.setObjectTag(c);
                tagged[0]++;
                if (before && !stopped) during[0]++;
                spin(50_000);
            }
        }, "tagger");
        tagger.start();
        stopping = true;
        String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(21, args[0]);
        stopped = true;
        tagger.join();

        // The stop disabled the collection count: every tag set is the same cycle.
        Object probe = new Object();
        VXVeviveZidivProfiling.setObjectTag(probe);
        long expected = tagOf(probe);
        int lost = 0;
        for (Class<?> c : targets) {
            if (tagOf(c) != expected) lost++;
        }
        System.out.println("STOP " + list);
        System.out.println("EXPECTED " + expected);
        System.out.println("DURING " + during[0]);
        System.out.println("TAGGED " + tagged[0]);
        System.out.println("LOST " + lost);
        System.out.println("DONE");
    }
}
