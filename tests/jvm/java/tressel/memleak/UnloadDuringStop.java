package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import javax.management.JMException;
import javax.management.ObjectName;
import java.lang.ref.Reference;
import java.lang.ref.WeakReference;
import java.lang.reflect.Array;
import java.util.ArrayList;
import java.util.List;

/**
 * Memory stops while the classes of a dropped class loader may be unloaded. Each round is one
 * session: live Leaky objects are tagged again, and a loader of its own defines classes made
 * at run time (Gen10001 onwards) and makes objects of them, tagged in the same cycle; a forced
 * collection makes them all survivors, then the loader, its classes and their objects are
 * dropped: dead, not yet collected. A thread calls System.gc() over and over from a given delay
 * after the stop began until the loader is collected, so the first full collection after the
 * drop (the one that unloads the classes) falls at some point of the stop or after it. The
 * delays go round fractions of the first round's stop, whose collections start only after it.
 *
 * The dropped objects are arrays of the loader's classes (reported as "Ltressel.memleak.Gen1...")
 * rather than instances: making an instance runs the class's code, and a compilation of that
 * code holds the loader while it is queued or runs, which would keep the first collection after
 * the drop from unloading the classes.
 *
 * Arguments: dropped classes, objects per dropped class, live Leaky objects, rounds with the
 * event wanted, most rounds, report path prefix (round r writes PREFIX-r.json), and optionally
 * milliseconds after which no further round starts (a busy machine makes each round slow). The
 * event: a
 * full collection, the first since the drop, started after the stop began and had ended when the
 * stop returned. Prints one line per round:
 * "ROUND r stop=LIST fraction=F stopms=M fullgcs=G event=E unloaded=U kept=K"
 * with LIST the returned class list (NULL for null), F the fraction of the first stop's length
 * after which the collections began (-1: after the stop), M the stop's length in milliseconds,
 * G the full collections that ended while it ran, E whether the round had the event, U whether
 * the dropped loader was collected before the stop returned, K whether the loader was still
 * there after 50 full collections since the stop returned, the compiler quiet before and after
 * them. The rounds end after the first stop that returned null or kept the loader. Then "DONE".
 */
public final class UnloadDuringStop {
    private static final List<Object> KEEP = new ArrayList<>();
    private static final int FIRST_DROPPED = 10001;
    /** Fractions of the first stop's length after which the collection loop starts, in turn. */
    private static final double[] DELAYS = {0.05, 0.15, 0.25, 0.35, 0.45, 0.55, 0.65};

    /**
     * Full collections after a stop, with the compiler quiet before and after them, that a dropped
     * loader outlives only when something holds it.
     */
    private static final int KEPT_AFTER = 50;
    /** System.nanoTime from which the loop collects while loopOn. */
    private static volatile long loopFrom;
    private static volatile boolean loopOn;
    private static volatile boolean loopEnd;
    /**
     * Turns of the loop that found loopOn false, counted by the loop alone: one counted after
     * loopOn went false means the loop has no collection under way and starts none until loopOn
     * is true again.
     */
    private static volatile long quietTurns;

    private UnloadDuringStop() {}

    /** Full collections (those that unload classes) the VM has counted so far. */
    static long fullCollections() {
        long n = 0;
        for (GarbageCollectorMXBean b : ManagementFactory.getGarbageCollectorMXBeans()) {
            String name = b.getName();
            if (name.contains("Old") || name.contains("MarkSweep")) {
                n += Math.max(0, b.getCollectionCount());
            }
        }
        return n;
    }

    /**
     * Whether the JIT compiler has no compilation running or queued. A compilation holds the
     * classes it looks at, the dropped arrays' classes among them where a profile it reads saw
     * them (the stores of makeDropped, or a list's add inlined from it); on a busy machine it can
     * wait in the queue, or run, for many collections. True also when the VM will not say.
     */
    static boolean compilerQuiet() {
        String queue;
        try {
            queue = String.valueOf(ManagementFactory.getPlatformMBeanServer().invoke(
                    new ObjectName("com.sun.management:type=DiagnosticCommand"), "compilerQueue",
                    new Object[] {null}, new String[] {String[].class.getName()}));
        } catch (JMException | RuntimeException e) {
            return true;
        }
        // "Current compiles:", then "C1 compile queue:" and "C2 compile queue:", each followed by
        // a line per compilation or "Empty".
        for (String line : queue.split("\n")) {
            String t = line.trim();
            if (!t.isEmpty() && !t.endsWith(":") && !t.equals("Empty")) {
                return false;
            }
        }
        return true;
    }

