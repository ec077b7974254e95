package tressel.nodebug;

/**
 * A library compiled without debug information (javac -g:none): its frames
 * have no local-variable tables, so the agent can read none of their values.
 * The exception is thrown two frames down inside it.
 */
public final class NoTables {
    private NoTables() {}

    public static int check(int count, String label) {
        int doubled = count * 2;
        return refuse(doubled, label);
    }

    static int refuse(int value, String label) {
        if (value >= 0) {
            throw new IllegalStateException("refused " + label);
        }
        return value;
    }
}
