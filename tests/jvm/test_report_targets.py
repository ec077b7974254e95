"""Both reports of a real JVM written where deployments put them: through a
bind-mounted file and into a writable file of a read-only folder, each in a
private mount namespace (unshare -m, as root); onto a full file system,
which must leave the previous report whole; as a hard-linked report on ext3
(a file system that cannot reserve room without writing), loop-mounted,
where a report that fits replaces the old one and one that does not leaves
the old one and the free room as they were; as a hard-linked report under
a file-size limit the new report passes, which keeps the old one whole; by
a root JVM onto an ext4 whose free blocks are all kept back, which root may
use; by root of a nested user namespace mapping every id onto ext4 and ext3
whose free blocks are all kept back, which it may use only as the reserved
user (otherwise the write fails before it begins); into a report or stack file another user made first in a sticky folder
that all others, or its group, may write, which is refused, named by its
path or by /proc/<pid>/fd/N of another process that holds it (the JVM
user's own held file there is written in place); to
/proc/self/fd/N of a deleted file, which makes no file; and to
/proc/self/fd/N of files renamed since they were opened, which reach the
very files held. The mounts are made by a shell that then starts java, so
they vanish with the JVM."""
import json
import os
import re
import shutil
import subprocess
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
# An ext3 file system from the image $0 mounted at $1 holding the report
# "report.json" ($TRESSEL_OLD_SIZE bytes of "o") under a second name; with
# $TRESSEL_LEAVE set, filled up to that many free bytes. Before and after
# java the free blocks go to $2/free.before and $2/free.after, and after it
# the report (and its link count and length) is copied out to $2.
EXT3 = ('img=$0; fs=$1; out=$2; shift 2; mount --make-rprivate / && '
        'mkfs.ext3 -q -F -m 0 "$img" >/dev/null 2>&1 && mount -o loop "$img" "$fs" && '
        'head -c "$TRESSEL_OLD_SIZE" /dev/zero | tr "\\0" o > "$fs/report.json" && '
        'ln "$fs/report.json" "$fs/archive.json" && '
        '{ [ -z "$TRESSEL_LEAVE" ] || { { head -c 100000000 /dev/zero > "$fs/filler"; '
        'while head -c 1024 /dev/zero >> "$fs/filler"; do :; done; } 2>/dev/null; '
        'truncate -s "-$TRESSEL_LEAVE" "$fs/filler" && sync; }; } && '
        'stat -f -c %f "$fs" > "$out/free.before" && "$@"; rc=$?; sync; '
        'stat -f -c %f "$fs" > "$out/free.after"; cp "$fs/report.json" "$out/after.json"; '
        'stat -c "%h %s" "$fs/report.json" > "$out/stat"; exit $rc')
# An ext4 file system ($TRESSEL_FS where set: ext3) from the image $0 mounted
# at $1 (with the further mount options $TRESSEL_MOUNT_OPTIONS) with 20% of its blocks kept back, filled by
# another user (nobody) until only the kept blocks are free. With
# $TRESSEL_OLD_FILES set it first holds an empty report, hard-linked (so it
# is written in place), and an empty stack file (appended to): neither holds
# a block, so any text written needs a kept one. The free and
# usable blocks go to $2/room before java; after it the report and the stack
# file on that file system are copied out to $2 (report.after, stacks.after)
# where they exist.
KEPT = ('img=$0; fs=$1; out=$2; shift 2; mount --make-rprivate / && '
        'mkfs.${TRESSEL_FS:-ext4} -q -F -m 20 "$img" >/dev/null 2>&1 && '
        'mount -o "loop${TRESSEL_MOUNT_OPTIONS:+,$TRESSEL_MOUNT_OPTIONS}" "$img" "$fs" && '
        '{ [ -z "$TRESSEL_OLD_FILES" ] || { : > "$fs/report.json" && '
        'ln "$fs/report.json" "$fs/archive.json" && : > "$fs/stacks.txt"; }; } && '
        'chmod 777 "$fs" && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
        '\'{ head -c 100000000 /dev/zero > "$0/filler"; '
        'while head -c 1024 /dev/zero >> "$0/filler"; do :; done; } 2>/dev/null; sync\' "$fs" && '
        'stat -f -c "%f %a" "$fs" > "$out/room" && "$@"; rc=$?; '
        '{ cp "$fs/report.json" "$out/report.after"; cp "$fs/stacks.txt" "$out/stacks.after"; '
        '} 2>/dev/null; exit $rc')
