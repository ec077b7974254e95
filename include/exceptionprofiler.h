// The exception profiler: captures Java exceptions as they are thrown, with
// the values of arguments, locals, the fields of `this` and thread locals,
// and hands each record with its exception object to the control class.
#ifndef TRESSEL_EXCEPTIONPROFILER_H
#define TRESSEL_EXCEPTIONPROFILER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "exceptionrecord.h"
#include "lockstructure.h"
#include "profiler.h"

class exceptionProfiler : public profiler {
public:
    exceptionProfiler();
    ~exceptionProfiler() override;

    void registercallbackmethods() override;
    void unregistercallbackmethods() override;
    void registercapability() override;
    // Takes over an ExceptionConfig made with new; 1 when taken over.
    jint setProfileData(void* data) override;
    void setProfilerEventMode(bool enable) override;

    // JVMTI Exception event handler.
    static void JNICALL ExceptionCallback(jvmtiEnv* jvmti, JNIEnv* env, jthread thread,
                                          jmethodID method, jlocation location, jobject exception,
                                          jmethodID catch_method, jlocation catch_location);
    // Looks the profiler up and does nothing else; never installed.
    static void JNICALL VMInit(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);

    // True after reporting a JVMTI error (and clearing any pending Java
    // exception); false for JVMTI_ERROR_NONE.
    static bool check(JNIEnv* env, jvmtiEnv* jvmti, jvmtiError errnum, const char* str);
    // Local-variable slots of the method's arguments (`this` included), 0 on error.
    static int get_method_arguments_size(JNIEnv* env, jvmtiEnv* jvmti, jmethodID method);
    // Source line of the frame's location, or -1.
    static int getLineNumberForMethod(JNIEnv* env, jvmtiEnv* jvmti_env, jvmtiFrameInfo methodFrame);
    static bool startsWithCaseInsensitive(std::string mainStr, std::string toMatch);
    // The thread-local blocks of the thread (last "%2C" removed).
    static std::string getThreadLocalVars(jvmtiEnv* jvmti, JNIEnv* env,
                                          jclass VXVeviveZidivProfiling, jmethodID getobjectValue,
                                          jmethodID onExceptionOccuredid, jthread thread);
    // The field items of the fields declared by the class, at a nesting level.
    static std::string GetObjectFieldsValue(jvmtiEnv* jvmti, JNIEnv* env,
                                            jclass declaring_class_ptr, jobject thisobj,
                                            std::string thname, int depth,
                                            captureobjecttype obtype);
    // The field items of one captured object (its superclass's when its own
    // class declares none).
    std::string getEachObjectValue(JNIEnv* env, jvmtiEnv* jvmti, jclass c_ptr, jobject thisobj,
                                   std::string thname, std::string nm, int j,
                                   captureobjecttype obtype);

    // The rate table; callers hold getMutexHandle().
    exceptionRateMap& getexceptionHashCodeMap();
    std::mutex& getMutexHandle();
    // The current session record; the handle keeps it alive while held.
    std::shared_ptr<ExceptionConfig> getExceptionConfig();
    // The JVMTI error of the last event-mode switch (JVMTI_ERROR_NONE when
    // the VM took it).
    jvmtiError getEventModeError() const;
    // The method tables of the frame walk, shared by all events.
    exceptionMethodCache& getMethodCache();
    // How often the class has been redefined (java.lang.Class keeps the
    // count the VM raises with each redefinition); false when this VM's
    // classes hold no such count.
    bool classRedefinitions(JNIEnv* env, jclass cls, jint& count);

    // The one place a session record ends, called when its last holder (the
    // profiler or an event still using it) lets go: the record is destroyed,
    // which deletes the control class's global reference through the record's
    // JavaVM; a thread not attached to the VM is attached for that.
    static void releaseExceptionConfig(ExceptionConfig* config);

private:
    exceptionRateMap exceptionHashCodeMap;
    // Read with std::atomic_load and replaced with std::atomic_exchange, so an
    // event keeps the record it started with until it ends.
    std::shared_ptr<ExceptionConfig> exceptionconfig;
    std::mutex mtx;
    std::atomic<jvmtiError> eventModeError{JVMTI_ERROR_NONE};
    exceptionMethodCache methodCache;
    // The field of the redefinition count, looked up by the first event:
    // state 0 not yet, 1 found, 2 absent.
    std::atomic<jfieldID> redefinedCountField{nullptr};
    std::atomic<int> redefinedCountState{0};
};

#endif
