package tressel.demo;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * A small application that gives the agent something to find: a contended
 * lock, objects that survive garbage collections, exceptions thrown with
 * arguments and locals, and loopback connections. It drives the agent through
 * the control class and prints where each report went.
 */
public final class Workload {
    private static final Object HOT_LOCK = new Object();
    private static final List<byte[]> LEAK = new ArrayList<>();
    private static final ThreadLocal<String> REQUEST_ID = new ThreadLocal<>();

    /** Objects of this class are kept alive on purpose. */
    static final class CachedOrder {
        final long id;
        final byte[] payload;

        CachedOrder(long id) {
            this.id = id;
            this.payload = new byte[256];
        }
    }

    private static final List<CachedOrder> ORDER_CACHE = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        Path out = Path.of(args.length > 0 ? args[0] : "demo-out").toAbsolutePath();
        out.toFile().mkdirs();
        lockSession(out);
        memorySession(out);
        exceptionCapture(out);
        connectionMetrics();
    }

    // Six workers take the hot lock in turns for `millis` from when all of
    // them are running, and at least 20 times each, so that they contend
    // however late a busy machine starts them.
    private static void contend(long millis) throws InterruptedException {
        CountDownLatch running = new CountDownLatch(6);
        List<Thread> workers = new ArrayList<>();
        for (int i = 0; i < 6; i++) {
            Thread t = new Thread(() -> {
                running.countDown();
                try {
                    running.await();
                } catch (InterruptedException e) {
                    return;
                }
                long end = System.currentTimeMillis() + millis;
                for (int n = 0; n < 20 || System.currentTimeMillis() < end; n++) {
                    synchronized (HOT_LOCK) {
                        sleepQuietly(5);
                    }
                }
            }, "order-worker-" + i);
            workers.add(t);
            t.start();
        }
        for (Thread t : workers) {
            t.join();
        }
    }

    private static void lockSession(Path out) throws InterruptedException {
        String report = out.resolve("lock-report.json").toString();
        String stacks = out.resolve("lock-stacks.txt").toString();
        System.out.println("Lock hot spot: " + HOT_LOCK.getClass().getName() + "@"
                + System.identityHashCode(HOT_LOCK));
        VXVeviveZidivProfiling.startMutexLockProfilingSession(1, "demo-locks", 120, 5, 100, 20, 50,
                100, 10, stacks);
        VXVeviveZidivProfiling.startMutexLockSummarySession(1);
        contend(1500);
        VXVeviveZidivProfiling.stopMutexLockSummarySession(1);
        VXVeviveZidivProfiling.startMutexLockDetailSession(1);
        contend(1500);
        VXVeviveZidivProfiling.stopMutexLockDetailSession(1);
        int written = VXVeviveZidivProfiling.stopMutexLockProfilingSession(1, report);
        System.out.println("Lock report (" + (written == 1 ? "written" : "not written") + "): " + report);
        System.out.println("Lock stack file: " + stacks);
    }

    private static void memorySession(Path out) {
        String report = out.resolve("memory-report.json").toString();
        VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, 2, "demo-memory", 5, "", "",
                "", "");
        for (int cycle = 0; cycle < 4; cycle++) {
            // A tag is the collection cycle the object was tagged in, and
            // cycle 0 (no collection yet in the session) is no tag: collect
            // first, so every batch is tagged.
            VXVeviveZidivProfiling.forceGarbageCollection();
            for (int i = 0; i < 2000; i++) {
                CachedOrder kept = new CachedOrder(cycle * 2000L + i);
                VXVeviveZidivProfiling.setObjectTag(kept);
                ORDER_CACHE.add(kept);
                byte[] garbage = new byte[512];
                VXVeviveZidivProfiling.setObjectTag(garbage);
            }
            LEAK.add(new byte[1024]);
            VXVeviveZidivProfiling.forceGarbageCollection();
        }
        String classes = VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(2, report);
        System.out.println("Memory report: " + report);
        System.out.println("Classes kept alive across collections: " + classes);
    }

    private static int parseQuantity(String text, int scale) {
        int local = scale * 2;
        REQUEST_ID.set("req-" + local);
        return Integer.parseInt(text) * local;
    }

    private static void exceptionCapture(Path out) throws IOException {
        VXVeviveZidivProfiling.clearRecorded();
        VXVeviveZidivProfiling.enableCaptureVariableinException(true, true, true, true, true, 10, 5,
                "[]");
        for (String text : new String[] {"12", "twelve", "x"}) {
            try {
                parseQuantity(text, 3);
            } catch (NumberFormatException e) {
                // expected: the agent captured it
            }
        }
        VXVeviveZidivProfiling.enableCaptureVariableinException(false, false, false, false, false, 10,
                5, "[]");
        List<VXVeviveZidivProfiling.Captured> got = VXVeviveZidivProfiling.captured();
        System.out.println("Exception records captured: " + got.size());
        if (!got.isEmpty()) {
            // The record as the agent handed it over; scripts/demo.sh prints it decoded.
            Path file = out.resolve("exception-record.txt");
            Files.writeString(file, got.get(0).record, StandardCharsets.UTF_8);
            System.out.println("First exception record: " + file);
        }
    }

    private static void connectionMetrics() throws IOException {
        try (ServerSocket server = new ServerSocket(0, 50, InetAddress.getLoopbackAddress())) {
            List<Socket> clients = new ArrayList<>();
            for (int i = 0; i < 3; i++) {
                clients.add(new Socket(InetAddress.getLoopbackAddress(), server.getLocalPort()));
            }
            String metrics = VXVeviveZidivProfiling.getExtendedMatricesFromNative("127.0.0.1",
                    server.getLocalPort());
            System.out.println("Connections to 127.0.0.1:" + server.getLocalPort()
                    + " (count:rtt:bandwidth): " + metrics);
            for (Socket s : clients) {
                s.close();
            }
        }
    }

    private static void sleepQuietly(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
