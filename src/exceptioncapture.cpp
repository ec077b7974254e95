// The exception profiler's frame walk and value capture: for each frame of
// an event, the method and its source position, the values of its arguments
// and local variables, the fields of `this` and of the objects the values
// refer to, and the thread locals of the throwing thread. What the VM gives
// is handed to exceptionRecord as plain values; the texts are made there.
//
// Rules kept on every path: each JVMTI buffer is given back with Deallocate
// (JvmtiBuffer, LocalVariableTable), each local reference the agent makes is
// deleted (LocalRef, and a local frame around each frame and object as a
// second net), and no Java exception is left pending (clearPending after
// every JNI call that can throw).
#include "exceptioncapture.h"

#include <cstring>
#include <memory>
#include <vector>

#include "jvmtikit.h"
#include "registerprofiler.h"
#include "stoptimebudget.h"

using exceptioncapture::captureEvent;
using exceptioncapture::EVENT_ENDS;
using exceptioncapture::FRAME_ABSENT;
using exceptioncapture::FRAME_DONE;
using exceptioncapture::frameOutcome;
using exceptioncapture::kCallback;
using jvmtikit::clearPending;
using jvmtikit::JvmtiBuffer;
using jvmtikit::LocalFrame;
using jvmtikit::LocalRef;
using jvmtikit::LocalVariableTable;

