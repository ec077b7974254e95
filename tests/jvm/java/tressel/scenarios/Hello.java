package tressel.scenarios;

/** Smallest workload: starts, prints, ends. Proves the agent loads and unloads cleanly. */
public final class Hello {
    public static void main(String[] args) {
        System.out.println("hello from the workload");
    }
}
