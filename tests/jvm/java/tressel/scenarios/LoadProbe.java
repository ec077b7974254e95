package tressel.scenarios;

/**
 * Run with the test-only probe agent: prints what the agent's load made
 * (profilers, capture settings, trace level) and the process id.
 */
public final class LoadProbe {
    private static native String describe();

    public static void main(String[] args) {
        System.out.println("probe: " + describe());
        System.out.println("pid: " + ProcessHandle.current().pid());
    }
}
