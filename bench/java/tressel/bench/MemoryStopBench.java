package tressel.bench;

import java.util.ArrayList;
import java.util.List;
import tressel.memleak.StopBesideCollections;

/**
 * A memory stop over many tagged survivors (the real-JVM test's scenario, on a larger heap),
 * with the JVM quiet or busy. Arguments: kept objects, mode (the load beside the stop, see
 * {@link TimedStop}: "quiet", "alloc" or "gcloop"), report path. The kept Leaky objects are
 * tagged over three cycles, and as many objects are tagged and dropped. Prints "STOPMS ms",
 * "GCS n" (collections while the stop ran), "STOP list" and "DONE".
 */
public final class MemoryStopBench {
    private static final List<Object> KEEP = new ArrayList<>();

    private MemoryStopBench() {}

    public static void main(String[] args) throws Exception {
        int kept = Integer.parseInt(args[0]);
        String mode = args[1];
        String report = args[2];
        StopBesideCollections.tagSurvivors(1, kept, KEEP);
        String list = TimedStop.run(mode, 1, report);
        System.out.println("STOP " + list);
        System.out.println("KEPT " + KEEP.size());
        System.out.println("DONE");
    }
}
