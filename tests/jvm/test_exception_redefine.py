"""Exception records after a class is redefined (what a Java agent's
Instrumentation.redefineClasses and a debugger's hot swap do): the record
shows the lines and local names of the version that threw, and a local whose
type the new version changed is still captured, never the record lost.

The test writes three versions of one class whose method keeps its length in
bytecodes (so the method id and code length stay what they were): the second
moves the throw down and renames a local, the third turns an int local into a
float. Each is compiled with javac -g into a folder of its own; a Java agent
made here (Premain-Class, Can-Redefine-Classes) redefines the class with the
bytes of the next version between throws."""
import os
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402
import exceptionworkload as ew  # noqa: E402

decode = ew.exception_record.decode

TARGET = {
    "v1": """package tressel.redefine;

public final class Target {
    private Target() {}

    public static int run(int seed) {
        int count = seed + 1;
        int mark = -seed;
        if (count > 0) {
            throw new IllegalStateException("v1");
        }
        return count;
    }
}
""",
    # The throw three lines further down, the local count named total.
    "v2": """package tressel.redefine;

public final class Target {
    private Target() {}

    public static int run(int seed) {
        int total = seed + 1;
        int mark = -seed;
        if (total > 0) {
            // moved down
            // by three lines
            // in this version
            throw new IllegalStateException("v2");
        }
        return total;
    }
}
""",
    # mark a float (iload i2f fstore: as long as iload ineg istore).
    "v3": """package tressel.redefine;

public final class Target {
    private Target() {}

    public static int run(int seed) {
        int total = seed + 1;
        float mark = seed;
        if (total > 0) {
            throw new IllegalStateException("v3");
        }
        return total;
    }
}
""",
}

MAIN = """package tressel.redefine;

import com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling;
import java.lang.instrument.ClassDefinition;
import java.lang.instrument.Instrumentation;
import java.nio.file.Files;
import java.nio.file.Paths;

public final class RedefineMain {
    private RedefineMain() {}

    static Instrumentation inst;

    public static void premain(String options, Instrumentation instrumentation) {
        inst = instrumentation;
    }

    static void throwOnce() {
        try {
            Target.run(20);
        } catch (IllegalStateException e) {
            // expected
        }
    }

    /** Throws with version 1, then with each version named on the command line. */
    public static void main(String[] args) throws Exception {
        System.out.println("ENABLE " + VXVeviveZidivProfiling.enableCaptureVariableinException(
                true, false, true, true, false, 0, 2, "[]"));
        for (int i = 0; i < 3; i++) {
            throwOnce();
        }
        for (String folder : args) {
            byte[] bytes = Files.readAllBytes(Paths.get(folder, "tressel", "redefine", "Target.class"));
            inst.redefineClasses(new ClassDefinition(Target.class, bytes));
            for (int i = 0; i < 3; i++) {
                throwOnce();
            }
        }
        for (VXVeviveZidivProfiling.Captured c : VXVeviveZidivProfiling.captured()) {
            System.out.println("CAPTURED " + ((Throwable) c.exception).getMessage() + "\\t" + c.record);
        }
        System.out.println("DONE");
    }
}
"""


def javac():
    return os.path.join(os.path.dirname(jvmharness.JAVA), "javac") if os.sep in jvmharness.JAVA \
        else "javac"


def throw_line(source):
    return next(n for n, line in enumerate(source.split("\n"), start=1) if "throw new" in line)


class Redefinition(jvmharness.JvmTestCase):
    def build(self, tmp):
        """Compiles the three versions and the agent; returns the agent jar."""
        for version, source in TARGET.items():
            src = os.path.join(tmp, "src-" + version, "Target.java")
            os.makedirs(os.path.dirname(src))
            with open(src, "w") as f:
                f.write(source)
            subprocess.run([javac(), "-g", "-d", os.path.join(tmp, version), src], check=True)
        main = os.path.join(tmp, "src-main", "RedefineMain.java")
        os.makedirs(os.path.dirname(main))
        with open(main, "w") as f:
            f.write(MAIN)
        classes = os.path.join(tmp, "main")
        subprocess.run([javac(), "-g", "-cp", os.pathsep.join([jvmharness.CLASSES,
                                                                   os.path.join(tmp, "v1")]),
                        "-d", classes, main], check=True)
        jar = os.path.join(tmp, "redefiner.jar")
        with zipfile.ZipFile(jar, "w") as z:
            z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"
                       "Premain-Class: tressel.redefine.RedefineMain\n"
                       "Can-Redefine-Classes: true\n\n")
            for name in os.listdir(os.path.join(classes, "tressel", "redefine")):
                z.write(os.path.join(classes, "tressel", "redefine", name),
                        "tressel/redefine/" + name)
        return jar

    def test_records_follow_each_redefinition(self):
        tmp = tempfile.mkdtemp(prefix="tressel-redefine-")
        jar = self.build(tmp)
        expected = {
            "v1": [("count", "4", "21"), ("mark", "4", "-20")],
            "v2": [("total", "4", "21"), ("mark", "4", "-20")],
            "v3": [("total", "4", "21"), ("mark", "9", "20.000000")],
        }

        def attempt():
            r = self.run_java("tressel.redefine.RedefineMain",
                              [os.path.join(tmp, "v2"), os.path.join(tmp, "v3")], tmp=tmp,
                              home=jvmharness.make_home(tempfile.mkdtemp(dir=tmp)),
                              options="vxHome={home},logLevel=4",
                              classpath=os.pathsep.join([jvmharness.CLASSES,
                                                         os.path.join(tmp, "v1"), jar]),
                              jvm_flags=("-javaagent:" + jar,))
            self.assertCleanExit(r)
            self.assertIn("ENABLE 1", r.stdout)
            self.assertIn("DONE", r.stdout, r.stdout + r.stderr)
            return (r,)

        def check(r):
            records = {}
            for line in r.stdout.split("\n"):
                if line.startswith("CAPTURED "):
                    version, record = line[len("CAPTURED "):].split("\t", 1)
                    records.setdefault(version, []).append(decode(record))
            # Every throw of every version gave its record (the float local
            # of version 3 read as an int failed the whole record before).
            self.assertEqual({v: len(got) for v, got in records.items()},
                             {"v1": 3, "v2": 3, "v3": 3})
            for version, frames_list in records.items():
                head = "tressel.redefine.Target.run(Target.java:%d)" % throw_line(TARGET[version])
                for frames in frames_list:
                    top = frames[0]
                    self.assertEqual(top.head, head, version)
                    self.assertEqual([(i.name, i.code, i.value) for i in top.args],
                                     [("seed", "4", "20")], version)
                    self.assertEqual([(i.name, i.code, i.value) for i in top.locals],
                                     expected[version], version)

        # The runs share the compiled classes; each VM has a home (and trace
        # log) of its own.
        ew.until_values(attempt, check, ["main"])

if __name__ == "__main__":
    jvmharness.main()
