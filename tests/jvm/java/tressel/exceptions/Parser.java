package tressel.exceptions;

/**
 * Throws from an instance method whose frame holds arguments and locals of
 * every kind the exception record writes, with fields on `this`.
 */
public final class Parser {
    /** One int field. */
    public static final class Inner {
        int x = 1;
    }

    /** Two int fields and an object field. */
    public static final class Point {
        int x;
        int y;
        Inner tag = new Inner();

        Point(int x, int y) {
            this.x = x;
            this.y = y;
        }
    }

    /** An object field and a String field. */
    public static final class Holder {
        Inner inner = new Inner();
        String label = "lbl";
    }

    int count = 3;
    String name = "abc";
    Object next = null;
    Inner inner = new Inner();

    @SuppressWarnings("unused")
    int parse(int a, Holder holder) {
        long big = 5L;
        Point p = new Point(2, 3);
        String txt = null;
        char c = 'A';
        boolean flag = true;
        double d = 2.5;
        float f = 0.1f;
        StringBuilder sb = new StringBuilder("sb%2Cval");
        if (a > 0) {
            throw new IllegalStateException("boom");
        }
        return a;
    }

    /** A static method of one argument that takes one slot. */
    @SuppressWarnings("unused")
    static int single(int only) {
        throw new IllegalArgumentException("single");
    }
}