namespace {

// Copies the modified UTF-8 text of a Java string, cut to the value limit.
bool stringText(JNIEnv* env, jstring str, std::string& out) {
    std::string text;
    if (!jvmtikit::copyJavaString(env, str, text)) return false;
    out = exceptionRecord::cutValue(text.c_str());
    return true;
}

// The text of value.toString(), cut to the value limit; false when the class,
// the method or the text cannot be had, the call throws or returns null.
bool toStringText(JNIEnv* env, jobject value, std::string& out) {
    jmethodID toString = nullptr;
    {
        LocalRef cls(env, env->GetObjectClass(value));
        if (!cls.get()) return false;
        toString = env->GetMethodID(cls.cls(), "toString", "()Ljava/lang/String;");
    }
    if (!toString) {
        clearPending(env);
        return false;
    }
    LocalRef result(env, env->CallObjectMethod(value, toString));
    if (clearPending(env) || !result.get()) return false;
    return stringText(env, static_cast<jstring>(result.get()), out);
}

// The class signature of a class, or false (reported through check).
bool classSignature(JNIEnv* env, jvmtiEnv* jvmti, jclass cls, const char* what, std::string& out) {
    JvmtiBuffer<char> sig(jvmti);
    if (exceptionProfiler::check(env, jvmti, jvmti->GetClassSignature(cls, sig.out(), nullptr),
                                 what))
        return false;
    if (!sig.get()) return false;
    out = sig.get();
    return true;
}

int captureObjDepthNow() {
    registerProfiler* rp = registerProfiler::getRPInst();
    exceptionProfiler* prof = rp ? rp->getExceptionProfiler() : nullptr;
    return prof ? prof->getProfilerCaptureObjectDepth() : 0;
}

// The value of a primitive field of an object, or of the class when static.
jvalue primitiveField(JNIEnv* env, jclass cls, jobject obj, jfieldID fid, bool isStatic,
                      exceptionRecord::typecode code) {
    jvalue v;
    std::memset(&v, 0, sizeof v);
    switch (code) {
        case exceptionRecord::TC_BOOLEAN:
            v.z = isStatic ? env->GetStaticBooleanField(cls, fid) : env->GetBooleanField(obj, fid);
            break;
        case exceptionRecord::TC_CHAR:
            v.c = isStatic ? env->GetStaticCharField(cls, fid) : env->GetCharField(obj, fid);
            break;
        case exceptionRecord::TC_BYTE:
            v.b = isStatic ? env->GetStaticByteField(cls, fid) : env->GetByteField(obj, fid);
            break;
        case exceptionRecord::TC_SHORT:
            v.s = isStatic ? env->GetStaticShortField(cls, fid) : env->GetShortField(obj, fid);
            break;
        case exceptionRecord::TC_INT:
            v.i = isStatic ? env->GetStaticIntField(cls, fid) : env->GetIntField(obj, fid);
            break;
        case exceptionRecord::TC_LONG:
            v.j = isStatic ? env->GetStaticLongField(cls, fid) : env->GetLongField(obj, fid);
            break;
        case exceptionRecord::TC_DOUBLE:
            v.d = isStatic ? env->GetStaticDoubleField(cls, fid) : env->GetDoubleField(obj, fid);
            break;
        case exceptionRecord::TC_FLOAT:
            v.f = isStatic ? env->GetStaticFloatField(cls, fid) : env->GetFloatField(obj, fid);
            break;
        default: break;
    }
    return v;
}

// The text of one field of an object (or of the class, for a static field).
std::string fieldText(jvmtiEnv* jvmti, JNIEnv* env, jclass declaring, jobject thisobj, jfieldID fid,
                      bool isStatic, const std::string& name, const char* sig,
                      const std::string& thname, int depth, int maxDepth,
                      captureobjecttype obtype) {
    typedef exceptionRecord R;
    const R::typecode code = R::typeCodeForSignature(sig);
    if (code == R::TC_NONE || sig[0] == '[') return std::string();  // arrays are never written
    if (R::isPrimitive(code)) {
        return R::valueItem(
            name, code,
            R::primitiveText(code, primitiveField(env, declaring, thisobj, fid, isStatic, code)));
    }
    LocalRef value(env, isStatic ? env->GetStaticObjectField(declaring, fid)
                                 : env->GetObjectField(thisobj, fid));
    std::string text;
    if (code == R::TC_STRING) {
        if (value.get() && stringText(env, static_cast<jstring>(value.get()), text))
            return R::valueItem(name, code, text);
        return std::string();
    }
    if (code == R::TC_STRINGBUILDER) {
        if (value.get() && toStringText(env, value.get(), text))
            return R::valueItem(name, code, text);
        return std::string();
    }
    if (!value.get()) return R::nullFieldItem(name);
    if (depth >= maxDepth) return std::string();
    LocalRef valueClass(env, env->GetObjectClass(value.get()));
    if (!valueClass.get()) return std::string();
    std::string valueSig;
    if (!classSignature(env, jvmti, valueClass.cls(), "Cannot get class signature", valueSig))
        return std::string();
    if (valueSig == "Ljava/lang/Object;") return std::string();
    std::string nested = exceptionProfiler::GetObjectFieldsValue(
        jvmti, env, valueClass.cls(), value.get(), thname, depth + 1, obtype);
    if (obtype == OBJTYPE_CLASS_VARS) return R::objectBlock(name, nested);
    return nested;
}

// ---- the frame walk ----

// Exceptions whose values were left out, and why, for the warn line that
// says so at most once a second.
leftOutLedger valuesLeftOut;

// The warn line that says how many exceptions lost values since the last one.
void writeValuesLine(const stopTimeBudget& budget, const leftOutLedger::counts& n,
                     const char* fn) {
    EXC_TRACE(fn, 1, "warn",
              "Exception values left out: %lld exceptions since the last such line went without "
              "some values (%lld with the stop-time budget spent, %lld with other stops keeping "
              "the turn past %lld ms); the budget of the agent's stops is %lld ms a second with "
              "a burst of %lld ms, half of it kept for value reads",
              static_cast<long long>(n.total()), static_cast<long long>(n.budget),
              static_cast<long long>(n.turn),
              static_cast<long long>(stopTimeBudget::TURN_WAIT_NS / 1000000),
              static_cast<long long>(budget.budgetUs() / 1000),
              static_cast<long long>(budget.burstUs() / 1000));
}

// Says that the values of the event of thread `thname` were left out: a
// Debug line for each event, and once a second at most a warn line with how
// many events lost values since the previous one.
void traceValuesLeftOut(stopTimeBudget& budget, stopTimeBudget::startResult why,
                        const std::string& thname) {
    valuesLeftOut.add(why);
    // Once per event (no read is tried after this one): which event lost
    // values, so that a reader of the trace log can tell a record cut by
    // the budget from one that lost values otherwise.
    EXC_TRACE(kCallback, 3, "Debug", "Exception values of thread %s left out: %s", thname.c_str(),
              why == stopTimeBudget::BUDGET_SPENT ? "the stop-time budget is spent"
                                                  : "other stops kept the turn past the wait");
    if (vxAprLog::getLevel() <= 1) return;
    leftOutLedger::counts n;
    if (!valuesLeftOut.takeLine(stopTimeBudget::nowNs(), n)) return;
    writeValuesLine(budget, n, kCallback);
}

// Makes one value read (a GetLocal* call, a VM operation that stops every
// application thread) of frame `depth` within the event's read count and the
// stop-time budget, as one turn of the budget that charges the read's time
// when it ends. The budget lets the event's first read start while it is at
// most three quarters spent, the further reads of the top frame while it is
// not spent, and the reads of the frames below only while another event's
// first read would still fit after them: under load the stop time gives the
// top frames of many events their values before the deeper frames of a few.
// While the budget has room a read waits for another stop's turn. False when
// the read is not made: the event's reads are used up, or the budget left it
// out (which the trace log says); the event then tries no more reads.
template <typename Read>
bool budgetedRead(captureEvent& ev, jint depth, jvmtiError& err, Read read) {
    if (ev.readsLeft <= 0 || ev.budgetSpent) return false;
    stopTimeBudget& budget = registerProfiler::getRPInst()->getStopBudget();
    stopTimeBudget::turn turn = budget.begin(
        stopTimeBudget::VALUE_READ, stopTimeBudget::ALL_THREADS,
        stopTimeBudget::valueReadPriority(depth, exceptionRecord::MAX_VALUE_READS - ev.readsLeft));
    if (!turn) {
        ev.budgetSpent = true;
        traceValuesLeftOut(budget, turn.result(), ev.thname);
        return false;
    }
    --ev.readsLeft;
    err = read();
    turn.end();
    return true;
}

// Reads one local variable of frame `depth` and appends its item to `out`.
// A variable the VM refuses to read (a slot that holds another type than the
// table says, a frame it cannot inspect) is reported and left out; so is one
// past the event's reads or the stop-time budget.
void captureVariable(captureEvent& ev, jint depth, const exceptionLocalVariable& entry, int j,
                     std::string& out) {
    typedef exceptionRecord R;
    jvmtiEnv* jvmti = ev.jvmti;
    JNIEnv* env = ev.env;
    const char* sig = entry.signature.c_str();
    const std::string& name = entry.name;
    const R::typecode code = R::typeCodeForSignature(sig);
    if (code == R::TC_NONE) return;
    // The receiver is shown among the class variables only; it is not read here.
    if (!R::isPrimitive(code) && sig[0] != '[' && name == "this") return;
    const jint slot = entry.slot;
    const jthread thread = ev.thread;
    // The budget ranks the read by its frame's distance below the event's
    // top value frame, not below the top of the stack.
    const jint fromTop = ev.valueTop.depthOf(depth);
    jvalue v;
    std::memset(&v, 0, sizeof v);
    jobject raw = nullptr;
    jvmtiError err = JVMTI_ERROR_NONE;
    const char* what = "Cannot Get Local Variable Object";
    bool made = false;
    switch (code) {
        case R::TC_BOOLEAN:
        case R::TC_CHAR:
        case R::TC_BYTE:
        case R::TC_SHORT:
        case R::TC_INT: {
            static const char* const intWhat[] = {
                "Cannot Get Local Variable Boolean", "Cannot Get Local Variable Char",
                "Cannot Get Local Variable Byte", "Cannot Get Local Variable Short",
                "Cannot Get Local Variable Integer"};
            what = intWhat[code];
            // the narrower types are read back from the int by primitiveText
            made = budgetedRead(ev, fromTop, err,
                                [&] { return jvmti->GetLocalInt(thread, depth, slot, &v.i); });
            break;
        }
        case R::TC_LONG:
            what = "Cannot Get Local Variable Long";
            made = budgetedRead(ev, fromTop, err,
                                [&] { return jvmti->GetLocalLong(thread, depth, slot, &v.j); });
            break;
        case R::TC_DOUBLE:
            what = "Cannot Get Local Variable Double";
            made = budgetedRead(ev, fromTop, err,
                                [&] { return jvmti->GetLocalDouble(thread, depth, slot, &v.d); });
            break;
        case R::TC_FLOAT:
            what = "Cannot Get Local Variable Float";
            made = budgetedRead(ev, fromTop, err,
                                [&] { return jvmti->GetLocalFloat(thread, depth, slot, &v.f); });
            break;
        default:
            if (sig[0] == '[') what = "Cannot Get Local Variable Array object";
            made = budgetedRead(ev, fromTop, err,
                                [&] { return jvmti->GetLocalObject(thread, depth, slot, &raw); });
            break;
    }
    if (!made || exceptionProfiler::check(env, jvmti, err, what)) return;
    if (R::isPrimitive(code)) {
        out += R::valueItem(name, code, R::primitiveText(code, v, true));
        return;
    }
    LocalRef value(env, raw);
    if (sig[0] == '[') {
        if (!value.get() || !ev.getobjectValue) return;
        LocalRef cls(env, env->GetObjectClass(value.get()));
        if (!cls.get()) return;
        out += R::objectBlock(name, exceptionProfiler::GetObjectFieldsValue(
                                        jvmti, env, cls.cls(), value.get(), ev.thname,
                                        R::NO_NESTING_LEVEL, OBJTYPE_LOCAL_ARGS));
        return;
    }
    if (value.get() && (code == R::TC_STRING || code == R::TC_STRINGBUILDER)) {
        std::string text;
        if (toStringText(env, value.get(), text)) out += R::valueItem(name, code, text);
        return;
    }
    if (!value.get()) {
        out += R::nullObjectBlock(name);
        return;
    }
    if (!ev.getobjectValue) return;
    LocalRef cls(env, env->GetObjectClass(value.get()));
    if (!cls.get()) return;
    out +=
        R::objectBlock(name, ev.prof->getEachObjectValue(env, jvmti, cls.cls(), value.get(),
                                                         ev.thname, name, j, OBJTYPE_LOCAL_ARGS));
}

// A method's line-number table, copied; the JVMTI result of the read.
jvmtiError readLineTable(jvmtiEnv* jvmti, jmethodID method,
                         std::vector<exceptionLineEntry>& lines) {
    jint count = 0;
    JvmtiBuffer<jvmtiLineNumberEntry> table(jvmti);
    const jvmtiError err = jvmti->GetLineNumberTable(method, &count, table.out());
    for (jint i = 0; err == JVMTI_ERROR_NONE && i < count && table.get(); ++i)
        lines.push_back({table.get()[i].start_location, table.get()[i].line_number});
    return err;
}

// Copies the tables of a method out of the VM (one read each).
std::shared_ptr<const exceptionMethodTables> readMethodTables(jvmtiEnv* jvmti, jmethodID method,
                                                              const std::string& identity) {
    auto t = std::make_shared<exceptionMethodTables>();
    t->identity = identity;
    t->lineError = readLineTable(jvmti, method, t->lines);
    jint value = 0;
    t->maxLocalsError = jvmti->GetMaxLocals(method, &value);
    t->maxlocals = t->maxLocalsError == JVMTI_ERROR_NONE ? value : 0;
    value = 0;
    t->argumentsError = jvmti->GetArgumentsSize(method, &value);
    t->argumentsSize = t->argumentsError == JVMTI_ERROR_NONE ? value : 0;
    LocalVariableTable table(jvmti);
    t->tableError = jvmti->GetLocalVariableTable(method, table.countOut(), table.out());
    for (jint i = 0; t->tableError == JVMTI_ERROR_NONE && i < table.count(); ++i) {
        const jvmtiLocalVariableEntry& e = table[i];
        t->variables.push_back({e.start_location, e.length, e.name ? e.name : "",
                                e.signature ? e.signature : "", e.signature != nullptr, e.slot});
    }
    return t;
}

// The tables of a frame's method: read once per method, then shared from
// the profiler's cache while the method stays the one they were read for.
// Without a redefinition count the class could have been redefined unseen,
// so its tables are read afresh every time.
std::shared_ptr<const exceptionMethodTables> methodTables(const captureEvent& ev, jmethodID method,
                                                          const std::string& identity,
                                                          bool cacheable) {
    if (!cacheable) return readMethodTables(ev.jvmti, method, identity);
    exceptionMethodCache& cache = ev.prof->getMethodCache();
    std::shared_ptr<const exceptionMethodTables> tables = cache.find(method, identity);
    if (tables) return tables;
    tables = readMethodTables(ev.jvmti, method, identity);
    cache.insert(method, tables);
    return tables;
}

// Reads `this` of frame 0 and gives the text of its fields (class variables).
std::string classVariables(captureEvent& ev, const exceptionMethodTables& tables,
                           jclass declaring) {
    for (size_t k = 0; k < tables.variables.size(); ++k) {
        const exceptionLocalVariable& entry = tables.variables[k];
        if (entry.name != "this") continue;
        jobject raw = nullptr;
        jvmtiError err = JVMTI_ERROR_NONE;
        if (!budgetedRead(ev, ev.valueTop.depthOf(0), err,
                          [&] { return ev.jvmti->GetLocalObject(ev.thread, 0, entry.slot, &raw); }))
            return std::string();
        if (exceptionProfiler::check(ev.env, ev.jvmti, err, "Cannot Get Local Object for this"))
            return std::string();
        LocalRef self(ev.env, raw);
        if (!self.get()) return std::string();
        return ev.prof->getEachObjectValue(ev.env, ev.jvmti, declaring, self.get(), ev.thname,
                                           "this", static_cast<int>(k), OBJTYPE_CLASS_VARS);
    }
    return std::string();
}

}  // namespace

