package tressel.memleak;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.lang.reflect.Constructor;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * A memory session over many classes made at run time, each with survivors,
 * and one larger class (Leaky), stopped while another thread may end the VM
 * with System.exit a given time after the stop began.
 *
 * Arguments: classes, objects per class, exit delay in milliseconds
 * (negative: no exit), report path. Prints "STOPMS ms" and "STOP count"
 * (classes in the returned list, or NULL) when the stop returns, then "DONE".
 */
public final class ExitDuringStop {
    private static final List<Object> KEEP = new ArrayList<>();

    private ExitDuringStop() {}

    public static void main(String[] args) throws ReflectiveOperationException {
        int classes = Integer.parseInt(args[0]);
        int perClass = Integer.parseInt(args[1]);
        long exitDelay = Long.parseLong(args[2]);
        String report = args[3];
        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, 51, "exit", -1, "", "", "", "");
        VXVeviveZidivProfiling.forceGarbageCollection();
        for (Class<?> c : GeneratedClasses.define(new GeneratedClasses.Loader(), 1, classes)) {
            Constructor<?> make = GeneratedClasses.constructor(c);
            for (int j = 0; j < perClass; j++) {
                Object o = make.newInstance();
                KEEP.add(o);
                VXVeviveZidivProfiling.setObjectTag(o);
            }
        }
        for (int i = 0; i < 10 * perClass; i++) {
            Leaky o = new Leaky(i);
            KEEP.add(o);
            VXVeviveZidivProfiling.setObjectTag(o);
        }
        VXVeviveZidivProfiling.forceGarbageCollection();

        CountDownLatch stopping = new CountDownLatch(1);
        if (exitDelay >= 0) {
            Thread exiter = new Thread(() -> {
                try {
                    stopping.await();
                    Thread.sleep(exitDelay);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                System.exit(0);
            }, "exiter");
            exiter.start();
        }
        long start = System.nanoTime();
        stopping.countDown();
        String list = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(51, report);
        System.out.println("STOPMS " + (System.nanoTime() - start) / 1000000);
        System.out.println("STOP " + (list == null ? "NULL" : String.valueOf(list.split(",").length)));
        System.out.println("DONE");
    }
}
