package tressel.memleak;

/**
 * Template of the classes made at run time: its class file is copied with
 * the digits of its name replaced, which gives a new class of the same shape.
 */
public final class Gen00000 {
    long value;

    public Gen00000() {
        value = 1;
    }
}
