package tressel.bench;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

/**
 * Workload of bench/exception_capture.py: throws and catches exceptions from a
 * few frames down, each frame holding arguments and locals, and prints the
 * cost per throw.
 *
 *   ExceptionBench rate CAPTURE MILLIS     CAPTURE: off, frames, all
 *       prints NS_PER_THROW n and THROWS n (all throws, warm-up included)
 *   ExceptionBench worst CAPTURE FRAMES    one exception thrown FRAMES frames down
 *       (0: a StackOverflowError on a thread of the default stack size),
 *       prints WORST_MS n
 *
 * Capture "frames" switches capture on with every value switch off; "all"
 * with every switch on. Both use depth 5 in rate runs and a depth beyond any
 * stack in worst runs, with no rate limit.
 */
public final class ExceptionBench {
    private ExceptionBench() {}

    static final int CALL_DEPTH = 8;

    static final class Order {
        int id = 7;
        String customer = "acme";
        double amount = 12.5;
    }

    private final Order order = new Order();
    private int caught;

    @SuppressWarnings("unused")
    int down(int n, String text) {
        double scaled = n * 1.5;
        String label = text + "-" + (n & 3);
        if (n == 0) {
            throw new IllegalStateException("bench");
        }
        return down(n - 1, text) + (int) scaled;
    }

    void throwOnce(int frames) {
        try {
            down(frames, "item");
        } catch (IllegalStateException e) {
            caught++;
        }
    }

    @SuppressWarnings("unused")
    int overflow(int n, String text) {
        long wide = n;
        return overflow(n + 1, text) + (int) wide;
    }

    static void capture(String mode, int depth) {
        if (mode.equals("off")) {
            return;
        }
        boolean all = mode.equals("all");
        int r = VXVeviveZidivProfiling.enableCaptureVariableinException(true, all, all, all, all, 0,
                depth, "[]");
        if (r != 1) {
            throw new IllegalStateException("capture not switched on");
        }
    }

    static void rate(String mode, long millis) {
        capture(mode, 5);
        ExceptionBench b = new ExceptionBench();
        // Warm up, then count throws for the given time. The control class's
        // list of records is emptied every 1,000 throws in every mode alike.
        long end = System.nanoTime() + 1_000_000_000L;
        while (System.nanoTime() < end) {
            for (int i = 0; i < 1000; i++) {
                b.throwOnce(CALL_DEPTH);
            }
            VXVeviveZidivProfiling.clearRecorded();
        }
        long throws0 = b.caught;
        long start = System.nanoTime();
        end = start + millis * 1_000_000L;
        long now;
        do {
            for (int i = 0; i < 1000; i++) {
                b.throwOnce(CALL_DEPTH);
            }
            VXVeviveZidivProfiling.clearRecorded();
            now = System.nanoTime();
        } while (now < end);
        long n = b.caught - throws0;
        System.out.println("NS_PER_THROW " + (now - start) / n);
        System.out.println("THROWS " + b.caught);
    }

    static void worst(String mode, int frames) throws InterruptedException {
        capture(mode, 1_000_000);
        final long[] took = new long[1];
        Thread t = new Thread(null, () -> {
            ExceptionBench b = new ExceptionBench();
            for (int i = 0; i < 20; i++) {
                b.throwOnce(CALL_DEPTH);
            }
            long start = System.nanoTime();
            if (frames > 0) {
                b.throwOnce(frames);
            } else {
                try {
                    b.overflow(0, "item");
                } catch (StackOverflowError e) {
                    b.caught++;
                }
            }
            took[0] = System.nanoTime() - start;
        }, "worst", frames > 0 ? 512L << 20 : 0);
        t.start();
        t.join();
        System.out.println("WORST_MS " + took[0] / 1_000_000.0);
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "rate": rate(args[1], Long.parseLong(args[2])); break;
            case "worst": worst(args[1], Integer.parseInt(args[2])); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }
}
