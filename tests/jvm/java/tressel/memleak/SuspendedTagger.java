package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.lang.reflect.Constructor;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;

/**
 * Memory stops while threads that tag in a tight loop are suspended, as a debugger or a tool may
 * suspend a thread. Run with the test-only probe agent, whose tagOf reads an object's tag and
 * whose suspendThread and resumeThread suspend a thread through JVMTI.
 *
 * The classes with survivors are made at run time (Gen00001 onwards), each with the same number
 * of kept objects. Each round is one session: its kept objects are tagged again, half in one
 * cycle and half in the next, and the class objects of their classes with the second half; a
 * forced collection then moves the cycle on, so every tag set from then on differs from the tag
 * a class object had. Then the tagging threads start: the class taggers call setObjectTag over
 * the class objects of those classes, and one object tagger over ordinary objects made for the
 * round, all over and over. The class taggers start one after the other, each suspended after a
 * random number of calls (wherever it is then, in Java code or inside the native) before the
 * next starts; then the object tagger starts, and once it has completed a call a third thread
 * calls the stop.
 *
 * The class taggers are resumed only after the stop returned, or once the bound has passed
 * without it returning: the stop then waited for a suspended thread. After the stop returned,
 * and before the resume, the object tagger must complete a call that it started after the stop
 * returned (it goes on while the others are suspended); that too is awaited up to the bound,
 * counted from the stop's return.
 *
 * Arguments: suspend mode ("thread": Thread.suspend, "jvmti": the probe's JVMTI SuspendThread,
 * "auto": Thread.suspend where the VM still has it, else JVMTI), classes, objects per class,
 * class taggers, rounds, bound in seconds, report path prefix (round r writes PREFIX-r.json).
 *
 * Prints "SUSPEND mode" with the mode used, then one line per round:
 * "ROUND r stop=LIST cycles=C1,C2 before=B final=F held=H stopMs=T other=O otherDuring=D
 * lost=L" with LIST the class list the stop returned (NULL for null), C1 and C2 the
 * cycles of the kept objects, B the tag the class objects bore before the taggers ran, F the tag
 * setObjectTag gives after the round, H 1 when the stop had not returned by the bound (the
 * taggers were resumed while it ran), T the stop's duration in milliseconds, O "went" when the
 * object tagger completed a call started after the stop returned, before the resume, "idle" when
 * it started no call by the bound, "held" when a call it had started was still running at the
 * bound; for a round whose stop did not return by the bound, "blocked" when the object tagger
 * completed no call in the second half of the bound, else "moving"; D the object tagger's calls
 * completed between the stop's start and the resume, L the class objects that do not bear the
 * tag the application set last.
 * Then "DONE".
 */
public final class SuspendedTagger {
    private static final List<Object> KEEP = new ArrayList<>();

    /** Set to end the taggers: each ends before its next call. */
    private static volatile boolean done;

    private SuspendedTagger() {}

    private static native long tagOf(Object o);

    private static native int suspendThread(Thread t);

    private static native int resumeThread(Thread t);

    /** An ordinary object of the application, tagged by the object tagger. */
    static final class Plain {
        long value;

        Plain(long value) {
            this.value = value;
        }
    }

    /** Calls setObjectTag over its targets in turn, over and over, until `done`. */
    static final class Tagger extends Thread {
        private final Object[] targets;
        /** Per target: whether a call on it began (it ends with this tagger's tag). */
        final boolean[] touched;
        volatile long started;
        volatile long completed;

        Tagger(String name, Object[] targets) {
            super(name);
            this.targets = targets;
            this.touched = new boolean[targets.length];
            setDaemon(true);
        }

        @Override
        public void run() {
            for (;;) {
                for (int i = 0; i < targets.length; i++) {
                    if (done) {
                        return;
                    }
                    touched[i] = true;
                    started++;
                    VXVeviveZidivProfiling.setObjectTag(targets[i]);
                    completed++;
                }
            }
        }
    }

    /** The stop called from a thread of its own. */
    static final class Stopper extends Thread {
        private final long id;
        private final String path;
        private final Tagger other;
        volatile long otherAtStart;
        volatile String list;
        volatile long nanos;

        Stopper(long id, String path, Tagger other) {
            super("stopper");
            this.id = id;
            this.path = path;
            this.other = other;
            setDaemon(true);
        }

        @Override
        public void run() {
            otherAtStart = other.completed;
            long t0 = System.nanoTime();
            list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(id, path);
            nanos = System.nanoTime() - t0;
        }
    }

    private static String mode;

    @SuppressWarnings("removal")
    private static void suspend(Thread t) {
        if (mode.equals("thread")) {
            t.suspend();
            return;
        }
        int err = suspendThread(t);
        if (err != 0) {
            throw new IllegalStateException("JVMTI SuspendThread: error " + err);
        }
    }

    @SuppressWarnings("removal")
    private static void resume(Thread t) {
        if (mode.equals("thread")) {
            t.resume();
            return;
        }
        int err = resumeThread(t);
        if (err != 0) {
            throw new IllegalStateException("JVMTI ResumeThread: error " + err);
        }
    }

