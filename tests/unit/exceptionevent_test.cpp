// The exception profiler's Exception event driven in-process on the scripted
// VM, with capture on: the frame walk, arguments, locals, the fields of
// `this` (nested objects, statics, a superclass), thread locals, and the
// hand-off to the control class. Every path must give back each JVMTI buffer
// and delete each local reference it made itself (the local frames around the
// walk are a second net, not the way references go), and leave no Java
// exception pending: on the main path and where the VM refuses a step.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "exceptioncapture.h"
#include "exceptionprofiler.h"
#include "registerprofiler.h"
#include "scriptedvm.h"
#include "stoptimebudget.h"
#include "trace_log.h"
#include "vxAprLog.h"

namespace {

typedef ScriptedVm::Entity Entity;

jvalue intValue(jint i) {
    jvalue v;
    v.j = 0;
    v.i = i;
    return v;
}
jvalue longValue(jlong j) {
    jvalue v;
    v.j = j;
    return v;
}
jvalue doubleValue(jdouble d) {
    jvalue v;
    v.d = d;
    return v;
}

ScriptedVm::Method::Local local(const char* name, const char* sig, jint slot) {
    ScriptedVm::Method::Local l;
    l.name = name;
    l.sig = sig;
    l.slot = slot;
    l.start = 0;
    l.length = 100;
    return l;
}

class ExceptionEvent : public ::testing::Test {
protected:
    // A thread two frames deep in application code, throwing an IOException
    // out of Worker.process(int, String[]) with locals of every kind, caught in
    // Main.main; the thread holds two thread locals.
    void SetUp() override {
        registerProfiler::destroyInstance();

        control = vm.klass("Lcom/quorvane/vxutils/vevivezidiv/VXVeviveZidivProfiling;");
        getobjectValue =
            vm.method(control, "getobjectValue", "(Ljava/lang/Object;)Ljava/lang/String;", true);
        onException = vm.method(control, "onExceptionOccured",
                                "(Ljava/lang/String;Ljava/lang/Object;)V", true);

        // Objects: a Worker (`this`) with fields of each kind, a nested Sub,
        // and a Derived local whose fields are all declared by its superclass.
        Entity* sub = vm.klass("Lapp/Sub;");
        vm.field(sub, "depth", "I");
        Entity* base = vm.klass("Lapp/Base;");
        vm.field(base, "baseId", "J");
        Entity* derived = vm.klass("Lapp/Derived;");
        derived->super = base;
        Entity* worker = vm.klass("Lapp/Worker;");
        worker->sourceFile = "Worker.java";
        vm.field(worker, "count", "I");
        vm.field(worker, "label", "Ljava/lang/String;");
        vm.field(worker, "child", "Lapp/Sub;");
        vm.field(worker, "missing", "Lapp/Sub;");
        vm.field(worker, "data", "[I");
        vm.field(worker, "total", "J", true);
        worker->values["total"] = longValue(90210);

        Entity* self = vm.newObject(worker);
        self->values["count"] = intValue(7);
        self->objects["label"] = vm.newString("alpha");
        Entity* child = vm.newObject(sub);
        child->values["depth"] = intValue(3);
        self->objects["child"] = child;
        Entity* derivedObject = vm.newObject(derived);
        derivedObject->values["baseId"] = longValue(4242);

        ScriptedVm::Method* process =
            ScriptedVm::methodOf(vm.method(worker, "process", "(I[Ljava/lang/String;)V"));
        process->lines = {{0, 40}, {10, 41}};
        process->maxLocals = 8;
        process->argumentsSize = 3;
        process->locals = {
            local("this", "Lapp/Worker;", 0),        local("n", "I", 1),
            local("args", "[Ljava/lang/String;", 2), local("ratio", "D", 3),
            local("text", "Ljava/lang/String;", 5),  local("other", "Lapp/Derived;", 6),
            local("nothing", "Lapp/Sub;", 7)};
        Entity* mainClass = vm.klass("Lapp/Main;");
        ScriptedVm::Method* mainMethod =
            ScriptedVm::methodOf(vm.method(mainClass, "main", "([Ljava/lang/String;)V", true));
        mainMethod->maxLocals = 1;
        mainMethod->argumentsSize = 1;
        mainMethod->locals = {local("argv", "[Ljava/lang/String;", 0)};

        // Thread locals: Thread.threadLocals -> map.table -> entries, one
        // entry slot empty, each entry holding a Session.
        Entity* threadClass = vm.klass("Ljava/lang/Thread;");
        vm.field(threadClass, "threadLocals", "Ljava/lang/ThreadLocal$ThreadLocalMap;");
        Entity* mapClass = vm.klass("Ljava/lang/ThreadLocal$ThreadLocalMap;");
        vm.field(mapClass, "table", "[Ljava/lang/ThreadLocal$ThreadLocalMap$Entry;");
        Entity* entryClass = vm.klass("Ljava/lang/ThreadLocal$ThreadLocalMap$Entry;");
        vm.field(entryClass, "value", "Ljava/lang/Object;");
        Entity* session = vm.klass("Lapp/Session;");
        vm.field(session, "user", "Ljava/lang/String;");
        Entity* sessionObject = vm.newObject(session);
        sessionObject->objects["user"] = vm.newString("carol");
        Entity* entry = vm.newObject(entryClass);
        entry->objects["value"] = sessionObject;
        Entity* map = vm.newObject(mapClass);
        map->objects["table"] = vm.newArray(
            vm.klass("[Ljava/lang/ThreadLocal$ThreadLocalMap$Entry;"), {nullptr, entry});

        threadEntity = vm.newThread("worker-1");
        threadEntity->objects["threadLocals"] = map;
        threadEntity->frames = {ScriptedVm::id(process), ScriptedVm::id(mainMethod)};
        threadEntity->localObjects[{0, 0}] = self;
        threadEntity->localValues[{0, 1}] = intValue(12);
        threadEntity->localObjects[{0, 2}] =
            vm.newArray(vm.klass("[Ljava/lang/String;"), {vm.newString("x")});
        threadEntity->localValues[{0, 3}] = doubleValue(0.5);
        threadEntity->localObjects[{0, 5}] = vm.newString("hello");
        threadEntity->localObjects[{0, 6}] = derivedObject;
        threadEntity->localObjects[{1, 0}] = vm.newArray(vm.klass("[Ljava/lang/String;"), {});
        thread = vm.arg(threadEntity);
        exception = vm.object(vm.klass("Ljava/io/IOException;"));
        catchMethod = vm.method(mainClass, "main", "([Ljava/lang/String;)V", true);

        registerProfiler* rp = registerProfiler::getRPInst();
        rp->setJvmEnv(vm.jvmti());
        rp->enablefeature(feature_exceptionprofiling);
        exceptionProfiler* prof = rp->getExceptionProfiler();
        ASSERT_NE(prof, nullptr);
        prof->setProfilerCaptureObjectType(OBJTYPE_LOCAL_ARGS_CLASS_VARS | OBJTYPE_THREAD_LOCALS);
        prof->setProfilerCaptureObjectDepth(3);
        prof->setProfilerCaptureSTDepth(3);
        ASSERT_TRUE(installSession(true));
        prof->setProfilerStage(exceptionprofiler_start);
    }
    void TearDown() override {
        registerProfiler::destroyInstance();
        EXPECT_EQ(vm.liveGlobals(), 0u) << "the record's class reference is deleted with it";
    }

