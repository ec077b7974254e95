package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;

/**
 * A memory stop while another thread calls System.gc() over and over. The
 * kept Leaky objects are tagged over three cycles, and as many Transient
 * objects are tagged and dropped.
 *
 * Arguments: kept objects, report path. Prints "STOP-BEGIN" and "STOP-END"
 * around the stop, then "GCS n" (collections while the stop ran), "STOP list"
 * (NULL for null) and "DONE".
 */
public final class StopBesideCollections {
    private static final List<Object> KEEP = new ArrayList<>();
    private static volatile boolean done;

    private StopBesideCollections() {}

    /** Collections the VM's collector beans have counted so far. */
    public static long collections() {
        long n = 0;
        for (GarbageCollectorMXBean b : ManagementFactory.getGarbageCollectorMXBeans()) {
            n += Math.max(0, b.getCollectionCount());
        }
        return n;
    }

    /**
     * Starts session `id` (top 5, no lists), then over three cycles tags
     * `kept` Leaky objects kept in `keep` and as many Transient ones that are
     * dropped at once, a forced collection after each cycle.
     */
    public static void tagSurvivors(int id, int kept, List<Object> keep) {
        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, id, "busy", 5, "", "", "", "");
        VXVeviveZidivProfiling.forceGarbageCollection();
        for (int c = 0; c < 3; c++) {
            for (int i = 0; i < kept / 3; i++) {
                Leaky o = new Leaky(i);
                VXVeviveZidivProfiling.setObjectTag(o);
                keep.add(o);
                VXVeviveZidivProfiling.setObjectTag(new Transient(i));
            }
            VXVeviveZidivProfiling.forceGarbageCollection();
        }
    }

    public static void main(String[] args) throws InterruptedException {
        int kept = Integer.parseInt(args[0]);
        tagSurvivors(61, kept, KEEP);
        Thread loop = new Thread(() -> {
            while (!done) {
                System.gc();
            }
        }, "gc-loop");
        loop.setDaemon(true);
        long before = collections();
        loop.start();
        while (collections() < before + 2) {
            Thread.sleep(5);
        }
        long gcs = collections();
        System.out.println("STOP-BEGIN");
        String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(61, args[1]);
        System.out.println("STOP-END");
        gcs = collections() - gcs;
        done = true;
        loop.join();
        System.out.println("GCS " + gcs);
        System.out.println("STOP " + (list == null ? "NULL" : list));
        System.out.println("KEPT " + KEEP.size());
        System.out.println("DONE");
    }
}
