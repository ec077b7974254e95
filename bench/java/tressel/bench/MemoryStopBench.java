package tressel.bench;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.util.ArrayList;
import java.util.List;
import tressel.memleak.StopBesideCollections;

/**
 * A memory stop over many tagged survivors (the real-JVM test's scenario, on a larger heap),
 * with the JVM quiet or busy. Arguments: kept objects, mode ("quiet"; "alloc": four threads
 * allocate small arrays so that young collections keep coming through the stop; "gcloop": a
 * thread calls System.gc() over and over), report path. The kept Leaky objects are tagged
 * over three cycles, and as many objects are tagged and dropped. Prints "STOPMS ms", "GCS n"
 * (collections while the stop ran), "STOP list" and "DONE".
 */
public final class MemoryStopBench {
    private static final List<Object> KEEP = new ArrayList<>();
    private static volatile boolean done;
    private static volatile Object sink;

    private MemoryStopBench() {}

    public static void main(String[] args) throws Exception {
        int kept = Integer.parseInt(args[0]);
        String mode = args[1];
        String report = args[2];
        StopBesideCollections.tagSurvivors(1, kept, KEEP);
        List<Thread> load = new ArrayList<>();
        if (mode.equals("alloc")) {
            for (int t = 0; t < 4; t++) {
                load.add(new Thread(() -> {
                    Object[] ring = new Object[1024];
                    int i = 0;
                    while (!done) {
                        ring[i++ & 1023] = new int[16];
                    }
                    sink = ring;
                }, "allocator-" + t));
            }
        } else if (mode.equals("gcloop")) {
            load.add(new Thread(() -> {
                while (!done) {
                    System.gc();
                }
            }, "gc-loop"));
        } else if (!mode.equals("quiet")) {
            throw new IllegalArgumentException("mode: " + mode);
        }
        long before = StopBesideCollections.collections();
        for (Thread t : load) {
            t.setDaemon(true);
            t.start();
        }
        if (!load.isEmpty()) {
            // The load is under way once it has brought collections of its own.
            while (StopBesideCollections.collections() < before + 2) {
                Thread.sleep(10);
            }
        }
        long gcs = StopBesideCollections.collections();
        long t0 = System.nanoTime();
        String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(1, report);
        long ms = (System.nanoTime() - t0) / 1000000;
        gcs = StopBesideCollections.collections() - gcs;
        done = true;
        for (Thread t : load) {
            t.join();
        }
        System.out.println("STOPMS " + ms);
        System.out.println("GCS " + gcs);
        System.out.println("STOP " + list);
        System.out.println("KEPT " + KEEP.size());
        System.out.println("DONE");
    }
}