namespace exceptioncapture {

void traceValuesPending(const char* fn) {
    if (vxAprLog::getLevel() <= 1) return;
    registerProfiler* rp = registerProfiler::getRPInst();
    if (!rp) return;
    const leftOutLedger::counts n = valuesLeftOut.takeAll();
    if (n.total() > 0) writeValuesLine(rp->getStopBudget(), n, fn);
}

frameOutcome captureFrame(captureEvent& ev, const jvmtiFrameInfo& frame, jint i,
                          std::string& strfinl2) {
    typedef exceptionRecord R;
    jvmtiEnv* jvmti = ev.jvmti;
    JNIEnv* env = ev.env;
    const ExceptionConfig& cfg = *ev.cfg;
    LocalFrame localFrame(env, 32);

    jclass rawClass = nullptr;
    if (exceptionProfiler::check(env, jvmti,
                                 jvmti->GetMethodDeclaringClass(frame.method, &rawClass),
                                 "Cannot Get method declaring class"))
        return EVENT_ENDS;
    LocalRef declaring(env, rawClass);
    if (!declaring.get()) {
        EXC_TRACE(kCallback, 1, "Error", "unable to get desclaring class ");
        return FRAME_ABSENT;
    }
    std::string classSig;
    {
        JvmtiBuffer<char> sig(jvmti);
        if (exceptionProfiler::check(env, jvmti,
                                     jvmti->GetClassSignature(declaring.cls(), sig.out(), nullptr),
                                     "Cannot get class signature"))
            return EVENT_ENDS;
        if (!sig.get()) return FRAME_ABSENT;
        classSig = sig.get();
    }
    std::string methodName, methodSig;
    {
        JvmtiBuffer<char> name(jvmti), msig(jvmti), generic(jvmti);
        if (exceptionProfiler::check(
                env, jvmti,
                jvmti->GetMethodName(frame.method, name.out(), msig.out(), generic.out()),
                "Cannot Get method name") ||
            !name.get())
            return EVENT_ENDS;
        methodName = name.get();
        if (msig.get()) methodSig = msig.get();
    }
    const std::string fqm = jvmtikit::dottedClassName(classSig) + "." + methodName;
    EXC_TRACE(kCallback, 3, "Debug", "%s", fqm.c_str());
    EXC_TRACE(kCallback, 3, "Error", "FQM :- %s()", fqm.c_str());

    std::string fileName = "NA";
    {
        JvmtiBuffer<char> file(jvmti);
        if (!exceptionProfiler::check(env, jvmti,
                                      jvmti->GetSourceFileName(declaring.cls(), file.out()),
                                      "Cannot Get file name") &&
            file.get())
            fileName = file.get();
    }

    jlocation codeStart = -1, codeEnd = -1;
    if (jvmti->GetMethodLocation(frame.method, &codeStart, &codeEnd) != JVMTI_ERROR_NONE)
        codeEnd = -1;
    // A redefinition (hot swap, an agent's redefineClasses) keeps the method
    // id and may keep the code length, but moves lines and renames or retypes
    // locals: the class's redefinition count, read before the tables, tells
    // the cache that the tables it holds are of an older version.
    jint redefinitions = 0;
    const bool counted = ev.prof->classRedefinitions(env, declaring.cls(), redefinitions);
    const std::shared_ptr<const exceptionMethodTables> tables = methodTables(
        ev, frame.method,
        exceptionRecord::methodIdentity(classSig, methodName, methodSig, codeEnd, redefinitions),
        counted);

    int lineNum = -1;
    if (frame.location != -1 &&
        !exceptionProfiler::check(env, jvmti, static_cast<jvmtiError>(tables->lineError),
                                  "cannot get LineNumberTable"))
        lineNum = R::lineForLocation(tables->lines, frame.location);
    if (lineNum < 0) lineNum = static_cast<int32_t>(frame.location);

    const std::string head = R::frameHead(fqm, fileName, lineNum);
    std::string clvar, methparm, locvar, threadlocalVars;

    // Values as deep as the event's reads go (exceptionRecord::MAX_VALUE_READS);
    // the frames below keep their names and lines. Frame 0 always goes in
    // for its thread locals, which are read without stopping the VM.
    if ((i == 0 || (ev.readsLeft > 0 && !ev.budgetSpent)) && !R::isExcludedFrame(fqm)) {
        // Each refused step is reported, so a native method or a class
        // without local-variable information reports all three.
        const bool noMaxLocals = exceptionProfiler::check(
            env, jvmti, static_cast<jvmtiError>(tables->maxLocalsError), "Cannot Get MaxLocals");
        exceptionProfiler::check(env, jvmti, static_cast<jvmtiError>(tables->argumentsError),
                                 "Unable to get arguments size");
        const int size = tables->argumentsSize;
        const bool noTable =
            exceptionProfiler::check(env, jvmti, static_cast<jvmtiError>(tables->tableError),
                                     "Cannot Get Local Variable Table");
        if (!noMaxLocals && !noTable) {
            const exceptionSlotWindow window =
                R::slotWindow(cfg.isLocalVaribale, cfg.isMethodArgs, size, tables->maxlocals);
            if (i == 0 && cfg.isThreadlocals) {
                threadlocalVars = exceptionProfiler::getThreadLocalVars(
                    jvmti, env, ev.controlClass, ev.getobjectValue, ev.onExceptionOccuredid,
                    ev.thread);
            }
            // `this` first, so the fields of the throwing object are not
            // crowded out of the read budget by the variables.
            if (i == 0 && cfg.isClassVaribale) clvar = classVariables(ev, *tables, declaring.cls());
            const std::vector<exceptionLocalVariable>& vars = tables->variables;
            const int count = static_cast<int>(vars.size());
            if (window.present && count > 0 && count < R::MAX_TABLE_ENTRIES) {
                for (int j = 0; j < count && ev.readsLeft > 0 && !ev.budgetSpent; ++j) {
                    const exceptionLocalVariable& entry = vars[static_cast<size_t>(j)];
                    if (!R::variableVisited(window, entry.slot, entry.start, entry.length,
                                            frame.location))
                        continue;
                    if (!entry.hasSignature) continue;
                    std::string& list = entry.slot < size ? methparm : locvar;
                    captureVariable(ev, i, entry, j, list);
                }
            }
            R::dropLastSeparator(locvar);
            R::dropLastSeparator(methparm);
            R::dropLastSeparator(clvar);
        }
    }
    strfinl2 += R::frameEntry(head, clvar, methparm, locvar, threadlocalVars);
    return FRAME_DONE;
}

}  // namespace exceptioncapture

