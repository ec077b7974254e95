package tressel.memleak;

/** Objects the workload keeps alive across collections: the leak to be found. */
public final class Leaky {
    final long a;
    final long b;

    public Leaky(long a) {
        this.a = a;
        this.b = a * 31;
    }
}