    // One Exception event; the record handed to the control class, "" when none.
    std::string throwOnce() {
        const int64_t from = stopTimeBudget::nowNs();
        exceptionProfiler::ExceptionCallback(vm.jvmti(), vm.jni(), thread, threadEntity->frames[0],
                                             5, exception, catchMethod, 0);
        eventNs += stopTimeBudget::nowNs() - from;
        if (vm.staticCalls.empty()) return std::string();
        const ScriptedVm::StaticCall& call = vm.staticCalls.back();
        EXPECT_EQ(call.method, ScriptedVm::methodOf(onException));
        EXPECT_EQ(call.args.size(), 2u);
        if (call.args.size() != 2) return std::string();
        EXPECT_EQ(call.args[1], vm.target(exception))
            << "the thrown exception goes with the record";
        return call.args[0]->text;
    }
    // The value reads on the fake VM are charged to the stop-time budget the
    // real time they take, which a loaded machine stretches; the events' own
    // time bounds those charges. A read is left out only when the budget's
    // debt and twice the read's estimate (itself at most the largest charge)
    // pass three quarters of the burst: with less than a quarter of the
    // burst charged, every read was made. Skips the test when a record lacks
    // one of `values` and the events took that long.
    void skipWhereLoadLeftValuesOut(const std::string& record,
                                    const std::vector<const char*>& values) {
        if (eventNs < stopTimeBudget::BURST_NS / 4) return;
        for (const char* value : values) {
            if (record.find(value) == std::string::npos) {
                GTEST_SKIP() << "load stretched the events to " << eventNs / 1000
                             << " us, and the stop-time budget left out the read of " << value;
            }
        }
    }

