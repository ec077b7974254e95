package tressel.exceptions;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

/**
 * A system class loader (-Djava.system.class.loader) that switches exception
 * capture on from its constructor, which the VM runs before it is live.
 */
public final class EarlyLoader extends ClassLoader {
    static volatile int enableResult = -1;

    public EarlyLoader(ClassLoader parent) {
        super(parent);
        enableResult = VXVeviveZidivProfiling.enableCaptureVariableinException(true, false, false,
                false, false, 0, 5, "[]");
    }
}
