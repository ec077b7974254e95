package Sun.Misc;

/** A handler whose class name starts with "Sun." (any letter case drops the event). */
public final class Handler {
    private Handler() {}

    /** Runs the task and catches what it throws; returns the exception caught. */
    public static RuntimeException catching(Runnable task) {
        try {
            task.run();
        } catch (RuntimeException e) {
            return e;
        }
        return null;
    }
}
