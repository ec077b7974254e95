package tressel.exceptions;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.io.IOException;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.util.ArrayList;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Exception capture scenarios. Each switches capture on through the control
 * native, throws and catches exceptions, and prints what it threw and what the
 * stand-in control class received, one line each:
 *
 *   ENABLE result
 *   STACK index class.method(file:line)        frames of the thrown exception
 *   TL index counter|null|other:class          the worker thread's ThreadLocal table
 *   CAPTURED thread TAB class TAB tag TAB record   tag names the exception thrown, or "-"
 *   plus scenario lines (RESULT key value)
 *
 * Records are printed with backslash, tab and line feed escaped, and every
 * other character outside printable ASCII as backslash-u and four hex digits
 * (UTF-16 code units, so a lone surrogate stays visible).
 */
public final class ExceptionWorkload {
    private ExceptionWorkload() {}

    /** Exceptions thrown by a scenario, by tag, to recognise them in the records. */
    private static final Map<String, Throwable> THROWN = Collections.synchronizedMap(new LinkedHashMap<>());

    static final ThreadLocal<Object> TL_COUNTER = new ThreadLocal<>();
    static final ThreadLocal<Object> TL_EMPTY = new ThreadLocal<>();

    /** The value the worker thread keeps in TL_COUNTER. */
    public static final class Counter {
        int hits = 42;
    }

    static volatile List<String> tlBefore = new ArrayList<>();

    static int enable(boolean on, boolean cls, boolean args, boolean locals, boolean tls,
            int ratecount, int depth, String blackList) {
        int r = VXVeviveZidivProfiling.enableCaptureVariableinException(on, cls, args, locals, tls,
                ratecount, depth, blackList);
        System.out.println("ENABLE " + r);
        return r;
    }

