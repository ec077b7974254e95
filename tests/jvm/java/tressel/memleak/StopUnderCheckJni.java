package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.lang.reflect.Constructor;
import java.util.ArrayList;
import java.util.List;

/**
 * One memory stop over many loaded classes, meant to run under -Xcheck:jni. Run with the
 * test-only probe agent, whose tagOf reads an object's tag.
 *
 * Defines `loaded` classes at run time (Gen00001 onwards); the first `survivors` of them get
 * `perClass` kept objects each, half tagged in one cycle and half in the next. While the stop
 * runs a thread tags the class objects of all defined classes, over and over, until it finds
 * the stop returned.
 *
 * Arguments: loaded classes, classes with survivors, objects per class, report path. Prints
 * "CYCLES c1,c2" (the cycles of the kept objects), "STOP list" (NULL for null), "TAGGED n" (the
 * tag calls the thread made) and "DONE".
 */
public final class StopUnderCheckJni {
    private static final List<Object> KEEP = new ArrayList<>();

    /** 0 before the stop, 1 while the stop native runs, 2 after it returned. */
    private static volatile int phase;

    private StopUnderCheckJni() {}

    private static native long tagOf(Object o);

    public static void main(String[] args) throws Exception {
        int loaded = Integer.parseInt(args[0]);
        int survivors = Integer.parseInt(args[1]);
        int perClass = Integer.parseInt(args[2]);
        String path = args[3];

        Class<?>[] classes = GeneratedClasses.define(new GeneratedClasses.Loader(), 1, loaded);
        for (int c = 0; c < survivors; c++) {
            Constructor<?> make = GeneratedClasses.constructor(classes[c]);
            for (int j = 0; j < perClass; j++) {
                KEEP.add(make.newInstance());
            }
        }

        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, 950, "checkJni", -1, "", "",
                "", "");
        VXVeviveZidivProfiling.forceGarbageCollection();
        long[] cycles = new long[2];
        for (int half = 0; half < 2; half++) {
            for (int c = 0; c < survivors; c++) {
                for (int j = half * perClass / 2; j < (half + 1) * perClass / 2; j++) {
                    VXVeviveZidivProfiling.setObjectTag(KEEP.get(c * perClass + j));
                }
            }
            cycles[half] = tagOf(KEEP.get(half * perClass / 2));
            VXVeviveZidivProfiling.forceGarbageCollection();
        }
        System.out.println("CYCLES " + cycles[0] + "," + cycles[1]);

        long[] calls = new long[1];
        Thread tagger = new Thread(() -> {
            while (phase < 2) {
                for (int i = 0; i < classes.length && phase < 2; i++) {
                    VXVeviveZidivProfiling.setObjectTag(classes[i]);
                    calls[0]++;
                }
            }
        }, "class-tagger");
        tagger.start();
        phase = 1;
        String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(950, path);
        phase = 2;
        tagger.join();
        System.out.println("STOP " + (list == null ? "NULL" : list));
        System.out.println("TAGGED " + calls[0]);
        System.out.println("DONE");
    }
}
