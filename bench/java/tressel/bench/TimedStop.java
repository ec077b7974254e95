package tressel.bench;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.util.ArrayList;
import java.util.List;
import tressel.memleak.StopBesideCollections;

/**
 * The stop native, timed beside a load: "quiet" (none); "alloc" (four threads allocate small
 * arrays, so that young collections keep coming through the stop); "gcloop" (a thread calls
 * System.gc() over and over). The stop begins once the load has brought collections of its
 * own, and the load ends after the stop has returned.
 */
final class TimedStop {
    private final List<Thread> threads = new ArrayList<>();
    private volatile boolean done;
    private volatile Object sink;

    private TimedStop() {}

    /**
     * Stops session `id` into `report` beside the load `mode`; prints "STOPMS ms" (the stop native
     * alone) and "GCS n" (collections while it ran), and returns the stop's class list.
     */
    static String run(String mode, long id, String report) throws InterruptedException {
        TimedStop load = new TimedStop();
        if (mode.equals("alloc")) {
            for (int t = 0; t < 4; t++) {
                load.threads.add(new Thread(load::allocate, "allocator-" + t));
            }
        } else if (mode.equals("gcloop")) {
            load.threads.add(new Thread(load::collect, "gc-loop"));
        } else if (!mode.equals("quiet")) {
            throw new IllegalArgumentException("mode: " + mode);
        }
        long before = StopBesideCollections.collections();
        for (Thread t : load.threads) {
            t.setDaemon(true);
            t.start();
        }
        if (!load.threads.isEmpty()) {
            // The load is under way once it has brought collections of its own.
            while (StopBesideCollections.collections() < before + 2) {
                Thread.sleep(10);
            }
        }
        long gcs = StopBesideCollections.collections();
        long t0 = System.nanoTime();
        String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(id, report);
        long ms = (System.nanoTime() - t0) / 1000000;
        gcs = StopBesideCollections.collections() - gcs;
        load.done = true;
        for (Thread t : load.threads) {
            t.join();
        }
        System.out.println("STOPMS " + ms);
        System.out.println("GCS " + gcs);
        return list;
    }

    private void allocate() {
        Object[] ring = new Object[1024];
        int i = 0;
        while (!done) {
            ring[i++ & 1023] = new int[16];
        }
        sink = ring;
    }

    private void collect() {
        while (!done) {
            System.gc();
        }
    }
}
