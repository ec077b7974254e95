package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.lang.reflect.Constructor;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Memory stops while a thread tags the class objects of the classes with survivors, one after
 * the other, over and over. Run with the test-only probe agent, whose tagOf reads an object's
 * tag.
 *
 * The classes are made at run time (Gen00001 onwards), each with the same number of kept
 * objects, half tagged in one cycle and half in the next. Each round is one session: its
 * objects are tagged again over two cycles, then the tagger starts and makes at least one whole
 * pass over the class objects; it pauses while their tags are read and a forced collection
 * moves the cycle on (so every tag it sets from then on differs from the tag the class object
 * had), then runs again and the stop is called once it has tagged again. The tagger ends at its
 * first call after the stop returned.
 *
 * Arguments: classes, objects per class, overlapping rounds wanted, most rounds, report path
 * prefix (round r writes PREFIX-r.json). A round whose stop no tag call started within is not
 * counted as overlapping. Prints one line per round:
 * "ROUND r stop=LIST cycles=C1,C2 before=B final=F started=S completed=D passes=P lost=L"
 * with LIST the returned class list (NULL for null), C1 and C2 the cycles of the kept objects,
 * B the tags the class objects bore before the tagger ran again (distinct, joined by "/"), F the tag the tagger set from
 * then on, S the tag calls that started while the stop ran and D those of them that also ended
 * before it returned, P the whole passes over the class objects made while it ran, L the class
 * objects that do not bear the tag the application set last. Then "DONE".
 */
public final class ClassTagsDuringStop {
    private static final List<Object> KEEP = new ArrayList<>();

    /** 0 before the stop, 1 while the stop native runs, 2 after it returned. */
    private static volatile int phase;

    private ClassTagsDuringStop() {}

    private static native long tagOf(Object o);

    /** Tags the class objects in turn, over and over, until a call finds the stop returned. */
    static final class Tagger extends Thread {
        private final Class<?>[] targets;
        /** Per class: the phase when the tagger last began to tag it since its release; -1: not since. */
        final int[] lastPhase;
        volatile long calls;
        volatile long passes;
        volatile long startedDuring;
        volatile long completedDuring;
        volatile boolean pauseAsked;
        volatile boolean paused;
        volatile boolean released;

        Tagger(Class<?>[] targets) {
            super("class-tagger");
            this.targets = targets;
            this.lastPhase = new int[targets.length];
            setDaemon(true);
        }

        @Override
        public void run() {
            for (;;) {
                for (int i = 0; i < targets.length; i++) {
                    int before = phase;
                    if (before == 2) {
                        return;
                    }
                    if (released) {
                        lastPhase[i] = before;
                    }
                    VXVeviveZidivProfiling.setObjectTag(targets[i]);
                    if (before == 1) {
                        startedDuring++;
                        if (phase == 1) {
                            completedDuring++;
                        }
                    }
                    calls++;
                }
                passes++;
                if (pauseAsked) {
                    paused = true;
                    while (pauseAsked) {
                        Thread.onSpinWait();
                    }
                    paused = false;
                }
            }
        }

        /** Stops the tagger at the end of its current pass and waits until it has. */
        void pauseAtPassEnd() {
            pauseAsked = true;
            while (!paused) {
                Thread.onSpinWait();
            }
        }

        /** Lets a paused tagger go on; from now on it records the phase of each call. */
        void release() {
            Arrays.fill(lastPhase, -1);
            released = true;
            pauseAsked = false;
        }
    }

    private static void awaitCount(Tagger t, boolean passes, long atLeast) {
        while ((passes ? t.passes : t.calls) < atLeast) {
            Thread.onSpinWait();
        }
    }

    /** The tag setObjectTag gives now. */
    private static long currentTag() {
        Object probe = new Object();
        VXVeviveZidivProfiling.setObjectTag(probe);
        return tagOf(probe);
    }

    private static String distinct(long[] tags) {
        StringBuilder out = new StringBuilder();
        Arrays.stream(tags).distinct().sorted().forEach(t -> {
            out.append(out.length() == 0 ? "" : "/").append(t);
        });
        return out.toString();
    }

    public static void main(String[] args) throws Exception {
        int classes = Integer.parseInt(args[0]);
        int perClass = Integer.parseInt(args[1]);
        int wanted = Integer.parseInt(args[2]);
        int most = Integer.parseInt(args[3]);
        String prefix = args[4];

        Class<?>[] targets = GeneratedClasses.define(new GeneratedClasses.Loader(), 1, classes);
        for (Class<?> c : targets) {
            Constructor<?> make = GeneratedClasses.constructor(c);
            for (int j = 0; j < perClass; j++) {
                KEEP.add(make.newInstance());
            }
        }

        int overlapped = 0;
        for (int round = 0; round < most && overlapped < wanted; round++) {
            int id = 700 + round;
            phase = 0;
            VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, id, "classTags", -1, "",
                    "", "", "");
            VXVeviveZidivProfiling.forceGarbageCollection();
            // Each class's first half of objects in one cycle, the second half in the next.
            long[] cycles = new long[2];
            for (int half = 0; half < 2; half++) {
                for (int c = 0; c < classes; c++) {
                    for (int j = half * perClass / 2; j < (half + 1) * perClass / 2; j++) {
                        VXVeviveZidivProfiling.setObjectTag(KEEP.get(c * perClass + j));
                    }
                }
                cycles[half] = tagOf(KEEP.get(half * perClass / 2));
                VXVeviveZidivProfiling.forceGarbageCollection();
            }

            Tagger tagger = new Tagger(targets);
            tagger.start();
            awaitCount(tagger, true, 1);
            tagger.pauseAtPassEnd();
            long[] before = new long[classes];
            for (int c = 0; c < classes; c++) {
                before[c] = tagOf(targets[c]);
            }
            VXVeviveZidivProfiling.forceGarbageCollection();
            long calls = tagger.calls;
            tagger.release();
            // The tagger is running again: the stop begins while it tags.
            awaitCount(tagger, false, calls + 1);
            long passesBefore = tagger.passes;
            phase = 1;
            String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(id, prefix + "-" + round + ".json");
            phase = 2;
            long passesAfter = tagger.passes;
            tagger.join();

            long last = currentTag();
            int lost = 0;
            for (int c = 0; c < classes; c++) {
                long want = tagger.lastPhase[c] < 0 ? before[c] : last;
                if (tagOf(targets[c]) != want) {
                    lost++;
                }
            }
            if (tagger.startedDuring > 0) {
                overlapped++;
            }
            System.out.println("ROUND " + round + " stop=" + (list == null ? "NULL" : list) + " cycles="
                    + cycles[0] + "," + cycles[1] + " before=" + distinct(before) + " final=" + last + " started="
                    + tagger.startedDuring + " completed=" + tagger.completedDuring + " passes="
                    + (passesAfter - passesBefore) + " lost=" + lost);
        }
        System.out.println("DONE");
    }
}
