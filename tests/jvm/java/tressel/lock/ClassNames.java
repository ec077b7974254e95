package tressel.lock;

import static tressel.lock.LockContention.pause;
import static tressel.lock.LockContention.result;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Contended monitors of classes whose names take every form Class.getName()
 * gives: arrays of objects, of primitives and nested arrays, a nested, an
 * inner, an anonymous and a local class, a class with non-ASCII letters in
 * its name, a lambda (a hidden class), and a Class object. Each monitor is
 * contended again and again through a whole lock session, so its later
 * events are named from what the agent kept of the earlier ones.
 *
 * Arguments: report path, stack file path, summary milliseconds, detail
 * milliseconds. Prints "LOCK hex" for each monitor, hex being the UTF-8
 * bytes of its class name, "@" and its identity hash code; "RESULT call
 * value" for each native.
 */
public final class ClassNames {
    static final class Nested {}

    final class Inner {}

    static final class Gr\u00fc\u00dfe\u00c5 {}

    static volatile boolean running = true;

    private ClassNames() {}

    /** Starts three threads contending for the lock; returns them. */
    static List<Thread> contend(Object lock, String name) {
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < 3; i++) {
            Thread t = new Thread(() -> {
                while (running) {
                    synchronized (lock) {
                        pause(2);
                    }
                }
            }, name + "-" + i);
            t.setDaemon(true);
            t.start();
            threads.add(t);
        }
        return threads;
    }

    /**
     * Keeps a stage open for at least minMs, and on a busy machine longer,
     * until each lock had a contended enter in it.
     */
    static void waitForEveryLock(List<List<Thread>> groups, long minMs) {
        long start = System.nanoTime();
        for (List<Thread> group : groups) LockStops.waitForCrowd(group, 0, 1);
        long left = minMs - (System.nanoTime() - start) / 1_000_000;
        if (left > 0) pause(left);
    }

    static String hex(String s) {
        StringBuilder b = new StringBuilder();
        for (byte x : s.getBytes(StandardCharsets.UTF_8)) b.append(String.format("%02x", x & 0xff));
        return b.toString();
    }

    public static void main(String[] args) throws Exception {
        String report = args[0];
        String stacks = args[1];
        long summaryMs = Long.parseLong(args[2]);
        long detailMs = Long.parseLong(args[3]);

        class Local {}
        Runnable lambda = () -> {};
        Object anonymous = new Object() {};
        List<Object> locks = new ArrayList<>();
        locks.add(new Object[1]);
        locks.add(new int[1]);
        locks.add(new String[1][1]);
        locks.add(new Nested());
        locks.add(new ClassNames().new Inner());
        locks.add(anonymous);
        locks.add(new Local());
        locks.add(new Gr\u00fc\u00dfe\u00c5());
        locks.add(lambda);
        locks.add(Nested.class);
        int n = 0;
        List<List<Thread>> groups = new ArrayList<>();
        for (Object lock : locks) {
            String name = lock.getClass().getName() + "@" + System.identityHashCode(lock);
            System.out.println("LOCK " + hex(name));
            groups.add(contend(lock, "contender-" + n++));
        }
        pause(200);

        long id = 77;
        result("startLock", VXVeviveZidivProfiling.startMutexLockProfilingSession(id, "names", 120,
                100, 100, 50, 100, 100, 100, stacks));
        result("startSummary", VXVeviveZidivProfiling.startMutexLockSummarySession(id));
        waitForEveryLock(groups, summaryMs);
        result("stopSummary", VXVeviveZidivProfiling.stopMutexLockSummarySession(id));
        result("startDetail", VXVeviveZidivProfiling.startMutexLockDetailSession(id));
        waitForEveryLock(groups, detailMs);
        result("stopDetail", VXVeviveZidivProfiling.stopMutexLockDetailSession(id));
        result("stopLock", VXVeviveZidivProfiling.stopMutexLockProfilingSession(id, report));
        running = false;
        System.out.println("DONE");
    }
}
