"""Both reports of a real JVM written where deployments put them: through a
bind-mounted file and into a writable file of a read-only folder, each in a
private mount namespace (unshare -m, as root); and onto a full file system,
which must leave the previous report whole. The mounts are made by a shell
that then starts java, so they vanish with the JVM."""
import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

# Sets up the mounts named by the arguments, then runs the java command.
BIND = ('mount --make-rprivate / && mount --bind "$0" "$1" && shift && exec "$@"')
READ_ONLY = ('mount --make-rprivate / && mount --bind "$0" "$0" && '
             'mount -o remount,bind,ro "$0" && mount --bind "$1" "$1" && mount -o remount,bind,rw "$1" && shift && exec "$@"')
# A full 64 KiB tmpfs at $0 holding the old report ($TRESSEL_OLD_REPORT);
# after java the report is copied out to $1.
FULL = ('fs=$0; out=$1; shift; mount --make-rprivate / && '
        'mount -t tmpfs -o size=64k tmpfs "$fs" && printf "%s" "$TRESSEL_OLD_REPORT" > "$fs/report.json" && '
        '{ head -c 1048576 /dev/zero > "$fs/filler" 2>/dev/null; true; } && '
        '"$@"; rc=$?; cp "$fs/report.json" "$out"; exit $rc')
OLD_REPORT = '{"sessionid": 1, "lockmap": {}}'


class ReportTargets(jvmharness.JvmTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("private mount namespaces need root and unshare")

    def run_report(self, which, tmp, report, prefix):
        if which == "lock":
            r = self.run_java("tressel.lock.LockStops",
                              args=[report, os.path.join(tmp, "stacks.txt"), 10, 600, "-"],
                              options="vxHome={home},logLevel=1", tmp=tmp, prefix=prefix)
            self.assertCleanExit(r)
            self.assertIn("RESULT stop 1", r.stdout)
        else:
            r = self.run_java("tressel.memleak.MemoryReportOnce", args=[report],
                              jvm_flags=["-XX:+UseSerialGC"], options="vxHome={home},logLevel=1",
                              tmp=tmp, prefix=prefix)
            self.assertCleanExit(r)
            self.assertIn("STOP tressel.memleak.Leaky", r.stdout)
        return r

    def check_report(self, which, text):
        doc = json.loads(text)
        if which == "lock":
            self.assertEqual(doc["sessionname"], "stops")
            self.assertEqual(len(doc["lockmap"]), 1)
        else:
            self.assertEqual(list(doc["topNMemoryleakClass"]), ["tressel.memleak.Leaky"])
            self.assertEqual(doc["topNMemoryleakClass"]["tressel.memleak.Leaky"]["totalCount"], 1000)

    def test_bind_mounted_report_file(self):
        for which in ("lock", "memory"):
            with self.subTest(report=which):
                tmp = tempfile.mkdtemp(prefix="tressel-targets-")
                source = os.path.join(tmp, "source.json")
                report = os.path.join(tmp, "report.json")
                for path in (source, report):
                    with open(path, "w") as fh:
                        fh.write("old")
                os.chmod(source, 0o640)
                self.run_report(which, tmp, report,
                                ["unshare", "-m", "sh", "-c", BIND, source, report])
                # Outside the namespace the mount is gone: the text went into
                # the mounted file, whose mode stayed.
                with open(source) as fh:
                    self.check_report(which, fh.read())
                self.assertEqual(os.stat(source).st_mode & 0o777, 0o640)
                self.assertEqual(sorted(n for n in os.listdir(tmp) if n.endswith(".json")),
                                 ["report.json", "source.json"])

    def test_writable_report_in_a_read_only_folder(self):
        for which in ("lock", "memory"):
            with self.subTest(report=which):
                tmp = tempfile.mkdtemp(prefix="tressel-targets-")
                folder = os.path.join(tmp, "reports")
                os.mkdir(folder)
                report = os.path.join(folder, "report.json")
                with open(report, "w") as fh:
                    fh.write("old")
                self.run_report(which, tmp, report,
                                ["unshare", "-m", "sh", "-c", READ_ONLY, folder, report])
                with open(report) as fh:
                    self.check_report(which, fh.read())
                self.assertEqual(os.listdir(folder), ["report.json"])
                self.assertFalse(re.search(r"Unable to write|Could not write", "".join(
                    self._runs[-1].trace_text())))

    def test_full_file_system_keeps_the_old_report(self):
        for which in ("lock", "memory"):
            with self.subTest(report=which):
                tmp = tempfile.mkdtemp(prefix="tressel-targets-")
                fs = os.path.join(tmp, "fs")
                os.mkdir(fs)
                report = os.path.join(fs, "report.json")
                copy = os.path.join(tmp, "after.json")
                prefix = ["unshare", "-m", "sh", "-c", FULL, fs, copy]
                env = {"TRESSEL_OLD_REPORT": OLD_REPORT}
                if which == "lock":
                    r = self.run_java("tressel.lock.LockStops",
                                      args=[report, os.path.join(tmp, "stacks.txt"), 20, 800, "-"],
                                      options="vxHome={home},logLevel=1", tmp=tmp, prefix=prefix,
                                      env=env)
                    self.assertCleanExit(r)
                    self.assertIn("RESULT stop 0", r.stdout)
                    # Nothing of the failed stop reached the stack file.
                    self.assertFalse(os.path.exists(os.path.join(tmp, "stacks.txt")))
                else:
                    r = self.run_java("tressel.memleak.MemoryReportOnce", args=[report],
                                      jvm_flags=["-XX:+UseSerialGC"],
                                      options="vxHome={home},logLevel=1", tmp=tmp, prefix=prefix,
                                      env=env)
                    self.assertCleanExit(r)
                    # The class list is still the session's result.
                    self.assertIn("STOP tressel.memleak.Leaky", r.stdout)
                with open(copy) as fh:
                    self.assertEqual(fh.read(), OLD_REPORT)
                self.assertRegex(r.trace_text(),
                                 r"(Unable to write the lock report|Could not write the memory "
                                 r"report to) " + re.escape(report) + r" \(.*No space left on device")


if __name__ == "__main__":
    jvmharness.main()
