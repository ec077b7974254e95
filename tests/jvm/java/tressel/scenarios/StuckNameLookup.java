package tressel.scenarios;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;

import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * A metrics request by host name whose lookup waits at a name server beside
 * a request by address. The scenario is itself the name server (args[0],
 * port 53; the resolver must be pointed at it): it takes the lookup's query
 * and answers it only after the request by address has returned.
 * Prints "ALONE result", "BESIDE result", "NAMED_STILL_WAITING true/false",
 * "NAMED result" (or "NAMED_ASKED_NO_ONE" when the name request ended
 * without a query).
 */
public final class StuckNameLookup {
    private StuckNameLookup() {}

    /** The reply to a query: its header and question, then an A record for the question's name. */
    static byte[] answer(byte[] q, int len, byte[] addr) {
        int end = 12;
        while (end < len && q[end] != 0) {
            end += (q[end] & 0xFF) + 1;
        }
        end += 1 + 4;
        boolean typeA = q[end - 4] == 0 && q[end - 3] == 1;
        byte[] r = Arrays.copyOf(q, end + (typeA ? 16 : 0));
        r[2] = (byte) (0x80 | (q[2] & 0x01));
        r[3] = (byte) 0x80;
        r[6] = 0;
        r[7] = (byte) (typeA ? 1 : 0);
        r[8] = r[9] = r[10] = r[11] = 0;
        if (typeA) {
            byte[] rr = {(byte) 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            System.arraycopy(rr, 0, r, end, rr.length);
            System.arraycopy(addr, 0, r, end + rr.length, 4);
        }
        return r;
    }

    public static void main(String[] args) throws Exception {
        InetAddress loopback = InetAddress.getByName("127.0.0.1");
        List<AutoCloseable> open = new ArrayList<>();
        DatagramSocket ns = new DatagramSocket(
                new InetSocketAddress(InetAddress.getByName(args[0]), 53));
        open.add(ns);
        try {
            ServerSocket server = new ServerSocket(0, 50, loopback);
            open.add(server);
            for (int i = 0; i < 2; i++) {
                open.add(new Socket(loopback, server.getLocalPort()));
                open.add(server.accept());
            }
            int port = server.getLocalPort();
            System.out.println("ALONE "
                    + VXVeviveZidivProfiling.getExtendedMatricesFromNative("127.0.0.1", port));

            String[] named = new String[1];
            Thread byName = new Thread(() -> {
                named[0] = VXVeviveZidivProfiling.getExtendedMatricesFromNative(
                        "stuck.lookup.test", port);
                // Should the request end without asking, the wait below ends too.
                ns.close();
            });
            byName.start();
            DatagramPacket query = new DatagramPacket(new byte[512], 512);
            try {
                ns.receive(query);
            } catch (SocketException closed) {
                byName.join();
                System.out.println("NAMED_ASKED_NO_ONE " + named[0]);
                return;
            }
            // The lookup waits for its answer now.
            System.out.println("BESIDE "
                    + VXVeviveZidivProfiling.getExtendedMatricesFromNative("127.0.0.1", port));
            System.out.println("NAMED_STILL_WAITING " + byName.isAlive());
            byte[] reply = answer(query.getData(), query.getLength(), loopback.getAddress());
            try {
                ns.send(new DatagramPacket(reply, reply.length, query.getSocketAddress()));
            } catch (SocketException closed) {
                // The request by name has ended already: its lookup gave up.
            }
            byName.join();
            System.out.println("NAMED " + named[0]);
        } finally {
            for (AutoCloseable c : open) {
                c.close();
            }
        }
    }
}
