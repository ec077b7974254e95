package tressel.scenarios;

/** Prints the process id, so that a checker can match the trace-log file name. */
public final class ShowPid {
    public static void main(String[] args) {
        System.out.println("pid: " + ProcessHandle.current().pid());
    }
}
