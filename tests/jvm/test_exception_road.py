"""The exception road in a real JVM: catch-site filter, black list, rate limit,
capture switched off, a control class that throws, and many threads throwing
while capture is switched on and off."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402
import exceptionworkload as ew  # noqa: E402


def messages(run, function):
    """Messages of the trace records written by one function."""
    return [cols[9] for cols in run.trace_records() if cols[7] == function]


class ExceptionRoad(jvmharness.JvmTestCase):
    def test_filters_and_black_list(self):
        r, out = ew.run(self, ["filters"], options="vxHome={home},logLevel=4")
        self.assertEqual(out.enables, [1, 1])
        self.assertEqual(out.results["sun-caught"], "true")
        self.assertEqual(out.results["uncaught-reached"], "true")
        # Black-listed (npe), caught in Sun.Misc.Handler (sun), and the
        # black-listed class held back later by the limit it was counted in (npe2).
        self.assertEqual([c.tag for c in out.captured], ["app", "uncaught", "arith"])
        uncaught = out.by_tag("uncaught")[0]
        self.assertEqual(uncaught.thread, "uncaught-thread")
        log = messages(r, "ExceptionCallback")
        self.assertIn("Default exception class Sun.Misc.Handler  Ljava/lang/IllegalStateException;", log)
        self.assertIn("exception class java.lang.nullpointerexception found in black list", log)
        self.assertEqual(log.count("exception ratecount exceed"), 1)

    def test_rate_limit_per_class(self):
        r, out = ew.run(self, ["ratelimit"], options="vxHome={home},logLevel=4")
        self.assertEqual([c.tag for c in out.captured], ["io1", "io2", "ise"])
        self.assertEqual(messages(r, "ExceptionCallback").count("exception ratecount exceed"), 1)

    def test_a_lowered_limit_holds_back_a_class_past_it(self):
        # Three IOExceptions with no limit, then a limit of two: the class is
        # past it, so it is held back until its window ends.
        r, out = ew.run(self, ["lowered"], options="vxHome={home},logLevel=4")
        self.assertEqual([c.tag for c in out.captured], ["free1", "free2", "free3", "other"])
        self.assertEqual(messages(r, "ExceptionCallback").count("exception ratecount exceed"), 2)

    def test_capture_switched_on_before_the_vm_is_live_reports_failure(self):
        r, out = ew.run(self, ["early"], flags=("-Djava.system.class.loader=tressel.exceptions.EarlyLoader",))
        self.assertEqual(out.results["early"], "0")
        self.assertEqual(out.captured, [])
        refused = [m for m in messages(r, "Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_"
                                          "enableCaptureVariableinException")]
        self.assertTrue(any("JVMTI_ERROR_WRONG_PHASE" in m for m in refused), refused)

    def test_capture_off_stops_records(self):
        _, out = ew.run(self, ["toggle"])
        self.assertEqual(out.enables, [1, 1, 1])
        self.assertEqual([c.tag for c in out.captured], ["on1", "on2"])

    def test_a_control_class_that_throws_does_not_loop(self):
        # onExceptionOccured handles an exception of its own and then throws
        # another: each is dropped, the application's exception goes on as it
        # was, and each throw of the application gives exactly one record.
        _, out = ew.run(self, ["reentry"])
        self.assertEqual(out.results["reentry-ok"], "50")
        self.assertEqual(sorted(c.tag for c in out.captured), sorted("boom%d" % i for i in range(50)))
        frame0 = out.captured[0].record.split("%7C")[0]
        self.assertTrue(frame0.startswith("tressel.exceptions.ExceptionWorkload$Thrower.run("), frame0)

    def test_many_threads_throwing_while_capture_is_switched(self):
        # -Xcheck:jni reports any JNI misuse of the event (a call with an
        # exception pending, a local reference overflow, bad UTF-8).
        _, out = ew.run(self, ["threads", 8, 150], flags=("-Xcheck:jni",))
        # Every throw was caught; each thread made its 150 at least, and went
        # on only until a record of its kind had come.
        self.assertEqual(out.results["thrown"], out.results["attempted"])
        self.assertGreaterEqual(int(out.results["attempted"]), 8 * 150)
        self.assertGreater(int(out.results["mine"]), 0)
        self.assertEqual(out.results["foreign"], "0", "\n".join(out.foreign))
        self.assertEqual(out.results["malformed"], "0")
        self.assertEqual(out.results["after"], "1")


if __name__ == "__main__":
    jvmharness.main()
