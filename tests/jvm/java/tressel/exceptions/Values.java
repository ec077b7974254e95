package tressel.exceptions;

/**
 * Throws from an instance method whose fields and variables hold the kinds
 * the record writes in special ways: byte and short values, static fields,
 * arrays, null String and StringBuilder fields, plain Objects, and an object
 * whose class declares no fields of its own; and a superclass method called on
 * an object of its subclass.
 */
public final class Values {
    /** One int field. */
    static class Base {
        int z = 4;
    }

    /** Declares nothing; its superclass's fields stand for it. */
    static final class Empty extends Base {}

    /** Has a subclass; its method throws with `this` being a Square. */
    static class Shape {
        int sides = 3;

        void fail() {
            throw new IllegalStateException("inherited");
        }
    }

    /** A field of its own, which a Shape method does not see. */
    static final class Square extends Shape {
        int edge = 5;
    }

    static int st = 9;
    byte b = -5;
    short s = -300;
    int[] arr = {1};
    String nul = null;
    StringBuilder sbn = null;
    Object plain = new Object();
    Object gone = null;

    @SuppressWarnings("unused")
    void run(byte lb, short ls) {
        int[] la = {1, 2};
        int[] lnull = null;
        Empty e = new Empty();
        Object o = new Object();
        throw new IllegalStateException("values");
    }
}