// ---- static helpers of the class ----

int exceptionProfiler::get_method_arguments_size(JNIEnv* env, jvmtiEnv* jvmti, jmethodID method) {
    jint size = 0;
    if (check(env, jvmti, jvmti->GetArgumentsSize(method, &size), "Unable to get arguments size"))
        return 0;
    return size;
}

int exceptionProfiler::getLineNumberForMethod(JNIEnv* env, jvmtiEnv* jvmti_env,
                                              jvmtiFrameInfo methodFrame) {
    if (methodFrame.location == -1) return -1;
    std::vector<exceptionLineEntry> lines;
    if (check(env, jvmti_env, readLineTable(jvmti_env, methodFrame.method, lines),
              "cannot get LineNumberTable"))
        return -1;
    return exceptionRecord::lineForLocation(lines, methodFrame.location);
}

std::string exceptionProfiler::GetObjectFieldsValue(jvmtiEnv* jvmti, JNIEnv* env,
                                                    jclass declaring_class_ptr, jobject thisobj,
                                                    std::string thname, int depth,
                                                    captureobjecttype obtype) {
    std::string text;
    LocalFrame localFrame(env, 16);
    jint count = 0;
    JvmtiBuffer<jfieldID> fields(jvmti);
    if (check(env, jvmti, jvmti->GetClassFields(declaring_class_ptr, &count, fields.out()),
              "Cannot Get ClassFields"))
        return text;
    const int maxDepth = captureObjDepthNow();
    for (jint f = 0; f < count && fields.get(); ++f) {
        const jfieldID fid = fields.get()[f];
        JvmtiBuffer<char> name(jvmti), sig(jvmti), generic(jvmti);
        if (check(
                env, jvmti,
                jvmti->GetFieldName(declaring_class_ptr, fid, name.out(), sig.out(), generic.out()),
                "Cannot Get FieldName"))
            break;
        jint modifiers = 0;
        if (check(env, jvmti, jvmti->GetFieldModifiers(declaring_class_ptr, fid, &modifiers),
                  "Cannot Get FieldModifiers"))
            break;
        if (!name.get() || !sig.get()) continue;
        const bool isStatic = (modifiers & 0x0008) != 0;
        if (!isStatic && !thisobj) continue;
        if (!fid) {
            if (!isStatic && sig.get()[0] == 'L' &&
                exceptionRecord::typeCodeForSignature(sig.get()) == exceptionRecord::TC_OBJECT) {
                EXC_TRACE("GetObjectFieldsValue", 0, "Debug", "return fid name : %s ,thread  : %s",
                          name.get(), thname.c_str());
            }
            continue;
        }
        text += fieldText(jvmti, env, declaring_class_ptr, thisobj, fid, isStatic, name.get(),
                          sig.get(), thname, depth, maxDepth, obtype);
    }
    return text;
}

