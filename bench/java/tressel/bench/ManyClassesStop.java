package tressel.bench;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.lang.reflect.Constructor;
import java.util.ArrayList;
import java.util.List;
import tressel.memleak.GeneratedClasses;

/**
 * A memory stop in a JVM with many loaded classes, some of them holding tagged survivors.
 * Arguments: loaded classes (made at run time, Gen00001 onwards, up to 99999, through loaders
 * of 10,000 classes each), classes with survivors (the first ones), tagged objects in all
 * (spread evenly over those classes, each class's objects tagged over three cycles, a forced
 * collection after each), the load beside the stop (see {@link TimedStop}: "quiet", "alloc" or
 * "gcloop"), report path. Prints "SETUPMS ms", "STOPMS ms" (the stop native alone), "GCS n"
 * (collections while it ran), "STOP n" (classes in the returned list, NULL for null) and
 * "DONE".
 */
public final class ManyClassesStop {
    private static final int CLASSES_PER_LOADER = 10_000;
    private static final ArrayList<Object> KEEP = new ArrayList<>();

    private ManyClassesStop() {}

    public static void main(String[] args)
            throws ReflectiveOperationException, InterruptedException {
        int loaded = Integer.parseInt(args[0]);
        int withSurvivors = Integer.parseInt(args[1]);
        int objects = Integer.parseInt(args[2]);
        String mode = args[3];
        String report = args[4];
        if (withSurvivors > loaded || objects % withSurvivors != 0) {
            throw new IllegalArgumentException("objects must spread evenly over the classes");
        }
        long t0 = System.nanoTime();
        List<Class<?>> classes = new ArrayList<>();
        for (int first = 1; first <= loaded; first += CLASSES_PER_LOADER) {
            int count = Math.min(CLASSES_PER_LOADER, loaded - first + 1);
            for (Class<?> c : GeneratedClasses.define(new GeneratedClasses.Loader(), first, count)) {
                classes.add(c);
            }
        }
        int perClass = objects / withSurvivors;
        KEEP.ensureCapacity(objects);
        for (int c = 0; c < withSurvivors; c++) {
            Constructor<?> make = GeneratedClasses.constructor(classes.get(c));
            for (int j = 0; j < perClass; j++) {
                KEEP.add(make.newInstance());
            }
        }
        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, 1, "many", -1, "", "", "",
                "");
        VXVeviveZidivProfiling.forceGarbageCollection();
        for (int cycle = 0; cycle < 3; cycle++) {
            for (int i = cycle; i < objects; i += 3) {
                VXVeviveZidivProfiling.setObjectTag(KEEP.get(i));
            }
            VXVeviveZidivProfiling.forceGarbageCollection();
        }
        System.out.println("SETUPMS " + (System.nanoTime() - t0) / 1000000);
        String list = TimedStop.run(mode, 1, report);
        System.out.println("STOP " + (list == null ? "NULL" : String.valueOf(list.split(",").length)));
        System.out.println("KEPT " + KEEP.size() + " LOADED " + classes.size());
        System.out.println("DONE");
    }
}
