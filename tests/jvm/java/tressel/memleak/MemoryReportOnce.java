package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.util.ArrayList;
import java.util.List;

/**
 * One memory session over objects kept alive across a forced collection,
 * stopped with the report path given as the argument. Prints "STOP list"
 * (NULL for null) and "DONE".
 */
public final class MemoryReportOnce {
    private static final List<Object> KEEP = new ArrayList<>();

    private MemoryReportOnce() {}

    /**
     * Starts session `id` (top 5, no lists) and keeps `count` objects tagged
     * in its first cycle alive through a second forced collection.
     */
    static void startWithSurvivors(int id, String name, int count) {
        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, id, name, 5, "", "", "", "");
        VXVeviveZidivProfiling.forceGarbageCollection();
        for (int i = 0; i < count; i++) {
            Leaky o = new Leaky(i);
            KEEP.add(o);
            VXVeviveZidivProfiling.setObjectTag(o);
        }
        VXVeviveZidivProfiling.forceGarbageCollection();
    }

    public static void main(String[] args) {
        startWithSurvivors(31, "once", 1000);
        String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(31, args[0]);
        System.out.println("STOP " + (list == null ? "NULL" : list));
        System.out.println("DONE");
    }
}
