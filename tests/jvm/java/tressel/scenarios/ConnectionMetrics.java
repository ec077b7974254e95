package tressel.scenarios;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

/**
 * Opens loopback connections inside the JVM and asks the agent for their
 * metrics. Prints one line per request:
 * "CASE name|result or null|descriptor count unchanged (true/false)",
 * then "CONCURRENT mismatches", and the ports it used.
 */
public final class ConnectionMetrics {
    private static final List<AutoCloseable> OPEN = new ArrayList<>();

    private ConnectionMetrics() {}

    static long openDescriptors() throws IOException {
        Path fds = Paths.get("/proc/self/fd");
        try (Stream<Path> s = Files.list(fds)) {
            return s.count();
        }
    }

    /** One request; the descriptor count must be the same before and after it. */
    static void request(String name, String host, int port) throws IOException {
        String result = null;
        boolean same = false;
        // Another thread of the VM may open or close a file meanwhile: a
        // request that keeps or leaks descriptors shows it on every try.
        for (int attempt = 0; attempt < 3 && !same; attempt++) {
            long before = openDescriptors();
            String r = VXVeviveZidivProfiling.getExtendedMatricesFromNative(host, port);
            long after = openDescriptors();
            if (attempt == 0) {
                result = r;
            }
            same = before == after;
        }
        System.out.println("CASE " + name + "|" + result + "|" + same);
    }

    static ServerSocket listen(String addr) throws IOException {
        ServerSocket s = new ServerSocket(0, 50, InetAddress.getByName(addr));
        OPEN.add(s);
        return s;
    }

    static void connect(ServerSocket server, String addr, int clients) throws IOException {
        for (int i = 0; i < clients; i++) {
            Socket c = new Socket(InetAddress.getByName(addr), server.getLocalPort());
            OPEN.add(c);
            OPEN.add(server.accept());
        }
    }

    public static void main(String[] args) throws Exception {
        ServerSocket v4 = listen("127.0.0.1");
        connect(v4, "127.0.0.1", 4);
        ServerSocket v6 = listen("::1");
        connect(v6, "::1", 2);
        ServerSocket idle = listen("127.0.0.1");
        ServerSocket gone = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
        int unused = gone.getLocalPort();
        gone.close();
        int p = v4.getLocalPort();
        System.out.println("PORTS " + p + " " + v6.getLocalPort());

        request("by-address", "127.0.0.1", p);
        request("by-name", "localhost", p);
        request("null-host", null, p);
        request("unused-port", "127.0.0.1", unused);
        request("listener-only", null, idle.getLocalPort());
        request("ipv6-text", "::1", p);
        request("empty-host", "", p);
        request("above-port-range", null, p + 65536);
        request("ipv6-null-host", null, v6.getLocalPort());
        request("address-any-port", "127.0.0.1", 0);
        request("null-host-negative-port", null, -1);

        AtomicInteger mismatches = new AtomicInteger();
        String want = VXVeviveZidivProfiling.getExtendedMatricesFromNative("127.0.0.1", p);
        String wantCount = want == null ? "none" : want.substring(0, want.indexOf(':') + 1);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 4; t++) {
            Thread th = new Thread(() -> {
                for (int i = 0; i < 25; i++) {
                    String r = VXVeviveZidivProfiling.getExtendedMatricesFromNative("127.0.0.1", p);
                    if (r == null || !r.startsWith(wantCount)) {
                        mismatches.incrementAndGet();
                    }
                }
            });
            threads.add(th);
            th.start();
        }
        for (Thread th : threads) {
            th.join();
        }
        System.out.println("CONCURRENT " + mismatches.get());

        for (AutoCloseable c : OPEN) {
            c.close();
        }
    }
}
