// The exception profiler: its registration with the registry, its session
// record, the Exception event with its gates, and the road of an event up
// to the hand-off: catch-site filter, rate limit, black list, the stack and
// the record passed to the control class. The frames themselves are read
// by exceptioncapture.cpp.
//
// Rules kept on every path of an event: each JVMTI buffer is given back with
// Deallocate (JvmtiBuffer), each local reference the agent makes is deleted
// (LocalRef, and a local frame around each event as a second net), no Java
// exception is left pending (clearPending after every JNI call that can
// throw), the rate-table mutex is never held across a JNI or JVMTI call, and
// an exception thrown on a thread while the agent is capturing on that same
// thread is not captured again (captureGuard).
#include "exceptionprofiler.h"

#include <atomic>
#include <ctime>
#include <vector>

#include "agentenv.h"
#include "agentload.h"
#include "callbackguard.h"
#include "exceptioncapture.h"
#include "jvmtikit.h"
#include "registerprofiler.h"
#include "vxAprLog.h"

using exceptioncapture::captureEvent;
using exceptioncapture::EVENT_ENDS;
using exceptioncapture::FRAME_DONE;
using exceptioncapture::frameOutcome;
using exceptioncapture::kCallback;
using jvmtikit::clearPending;
using jvmtikit::JvmtiBuffer;
using jvmtikit::LocalFrame;
using jvmtikit::LocalRef;

namespace {

// True while this thread is inside the Exception event: exceptions thrown by
// the Java code the agent calls from there (toString, onExceptionOccured) and
// by the VM on its behalf are not captured again.
thread_local bool captureGuard = false;

class CaptureGuardScope {
public:
    CaptureGuardScope() { captureGuard = true; }
    ~CaptureGuardScope() { captureGuard = false; }
    CaptureGuardScope(const CaptureGuardScope&) = delete;
    CaptureGuardScope& operator=(const CaptureGuardScope&) = delete;
};

// The event road after the gates: filters, rate limit, stack, record, hand-off.
void captureException(captureEvent& ev, jobject exception, jmethodID catch_method) {
    typedef exceptionRecord R;
    jvmtiEnv* jvmti = ev.jvmti;
    JNIEnv* env = ev.env;

    std::string exceptionClassName;
    {
        LocalRef excClass(env, env->GetObjectClass(exception));
        if (!excClass.get()) return;
        JvmtiBuffer<char> sig(jvmti);
        jvmtiError err = jvmti->GetClassSignature(excClass.cls(), sig.out(), nullptr);
        excClass.reset();
        if (exceptionProfiler::check(env, jvmti, err,
                                     "Cannot Get Class Signature on exception object"))
            return;
        if (!sig.get()) return;
        exceptionClassName = sig.get();
    }

    if (catch_method) {
        jclass rawClass = nullptr;
        if (exceptionProfiler::check(env, jvmti,
                                     jvmti->GetMethodDeclaringClass(catch_method, &rawClass),
                                     "Cannot Get method declaring class"))
            return;
        LocalRef catchClass(env, rawClass);
        if (catchClass.get()) {
            JvmtiBuffer<char> sig(jvmti);
            if (exceptionProfiler::check(
                    env, jvmti, jvmti->GetClassSignature(catchClass.cls(), sig.out(), nullptr),
                    "Cannot get class signature"))
                return;
            if (sig.get()) {
                const std::string catchclass = jvmtikit::dottedClassName(sig.get());
                if (R::isExcludedCatchClass(catchclass)) {
                    EXC_TRACE(kCallback, 3, "Error", "Default exception class %s  %s",
                              catchclass.c_str(), exceptionClassName.c_str());
                    return;
                }
            }
        }
    }

    if (exceptionClassName.empty()) {
        EXC_TRACE(kCallback, 1, "Error", "exception class is empty");
        return;
    }
    exceptionClassName = jvmtikit::lowerAscii(jvmtikit::dottedClassName(exceptionClassName));

    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    bool allowed;
    {
        std::lock_guard<std::mutex> lock(ev.prof->getMutexHandle());
        allowed = R::rateLimitAllows(ev.prof->getexceptionHashCodeMap(), exceptionClassName,
                                     ev.cfg->ratecount, now);
    }
    if (!allowed) {
        EXC_TRACE(kCallback, 3, "Error", "exception ratecount exceed");
        return;
    }

    const std::vector<std::string> matched =
        R::blackListMatches(exceptionClassName, ev.cfg->exceptionblackLists);
    for (size_t m = 0; m < matched.size(); ++m) {
        EXC_TRACE(kCallback, 1, "Error", "exception class %s found in black list",
                  exceptionClassName.c_str());
    }
    if (!matched.empty()) return;

    EXC_TRACE(kCallback, 3, "Debug", "%s", ("Exception Type -> " + exceptionClassName).c_str());

    // The stack buffer holds at most as many records as the thread has
    // frames, however large the configured depth: it starts small and grows
    // sixteenfold while the stack fills it (the VM's own frame count walks a
    // deep compiled stack far more slowly than the stack request does).
    const jint depth = ev.cfg->depth;
    jint wanted = depth < 64 ? depth : 64;
    std::vector<jvmtiFrameInfo> frames;
    jint count = 0;
    for (;;) {
        frames.resize(static_cast<size_t>(wanted > 0 ? wanted : 1));
        if (exceptionProfiler::check(
                env, jvmti, jvmti->GetStackTrace(ev.thread, 0, wanted, frames.data(), &count),
                "Cannot Get stack trace"))
            return;
        if (count < wanted || wanted >= depth) break;
        wanted = wanted > depth / 16 ? depth : wanted * 16;
    }

    std::string strfinl2;
    int entries = 0;
    for (jint i = 0; i < count; ++i) {
        const frameOutcome outcome =
            exceptioncapture::captureFrame(ev, frames[static_cast<size_t>(i)], i, strfinl2);
        if (outcome == EVENT_ENDS) return;
        if (outcome == FRAME_DONE) ++entries;
    }

    if (!R::finishRecord(strfinl2)) return;
    if (!ev.onExceptionOccuredid || !ev.controlClass) {
        EXC_TRACE(kCallback, 3, "Error", "exception id  not found");
        return;
    }
    LocalRef finalstacktrace(env, env->NewStringUTF(strfinl2.c_str()));
    if (!finalstacktrace.get()) {
        clearPending(env);
        return;
    }
    // The record holds application values (passwords among them): the trace
    // log gets its size only.
    EXC_TRACE(kCallback, 3, "Debug", "Going to Dump 38 Record for -> %zu bytes, %d frames\n\n\n",
              strfinl2.size(), entries);
    env->CallStaticVoidMethod(ev.controlClass, ev.onExceptionOccuredid, finalstacktrace.get(),
                              exception);
    // Whatever the control class throws stays with it: the thrown exception of
    // the event must go on as it was.
    clearPending(env);
}

}  // namespace

