package tressel.memleak;

/** Objects that are tagged and then dropped: they die in the next collection. */
public final class Transient {
    final int x;

    public Transient(int x) {
        this.x = x;
    }
}