    static String escape(String s) {
        StringBuilder out = new StringBuilder(s.length());
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '\\') {
                out.append("\\\\");
            } else if (c == '\t') {
                out.append("\\t");
            } else if (c == '\n') {
                out.append("\\n");
            } else if (c < 0x20 || c > 0x7e) {
                out.append(String.format("\\u%04x", (int) c));
            } else {
                out.append(c);
            }
        }
        return out.toString();
    }

    static void tag(String name, Throwable t) {
        THROWN.put(name, t);
    }

    static String tagOf(Object exception) {
        synchronized (THROWN) {
            for (Map.Entry<String, Throwable> e : THROWN.entrySet()) {
                if (e.getValue() == exception) {
                    return e.getKey();
                }
            }
        }
        return "-";
    }

    static void printCaptured() {
        for (VXVeviveZidivProfiling.Captured c : VXVeviveZidivProfiling.captured()) {
            System.out.println("CAPTURED " + c.threadName + "\t" + c.exception.getClass().getName()
                    + "\t" + tagOf(c.exception) + "\t" + escape(c.record));
        }
    }

    static void printStack(Throwable t) {
        StackTraceElement[] st = t.getStackTrace();
        for (int i = 0; i < st.length; i++) {
            String file = st[i].getFileName() == null ? "NA" : st[i].getFileName();
            System.out.println("STACK " + i + " " + st[i].getClassName() + "." + st[i].getMethodName()
                    + "(" + file + ":" + st[i].getLineNumber() + ")");
        }
    }

    /** Non-null entries of this thread's ThreadLocal table, read by reflection. */
    static List<String> threadLocalSnapshot() {
        List<String> out = new ArrayList<>();
        try {
            Field mapField = Thread.class.getDeclaredField("threadLocals");
            mapField.setAccessible(true);
            Object map = mapField.get(Thread.currentThread());
            if (map == null) {
                return out;
            }
            Field tableField = map.getClass().getDeclaredField("table");
            tableField.setAccessible(true);
            Object[] table = (Object[]) tableField.get(map);
            for (int i = 0; i < table.length; i++) {
                Object entry = table[i];
                if (entry == null) {
                    continue;
                }
                Field valueField = entry.getClass().getDeclaredField("value");
                valueField.setAccessible(true);
                Object value = valueField.get(entry);
                String kind = value == null ? "null"
                        : value instanceof Counter ? "counter" : "other:" + value.getClass().getName();
                out.add(i + " " + kind);
            }
        } catch (ReflectiveOperationException | RuntimeException e) {
            out.add("unreadable " + e);
        }
        return out;
    }

    /**
     * Sets the thread locals, then throws from Parser.parse and catches it here.
     * A thread of its own that overrides run(), so that its stack ends in its
     * own run() on every JDK (newer ones run a Runnable through a frame that
     * stack traces of Throwable hide).
     */
    static final class Worker extends Thread {
        Worker() {
            super("capture-worker");
        }

        @Override
        public void run() {
            TL_COUNTER.set(new Counter());
            TL_EMPTY.set(null);
            Parser.Holder holder = new Parser.Holder();
            tlBefore = threadLocalSnapshot();
            try {
                new Parser().parse(7, holder);
            } catch (IllegalStateException e) {
                tag("parse", e);
            }
        }
    }

    static void record(String[] a) throws InterruptedException {
        enable(true, a[1].equals("1"), a[2].equals("1"), a[3].equals("1"), a[4].equals("1"), 0,
                Integer.parseInt(a[5]), "[]");
        Thread t = new Worker();
        t.start();
        t.join();
        printStack(THROWN.get("parse"));
        for (String line : tlBefore) {
            System.out.println("TL " + line);
        }
        printCaptured();
    }

    /** Throws the given exception; the caller catches it. */
    static final class Thrower implements Runnable {
        private final RuntimeException toThrow;

        Thrower(RuntimeException toThrow) {
            this.toThrow = toThrow;
        }

        @Override
        public void run() {
            throw toThrow;
        }
    }

    static void throwAndCatch(String name, RuntimeException e) {
        tag(name, e);
        try {
            new Thrower(e).run();
        } catch (RuntimeException caught) {
            if (caught != e) {
                System.out.println("RESULT wrong-exception " + name);
            }
        }
    }

    static void filters() throws InterruptedException {
        enable(true, false, false, false, false, 0, 3, "[NullPointer]");
        throwAndCatch("npe", new NullPointerException("npe"));
        IllegalStateException sun = new IllegalStateException("sun");
        tag("sun", sun);
        RuntimeException back = Sun.Misc.Handler.catching(new Thrower(sun));
        System.out.println("RESULT sun-caught " + (back == sun));
        throwAndCatch("app", new IllegalStateException("app"));
        IllegalStateException uncaught = new IllegalStateException("uncaught");
        tag("uncaught", uncaught);
        Thread t = new Thread(new Thrower(uncaught), "uncaught-thread");
        t.setUncaughtExceptionHandler((th, ex) -> System.out.println("RESULT uncaught-reached " + (ex == uncaught)));
        t.start();
        t.join();
        // The black-listed exception was counted: with a limit of one it is now held back.
        enable(true, false, false, false, false, 1, 3, "[]");
        throwAndCatch("npe2", new NullPointerException("npe2"));
        throwAndCatch("arith", new ArithmeticException("arith"));
        printCaptured();
    }

    static final class IoThrower {
        static void read(String tagName) throws IOException {
            IOException e = new IOException(tagName);
            tag(tagName, e);
            throw e;
        }
    }

    /** Throws and catches one IOException per name, each tagged with it. */
    static void readEach(String... names) {
        for (String name : names) {
            try {
                IoThrower.read(name);
            } catch (IOException e) {
                // expected
            }
        }
    }

    static void ratelimit() {
        enable(true, false, false, false, false, 2, 3, "[]");
        readEach("io1", "io2", "io3");
        throwAndCatch("ise", new IllegalStateException("ise"));
        printCaptured();
    }

    static void toggle() {
        enable(true, false, false, false, false, 0, 3, "[]");
        throwAndCatch("on1", new IllegalStateException("on1"));
        enable(false, false, false, false, false, 0, 3, "[]");
        throwAndCatch("off1", new IllegalStateException("off1"));
        enable(true, false, false, false, false, 0, 3, "[]");
        throwAndCatch("on2", new IllegalStateException("on2"));
        printCaptured();
    }

    static void reentry() {
        enable(true, true, true, true, true, 0, 10, "[]");
        VXVeviveZidivProfiling.setThrowFromCallback(true);
        int ok = 0;
        for (int i = 0; i < 50; i++) {
            IllegalStateException e = new IllegalStateException("boom");
            tag("boom" + i, e);
            try {
                new Thrower(e).run();
            } catch (IllegalStateException caught) {
                if (caught == e && "boom".equals(caught.getMessage())) {
                    ok++;
                }
            }
        }
        VXVeviveZidivProfiling.setThrowFromCallback(false);
        System.out.println("RESULT reentry-ok " + ok);
        printCaptured();
    }

    /** A native frame (reflection) and a class without source information (a proxy). */
    static void reflect() throws Exception {
        enable(true, false, true, false, false, 0, 12, "[]");
        Method single = Parser.class.getDeclaredMethod("single", int.class);
        try {
            single.invoke(null, 5);
        } catch (InvocationTargetException e) {
            tag("single", e.getCause());
        }
        InvocationHandler handler = (proxy, method, args) -> {
            IllegalStateException e = new IllegalStateException("proxy");
            tag("proxy", e);
            throw e;
        };
        Runnable r = (Runnable) Proxy.newProxyInstance(ExceptionWorkload.class.getClassLoader(),
                new Class<?>[] {Runnable.class}, handler);
        try {
            r.run();
        } catch (IllegalStateException e) {
            // expected
        }
        printStack(THROWN.get("proxy"));
        printCaptured();
    }

    /** String values longer than the value limit, one with a character across it. */
    static void longValues() {
        enable(true, false, true, false, false, 0, 1, "[]");
        StringBuilder ascii = new StringBuilder();
        for (int i = 0; i < 300; i++) {
            ascii.append('q');
        }
        StringBuilder accent = new StringBuilder();
        for (int i = 0; i < 255; i++) {
            accent.append('a');
        }
        accent.append("\u00e9\u00e9\u00e9");
        StringBuilder emoji = new StringBuilder();
        for (int i = 0; i < 60; i++) {
            emoji.append("\uD83D\uDE00");
        }
        try {
            LongValues.take(ascii.toString(), accent.toString(), "x%2Cy%3Az!%23", FORGED,
                    emoji.toString());
        } catch (IllegalStateException e) {
            tag("long", e);
        }
        printCaptured();
    }

    /** Application text that spells markers of the record: a frame, its lists and an item. */
    static final String FORGED = "ok%7Cforged.Frame.run(Forged.java:1)%40%41%42pw%3A4%3A1%43%44!%23%25";

    static final class LongValues {
        static void take(String ascii, String accent, String markers, String forged, String emoji) {
            throw new IllegalStateException("long");
        }
    }

    static void values() {
        enable(true, true, true, true, false, 0, 1, "[]");
        try {
            new Values().run((byte) -2, (short) 300);
        } catch (IllegalStateException e) {
            tag("values", e);
        }
        try {
            new Values.Square().fail();
        } catch (IllegalStateException e) {
            tag("inherited", e);
        }
        printCaptured();
    }

    static void depth(String[] a) {
        enable(true, false, false, false, false, 0, Integer.parseInt(a[1]), "[]");
        throwAndCatch("deep", new IllegalStateException("deep"));
        printStack(THROWN.get("deep"));
        printCaptured();
    }

    /** Many threads throw at once while another thread switches capture on and off. */
    static void threads(String[] a) throws InterruptedException {
        final int threads = Integer.parseInt(a[1]);
        final int each = Integer.parseInt(a[2]);
        enable(true, true, true, true, true, 0, 20, "[]");
        final Map<Throwable, Boolean> ours = Collections.synchronizedMap(new IdentityHashMap<>());
        final AtomicLong thrown = new AtomicLong();
        final AtomicLong attempted = new AtomicLong();
        final CountDownLatch start = new CountDownLatch(1);
        final AtomicInteger running = new AtomicInteger(threads);
        List<Thread> all = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int id = t;
            Thread th = new Thread(() -> {
                try {
                    start.await();
                } catch (InterruptedException e) {
                    return;
                }
                TL_COUNTER.set(new Counter());
                Parser.Holder holder = new Parser.Holder();
                // Past its share, a thrower goes on until a record of one of
                // these throws has come: on a busy machine every throw of the
                // share may meet capture switched off or held by the rate.
                for (int i = 0; i < each || (i < each * 1000 && !anyCaptured(ours)); i++) {
                    attempted.incrementAndGet();
                    try {
                        if (i % 3 == 0) {
                            new Parser().parse(1 + id, holder);
                        } else if (i % 3 == 1) {
                            recurse(i % 40, id);
                        } else {
                            IoThrower.read("threaded");
                        }
                    } catch (IllegalStateException | IOException e) {
                        ours.put(e, Boolean.TRUE);
                        thrown.incrementAndGet();
                    }
                }
                running.decrementAndGet();
            }, "thrower-" + t);
            all.add(th);
            th.start();
        }
        Thread toggler = new Thread(() -> {
            int i = 0;
            while (running.get() > 0) {
                boolean on = i % 2 == 0;
                enableQuiet(on, i % 3 == 0, i % 5 != 0, i % 7 != 0, i % 4 == 0, i % 11, 1 + i % 30);
                i++;
            }
            enableQuiet(true, true, true, true, true, 0, 20);
        }, "toggler");
        toggler.start();
        start.countDown();
        for (Thread th : all) {
            th.join();
        }
        toggler.join();
        // Capture still works after all that.
        throwAndCatch("after", new IllegalStateException("after"));
        int mine = 0;
        int foreign = 0;
        int malformed = 0;
        for (VXVeviveZidivProfiling.Captured c : VXVeviveZidivProfiling.captured()) {
            if (ours.containsKey((Throwable) c.exception)) {
                mine++;
            } else if (!"after".equals(tagOf(c.exception))) {
                foreign++;
                System.out.println("FOREIGN " + c.exception.getClass().getName() + "\t" + escape(c.record));
            }
            if (c.record.isEmpty() || c.record.endsWith("%7C")) {
                malformed++;
            }
        }
        System.out.println("RESULT thrown " + thrown.get());
        System.out.println("RESULT attempted " + attempted.get());
        System.out.println("RESULT mine " + mine);
        System.out.println("RESULT foreign " + foreign);
        System.out.println("RESULT malformed " + malformed);
        System.out.println("RESULT after " + (VXVeviveZidivProfiling.captured().stream()
                .filter(c -> "after".equals(tagOf(c.exception))).count()));
    }

    /** A capture limit lowered below what a class already counted holds it back. */
    static void lowered() {
        enable(true, false, false, false, false, 0, 3, "[]");
        readEach("free1", "free2", "free3");
        enable(true, false, false, false, false, 2, 3, "[]");
        readEach("low1", "low2");
        throwAndCatch("other", new IllegalStateException("other"));
        printCaptured();
    }

    /** Capture switched on by the system class loader, before the VM is live. */
    static void early() {
        System.out.println("RESULT early " + EarlyLoader.enableResult);
        throwAndCatch("late", new IllegalStateException("late"));
        printCaptured();
    }

    /** Recurses to the given number of frames, each with arguments and locals, then throws. */
    static final class Deep {
        int field = 11;

        @SuppressWarnings("unused")
        int down(int n, String text) {
            double half = n / 2.0;
            String mine = text + n;
            if (n == 0) {
                IllegalStateException e = new IllegalStateException("deep");
                tag("deep", e);
                throw e;
            }
            return down(n - 1, text) + (int) half;
        }

        /** As down, without tagging: the throws of the load scenario. */
        @SuppressWarnings("unused")
        int fall(int n, String text) {
            double half = n / 2.0;
            String mine = text + n;
            if (n == 0) {
                throw new IllegalStateException("load");
            }
            return fall(n - 1, text) + (int) half;
        }

        @SuppressWarnings("unused")
        int overflow(int n, String text) {
            long wide = n;
            return overflow(n + 1, text) + (int) wide;
        }
    }

    /** A thread with room for the frames, whatever the compiler makes of them (see Worker). */
    static final class DeepRun extends Thread {
        private final int frames;

        DeepRun(int frames) {
            super(null, null, "deep", 512L << 20);
            this.frames = frames;
        }

        @Override
        public void run() {
            try {
                new Deep().down(frames, "t");
            } catch (IllegalStateException e) {
                // expected
            }
        }
    }

    static void deep(String[] a) throws InterruptedException {
        enable(true, true, true, true, true, 0, Integer.parseInt(a[2]), "[]");
        final int frames = Integer.parseInt(a[1]);
        Thread t = new DeepRun(frames);
        t.start();
        t.join();
        printStack(THROWN.get("deep"));
        printCaptured();
    }

    static void wide() {
        enable(true, false, true, true, false, 0, 10, "[]");
        try {
            Wide.go(3);
        } catch (IllegalStateException e) {
            // expected
        }
        printStack(THROWN.get("wide"));
        printCaptured();
    }

    static void overflow(String[] a) {
        enable(true, true, true, true, true, 0, Integer.parseInt(a[1]), "[]");
        int frames = -1;
        try {
            new Deep().overflow(0, "t");
        } catch (StackOverflowError e) {
            tag("overflow", e);
            frames = e.getStackTrace().length;
        }
        // The thread that overflowed goes on, and so does capture.
        throwAndCatch("after", new IllegalStateException("after"));
        System.out.println("RESULT overflow-frames " + frames);
        printCaptured();
    }

    /** Waits up to millis for each thread to end; true while any still runs. */
    static boolean stillRunning(List<Thread> all, long millis) throws InterruptedException {
        boolean running = false;
        for (Thread th : all) {
            th.join(millis);
            running |= th.isAlive();
        }
        return running;
    }

    /** The records handed over since the last call, oldest first. */
    static List<VXVeviveZidivProfiling.Captured> takeRecords() {
        List<VXVeviveZidivProfiling.Captured> got = VXVeviveZidivProfiling.captured();
        VXVeviveZidivProfiling.clearRecorded();
        return got;
    }

    /** Throws from 14 frames down (Deep.fall) and catches it. */
    static void fall() {
        try {
            new Deep().fall(13, "t");
        } catch (IllegalStateException e) {
            // expected
        }
    }

    /** Starts threads named prefix + index, throwing from 14 frames down until stop is set. */
    static List<Thread> startFalling(int threads, String prefix, AtomicInteger stop,
            AtomicLong thrown) {
        List<Thread> all = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Thread th = new Thread(() -> {
                while (stop.get() == 0) {
                    fall();
                    thrown.incrementAndGet();
                }
            }, prefix + t);
            all.add(th);
            th.start();
        }
        return all;
    }

    /**
     * One throw from 14 frames down on a quiet VM (thread "quiet"), then
     * threads throwing from 14 frames down as fast as they can for the given
     * time, every switch on and no rate limit, and past it, up to a deadline
     * (optional, in ms), until a record whose top frame has all its values
     * came (the stop-time budget may leave values out for seconds after a
     * slow read). The records of the load are counted, not kept: those whose
     * top frame holds its arguments have values; one whose top frame has all
     * its values is printed, and one in which no frame holds its arguments.
     */
    static void load(String[] a) throws InterruptedException {
        final int threads = Integer.parseInt(a[1]);
        final long millis = Long.parseLong(a[2]);
        final long deadline = a.length > 3 ? Long.parseLong(a[3]) : millis;
        enable(true, true, true, true, true, 0, 20, "[]");
        Thread quiet = new Thread(ExceptionWorkload::fall, "quiet");
        quiet.start();
        quiet.join();
        printCaptured();
        VXVeviveZidivProfiling.clearRecorded();

        final AtomicLong thrown = new AtomicLong();
        final AtomicInteger stop = new AtomicInteger();
        final long start = System.nanoTime();
        List<Thread> all = startFalling(threads, "load-", stop, thrown);
        long records = 0;
        long withValues = 0;
        String sample = null;
        String bare = null;
        boolean running = true;
        while (running) {
            long elapsed = (System.nanoTime() - start) / 1_000_000L;
            if (elapsed >= deadline || (elapsed >= millis && sample != null)) {
                stop.set(1);
            }
            running = stillRunning(all, 100);
            for (VXVeviveZidivProfiling.Captured c : takeRecords()) {
                if (!c.threadName.startsWith("load-")) {
                    continue;
                }
                records++;
                if (c.record.contains("%42n%3A4%3A0")) {
                    withValues++;
                    if (sample == null && c.record.contains("%42n%3A4%3A0%2Ctext%3A7%3At%43")) {
                        sample = c.record;
                    }
                } else if (bare == null && !c.record.contains("%42n%3A")) {
                    bare = c.record;
                }
            }
        }
        System.out.println("RESULT load-millis " + (System.nanoTime() - start) / 1_000_000L);
        System.out.println("RESULT load-thrown " + thrown.get());
        System.out.println("RESULT load-records " + records);
        System.out.println("RESULT load-with-values " + withValues);
        if (sample != null) {
            System.out.println("RESULT load-sample " + escape(sample));
        }
        if (bare != null) {
            System.out.println("RESULT load-bare " + escape(bare));
        }
    }

    static volatile long spinSink;

    /**
     * One long counted loop. Compiled with -XX:-UseCountedLoopSafepoints
     * -XX:LoopStripMiningIter=0 it holds no safepoint poll, so a safepoint
     * asked for while it runs waits until it ends.
     */
    static long spin(int iterations) {
        long s = 0;
        for (int i = 0; i < iterations; i++) {
            s += (i ^ (s >>> 3)) * 31 + i;
        }
        return s;
    }

    /** True when the top frame of a record holds a value that took a read. */
    static boolean topFrameHasValues(String record) {
        int bar = record.indexOf("%7C");
        String top = bar < 0 ? record : record.substring(0, bar);
        int from = top.indexOf("%40%41");
        int to = top.lastIndexOf("%44");
        if (from < 0 || to < from) {
            return false;
        }
        return !top.substring(from + 6, to).replace("%42", "").replace("%43", "").isEmpty();
    }

    /**
     * Value reads that are slow on purpose: one thread runs long counted loops
     * (arguments: loop iterations) beside threads throwing from 14 frames down,
     * every switch on and no rate limit, so each value read waits for the loop
     * to end before its safepoint is reached. Runs at least the given time and
     * until the given number of records with values in their top frame have
     * come, within a deadline.
     */
    static void slowReads(String[] a) throws InterruptedException {
        final int threads = Integer.parseInt(a[1]);
        final long minMillis = Long.parseLong(a[2]);
        final int wanted = Integer.parseInt(a[3]);
        final long deadlineMillis = Long.parseLong(a[4]);
        final int iterations = Integer.parseInt(a[5]);
        final AtomicInteger stop = new AtomicInteger();
        Thread spinner = new Thread(() -> {
            while (stop.get() == 0) {
                spinSink += spin(iterations);
            }
        }, "spinner");
        spinner.setDaemon(true);
        spinner.start();
        enable(true, true, true, true, true, 0, 20, "[]");
        final AtomicLong thrown = new AtomicLong();
        List<Thread> all = startFalling(threads, "slow-", stop, thrown);
        final long start = System.nanoTime();
        long records = 0;
        long withValues = 0;
        long millis = 0;
        while (millis < deadlineMillis && (millis < minMillis || withValues < wanted)) {
            Thread.sleep(100);
            for (VXVeviveZidivProfiling.Captured c : takeRecords()) {
                if (c.threadName.startsWith("slow-")) {
                    records++;
                    if (topFrameHasValues(c.record)) {
                        withValues++;
                    }
                }
            }
            millis = (System.nanoTime() - start) / 1_000_000L;
        }
        stop.set(1);
        for (Thread th : all) {
            th.join();
        }
        spinner.join();
        System.out.println("RESULT slow-millis " + millis);
        System.out.println("RESULT slow-thrown " + thrown.get());
        System.out.println("RESULT slow-records " + records);
        System.out.println("RESULT slow-with-values " + withValues);
    }

    /** Two frames down from a burst thread's run: the top frame has two arguments and two locals. */
    static final class Burst {
        @SuppressWarnings("unused")
        static int top(int round, String who) {
            long wide = round * 3L;
            String both = who + round;
            throw new IllegalStateException("burst");
        }

        static int call(int round, String who) {
            return top(round, who);
        }
    }

    /**
     * Bursts of simultaneous exceptions on an otherwise quiet VM: in each of
     * the given rounds the given number of threads (named burst-round-index)
     * are released together and each throws once from two frames down,
     * every capture switch on and no rate limit; the given milliseconds
     * between rounds. Prints, for each thread, when its throw began and when
     * it was caught (System.nanoTime, the clock of the safepoint log's
     * "timenanos"): the event, its reads and whatever it left out lie in
     * between. Then switches capture off, so that the trace log tells every
     * value left out, and prints the CAPTURED lines.
     */
    static void burst(String[] a) throws InterruptedException {
        final int threads = Integer.parseInt(a[1]);
        final int rounds = Integer.parseInt(a[2]);
        final long apartMs = Long.parseLong(a[3]);
        enable(true, true, true, true, true, 0, 20, "[]");
        final Map<String, long[]> spans = new ConcurrentHashMap<>();
        for (int round = 0; round < rounds; round++) {
            if (round > 0) {
                Thread.sleep(apartMs);
            }
            final int r = round;
            final CountDownLatch go = new CountDownLatch(1);
            List<Thread> all = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                final String name = "burst-" + round + "-" + t;
                Thread th = new Thread(() -> {
                    long began = 0;
                    try {
                        go.await();
                        began = System.nanoTime();
                        Burst.call(r, name);
                    } catch (IllegalStateException | InterruptedException e) {
                        spans.put(name, new long[] {began, System.nanoTime()});
                    }
                }, name);
                all.add(th);
                th.start();
            }
            go.countDown();
            for (Thread th : all) {
                th.join();
            }
        }
        enableQuiet(false, true, true, true, true, 0, 20);
        for (Map.Entry<String, long[]> s : new TreeMap<>(spans).entrySet()) {
            System.out.println("RESULT span-" + s.getKey() + " " + s.getValue()[0] + " "
                    + s.getValue()[1]);
        }
        printCaptured();
    }

    static void enableQuiet(boolean on, boolean cls, boolean args, boolean locals, boolean tls,
            int ratecount, int depth) {
        VXVeviveZidivProfiling.enableCaptureVariableinException(on, cls, args, locals, tls,
                ratecount, depth, "[]");
    }

    /** Whether a record handed over belongs to one of the exceptions in `ours`. */
    static boolean anyCaptured(Map<Throwable, Boolean> ours) {
        for (VXVeviveZidivProfiling.Captured c : VXVeviveZidivProfiling.captured()) {
            if (ours.containsKey((Throwable) c.exception)) {
                return true;
            }
        }
        return false;
    }

    static int recurse(int n, int id) {
        int local = n * 2;
        if (n == 0) {
            throw new IllegalStateException("recursed");
        }
        return recurse(n - 1, id) + local;
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "record": record(args); break;
            case "filters": filters(); break;
            case "ratelimit": ratelimit(); break;
            case "toggle": toggle(); break;
            case "reentry": reentry(); break;
            case "reflect": reflect(); break;
            case "long": longValues(); break;
            case "depth": depth(args); break;
            case "values": values(); break;
            case "threads": threads(args); break;
            case "lowered": lowered(); break;
            case "early": early(); break;
            case "deep": deep(args); break;
            case "overflow": overflow(args); break;
            case "wide": wide(); break;
            case "load": load(args); break;
            case "slowreads": slowReads(args); break;
            case "burst": burst(args); break;
            default: throw new IllegalArgumentException(args[0]);
        }
        System.out.println("DONE");
    }
}
