package tressel.bench;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicLongArray;
import tressel.memleak.Leaky;
import tressel.memleak.StopBesideCollections;

/**
 * Throughput of setObjectTag with no stop running: threads tag objects of a pre-made array in
 * a tight loop, each thread over its own slice of it, over and over.
 *
 * Arguments: threads, objects, warm-up milliseconds, measured milliseconds. A memory session is
 * started and a collection forced first, so every tag is a real cycle number. The warm-up lasts
 * at least its time and until every thread has tagged its whole slice once (so the measured
 * window updates tags and never adds one); the objects stay reachable from the array, and the
 * loop allocates nothing, so no collection should fall in the measured window. Prints
 * "TAGSPERSEC n" (tags per second in the median one of five equal slices of the measured
 * window), "GCS n" (collections in the window), "MINSHARE f" (the fewest tags one thread made
 * in the window, as a share of an even split) and "DONE".
 */
public final class TagThroughput {
    /** Tags between two publications of a thread's count and two looks at the phase. */
    private static final int BATCH = 1024;
    /** Slots between two threads' counts, so that no two counts share a cache line. */
    private static final int PAD = 16;
    /**
     * Slices of the measured window: the median slice's rate is the one printed, so that a burst
     * of other work on the machine in one slice does not move it.
     */
    private static final int SLICES = 5;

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
        for (int t = 0; t < threads; t++) {
            long slice = (long) objects * (t + 1) / threads - (long) objects * t / threads;
            while (counts.get(t * PAD) < slice) {
                Thread.sleep(10);
            }
        }
        long gcs = StopBesideCollections.collections();
        long[] start = snapshot(counts, threads);
        double[] rates = new double[SLICES];
        long[] from = start;
        long t0 = System.nanoTime();
        for (int s = 0; s < SLICES; s++) {
            Thread.sleep(measureMs / SLICES);
            long[] to = snapshot(counts, threads);
            long t1 = System.nanoTime();
            rates[s] = (sum(to) - sum(from)) * 1e9 / (t1 - t0);
            from = to;
            t0 = t1;
        }
        long[] end = from;
        gcs = StopBesideCollections.collections() - gcs;
        done = true;
        for (Thread t : taggers) {
            t.join();
        }
        long total = sum(end) - sum(start);
        long fewest = Long.MAX_VALUE;
        for (int t = 0; t < threads; t++) {
            fewest = Math.min(fewest, end[t] - start[t]);
        }
        Arrays.sort(rates);
        System.out.println("TAGSPERSEC " + Math.round(rates[SLICES / 2]));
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

    private static long sum(long[] counts) {
        long n = 0;
        for (long c : counts) {
            n += c;
        }
        return n;
    }

    private static long[] snapshot(AtomicLongArray counts, int threads) {
        long[] got = new long[threads];
        for (int t = 0; t < threads; t++) {
            got[t] = counts.get(t * PAD);
        }
        return got;
    }
}
