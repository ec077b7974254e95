package com.quorvane.vxutils.vevivezidiv;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * Test stand-in of the product's control class. It declares the agent's
 * natives (bound by the JVM to the agent library's exports, without
 * System.load) and records what the agent hands back to it.
 */
public final class VXVeviveZidivProfiling {
    private VXVeviveZidivProfiling() {}

    public static native int startMutexLockProfilingSession(long id, String name, long duration,
            int topNmutexlocks, int maxlockcount, int maxthreadperlockcount, int maxthreadcount,
            int maxstacktracecount, int maxstacktracecountperthread, String stackfilepath);
    public static native int startMutexLockSummarySession(long id);
    public static native int startMutexLockDetailSession(long id);
    public static native int stopMutexLockSummarySession(long id);
    public static native int stopMutexLockDetailSession(long id);
    public static native int stopMutexLockProfilingSession(long id, String filepath);
    public static native void forceGarbageCollection();
    public static native int enableCaptureVariableinException(boolean enableException,
            boolean isClassVaribale, boolean isMethodArgs, boolean isLocalVaribale,
            boolean isThreadlocals, int ratecount, int depth, String exceptionblackList);
    public static native int startMemoryLeaksProfileSession(boolean isMemoryLeakEnable,
            long duration, int sessionID, String sessionName, int topNcount, String blackListFqcs,
            String blackListPackag, String whiteListFqcs, String whiteListPackag);
    public static native String stopMemoryLeaksProfileSession(long sessionID, String filepath);
    public static native void setObjectTag(Object obj);
    public static native String getExtendedMatricesFromNative(String hostname, int portnum);

    /** One exception record handed over by the agent, with its exception object. */
    public static final class Captured {
        public final String record;
        public final Object exception;
        public final String threadName;

        Captured(String record, Object exception, String threadName) {
            this.record = record;
            this.exception = exception;
            this.threadName = threadName;
        }
    }

    private static final List<Captured> CAPTURED = Collections.synchronizedList(new ArrayList<>());
    private static final List<Object> VALUE_REQUESTS = Collections.synchronizedList(new ArrayList<>());

    private static volatile boolean throwFromCallback;

    /**
     * Makes onExceptionOccured, after recording, handle one exception of its
     * own and then throw another, as a faulty control class would.
     */
    public static void setThrowFromCallback(boolean on) {
        throwFromCallback = on;
    }

    public static void onExceptionOccured(String record, Object exception) {
        CAPTURED.add(new Captured(record, exception, Thread.currentThread().getName()));
        if (throwFromCallback) {
            try {
                throw new IllegalArgumentException("handled by the control class");
            } catch (IllegalArgumentException handled) {
                // handled here
            }
            throw new IllegalStateException("thrown by the control class");
        }
    }

    public static String getobjectValue(Object obj) {
        VALUE_REQUESTS.add(obj);
        return String.valueOf(obj);
    }

    public static List<Captured> captured() {
        synchronized (CAPTURED) {
            return new ArrayList<>(CAPTURED);
        }
    }

    public static int valueRequestCount() {
        return VALUE_REQUESTS.size();
    }

    public static void clearRecorded() {
        CAPTURED.clear();
        VALUE_REQUESTS.clear();
    }
}
