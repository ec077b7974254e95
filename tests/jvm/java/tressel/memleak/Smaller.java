package tressel.memleak;

/** A second, smaller leak: reported after the larger one. */
public final class Smaller {
    final int x;

    public Smaller(int x) {
        this.x = x;
    }
}