// ---- class ----

exceptionProfiler::exceptionProfiler() { pStage = exceptionprofiler_stop; }

// At unload the record ends here (the unloading thread is still a Java thread
// in native state, so its reference is deleted like any other).
exceptionProfiler::~exceptionProfiler() {
    std::atomic_store(&exceptionconfig, std::shared_ptr<ExceptionConfig>());
}

void exceptionProfiler::registercallbackmethods() {
    registerProfiler* rp = agentRegistry();
    if (!rp) return;
    rp->getCallbacks().Exception = &exceptionProfiler::ExceptionCallback;
}

void exceptionProfiler::unregistercallbackmethods() {}

void exceptionProfiler::registercapability() {
    registerProfiler* rp = agentRegistry();
    if (!rp) return;
    jvmtiCapabilities& caps = rp->getCapabilities();
    caps.can_generate_exception_events = 1;
    caps.can_get_line_numbers = 1;
    caps.can_access_local_variables = 1;
    caps.can_get_source_file_name = 1;
}

jint exceptionProfiler::setProfileData(void* data) {
    if (!data) {
        VX_TRACE(0, "Error", "Unable to get Exception profiler");
        return 0;
    }
    try {
        // On a failed allocation the shared_ptr constructor releases the record itself.
        std::shared_ptr<ExceptionConfig> taken(static_cast<ExceptionConfig*>(data),
                                               &exceptionProfiler::releaseExceptionConfig);
        const std::shared_ptr<ExceptionConfig> held = taken;
        // Values left out under the settings being replaced are said now.
        exceptioncapture::traceValuesPending("setProfileData");
        // The replaced record ends here unless an event still holds it; then
        // it ends with that event.
        std::atomic_exchange(&exceptionconfig, std::move(taken)).reset();
        if (held->enableException) {
            VX_TRACE_MSG(2, "Trace", exceptionRecord::settingsText(*held));
        }
        return 1;
    } catch (...) {
        VX_TRACE(0, "Error", "Exception occured in  exceptionprofiler : setProfileData");
        return 0;
    }
}

void exceptionProfiler::setProfilerEventMode(bool enable) {
    jvmtiEnv* jvmti = agentJvmti();
    if (!jvmti) return;
    if (enable) pStage = exceptionprofiler_start;
    const jvmtiEventMode mode = enable ? JVMTI_ENABLE : JVMTI_DISABLE;
    const jvmtiError init = jvmti->SetEventNotificationMode(mode, JVMTI_EVENT_VM_INIT, nullptr);
    const jvmtiError exc = jvmti->SetEventNotificationMode(mode, JVMTI_EVENT_EXCEPTION, nullptr);
    // The VM refuses both outside its OnLoad and live phases (a system class
    // loader switching capture on runs before the VM is live); the control
    // native reports a refusal as its failure.
    eventModeError = exc != JVMTI_ERROR_NONE ? exc : init;
}

jvmtiError exceptionProfiler::getEventModeError() const { return eventModeError; }

exceptionMethodCache& exceptionProfiler::getMethodCache() { return methodCache; }