std::string exceptionProfiler::getEachObjectValue(JNIEnv* env, jvmtiEnv* jvmti, jclass c_ptr,
                                                  jobject thisobj, std::string thname, std::string,
                                                  int j, captureobjecttype obtype) {
    const int level = exceptionRecord::startLevel(obtype, captureObjType, j, captureSTDepth);
    std::string text = GetObjectFieldsValue(jvmti, env, c_ptr, thisobj, thname, level, obtype);
    if (!text.empty()) return text;
    LocalRef super(env, env->GetSuperclass(c_ptr));
    if (!super.get()) return text;
    std::string superSig;
    if (!classSignature(env, jvmti, super.cls(), "Cannot get class signature", superSig))
        return text;
    if (superSig == "Ljava/lang/Object;") return text;
    return GetObjectFieldsValue(jvmti, env, super.cls(), thisobj, thname,
                                exceptionRecord::NO_NESTING_LEVEL, obtype);
}

std::string exceptionProfiler::getThreadLocalVars(jvmtiEnv* jvmti, JNIEnv* env, jclass,
                                                  jmethodID getobjectValue, jmethodID,
                                                  jthread thread) {
    std::string text;
    try {
        registerProfiler* rp = registerProfiler::getRPInst();
        exceptionProfiler* prof = rp ? rp->getExceptionProfiler() : nullptr;
        if (!prof) {
            VX_TRACE(0, "Error", "Unable to get Exception profiler");
            return text;
        }
        if (!thread) {
            VX_TRACE(0, "Error", "Unable to get Exception thread");
            return text;
        }
        LocalFrame localFrame(env, 16);
        LocalRef threadClass(env, env->GetObjectClass(thread));
        if (!threadClass.get()) {
            VX_TRACE(0, "Error", "Unable to get Exception thread class");
            return text;
        }
        jfieldID mapField = env->GetFieldID(threadClass.cls(), "threadLocals",
                                            "Ljava/lang/ThreadLocal$ThreadLocalMap;");
        if (!mapField) {
            clearPending(env);
            VX_TRACE(3, "Error", "Unable to get field id for thread class");
            return text;
        }
        LocalRef map(env, env->GetObjectField(thread, mapField));
        if (!map.get()) {
            VX_TRACE(3, "Error", "Unable to get threadmap object");
            return text;
        }
        LocalRef mapClass(env, env->GetObjectClass(map.get()));
        if (!mapClass.get()) {
            VX_TRACE(3, "Error", "Unable to get threadmap class");
            return text;
        }
        jfieldID tableField = env->GetFieldID(mapClass.cls(), "table",
                                              "[Ljava/lang/ThreadLocal$ThreadLocalMap$Entry;");
        if (!tableField) {
            clearPending(env);
            VX_TRACE(3, "Error", "Unable to get field id");
            return text;
        }
        LocalRef table(env, env->GetObjectField(map.get(), tableField));
        if (!table.get()) {
            VX_TRACE(3, "Error", "Unable to get entry array");
            return text;
        }
        std::string thname;  // empty when the VM gives none
        jvmtikit::threadName(jvmti, env, thread, thname);
        const int level = (prof->getProfilerCaptureObjectType() & OBJTYPE_THREAD_LOCALS) != 0
                              ? 0
                              : exceptionRecord::NO_NESTING_LEVEL;
        const jsize length = env->GetArrayLength(static_cast<jobjectArray>(table.get()));
        for (jsize i = 0; i < length; ++i) {
            try {
                LocalRef entry(
                    env, env->GetObjectArrayElement(static_cast<jobjectArray>(table.get()), i));
                if (clearPending(env) || !entry.get() || !getobjectValue) continue;
                LocalRef entryClass(env, env->GetObjectClass(entry.get()));
                if (!entryClass.get()) continue;
                const std::string fields =
                    GetObjectFieldsValue(jvmti, env, entryClass.cls(), entry.get(), thname, level,
                                         OBJTYPE_THREAD_LOCALS);
                text += exceptionRecord::threadLocalBlock(i, fields);
            } catch (...) {
                // one entry that fails is left out; the others follow
            }
        }
        exceptionRecord::dropLastSeparator(text);
        return text;
    } catch (...) {
        VX_TRACE(0, "Error", "Exception occured in  exceptionprofiler : getThreadLocalVars");
        return std::string();
    }
}
