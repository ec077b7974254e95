package tressel.natives;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;

/**
 * Calls the control natives named on the command line, in order, and prints
 * one line "call=result" each. A call may name a variant after a colon that
 * passes null for one of its strings. Anything thrown out of a native is
 * printed as "call=THROWN ..." (the natives must never throw).
 */
public final class NativeCalls {
    private NativeCalls() {}

    // Ids that show signed and 64-bit formatting in the trace lines.
    static final long LOCK_ID = -(1L << 40);
    static final int MEMORY_ID = -9;

    static long collections() {
        long n = 0;
        for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
            n += Math.max(0, gc.getCollectionCount());
        }
        return n;
    }

    static String s(String variant, String which, String value) {
        return which.equals(variant) ? null : value;
    }

    static Object call(String name, String v) {
        switch (name) {
            case "startLock":
                return VXVeviveZidivProfiling.startMutexLockProfilingSession(LOCK_ID,
                        s(v, "nullName", "lock-session"), 120, 5, 100, 10, 50, 100, 10,
                        s(v, "nullPath", "stacks.txt"));
            case "startSummary":
                return VXVeviveZidivProfiling.startMutexLockSummarySession(LOCK_ID);
            case "stopSummary":
                return VXVeviveZidivProfiling.stopMutexLockSummarySession(LOCK_ID);
            case "startDetail":
                return VXVeviveZidivProfiling.startMutexLockDetailSession(LOCK_ID);
            case "stopDetail":
                return VXVeviveZidivProfiling.stopMutexLockDetailSession(LOCK_ID);
            case "stopLock":
                return VXVeviveZidivProfiling.stopMutexLockProfilingSession(LOCK_ID,
                        s(v, "nullPath", "lockreport.json"));
            case "gc": {
                long before = collections();
                VXVeviveZidivProfiling.forceGarbageCollection();
                return collections() > before ? "collected" : "not collected";
            }
            case "captureOn":
                return VXVeviveZidivProfiling.enableCaptureVariableinException(true, true, true,
                        true, true, 5, 10, s(v, "nullList", "[Foo,Bar]"));
            case "captureOff":
                return VXVeviveZidivProfiling.enableCaptureVariableinException(false, false, false,
                        false, false, 5, 10, s(v, "nullList", "[]"));
            case "startMemory":
                return VXVeviveZidivProfiling.startMemoryLeaksProfileSession(true, 60, MEMORY_ID,
                        s(v, "nullName", "memory-session"), 10, s(v, "nullBlackFqcs", ""),
                        s(v, "nullBlackPackages", ""), s(v, "nullWhiteFqcs", ""),
                        s(v, "nullWhitePackages", ""));
            case "stopMemory":
                return VXVeviveZidivProfiling.stopMemoryLeaksProfileSession(MEMORY_ID,
                        s(v, "nullPath", "memreport.json"));
            case "tag":
                VXVeviveZidivProfiling.setObjectTag(new Object());
                return "void";
            case "probe": {
                // Whether an exception thrown here now reaches the control class.
                IllegalStateException thrown = CaptureToggle.throwAndCatch("probe");
                return CaptureToggle.handedOver(thrown);
            }
            case "metrics":
                // Remote port 1: no connection is expected to match.
                return VXVeviveZidivProfiling.getExtendedMatricesFromNative(null, 1);
            default:
                throw new IllegalArgumentException("unknown call " + name);
        }
    }

    public static void main(String[] args) {
        for (String arg : args) {
            int colon = arg.indexOf(':');
            String name = colon < 0 ? arg : arg.substring(0, colon);
            String variant = colon < 0 ? "" : arg.substring(colon + 1);
            String result;
            try {
                result = String.valueOf(call(name, variant));
            } catch (Throwable t) {
                result = "THROWN " + t;
            }
            System.out.println(arg + "=" + result);
        }
        System.out.println("done");
    }
}
