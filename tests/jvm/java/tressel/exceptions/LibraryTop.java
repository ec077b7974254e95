package tressel.exceptions;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import tressel.nodebug.NoTables;

/**
 * Exceptions thrown through a library compiled without local-variable tables,
 * beside exceptions thrown by the application's own frame, with capture on
 * (every switch, no rate limit) and the stop-time budget pressed.
 *
 * Threads "lib-N" call {@link #call}, whose callee {@link NoTables#check}
 * throws two frames further down; threads "top-N" call {@link #own}, which
 * throws itself. Both methods hold the same values (arguments count and
 * label, locals started and tag). Records are counted once the budget is
 * pressed: from the time the top threads have had PRESSED records without
 * any value of own (before that the budget's burst lets every read through).
 * The scenario runs until the lib threads have had the given number of
 * records in which call holds all four values, or the top threads as many
 * in which own holds them, whichever comes first, within a deadline, and
 * prints:
 *
 *   RESULT lib-full N      records of lib threads whose call frame holds all values
 *   RESULT lib-part N      ... holds some but not all
 *   RESULT lib-records N
 *   RESULT top-full N      records of top threads whose own frame holds all values
 *   RESULT top-records N
 *   RESULT lib-sample rec  one record of a lib thread with all values (escaped)
 *
 * Arguments: threads per group, records with all values wanted, deadline
 * in ms.
 */
public final class LibraryTop {
    private LibraryTop() {}

    /** Records of the top threads without values after which the budget counts as pressed. */
    static final int PRESSED = 100;

    @SuppressWarnings("unused")
    static int call(int count, String label) {
        long started = count * 3L;
        String tag = label + count;
        return NoTables.check(count, tag);
    }

    @SuppressWarnings("unused")
    static int own(int count, String label) {
        long started = count * 3L;
        String tag = label + count;
        if (count >= 0) {
            throw new IllegalStateException("own " + tag);
        }
        return count;
    }

    /** The frame entry of the given method in a record, or null. */
    static String frameOf(String record, String method) {
        for (String frame : record.split("%7C")) {
            if (frame.startsWith("tressel.exceptions.LibraryTop." + method + "(")) {
                return frame;
            }
        }
        return null;
    }

    /** 2 when the frame holds all four values, 1 when some, 0 when none. */
    static int values(String frame) {
        if (frame == null) {
            return 0;
        }
        String[] names = {"%42count%3A4%3A", "label%3A7%3A", "%43started%3A5%3A", "tag%3A7%3A"};
        int found = 0;
        for (String name : names) {
            if (frame.contains(name)) {
                found++;
            }
        }
        return found == names.length ? 2 : found > 0 ? 1 : 0;
    }

    static Thread thrower(String name, AtomicInteger stop, boolean library) {
        Thread t = new Thread(() -> {
            int n = 0;
            while (stop.get() == 0) {
                try {
                    if (library) {
                        call(n, "x");
                    } else {
                        own(n, "x");
                    }
                } catch (IllegalStateException expected) {
                    // thrown on every call
                }
                n = (n + 1) % 1000;
            }
        }, name);
        t.start();
        return t;
    }

    public static void main(String[] a) throws InterruptedException {
        final int threads = Integer.parseInt(a[0]);
        final long wanted = Long.parseLong(a[1]);
        final long deadline = Long.parseLong(a[2]);
        int on = VXVeviveZidivProfiling.enableCaptureVariableinException(true, true, true, true,
                true, 0, 20, "[]");
        System.out.println("ENABLE " + on);
        final AtomicInteger stop = new AtomicInteger();
        List<Thread> all = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            all.add(thrower("lib-" + t, stop, true));
            all.add(thrower("top-" + t, stop, false));
        }
        long libFull = 0, libPart = 0, libRecords = 0, topFull = 0, topRecords = 0;
        long topBare = 0;
        String sample = null;
        final long start = System.nanoTime();
        boolean running = true;
        while (running) {
            long elapsed = (System.nanoTime() - start) / 1_000_000L;
            if (libFull >= wanted || topFull >= wanted || elapsed >= deadline) {
                stop.set(1);
            }
            running = ExceptionWorkload.stillRunning(all, 20);
            for (VXVeviveZidivProfiling.Captured c : ExceptionWorkload.takeRecords()) {
                if (topBare < PRESSED) {
                    if (c.threadName.startsWith("top-") && values(frameOf(c.record, "own")) == 0) {
                        topBare++;
                    }
                    continue;
                }
                if (c.threadName.startsWith("lib-")) {
                    libRecords++;
                    int v = values(frameOf(c.record, "call"));
                    if (v == 2) {
                        libFull++;
                        if (sample == null) {
                            sample = c.record;
                        }
                    } else if (v == 1) {
                        libPart++;
                    }
                } else if (c.threadName.startsWith("top-")) {
                    topRecords++;
                    if (values(frameOf(c.record, "own")) == 2) {
                        topFull++;
                    }
                }
            }
        }
        System.out.println("RESULT millis " + (System.nanoTime() - start) / 1_000_000L);
        System.out.println("RESULT lib-full " + libFull);
        System.out.println("RESULT lib-part " + libPart);
        System.out.println("RESULT lib-records " + libRecords);
        System.out.println("RESULT top-full " + topFull);
        System.out.println("RESULT top-records " + topRecords);
        if (sample != null) {
            System.out.println("RESULT lib-sample " + ExceptionWorkload.escape(sample));
        }
        System.out.println("DONE");
    }
}
