package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.util.ArrayList;
import java.util.List;

/**
 * What a memory session counts, in two modes. Run with the test-only probe
 * agent, whose tagOf reads an object's tag.
 *
 * "cycles": tags an object, forces one collection, tags another; prints
 * "ADVANCE n", the cycles one forced collection moved the count by.
 *
 * "dropped" and "dropped-forced": tags 300 kept Leaky objects and 200
 * Smaller ones, lets both live through a forced collection, drops the
 * Smaller ones and stops the session, with ("dropped-forced") or without a
 * forced collection just before the stop. Argument 2: report path. Prints
 * "STOP list".
 *
 * Then "DONE".
 */
public final class CountedCycles {
    private static final List<Object> KEEP = new ArrayList<>();

    private CountedCycles() {}

    private static native long tagOf(Object o);

    public static void main(String[] args) {
        String mode = args[0];
        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, 71, "counted", 5, "", "",
                "", "");
        VXVeviveZidivProfiling.forceGarbageCollection();
        if (mode.equals("cycles")) {
            Object a = new Object();
            VXVeviveZidivProfiling.setObjectTag(a);
            VXVeviveZidivProfiling.forceGarbageCollection();
            Object b = new Object();
            VXVeviveZidivProfiling.setObjectTag(b);
            System.out.println("ADVANCE " + (tagOf(b) - tagOf(a)));
        } else {
            List<Object> dropped = new ArrayList<>();
            for (int i = 0; i < 300; i++) {
                Leaky o = new Leaky(i);
                VXVeviveZidivProfiling.setObjectTag(o);
                KEEP.add(o);
            }
            for (int i = 0; i < 200; i++) {
                Smaller o = new Smaller(i);
                VXVeviveZidivProfiling.setObjectTag(o);
                dropped.add(o);
            }
            VXVeviveZidivProfiling.forceGarbageCollection();
            dropped.clear();
            if (mode.equals("dropped-forced")) {
                VXVeviveZidivProfiling.forceGarbageCollection();
            }
            String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(71, args[1]);
            System.out.println("STOP " + (list == null ? "NULL" : list));
        }
        System.out.println("DONE");
    }
}
