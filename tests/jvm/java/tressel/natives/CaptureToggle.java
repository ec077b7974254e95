package tressel.natives;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import javax.management.ObjectName;

/**
 * Exception capture switched on from one thread and off from another.
 *
 * "once": one thread switches capture on, then another switches it off; after
 * each switch this thread throws and catches an exception of its own. Prints
 * "on=..." and "off=..." (the natives' results) and "caught_on=..." and
 * "caught_off=..." (whether the control class was handed a record of that
 * exception).
 * "loop N": two threads switch capture on and off N times each at the same
 * time, once as a warm-up and once measured; prints the process's resident
 * size and, when native memory tracking is on, the JVM's committed native
 * memory but for the compilers' scratch memory, before and after the measured
 * round, in KiB.
 */
public final class CaptureToggle {
    private CaptureToggle() {}

    static int on() {
        return VXVeviveZidivProfiling.enableCaptureVariableinException(true, true, true, true,
                true, 5, 10, "[Foo,Bar]");
    }

    static int off() {
        return VXVeviveZidivProfiling.enableCaptureVariableinException(false, false, false, false,
                false, 5, 10, "[Foo,Bar]");
    }

    static int runOn(boolean enable) throws InterruptedException {
        int[] result = new int[1];
        Thread t = new Thread(() -> result[0] = enable ? on() : off(), enable ? "switch-on" : "switch-off");
        t.start();
        t.join();
        return result[0];
    }

    static IllegalStateException throwAndCatch(String message) {
        try {
            throw new IllegalStateException(message);
        } catch (IllegalStateException e) {
            return e;
        }
    }

    static boolean handedOver(Throwable thrown) {
        for (VXVeviveZidivProfiling.Captured c : VXVeviveZidivProfiling.captured()) {
            if (c.exception == thrown) return true;
        }
        return false;
    }

    static void round(int n) throws InterruptedException {
        Thread a = new Thread(() -> {
            for (int i = 0; i < n; i++) on();
        }, "toggle-on");
        Thread b = new Thread(() -> {
            for (int i = 0; i < n; i++) off();
        }, "toggle-off");
        a.start();
        b.start();
        a.join();
        b.join();
        runOn(false);
    }

    static long rssKiB() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.UTF_8)) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return -1;
    }

    /**
     * The scratch memory of the JIT compilers, which grows and shrinks with the compilations
     * under way (a busy machine holds them up into any round): left out of the measure.
     */
    static final String[] COMPILER_SCRATCH = {"Compiler", "Arena Chunk"};

    /** The committed KiB of a line of the native memory summary that has them, or -1. */
    static long committedKiB(String line) {
        int at = line.indexOf("committed=");
        return at < 0 ? -1 : Long.parseLong(line.substring(at + 10).replaceAll("[^0-9].*", ""));
    }

    /**
     * Committed native memory of the JVM in KiB, but for the compilers' scratch memory, or -1
     * without tracking.
     */
    static long nmtCommittedKiB() {
        try {
            Object out = ManagementFactory.getPlatformMBeanServer().invoke(
                    new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
                    new Object[] {new String[] {"summary", "scale=KB"}},
                    new String[] {String[].class.getName()});
            long total = -1;
            long scratch = 0;
            for (String line : String.valueOf(out).split("\n")) {
                String t = line.trim();
                if (t.startsWith("Total:")) {
                    total = committedKiB(t);
                }
                for (String category : COMPILER_SCRATCH) {
                    if (t.startsWith("-") && t.substring(1).trim().startsWith(category + " (")) {
                        scratch += Math.max(0, committedKiB(t));
                    }
                }
            }
            return total < 0 ? -1 : total - scratch;
        } catch (Exception e) {
            System.out.println("nmt unavailable: " + e);
        }
        return -1;
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("once")) {
            System.out.println("on=" + runOn(true));
            System.out.println("caught_on=" + handedOver(throwAndCatch("while on")));
            System.out.println("off=" + runOn(false));
            System.out.println("caught_off=" + handedOver(throwAndCatch("while off")));
            return;
        }
        int n = Integer.parseInt(args[1]);
        round(n);
        System.gc();
        long rss0 = rssKiB();
        long nmt0 = nmtCommittedKiB();
        round(n);
        System.gc();
        long rss1 = rssKiB();
        long nmt1 = nmtCommittedKiB();
        System.out.println("rss_before=" + rss0);
        System.out.println("rss_after=" + rss1);
        System.out.println("nmt_before=" + nmt0);
        System.out.println("nmt_after=" + nmt1);
    }
}
