// Benchmark-only JVMTI agent (never part of libtressel): enables the
// Exception event with a callback that does nothing, so a run with it shows
// what the VM itself spends to post the event, the floor under any capture.
// Options:
//   held     only holds the capabilities the exception profiler takes at load
//            (exception events, local variables) and enables nothing: what
//            holding them alone costs every throw.
//   reads    the floor of value capture: the callback reads the same values
//            the exception profiler reads with every switch on (`this` of
//            the top frame, then every argument and local in scope, frame
//            after frame, within the stack depth, at most 100 reads a throw)
//            with the same GetLocal* calls, under the same stop-time budget
//            (stopTimeBudget, with the priorities of the exception
//            profiler's reads), and does nothing else with them.
//   reads-unbudgeted  the same reads on every throw, without the budget:
//            what reading every value of every throw costs the platform.
// Frames are read down to the benchmark's capture depth (kDepth).
#include <jvmti.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "stoptimebudget.h"

namespace {

// The benchmark's capture depth and the exception profiler's reads per event.
const jint kDepth = 5;
const int kMaxReads = 100;

struct Variable {
    jlocation start;
    jint length;
    char type;  // first character of the signature
    bool isThis;
    jint slot;
};

bool g_budgeted = true;
stopTimeBudget g_budget;

// A method's local-variable table, read once per method and thread (the
// exception profiler keeps its tables too).
const std::vector<Variable>& variables(jvmtiEnv* jvmti, jmethodID method) {
    thread_local std::unordered_map<jmethodID, std::vector<Variable>> tables;
    auto it = tables.find(method);
    if (it != tables.end()) return it->second;
    std::vector<Variable>& out = tables[method];
    jint count = 0;
    jvmtiLocalVariableEntry* table = nullptr;
    if (jvmti->GetLocalVariableTable(method, &count, &table) != JVMTI_ERROR_NONE) return out;
    for (jint i = 0; i < count; ++i) {
        const jvmtiLocalVariableEntry& e = table[i];
        if (e.signature)
            out.push_back({e.start_location, e.length, e.signature[0],
                           e.name && std::strcmp(e.name, "this") == 0, e.slot});
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(e.name));
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(e.signature));
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(e.generic_signature));
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(table));
    return out;
}

// One read of a variable, within the budget; false when the budget is spent.
bool readOne(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jint depth, int readsMade,
             const Variable& v) {
    stopTimeBudget::turn turn;
    if (g_budgeted) {
        turn = g_budget.begin(stopTimeBudget::VALUE_READ, stopTimeBudget::ALL_THREADS,
                              stopTimeBudget::valueReadPriority(depth, readsMade));
        if (!turn) return false;
    }
    switch (v.type) {
        case 'Z':
        case 'C':
        case 'B':
        case 'S':
        case 'I': {
            jint i = 0;
            jvmti->GetLocalInt(thread, depth, v.slot, &i);
            break;
        }
        case 'J': {
            jlong j = 0;
            jvmti->GetLocalLong(thread, depth, v.slot, &j);
            break;
        }
        case 'F': {
            jfloat f = 0;
            jvmti->GetLocalFloat(thread, depth, v.slot, &f);
            break;
        }
        case 'D': {
            jdouble d = 0;
            jvmti->GetLocalDouble(thread, depth, v.slot, &d);
            break;
        }
        default: {
            jobject o = nullptr;
            if (jvmti->GetLocalObject(thread, depth, v.slot, &o) == JVMTI_ERROR_NONE && o)
                env->DeleteLocalRef(o);
            break;
        }
    }
    turn.end();
    return true;
}

void JNICALL onException(jvmtiEnv*, JNIEnv*, jthread, jmethodID, jlocation, jobject, jmethodID,
                         jlocation) {}

void JNICALL onExceptionReads(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID, jlocation,
                              jobject, jmethodID, jlocation) {
    jvmtiFrameInfo frames[kDepth];
    jint count = 0;
    if (jvmti->GetStackTrace(thread, 0, kDepth, frames, &count) != JVMTI_ERROR_NONE) return;
    int reads = 0;
    for (jint i = 0; i < count; ++i) {
        const std::vector<Variable>& vars = variables(jvmti, frames[i].method);
        const jlocation at = frames[i].location;
        // `this` of the top frame first, as the profiler reads it for the
        // fields of the throwing object.
        for (const Variable& v : vars) {
            if (i != 0 || !v.isThis) continue;
            if (reads >= kMaxReads || !readOne(jvmti, env, thread, 0, reads, v)) return;
            ++reads;
        }
        for (const Variable& v : vars) {
            if (v.isThis || v.start > at || at > v.start + v.length) continue;
            if (reads >= kMaxReads || !readOne(jvmti, env, thread, i, reads, v)) return;
            ++reads;
        }
    }
}

}  // namespace

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    const std::string mode = options ? options : "";
    const bool heldOnly = mode == "held";
    const bool reads = mode == "reads" || mode == "reads-unbudgeted";
    g_budgeted = mode == "reads";
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK || !jvmti)
        return 1;
    jvmtiCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    caps.can_generate_exception_events = 1;
    if (heldOnly || reads) caps.can_access_local_variables = 1;
    if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return 1;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.Exception = reads ? &onExceptionReads : &onException;
    if (jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) !=
        JVMTI_ERROR_NONE)
        return 1;
    if (heldOnly) return 0;
    return jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_EXCEPTION, nullptr) ==
                   JVMTI_ERROR_NONE
               ? 0
               : 1;
}