bool exceptionProfiler::classRedefinitions(JNIEnv* env, jclass cls, jint& count) {
    int state = redefinedCountState.load(std::memory_order_acquire);
    if (state == 0) {
        jfieldID fid = nullptr;
        {
            LocalRef classClass(env, env->GetObjectClass(cls));
            if (classClass.get())
                fid = env->GetFieldID(classClass.cls(), "classRedefinedCount", "I");
        }
        if (!fid) {
            clearPending(env);
            VX_TRACE(2, "Trace",
                     "No class redefinition count in this VM: method tables are read for every "
                     "frame");
        }
        redefinedCountField.store(fid, std::memory_order_relaxed);
        state = fid ? 1 : 2;
        redefinedCountState.store(state, std::memory_order_release);
    }
    if (state != 1) return false;
    count = env->GetIntField(cls, redefinedCountField.load(std::memory_order_relaxed));
    return true;
}

exceptionRateMap& exceptionProfiler::getexceptionHashCodeMap() { return exceptionHashCodeMap; }
std::mutex& exceptionProfiler::getMutexHandle() { return mtx; }
std::shared_ptr<ExceptionConfig> exceptionProfiler::getExceptionConfig() {
    return std::atomic_load(&exceptionconfig);
}

void exceptionProfiler::releaseExceptionConfig(ExceptionConfig* config) {
    if (!config) return;
    // The record's destructor deletes its global reference with the calling
    // thread's JNIEnv. A thread the VM does not know is attached for that
    // one call, so the reference is never left behind.
    JavaVM* vm = config->VXVeviveZidivProfiling ? config->jvm : nullptr;
    bool attached = false;
    if (vm) {
        JNIEnv* env = nullptr;
        if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_EDETACHED) {
            attached =
                vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) == JNI_OK;
        }
    }
    delete config;
    if (attached) vm->DetachCurrentThread();
}

// ---- static helpers ----

bool exceptionProfiler::check(JNIEnv* env, jvmtiEnv* jvmti, jvmtiError errnum, const char*) {
    if (errnum == JVMTI_ERROR_NONE) return false;
    JvmtiBuffer<char> name(jvmti);
    if (jvmti) jvmti->GetErrorName(errnum, name.out());
    if (env && env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    VX_TRACE(3, "Error", "Error name is %s and error code is %d", name.get() ? name.get() : "",
             static_cast<int>(errnum));
    return true;
}

bool exceptionProfiler::startsWithCaseInsensitive(std::string mainStr, std::string toMatch) {
    return ::startsWithCaseInsensitive(mainStr, toMatch);
}

// ---- events ----

void JNICALL exceptionProfiler::VMInit(jvmtiEnv*, JNIEnv*, jthread) {
    VX_ENTER_OR_RETURN();
    registerProfiler* rp = registerProfiler::getRPInst();
    if (rp) (void)rp->getExceptionProfiler();
}

void JNICALL exceptionProfiler::ExceptionCallback(jvmtiEnv* jvmti, JNIEnv* env, jthread thread,
                                                  jmethodID, jlocation, jobject exception,
                                                  jmethodID catch_method, jlocation) {
    VX_ENTER_OR_RETURN();
    // An exception raised by what this thread runs for the agent inside the
    // event is not captured again: without this, a control class that throws
    // would be called again for its own exception, without end.
    if (captureGuard || !env) return;
    CaptureGuardScope guard;
    try {
        registerProfiler* rp = registerProfiler::getRPInst();
        exceptionProfiler* prof = rp ? rp->getExceptionProfiler() : nullptr;
        // The event keeps this record alive until it ends, whatever the
        // control native installs meanwhile.
        const std::shared_ptr<ExceptionConfig> cfg = prof ? prof->getExceptionConfig() : nullptr;
        if (!cfg) {
            VX_TRACE(0, "Error", "Unable to get Exception profiler");
            return;
        }
        if (!cfg->enableException) {
            VX_TRACE(0, "Error", "Exception is not enabled");
            return;
        }
        if (!exception) {
            VX_TRACE(0, "Error", "exception object is NULL");
            return;
        }
        if (prof->getProfilerStage() == exceptionprofiler_stop) {
            VX_TRACE(0, "Error", "Exception profiler stage is stopped");
            return;
        }
        // JNI may not be called with an exception pending; the VM hands the
        // event over without one, so this only guards against the unexpected.
        if (env->ExceptionCheck()) return;
        LocalFrame localFrame(env, 32);
        captureEvent ev{jvmti,
                        env,
                        thread,
                        std::string(),
                        prof,
                        cfg.get(),
                        cfg->VXVeviveZidivProfiling,
                        cfg->getobjectValue,
                        cfg->onExceptionOccuredid,
                        exceptionRecord::MAX_VALUE_READS,
                        false,
                        exceptionValueTop()};
        // The thread's name stays empty when the VM gives none.
        jvmtikit::threadName(jvmti, env, thread, ev.thname);
        captureException(ev, exception, catch_method);
    } catch (...) {
        clearPending(env);
        VX_TRACE(0, "Error", "Exception occured in exceptionprofiler : ExceptionCallback");
    }
}