# KEPT with java run as root of a user namespace of its own whose maps cover
# every id ("0 0 4294967295", as the first namespace's do), written from
# outside once the namespace is made; inside, before java, the namespace's
# maps and its file's inode go to $2/nested.
KEPT_NESTED = KEPT.replace(
    '"$@"; rc=$?',
    'd=$(mktemp -d) && mkfifo "$d/made" "$d/mapped" && '
    '{ unshare -U sh -c \'echo > "$0/made"; read x < "$0/mapped"; '
    '{ cat /proc/self/uid_map /proc/self/gid_map; stat -L -c %i /proc/self/ns/user; } '
    '> "$1/nested"; shift; exec "$@"\' "$d" "$out" "$@" & } && p=$! && read x < "$d/made" && '
    'echo "0 0 4294967295" > /proc/$p/uid_map && echo "0 0 4294967295" > /proc/$p/gid_map && '
    'echo > "$d/mapped" && wait $p; rc=$?; rm -rf "$d"')
assert KEPT_NESTED != KEPT
# Holds the file $0 open as descriptor 9, deletes it, then runs java.
HELD_DELETED = 'exec 9<"$0" && rm "$0" && exec "$@"'
# Holds the files $0 and $1 open as descriptors 9 and 8, renames each to its
# name with ".moved" added, then runs java.
HELD_RENAMED = ('exec 9<"$0" 8<"$1" && mv "$0" "$0.moved" && mv "$1" "$1.moved" && shift && '
                'exec "$@"')
NOBODY = 65534