    /**
     * A loader with `classes` classes and `perClass` tagged objects of each, in a list with the
     * loader first; nothing else holds them.
     */
    private static List<Object> makeDropped(int classes, int perClass) {
        GeneratedClasses.Loader loader = new GeneratedClasses.Loader();
        List<Object> objects = new ArrayList<>();
        objects.add(loader);
        for (Class<?> c : GeneratedClasses.define(loader, FIRST_DROPPED, classes)) {
            for (int j = 0; j < perClass; j++) {
                Object o = Array.newInstance(c, 1);
                VXVeviveZidivProfiling.setObjectTag(o);
                objects.add(o);
            }
        }
        return objects;
    }

    /**
     * Turns the collection loop off and waits until it is quiet: a System.gc() it had begun (or
     * was about to begin) when loopOn went false would otherwise end within the next round's
     * tagging and split that round's live objects over two cycles.
     */
    private static void quiet() {
        loopOn = false;
        long seen = quietTurns;
        while (quietTurns == seen) {
            Thread.onSpinWait();
        }
    }

    public static void main(String[] args) throws InterruptedException {
        int classes = Integer.parseInt(args[0]);
        int perClass = Integer.parseInt(args[1]);
        int live = Integer.parseInt(args[2]);
        int wanted = Integer.parseInt(args[3]);
        int most = Integer.parseInt(args[4]);
        String prefix = args[5];
        long deadlineMs = args.length > 6 ? Long.parseLong(args[6]) : Long.MAX_VALUE / 4_000_000L;
        long deadline = System.nanoTime() + deadlineMs * 1_000_000L;
        for (int i = 0; i < live; i++) {
            KEEP.add(new Leaky(i));
        }
        Thread loop = new Thread(() -> {
            while (!loopEnd) {
                if (!loopOn) {
                    quietTurns++;
                    Thread.onSpinWait();
                } else if (System.nanoTime() >= loopFrom) {
                    System.gc();
                } else {
                    Thread.onSpinWait();
                }
            }
        }, "gc-loop");
        loop.setDaemon(true);
        loop.start();

        long firstNanos = 0;
        int events = 0;
        for (int round = 0; round < most && events < wanted && System.nanoTime() - deadline < 0;
                round++) {
            int id = 800 + round;
            VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, id, "unload", -1, "", "",
                    "", "");
            VXVeviveZidivProfiling.forceGarbageCollection();
            for (Object o : KEEP) {
                VXVeviveZidivProfiling.setObjectTag(o);
            }
            List<Object> held = makeDropped(classes, perClass);
            WeakReference<Object> loader = new WeakReference<>(held.get(0));
            VXVeviveZidivProfiling.forceGarbageCollection();
            // Alive through that collection (so survivors), dead from here on: the loader, its
            // classes and their objects.
            Reference.reachabilityFence(held);
            held = null;

            double fraction = round == 0 ? -1 : DELAYS[(round - 1) % DELAYS.length];
            long fullBefore = fullCollections();
            long begin = System.nanoTime();
            loopFrom = round == 0 ? Long.MAX_VALUE : begin + (long) (fraction * firstNanos);
            loopOn = true;
            String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(id,
                    prefix + "-" + round + ".json");
            long end = System.nanoTime();
            long fullAfter = fullCollections();
            boolean unloaded = loader.get() == null;
            if (round == 0) {
                firstNanos = end - begin;
            }
            // The loop collected nothing between the drop and the stop's start, so a full
            // collection that ended before the stop returned is the first since the drop.
            boolean event = fullAfter > fullBefore;
            if (event) {
                events++;
            }
            // Collections go on until the loader is gone, so that every round starts clean; one
            // that outlives many full collections after the stop, the compiler quiet when they
            // began and when they had ended, is held by something.
            loopFrom = 0;
            boolean kept = false;
            long countFrom = fullAfter;
            boolean quietFrom = compilerQuiet();
            while (loader.get() != null && !kept) {
                Thread.onSpinWait();
                long full = fullCollections();
                if (full > countFrom + KEPT_AFTER) {
                    boolean quiet = compilerQuiet();
                    kept = quiet && quietFrom && loader.get() != null;
                    countFrom = full;
                    quietFrom = quiet;
                }
            }
            quiet();
            System.out.println("ROUND " + round + " stop=" + (list == null ? "NULL" : list)
                    + " fraction=" + fraction + " stopms=" + (end - begin) / 1000000 + " fullgcs="
                    + (fullAfter - fullBefore) + " event=" + event + " unloaded=" + unloaded
                    + " kept=" + kept);
            if (list == null || kept) {
                break;
            }
        }
        loopEnd = true;
        loop.join();
        System.out.println("DONE");
    }
}
