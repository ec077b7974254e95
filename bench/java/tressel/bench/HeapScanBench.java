package tressel.bench;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.management.ObjectName;

/**
 * Heap scan of the memory-leak profiler against the JVM's own class histogram, on the same
 * heap in the same run. Arguments: tagged objects, cycles, repetitions, report folder, jcmd.
 * Prints one "RESULT key=value ..." line per repetition (times in milliseconds).
 */
public final class HeapScanBench {
    static final class Node {
        final long a;
        Node(long a) {
            this.a = a;
        }
    }

    static final class Entry {
        final int k;
        final Object v;
        Entry(int k, Object v) {
            this.k = k;
            this.v = v;
        }
    }

    static final class Buffer {
        final byte[] data;
        Buffer(int n) {
            data = new byte[n];
        }
    }

    private static final List<Object> KEEP = new ArrayList<>();

    private HeapScanBench() {}

    private static double histogramInProcess(String option) throws Exception {
        long t0 = System.nanoTime();
        String[] args = option.isEmpty() ? new String[0] : new String[] {option};
        ManagementFactory.getPlatformMBeanServer().invoke(
                new ObjectName("com.sun.management:type=DiagnosticCommand"), "gcClassHistogram",
                new Object[] {args}, new String[] {String[].class.getName()});
        return (System.nanoTime() - t0) / 1e6;
    }

    private static double histogramJcmd(String jcmd, String option) throws Exception {
        List<String> cmd = new ArrayList<>(List.of(jcmd, Long.toString(ProcessHandle.current().pid()),
                "GC.class_histogram"));
        if (!option.isEmpty()) {
            cmd.add(option);
        }
        long t0 = System.nanoTime();
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        if (!p.waitFor(120, TimeUnit.SECONDS) || p.exitValue() != 0) {
            throw new IllegalStateException("jcmd failed");
        }
        return (System.nanoTime() - t0) / 1e6;
    }

    public static void main(String[] args) throws Exception {
        int objects = Integer.parseInt(args[0]);
        int cycles = Integer.parseInt(args[1]);
        int reps = Integer.parseInt(args[2]);
        String dir = args[3];
        String jcmd = args[4];

        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, 1, "bench", 10, "", "",
                "", "");
        VXVeviveZidivProfiling.forceGarbageCollection();
        int perCycle = objects / cycles;
        for (int c = 0; c < cycles; c++) {
            for (int i = 0; i < perCycle; i++) {
                Object o;
                switch (i % 3) {
                    case 0: o = new Node(i); break;
                    case 1: o = new Entry(i, null); break;
                    default: o = new Buffer(i % 64); break;
                }
                KEEP.add(o);
                VXVeviveZidivProfiling.setObjectTag(o);
            }
            VXVeviveZidivProfiling.forceGarbageCollection();
        }
        String first = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(1, dir + "/warmup.json");
        if (first == null || !first.contains("HeapScanBench")) {
            throw new IllegalStateException("warm-up scan found nothing: " + first);
        }
        histogramInProcess("-all"); // loads the diagnostic command classes
        for (int r = 0; r < reps; r++) {
            double histAll = histogramInProcess("-all");
            double histGc = histogramInProcess("");
            double jcmdAll = histogramJcmd(jcmd, "-all");
            VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, 2 + r, "bench", 10,
                    "", "", "", "");
            long t0 = System.nanoTime();
            String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(2 + r,
                    dir + "/report.json");
            double scan = (System.nanoTime() - t0) / 1e6;
            if (list == null || !list.contains("HeapScanBench")) {
                throw new IllegalStateException("scan found nothing: " + list);
            }
            System.out.printf("RESULT objects=%d cycles=%d scan=%.1f hist_all=%.1f hist_gc=%.1f"
                    + " jcmd_all=%.1f%n", KEEP.size(), cycles, scan, histAll, histGc, jcmdAll);
        }
    }
}