class ReportTargets(jvmharness.JvmTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("private mount namespaces need root and unshare")

    def start_report(self, which, tmp, report, prefix=(), env=None, stacks=None):
        """Runs a session of `which` ("lock" or "memory") stopped with the
        report path `report`; checks that the JVM ended cleanly and that the
        stop gave what it gives whether or not the report was written (the
        memory stop returns its class list either way)."""
        if which == "lock":
            r = self.run_java("tressel.lock.LockStops",
                              args=[report, stacks or os.path.join(tmp, "stacks.txt"), 10, 600,
                                    "-"],
                              options="vxHome={home},logLevel=1", tmp=tmp, prefix=prefix, env=env)
        else:
            r = self.run_java("tressel.memleak.MemoryReportOnce", args=[report],
                              jvm_flags=["-XX:+UseSerialGC"], options="vxHome={home},logLevel=1",
                              tmp=tmp, prefix=prefix, env=env)
        self.assertCleanExit(r)
        if which == "memory":
            self.assertIn("STOP tressel.memleak.Leaky", r.stdout)
        return r

    def failure_line(self, which, report):
        """The start of the trace line of a report that was not written."""
        return ("Unable to write the lock report " if which == "lock" else
                "Could not write the memory report to ") + report

    def run_report(self, which, tmp, report, prefix):
        r = self.start_report(which, tmp, report, prefix)
        if which == "lock":
            self.assertIn("RESULT stop 1", r.stdout)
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

    def ext3_missing(self):
        """Why no ext3 image can be loop-mounted here, or None."""
        tmp = tempfile.mkdtemp(prefix="tressel-targets-")
        try:
            img = os.path.join(tmp, "probe.img")
            with open(img, "wb") as fh:
                fh.truncate(4 << 20)
            os.mkdir(os.path.join(tmp, "fs"))
            probe = subprocess.run(
                ["unshare", "-m", "sh", "-c", 'mount --make-rprivate / && '
                 'mkfs.ext3 -q -F "$0" && mount -o loop "$0" "$1"', img,
                 os.path.join(tmp, "fs")], capture_output=True, text=True)
            return None if probe.returncode == 0 else (probe.stderr.strip() or "no ext3")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    @staticmethod
    def image_folder(kind, mib):
        """A new temporary folder with an empty image file of `mib` MiB for a
        file system of `kind`, the folder `fs` to mount it at and the report's
        path in that: (folder, image, fs, report)."""
        tmp = tempfile.mkdtemp(prefix="tressel-targets-")
        img = os.path.join(tmp, kind + ".img")
        with open(img, "wb") as fh:
            fh.truncate(mib << 20)
        fs = os.path.join(tmp, "fs")
        os.mkdir(fs)
        return tmp, img, fs, os.path.join(fs, "report.json")

    def run_on_ext3(self, which, old_size, leave=None):
        """Runs one report onto a hard-linked report on a fresh ext3; returns
        the run and what the shell copied out: the report after java, its
        link count and length, and the free blocks before and after."""
        tmp, img, fs, report = self.image_folder("ext3", 4)
        env = {"TRESSEL_OLD_SIZE": str(old_size)}
        if leave is not None:
            env["TRESSEL_LEAVE"] = str(leave)
        prefix = ["unshare", "-m", "sh", "-c", EXT3, img, fs, tmp]
        r = self.start_report(which, tmp, report, prefix, env)
        out = {}
        for name in ("after.json", "stat", "free.before", "free.after"):
            with open(os.path.join(tmp, name)) as fh:
                out[name] = fh.read()
        return r, report, out

    def test_hard_linked_report_on_ext3(self):
        missing = self.ext3_missing()
        if missing:
            self.skipTest("no ext3 on a loop device here: " + missing)
        for which in ("lock", "memory"):
            with self.subTest(report=which, case="replaced"):
                r, report, out = self.run_on_ext3(which, 8192)
                if which == "lock":
                    self.assertIn("RESULT stop 1", r.stdout)
                self.check_report(which, out["after.json"])
                self.assertEqual(out["stat"].split()[0], "2")
                self.assertNotRegex(r.trace_text(), r"Unable to write|Could not write")
            with self.subTest(report=which, case="does not fit"):
                # An empty report, 3 KB free (none for the short memory
                # report): the stop fails, and the report and the free room
                # are as they were.
                r, report, out = self.run_on_ext3(which, 0, leave=3072 if which == "lock" else 0)
                if which == "lock":
                    self.assertIn("RESULT stop 0", r.stdout)
                    self.assertFalse(os.path.exists(os.path.join(r.tmp, "stacks.txt")))
                self.assertEqual(out["after.json"], "")
                self.assertEqual(out["stat"].split(), ["2", "0"])
                self.assertEqual(out["free.after"], out["free.before"])
                self.assertRegex(r.trace_text(), re.escape(self.failure_line(which, report)) +
                                 r" \(.*No space left on device")

    def test_root_jvm_writes_into_the_blocks_kept_back(self):
        """A root JVM (the reserved user by default) writes its reports and
        stack file on an ext4 whose free blocks are all kept back, as the
        kernel lets it."""
        if not shutil.which("setpriv"):
            self.skipTest("setpriv (util-linux) is needed to fill the disk as another user")
        missing = self.ext3_missing()
        if missing:
            self.skipTest("no loop-mounted ext file system here: " + missing)
        for which in ("lock", "memory"):
            with self.subTest(report=which):
                tmp, img, fs, report = self.image_folder("ext4", 16)
                os.chmod(tmp, 0o755)
                prefix = ["unshare", "-m", "sh", "-c", KEPT, img, fs, tmp]
                r = self.start_report(which, tmp, report, prefix,
                                      stacks=os.path.join(fs, "stacks.txt"))
                with open(os.path.join(tmp, "room")) as fh:
                    free, usable = (int(n) for n in fh.read().split())
                # Only the kept blocks were free (1 KiB blocks on 16 MiB).
                self.assertLess(usable, 16)
                self.assertGreater(free, 2000)
                self.assertNotRegex(r.trace_text(), r"Unable to write|Could not write")
                with open(os.path.join(tmp, "report.after")) as fh:
                    self.check_report(which, fh.read())
                if which == "lock":
                    self.assertIn("RESULT stop 1", r.stdout)
                    with open(os.path.join(tmp, "stacks.after")) as fh:
                        self.assertRegex(fh.read(), r"^\d+=\[")

    def test_root_of_a_nested_user_namespace_uses_the_kept_blocks_only_as_the_reserved_user(self):
        """A JVM run as root of a user namespace of its own, whose maps
        cover every id as the first namespace's do, writes a hard-linked
        report in place and appends to a stack file on an ext4 whose free
        blocks are all kept back. Its capabilities hold only in its own
        namespace, so the kernel lets it use the kept blocks only as the
        reserved user: with the default (root) the files are written; with
        another reserved user each write fails before it begins (at the
        room check), never midway, and the files stay empty."""
        if not shutil.which("setpriv"):
            self.skipTest("setpriv (util-linux) is needed to fill the disk as another user")
        missing = self.ext3_missing()
        if missing:
            self.skipTest("no loop-mounted ext file system here: " + missing)
        cases = [(kind, which, reserved) for kind in ("ext4", "ext3") for which in ("lock", "memory")
                 for reserved in ("", "resuid=1234")]
        for kind, which, reserved in cases:
            with self.subTest(fs=kind, report=which, options=reserved or "defaults"):
                tmp, img, fs, report = self.image_folder(kind, 16)
                os.chmod(tmp, 0o755)
                prefix = ["unshare", "-m", "sh", "-c", KEPT_NESTED, img, fs, tmp]
                r = self.start_report(which, tmp, report, prefix,
                                      env={"TRESSEL_MOUNT_OPTIONS": reserved,
                                           "TRESSEL_OLD_FILES": "1", "TRESSEL_FS": kind},
                                      stacks=os.path.join(fs, "stacks.txt"))
                with open(os.path.join(tmp, "nested")) as fh:
                    uid_map, gid_map, inode = fh.read().split("\n")[:3]
                if uid_map.split() != ["0", "0", "4294967295"]:
                    self.skipTest("no user namespace mapping every id here: " + uid_map)
                self.assertEqual(gid_map.split(), ["0", "0", "4294967295"])
                self.assertNotEqual(int(inode), os.stat("/proc/self/ns/user").st_ino)
                with open(os.path.join(tmp, "room")) as fh:
                    free, usable = (int(n) for n in fh.read().split())
                self.assertLess(usable, 16)
                self.assertGreater(free, 2000)
                trace = r.trace_text()
                with open(os.path.join(tmp, "report.after")) as fh:
                    after = fh.read()
                with open(os.path.join(tmp, "stacks.after")) as fh:
                    stacks = fh.read()
                if not reserved:
                    self.assertNotRegex(trace, r"Unable to write|Could not write")
                    self.check_report(which, after)
                    if which == "lock":
                        self.assertIn("RESULT stop 1", r.stdout)
                        self.assertRegex(stacks, r"^\d+=\[")
                    continue
                self.assertEqual((after, stacks), ("", ""))
                self.assertNotIn("(write: ", trace)
                self.assertRegex(trace, re.escape(self.failure_line(which, report)) +
                                 r" \((room|reserve): No space left on device\)")
                if which == "lock":
                    self.assertIn("RESULT stop 0", r.stdout)

    def test_hard_linked_report_under_a_file_size_limit_keeps_its_text(self):
        """A hard-linked 30 KB lock report (written in place) under a
        file-size limit of 4 KiB (`ulimit -f 4` in bash) that the new report
        passes: the stop fails before anything is written, the old report
        keeps its 30 KB and no stack line is appended."""
        if not shutil.which("prlimit"):
            self.skipTest("prlimit (util-linux) is needed to set the file-size limit")
        tmp = tempfile.mkdtemp(prefix="tressel-targets-")
        report = os.path.join(tmp, "report.json")
        old = "o" * 30000
        with open(report, "w") as fh:
            fh.write(old)
        os.link(report, os.path.join(tmp, "archive.json"))
        stacks = os.path.join(tmp, "stacks.txt")
        r = self.start_report("lock", tmp, report, ["prlimit", "--fsize=4096", "--"],
                              stacks=stacks)
        self.assertIn("RESULT stop 0", r.stdout)
        with open(report) as fh:
            self.assertEqual(fh.read(), old)
        self.assertEqual(os.stat(report).st_nlink, 2)
        self.assertFalse(os.path.exists(stacks))
        self.assertIn(self.failure_line("lock", report) + " (limit: File too large)",
                      r.trace_text())

    def shared_folder(self, tmp, mode=0o1777, group=0):
        """A sticky folder in `tmp` of the given mode and group, which others
        may enter."""
        os.chmod(tmp, 0o755)
        shared = os.path.join(tmp, "shared")
        os.mkdir(shared)
        os.chown(shared, 0, group)
        os.chmod(shared, mode)
        return shared

    def made_first(self, path):
        """An empty 0600 file at `path`, made by another user."""
        with open(path, "w"):
            pass
        os.chmod(path, 0o600)
        os.chown(path, NOBODY, NOBODY)

    def assert_untouched(self, path):
        st = os.stat(path)
        self.assertEqual((st.st_size, st.st_uid, st.st_mode & 0o7777), (0, NOBODY, 0o600))

    def test_files_another_user_made_first_in_a_shared_sticky_folder_are_refused(self):
        # A folder all may write, and one its group may write, whose group
        # the other user is in.
        for folder, mode, group in (("world-writable", 0o1777, 0),
                                    ("group-writable", 0o1770, NOBODY)):
            for which in ("lock report", "stack file", "memory report"):
                with self.subTest(folder=folder, file=which):
                    self.check_made_first_refused(which, mode, group)

    def check_made_first_refused(self, which, mode, group):
        tmp = tempfile.mkdtemp(prefix="tressel-targets-")
        shared = self.shared_folder(tmp, mode, group)
        report = os.path.join(shared, "report.json")
        stacks = os.path.join(shared if which == "stack file" else tmp, "stacks.txt")
        planted = stacks if which == "stack file" else report
        self.made_first(planted)
        self.check_refused(which, tmp, shared, planted, report, stacks)

    def check_refused(self, which, tmp, shared, planted, report, stacks):
        """Runs the session of `which` with `report` and `stacks`: the stop
        refuses the planted file with "(resolve: Permission denied)", its
        text kept and nothing else made in the shared folder."""
        r = self.start_report("memory" if which == "memory report" else "lock", tmp,
                              report, stacks=stacks)
        if which == "memory report":
            line = self.failure_line("memory", report)
        else:
            self.assertIn("RESULT stop 0", r.stdout)
            line = ("Unable to write the stack file " + stacks if which == "stack file"
                    else self.failure_line("lock", report))
        self.assert_untouched(planted)
        self.assertEqual(os.listdir(shared), [os.path.basename(planted)])
        self.assertIn(line + " (resolve: Permission denied)", r.trace_text())

    def hold(self, *paths):
        """Starts another process of the JVM's user that holds each of `paths`
        open (inherited descriptors, so they are open once it runs); returns
        their /proc/<pid>/fd/N paths. The process is ended after the test."""
        fds = [os.open(path, os.O_RDONLY) for path in paths]
        try:
            holder = subprocess.Popen(["sleep", "infinity"], pass_fds=fds)
        finally:
            for fd in fds:
                os.close(fd)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        return ["/proc/%d/fd/%d" % (holder.pid, fd) for fd in fds]

    def test_held_files_another_user_made_first_in_a_shared_sticky_folder_are_refused(self):
        """A report or stack file that another user made first in a sticky
        folder all may write, held open by another process of the JVM's user
        and given as /proc/<pid>/fd/N, is judged by the folder it has its
        name in, as that name would be: refused, its text kept."""
        for which in ("lock report", "stack file", "memory report"):
            with self.subTest(file=which):
                tmp = tempfile.mkdtemp(prefix="tressel-targets-")
                shared = self.shared_folder(tmp)
                planted = os.path.join(shared, "stacks.txt" if which == "stack file"
                                       else "report.json")
                self.made_first(planted)
                (held,) = self.hold(planted)
                report = os.path.join(tmp, "report.json") if which == "stack file" else held
                stacks = held if which == "stack file" else os.path.join(tmp, "stacks.txt")
                self.check_refused(which, tmp, shared, planted, report, stacks)

    def test_own_held_files_in_a_shared_sticky_folder_are_written_in_place(self):
        """The JVM user's own report and stack file in a sticky folder all may
        write, held by another process and given as /proc/<pid>/fd/N: the
        report goes into the very file held (the same inode), the stack
        lines are appended to it, and no other file is made."""
        for which in ("lock", "memory"):
            with self.subTest(report=which):
                tmp = tempfile.mkdtemp(prefix="tressel-targets-")
                shared = self.shared_folder(tmp)
                report, stacks = (os.path.join(shared, n) for n in ("report.json", "stacks.txt"))
                with open(report, "w") as fh:
                    fh.write("old\n" * 2000)
                open(stacks, "w").close()
                inode = os.stat(report).st_ino
                held_report, held_stacks = self.hold(report, stacks)
                r = self.start_report(which, tmp, held_report, stacks=held_stacks)
                self.assertNotRegex(r.trace_text(), r"Unable to write|Could not write")
                self.assertEqual(os.stat(report).st_ino, inode)
                with open(report) as fh:
                    self.check_report(which, fh.read())
                if which == "lock":
                    self.assertIn("RESULT stop 1", r.stdout)
                    with open(stacks) as fh:
                        self.assertRegex(fh.read(), r"^\d+=\[at ")
                self.assertEqual(sorted(os.listdir(shared)), ["report.json", "stacks.txt"])

    def test_descriptor_path_of_a_deleted_file_makes_no_file(self):
        for which in ("lock", "memory"):
            with self.subTest(report=which):
                tmp = tempfile.mkdtemp(prefix="tressel-targets-")
                gone = os.path.join(tmp, "del.json")
                with open(gone, "w") as fh:
                    fh.write("old")
                report = "/proc/self/fd/9"
                r = self.start_report(which, tmp, report, ["sh", "-c", HELD_DELETED, gone])
                if which == "lock":
                    self.assertIn("RESULT stop 0", r.stdout)
                self.assertEqual([n for n in os.listdir(tmp) if "del" in n], [])
                self.assertIn(self.failure_line(which, report) +
                              " (resolve: No such file or directory)", r.trace_text())

    def test_descriptor_paths_of_renamed_files_reach_the_files_held(self):
        # The report and the stack file are /proc/self/fd/9 and 8, of files
        # renamed since the descriptors were opened: the report goes into
        # the very file descriptor 9 holds (the same inode, under its new
        # name), the stack lines are appended to the one 8 holds, and no
        # file is made at either old name.
        for which in ("lock", "memory"):
            with self.subTest(report=which):
                tmp = tempfile.mkdtemp(prefix="tressel-targets-")
                held = {}
                for name in ("report.json", "stacks.txt"):
                    path = os.path.join(tmp, name)
                    with open(path, "w") as fh:
                        fh.write("old\n" * 2000 if name == "report.json" else "")
                    held[name] = os.stat(path).st_ino
                r = self.start_report(which, tmp, "/proc/self/fd/9",
                                      ["sh", "-c", HELD_RENAMED, os.path.join(tmp, "report.json"),
                                       os.path.join(tmp, "stacks.txt")],
                                      stacks="/proc/self/fd/8")
                if which == "lock":
                    self.assertIn("RESULT stop 1", r.stdout)
                self.assertEqual(sorted(n for n in os.listdir(tmp)
                                        if n.startswith(("report", "stacks"))),
                                 ["report.json.moved", "stacks.txt.moved"])
                report = os.path.join(tmp, "report.json.moved")
                self.assertEqual(os.stat(report).st_ino, held["report.json"])
                with open(report) as fh:
                    self.check_report(which, fh.read())
                if which == "lock":
                    with open(os.path.join(tmp, "stacks.txt.moved")) as fh:
                        self.assertRegex(fh.read(), r"^\d+=\[at ")
                self.assertNotRegex(r.trace_text(), r"Unable to write|Could not write")


if __name__ == "__main__":
    jvmharness.main()
