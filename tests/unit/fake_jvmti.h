// A JVMTI environment whose function table holds only the calls that load,
// the registry and the profilers' registration make; each call is recorded.
// One fake at a time (the calls find it through `current`).
#ifndef TRESSEL_TESTS_FAKE_JVMTI_H
#define TRESSEL_TESTS_FAKE_JVMTI_H

#include <jvmti.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

struct FakeJvmti {
    // Zeroed in the constructor, so every entry other than the three set there is a null pointer.
    jvmtiInterface_1_ functions;
    // Its functions field points at the table above, so a test hands &env to code that takes a
    // jvmtiEnv*.
    _jvmtiEnv env;
    // Each of the three calls locks it before recording, so calls from several threads do not race
    // on the vectors.
    std::mutex m;
    std::vector<jvmtiCapabilities> added;
    std::vector<jvmtiEventCallbacks> installed;
    // Runs parallel to installed: entry i is the size passed with the i-th callback table.
    std::vector<jint> installedSizes;
    // Counts every SetEventNotificationMode call, so it always equals modes.size().
    int modeCalls = 0;
    std::vector<std::pair<jvmtiEventMode, jvmtiEvent>> modes;

    FakeJvmti() {
        std::memset(&functions, 0, sizeof functions);
        functions.AddCapabilities = &addCapabilities;
        functions.SetEventCallbacks = &setEventCallbacks;
        functions.SetEventNotificationMode = &setEventNotificationMode;
        env.functions = &functions;
        current() = this;
    }
    ~FakeJvmti() { current() = nullptr; }
    FakeJvmti(const FakeJvmti&) = delete;
    FakeJvmti& operator=(const FakeJvmti&) = delete;

    // The function-local static is one pointer for all fakes, so a newer fake takes the calls from
    // an older one.
    static FakeJvmti*& current() {
        static FakeJvmti* fake = nullptr;
        return fake;
    }

    static jvmtiError JNICALL addCapabilities(jvmtiEnv*, const jvmtiCapabilities* caps) {
        std::lock_guard<std::mutex> g(current()->m);
        current()->added.push_back(*caps);
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL setEventCallbacks(jvmtiEnv*, const jvmtiEventCallbacks* cb, jint size) {
        std::lock_guard<std::mutex> g(current()->m);
        current()->installed.push_back(*cb);
        current()->installedSizes.push_back(size);
        return JVMTI_ERROR_NONE;
    }
    // Records mode and event in call order and ignores the thread and any further arguments.
    static jvmtiError JNICALL setEventNotificationMode(jvmtiEnv*, jvmtiEventMode mode, jvmtiEvent event,
                                                       jthread, ...) {
        std::lock_guard<std::mutex> g(current()->m);
        ++current()->modeCalls;
        current()->modes.emplace_back(mode, event);
        return JVMTI_ERROR_NONE;
    }
};

#endif