    private static void awaitCompleted(Tagger t, long atLeast) {
        while (t.completed < atLeast) {
            Thread.onSpinWait();
        }
    }

    /** The tag setObjectTag gives now. */
    private static long currentTag() {
        Object probe = new Object();
        VXVeviveZidivProfiling.setObjectTag(probe);
        return tagOf(probe);
    }

    public static void main(String[] args) throws Exception {
        mode = args[0];
        int classes = Integer.parseInt(args[1]);
        int perClass = Integer.parseInt(args[2]);
        int classTaggers = Integer.parseInt(args[3]);
        int rounds = Integer.parseInt(args[4]);
        long boundNanos = Long.parseLong(args[5]) * 1_000_000_000L;
        String prefix = args[6];
        if (mode.equals("auto")) {
            mode = Runtime.version().feature() < 20 ? "thread" : "jvmti";
        }
        System.out.println("SUSPEND " + mode);

        Class<?>[] targets = GeneratedClasses.define(new GeneratedClasses.Loader(), 1, classes);
        for (Class<?> c : targets) {
            Constructor<?> make = GeneratedClasses.constructor(c);
            for (int j = 0; j < perClass; j++) {
                KEEP.add(make.newInstance());
            }
        }
        Random random = new Random();

        for (int round = 0; round < rounds; round++) {
            int id = 900 + round;
            done = false;
            VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, id, "suspended", -1, "",
                    "", "", "");
            VXVeviveZidivProfiling.forceGarbageCollection();
            long[] cycles = new long[2];
            for (int half = 0; half < 2; half++) {
                for (int c = 0; c < classes; c++) {
                    for (int j = half * perClass / 2; j < (half + 1) * perClass / 2; j++) {
                        VXVeviveZidivProfiling.setObjectTag(KEEP.get(c * perClass + j));
                    }
                }
                if (half == 1) {
                    for (Class<?> c : targets) {
                        VXVeviveZidivProfiling.setObjectTag(c);
                    }
                }
                cycles[half] = tagOf(KEEP.get(half * perClass / 2));
                VXVeviveZidivProfiling.forceGarbageCollection();
            }
            long before = tagOf(targets[0]);

            // Made after the last collection: tagged only in the current cycle.
            Plain[] plain = new Plain[1000];
            for (int i = 0; i < plain.length; i++) {
                plain[i] = new Plain(i);
            }
            Tagger[] classTagging = new Tagger[classTaggers];
            for (int k = 0; k < classTaggers; k++) {
                classTagging[k] = new Tagger("class-tagger-" + k, targets);
            }
            Tagger other = new Tagger("object-tagger", plain);
            // One class tagger at a time, each suspended at an arbitrary moment of its loop
            // while it tags alone: a tagger that waits for another's tag call spends that time
            // inside the VM's tag call rather than on the way to it.
            for (Tagger t : classTagging) {
                t.start();
                awaitCompleted(t, 1 + random.nextInt(1000));
                suspend(t);
            }
            other.start();
            awaitCompleted(other, 1);

            Stopper stopper = new Stopper(id, prefix + "-" + round + ".json", other);
            long deadline = System.nanoTime() + boundNanos;
            stopper.start();
            stopper.join(boundNanos / 2_000_000L);
            long otherAtHalf = other.completed;
            stopper.join(Math.max(1, (deadline - System.nanoTime()) / 1_000_000L));
            boolean held = stopper.isAlive();
            String otherState;
            if (held) {
                otherState = other.completed > otherAtHalf ? "moving" : "blocked";
            } else {
                // The stop returned with the class taggers still suspended: a call the object
                // tagger starts now must end before they are resumed.
                long from = other.started;
                long otherDeadline = System.nanoTime() + boundNanos;
                while (other.completed <= from && System.nanoTime() < otherDeadline) {
                    Thread.sleep(1);
                }
                if (other.completed > from) {
                    otherState = "went";
                } else {
                    otherState = other.started > from ? "held" : "idle";
                }
            }
            long otherAtResume = other.completed;
            for (Tagger t : classTagging) {
                resume(t);
            }
            stopper.join();
            done = true;
            for (Tagger t : classTagging) {
                t.join();
            }
            other.join();

            long last = currentTag();
            int lost = 0;
            for (int c = 0; c < classes; c++) {
                boolean touched = false;
                for (Tagger t : classTagging) {
                    touched |= t.touched[c];
                }
                if (tagOf(targets[c]) != (touched ? last : before)) {
                    lost++;
                }
            }
            String list = stopper.list;
            System.out.println("ROUND " + round + " stop=" + (list == null ? "NULL" : list) + " cycles="
                    + cycles[0] + "," + cycles[1] + " before=" + before + " final=" + last + " held="
                    + (held ? 1 : 0) + " stopMs=" + stopper.nanos / 1_000_000L + " other=" + otherState
                    + " otherDuring=" + (otherAtResume - stopper.otherAtStart) + " lost=" + lost);
        }
        System.out.println("DONE");
    }
}