    // The rule of the event: everything it took is given back by the agent
    // itself, nothing is pending, and every frame it pushed is popped.
    void expectEverythingGivenBack(const std::string& what) {
        EXPECT_EQ(vm.outstanding(), "") << what;
        EXPECT_EQ(vm.freedByFrames, 0) << what << ": references left to the local frames";
        EXPECT_EQ(vm.framesPushed, vm.framesPopped) << what;
    }

public:
    // A session record with every capture switch on; `enable` is its
    // capture-on switch. The record holds its own global reference of the
    // control class, as the control native makes it.
    bool installSession(bool enable) {
        exceptionProfiler* prof = registerProfiler::getRPInst()->getExceptionProfiler();
        return prof->setProfileData(new ExceptionConfig(enable, true, true, true, true, 0, 10,
                                                        {"foo"},
                                                        static_cast<jclass>(vm.newGlobal(control)),
                                                        getobjectValue, onException, vm.vm())) == 1;
    }

    // The scripted world, open to the cases that change it.
    ScriptedVm vm;
    Entity* threadEntity = nullptr;
    jthread thread = nullptr;
    int64_t eventNs = 0;  // wall time spent in this test's events
    jobject exception = nullptr;
    jmethodID catchMethod = nullptr;
    jmethodID onException = nullptr;
    Entity* control = nullptr;
    jmethodID getobjectValue = nullptr;
};

TEST_F(ExceptionEvent, TheFullWalkGivesBackEverythingAndHandsTheRecordOver) {
    const std::vector<const char*> values = {"12",    "0.5",  "hello",  "alpha",
                                             "90210", "4242", "nothing"};
    const std::string record = throwOnce();
    expectEverythingGivenBack("main path");
    ASSERT_EQ(vm.staticCalls.size(), 1u);
    skipWhereLoadLeftValuesOut(record, values);
    if (IsSkipped()) return;
    // What each road read reached the record: frame heads, arguments, locals,
    // fields of `this` (nested, static, superclass) and the thread local.
    for (const char* part : {"app.Worker.process", "Worker.java", "app.Main.main", "12", "0.5",
                             "hello", "alpha", "90210", "4242", "carol", "nothing"})
        EXPECT_NE(record.find(part), std::string::npos) << part << " in " << record;
    EXPECT_GT(vm.framesPushed, 0);

    // A second event reads the method tables from the profiler's cache.
    const std::string again = throwOnce();
    expectEverythingGivenBack("cached tables");
    skipWhereLoadLeftValuesOut(again, values);
    if (IsSkipped()) return;
    EXPECT_EQ(again, record);
}

// With the stop-time budget of value reads spent, the record still goes out
// with its frames, names and lines, and without the values that need a read
// of the stack (thread locals are read without one and stay).
TEST_F(ExceptionEvent, ASpentStopTimeBudgetLeavesValuesOutNotTheRecord) {
    stopTimeBudget& budget = registerProfiler::getRPInst()->getStopBudget();
    stopTimeBudget::turn spent = budget.begin(stopTimeBudget::VALUE_READ);
    ASSERT_TRUE(spent);
    spent.endAt(stopTimeBudget::nowNs() + 2 * stopTimeBudget::DEFAULT_BUDGET_NS);
    const std::string record = throwOnce();
    expectEverythingGivenBack("budget spent");
    ASSERT_EQ(vm.staticCalls.size(), 1u);
    for (const char* part : {"app.Worker.process(Worker.java:40)", "app.Main.main", "carol"})
        EXPECT_NE(record.find(part), std::string::npos) << part << " in " << record;
    for (const char* value : {"12", "0.5", "hello", "alpha", "90210", "4242", "nothing"})
        EXPECT_EQ(record.find(value), std::string::npos) << value << " in " << record;
}

// Every event whose values the budget left out is counted in the warn lines
// of the default trace level: at most one a second as events come, and what
// is still pending when the capture settings change.
TEST_F(ExceptionEvent, ValuesLeftOutAreAllToldByTheTimeCaptureGoesOff) {
    // What earlier cases of this process left pending is told into a trace
    // log of its own first: the count is the process's.
    const int level = vxAprLog::getLevel();
    {
        TempDir before;
        ASSERT_TRUE(openTraceLog(before, 3));
        exceptioncapture::traceValuesPending("earlier cases");
    }
    TempDir home;
    ASSERT_TRUE(openTraceLog(home, 3));
    stopTimeBudget& budget = registerProfiler::getRPInst()->getStopBudget();
    stopTimeBudget::turn spent = budget.begin(stopTimeBudget::VALUE_READ);
    ASSERT_TRUE(spent);
    spent.endAt(stopTimeBudget::nowNs() + 2 * stopTimeBudget::DEFAULT_BUDGET_NS);
    const int64_t secondBefore = stopTimeBudget::nowNs() / leftOutLedger::LINE_NS;
    for (int i = 0; i < 3; ++i) throwOnce();
    const bool oneSecond = stopTimeBudget::nowNs() / leftOutLedger::LINE_NS == secondBefore;
    ASSERT_TRUE(installSession(false));
    const std::string trace = traceOf(home);
    vxAprLog::setLevel(level);
    int lines = 0;
    EXPECT_EQ(toldIn(trace, "|warn|Exception values left out: ", &lines), 3) << trace;
    EXPECT_LE(lines, 3);
    // Within one second only the first event's line is said as the events
    // come; across seconds a later line may have said all that was pending.
    const bool pendingSaid =
        trace.find("|setProfileData|warn|Exception values left out: ") != std::string::npos;
    if (!oneSecond && !pendingSaid)
        GTEST_SKIP() << "load spread the three events over two seconds, and the last line of "
                        "the events said all: nothing was pending when capture went off";
    EXPECT_TRUE(pendingSaid) << "the count pending when capture went off: " << trace;
}

// A class redefined since its method tables were cached: the count the VM
// keeps in java.lang.Class has moved, so the walk reads the new lines and
// local names instead of the cached ones.
TEST_F(ExceptionEvent, ARedefinedClassIsReadAfresh) {
    Entity* classClass = vm.klass("Ljava/lang/Class;");
    vm.field(classClass, "classRedefinedCount", "I");
    Entity* worker = vm.klass("Lapp/Worker;");
    worker->values["classRedefinedCount"] = intValue(0);
    const std::string before = throwOnce();
    skipWhereLoadLeftValuesOut(before, {"n%3A4%3A12"});
    if (IsSkipped()) return;
    EXPECT_NE(before.find("Worker.java:40)"), std::string::npos) << before;
    EXPECT_NE(before.find("n%3A4%3A12"), std::string::npos) << before;

    // The same method id and code length, other lines and another name.
    ScriptedVm::Method* process = ScriptedVm::methodOf(threadEntity->frames[0]);
    process->lines = {{0, 52}, {10, 53}};
    process->locals[1].name = "count";
    worker->values["classRedefinedCount"] = intValue(1);
    const std::string after = throwOnce();
    expectEverythingGivenBack("redefined");
    skipWhereLoadLeftValuesOut(after, {"count%3A4%3A12"});
    if (IsSkipped()) return;
    EXPECT_NE(after.find("Worker.java:52)"), std::string::npos) << after;
    EXPECT_NE(after.find("count%3A4%3A12"), std::string::npos) << after;
    EXPECT_EQ(after.find("n%3A4%3A12"), std::string::npos) << after;
}

// `this` of a Worker method called on an object of a subclass: its fields
// are the declaring class's (and its superclasses'), never the subclass's own.
TEST_F(ExceptionEvent, TheFieldsOfThisAreThoseOfTheMethodsDeclaringClass) {
    Entity* special = vm.klass("Lapp/SpecialWorker;");
    special->super = vm.klass("Lapp/Worker;");
    vm.field(special, "extra", "I");
    Entity* self = vm.newObject(special);
    self->values["count"] = intValue(7);
    self->values["extra"] = intValue(31337);
    threadEntity->localObjects[{0, 0}] = self;
    const std::string record = throwOnce();
    expectEverythingGivenBack("subclass object");
    skipWhereLoadLeftValuesOut(record, {"count%3A4%3A7"});
    if (IsSkipped()) return;
    EXPECT_NE(record.find("count%3A4%3A7"), std::string::npos) << record;
    EXPECT_EQ(record.find("extra"), std::string::npos) << record;
    EXPECT_EQ(record.find("31337"), std::string::npos) << record;
}

// A refusal of the VM along the road: the event gives up, or goes on
// without the refused values, and gives back everything it took either way.
struct Refusal {
    const char* name;
    void (*refuse)(ExceptionEvent& event);
    bool recordHandedOver;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class RefusedStep : public ExceptionEvent, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedStep, GivesBackEverythingToo) {
    GetParam().refuse(*this);
    const std::string record = throwOnce();
    expectEverythingGivenBack(GetParam().name);
    EXPECT_EQ(vm.staticCalls.size(), GetParam().recordHandedOver ? 1u : 0u);
    if (GetParam().recordHandedOver) {
        EXPECT_NE(record.find("app.Worker.process"), std::string::npos) << record;
    }
}

const Refusal kRefusals[] = {
    {"NoLocalVariableTable",
     [](ExceptionEvent& e) {
         for (jmethodID m : e.threadEntity->frames) ScriptedVm::methodOf(m)->noLocalTable = true;
     },
     true},
    {"NoLineNumbers",
     [](ExceptionEvent& e) {
         for (jmethodID m : e.threadEntity->frames) ScriptedVm::methodOf(m)->lines.clear();
     },
     true},
    // A value the VM refuses to read (a slot holding another type than the
    // table says, as after a class redefinition) is left out, not the record.
    {"LocalReadsRefused", [](ExceptionEvent& e) { e.vm.refuseLocals = true; }, true},
    {"LocalFramesRefused", [](ExceptionEvent& e) { e.vm.refuseFrames = true; }, true},
    {"StringCharactersRefused", [](ExceptionEvent& e) { e.vm.refuseChars = true; }, true},
    {"ToStringThrows",
     [](ExceptionEvent& e) {
         ScriptedVm::methodOf(
             e.vm.method(e.vm.klass("Ljava/lang/String;"), "toString", "()Ljava/lang/String;"))
             ->throws = "java/lang/RuntimeException";
     },
     true},
    {"ThreadNameRefused", [](ExceptionEvent& e) { e.threadEntity->refused = true; }, true},
    {"ClassSignatureRefused", [](ExceptionEvent& e) { e.vm.klass("Lapp/Worker;")->refused = true; },
     false},
    {"CaughtInASkippedClass",
     [](ExceptionEvent& e) {
         e.catchMethod = e.vm.method(e.vm.klass("Lsun/misc/Loader;"), "load", "()V");
     },
     false},
    // Events that reach the road in the moments around switching capture off
    // or stopping the profiler, with everything else in place for a record.
    {"CaptureSwitchedOff", [](ExceptionEvent& e) { ASSERT_TRUE(e.installSession(false)); }, false},
    {"ProfilerStopped",
     [](ExceptionEvent&) {
         registerProfiler::getRPInst()->getExceptionProfiler()->setProfilerStage(
             exceptionprofiler_stop);
     },
     false},
    {"BlackListedException",
     [](ExceptionEvent& e) { e.exception = e.vm.object(e.vm.klass("Lapp/FooException;")); }, false},
    {"ControlClassThrows",
     [](ExceptionEvent& e) {
         ScriptedVm::methodOf(e.onException)->throws = "java/lang/IllegalStateException";
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(ExceptionEvent, RefusedStep, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
