package tressel.bench;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.util.concurrent.atomic.AtomicLongArray;
import tressel.memleak.Leaky;
import tressel.memleak.StopBesideCollections;

/**
 * Throughput of setObjectTag with no stop running: threads tag objects of a pre-made array in
 * a tight loop, each thread over its own slice of it, over and over.
 *
 * Arguments: threads, objects, warm-up milliseconds, measured milliseconds. A memory session is
 * started and a collection forced first, so every tag is a real cycle number; the objects stay
 * reachable from the array, and the loop allocates nothing, so no collection should fall in the
 * measured window (the warm-up has compiled the loop and tagged every object at least once).
 * Prints "TAGSPERSEC n" (tags in the measured window per second), "GCS n" (collections in it),
 * "MINSHARE f" (the fewest tags one thread made there, as a share of an even split) and "DONE".
 */
public final class TagThroughput {
    /** Tags between two publications of a thread's count and two looks at the phase. */
    private static final int BATCH = 1024;
    /** Slots between two threads' counts, so that no two counts share a cache line. */
    private static final int PAD = 16;

    private static volatile boolean done;

    private TagThroughput() {}

    public static void main(String[] args) throws InterruptedException {
        int threads = Integer.parseInt(args[0]);
        int objects = Integer.parseInt(args[1]);
        long warmupMs = Long.parseLong(args[2]);
        long measureMs = Long.parseLong(args[3]);
        if (objects < threads * BATCH) {
            throw new IllegalArgumentException("at least " + BATCH + " objects a thread");
        }
        Object[] pool = new Object[objects];
        for (int i = 0; i < objects; i++) {
            pool[i] = new Leaky(i);
        }
        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 600, 1, "tags", -1, "", "", "",
                "");
        VXVeviveZidivProfiling.forceGarbageCollection();

        AtomicLongArray counts = new AtomicLongArray(threads * PAD);
        Thread[] taggers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            int slot = t * PAD;
            int from = (int) ((long) objects * t / threads);
            int to = (int) ((long) objects * (t + 1) / threads);
            taggers[t] = new Thread(() -> tagLoop(pool, from, to, counts, slot), "tagger-" + t);
            taggers[t].start();
        }
        Thread.sleep(warmupMs);
        long gcs = StopBesideCollections.collections();
        long[] start = snapshot(counts, threads);
        long t0 = System.nanoTime();
        Thread.sleep(measureMs);
        long[] end = snapshot(counts, threads);
        long t1 = System.nanoTime();
        gcs = StopBesideCollections.collections() - gcs;
        done = true;
        for (Thread t : taggers) {
            t.join();
        }
        long total = 0;
        long fewest = Long.MAX_VALUE;
        for (int t = 0; t < threads; t++) {
            total += end[t] - start[t];
            fewest = Math.min(fewest, end[t] - start[t]);
        }
        System.out.println("TAGSPERSEC " + Math.round(total * 1e9 / (t1 - t0)));
        System.out.println("GCS " + gcs);
        System.out.printf("MINSHARE %.2f%n", total == 0 ? 0.0 : (double) fewest * threads / total);
        System.out.println("DONE");
    }

    private static void tagLoop(Object[] pool, int from, int to, AtomicLongArray counts,
            int slot) {
        long count = 0;
        int i = from;
        while (!done) {
            for (int n = 0; n < BATCH; n++) {
                VXVeviveZidivProfiling.setObjectTag(pool[i]);
                if (++i == to) {
                    i = from;
                }
            }
            count += BATCH;
            counts.lazySet(slot, count);
        }
    }

    private static long[] snapshot(AtomicLongArray counts, int threads) {
        long[] got = new long[threads];
        for (int t = 0; t < threads; t++) {
            got[t] = counts.get(t * PAD);
        }
        return got;
    }
}
