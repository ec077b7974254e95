package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.function.IntSupplier;
import javax.management.ObjectName;

/**
 * Memory sessions against a workload that keeps some tagged objects alive across forced
 * collections and lets others die. Prints what the checker needs, one fact per line:
 * "SIZE class bytes" (instance sizes from the JVM's own class histogram), "TAG session round
 * cycle" (the collections the JVM's collector beans counted since the first session started,
 * when a round of objects was tagged) and "STOP session list" (what the stop native returned,
 * NULL for null). Reports go into the folder given as the first argument.
 */
public final class MemoryLeakScenario {
    private static final List<Object> KEEP = new ArrayList<>();
    private static long gcBase;

    private MemoryLeakScenario() {}

    private static long collections() {
        long n = 0;
        for (GarbageCollectorMXBean b : ManagementFactory.getGarbageCollectorMXBeans()) {
            n += b.getCollectionCount();
        }
        return n;
    }

    private static void tagged(String session, String round) {
        System.out.println("TAG " + session + " " + round + " " + (collections() - gcBase));
    }

    private static void keep(Object o) {
        KEEP.add(o);
        VXVeviveZidivProfiling.setObjectTag(o);
    }

    private static void leaky(int n) {
        for (int i = 0; i < n; i++) {
            keep(new Leaky(i));
        }
    }

    private static void smaller(int n) {
        for (int i = 0; i < n; i++) {
            keep(new Smaller(i));
        }
    }

    private static void transients(int n) {
        for (int i = 0; i < n; i++) {
            VXVeviveZidivProfiling.setObjectTag(new Transient(i));
        }
    }

    private static void stop(String session, long id, String path) {
        String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(id, path);
        System.out.println("STOP " + session + " " + (list == null ? "NULL" : "[" + list + "]"));
    }

    private static void start(int id, int topN, String blackFqcs, String blackPkgs,
            String whiteFqcs, String whitePkgs) {
        int r = VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, id,
                "session-" + id, topN, blackFqcs, blackPkgs, whiteFqcs, whitePkgs);
        if (r != 1) {
            throw new IllegalStateException("session start returned " + r);
        }
    }

    /** Instance sizes of the workload's classes, from the JVM's class histogram. */
    private static void printSizes() throws Exception {
        Object[] samples = {new Leaky(1), new Smaller(1), new Leaky[10]};
        String text = (String) ManagementFactory.getPlatformMBeanServer().invoke(
                new ObjectName("com.sun.management:type=DiagnosticCommand"), "gcClassHistogram",
                new Object[] {new String[] {"-all"}}, new String[] {String[].class.getName()});
        for (String line : text.split("\n")) {
            String[] f = line.trim().split("\\s+");
            if (f.length >= 4 && f[3].startsWith("tressel.memleak.") || f.length >= 4
                    && f[3].equals("[Ltressel.memleak.Leaky;")) {
                System.out.println("SIZE " + f[3] + " "
                        + Long.parseLong(f[2]) / Long.parseLong(f[1]));
            }
        }
        if (samples.length != 3) {
            throw new IllegalStateException();
        }
    }

    public static void main(String[] args) throws Exception {
        String dir = args[0];
        printSizes();

        // Before any session no collection is counted: tags stay 0.
        keep(new Leaky(-1));
        VXVeviveZidivProfiling.forceGarbageCollection();

        // Session 1: three tagged rounds, each followed by a forced collection.
        start(11, 3, "", "", "", "");
        gcBase = collections();
        VXVeviveZidivProfiling.forceGarbageCollection();
        leaky(300);
        smaller(20);
        transients(1000);
        keep(Class.forName("DefaultPackageLeak").getDeclaredConstructor().newInstance());
        keep(new int[64]);
        final int captured = KEEP.size();
        IntSupplier lambda = () -> captured;
        keep(lambda);
        tagged("1", "1");
        VXVeviveZidivProfiling.forceGarbageCollection();
        leaky(200);
        transients(1000);
        Leaky[] array = new Leaky[10];
        array[0] = new Leaky(7);
        keep(array);
        tagged("1", "2");
        VXVeviveZidivProfiling.forceGarbageCollection();
        leaky(100);
        smaller(30);
        transients(1000);
        tagged("1", "3");
        VXVeviveZidivProfiling.forceGarbageCollection();
        leaky(50); // the current cycle: not yet through a collection
        tagged("1", "current");
        stop("1", 11, dir + "/report1.json");

        // Session 2 continues the numbering and still sees session 1's survivors.
        start(12, 1, "", "", "", "");
        VXVeviveZidivProfiling.forceGarbageCollection();
        smaller(25);
        tagged("2", "1");
        VXVeviveZidivProfiling.forceGarbageCollection();
        tagged("2", "end");
        stop("2", 12, dir + "/report2.json");

        // Session 3: N of 0 reports no class.
        start(42, 0, "", "", "", "");
        stop("3", 42, dir + "/report3.json");

        // Stops that cannot write a report, or have no session to stop.
        start(14, 5, "", "", "", "");
        stop("4", 14, dir + "/missing/report4.json");
        stop("5", 15, dir + "/report5.json");
        start(16, 5, "", "", "", "");
        stop("6", 16, null);

        // Session 7: no limit, one class black-listed; counts as in session 2.
        start(17, -1, "tressel.memleak.Smaller", "", "", "");
        stop("7", 17, dir + "/report7.json");
        System.out.println("KEPT " + KEEP.size() + " " + lambda.getAsInt());
    }
}
