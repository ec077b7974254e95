// A scripted VM for the unit tests: a JVMTI environment, a JNI environment
// and a JavaVM whose function tables answer from a small world of classes,
// objects, strings, threads and methods the test builds, and a ledger of
// what the code under test takes from it and gives back:
//   - every JVMTI buffer handed out (Allocate and every call that returns
//     one) and every one given back with Deallocate;
//   - every local reference handed out to the caller and every one deleted,
//     with local frames pushed and popped (a popped frame frees its own);
//   - global references made and deleted, string characters handed out and
//     released, the Java exception pending;
//   - the AddCapabilities, SetEventCallbacks and SetEventNotificationMode
//     calls, the versions asked of GetEnv and the static void calls made.
// Giving back what the VM never handed out (an unknown buffer, a dead or a
// foreign reference) is a fault, kept in `faults`.
//
// Every entry of the three tables is public: a test sets or overrides one
// with a plain function and reaches the VM from its first argument with
// ScriptedVm::of. The answers of the built-in entries are listed at each.
//
// References: a jobject is a handle to an entity. The handles a test passes
// in itself (arg, thread, object, string) are the VM's own, as the arguments
// of a JVMTI event are: deleting one is a fault. All calls lock one mutex,
// so the recorded calls may come from many threads.
#ifndef TRESSEL_TESTS_SCRIPTEDVM_H
#define TRESSEL_TESTS_SCRIPTEDVM_H

#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class ScriptedVm {
public:
    struct Method;
    struct Entity;

    // A field declared by a scripted class; a jfieldID points at one.
    struct Field {
        Entity* cls = nullptr;
        std::string name, sig;
        bool isStatic = false;
    };

    // A class, object, string or thread of the scripted world.
    struct Entity {
        std::string text;       // classes: signature; strings: characters; threads: name
        Entity* cls = nullptr;  // the entity's class (a class's class is java.lang.Class)
        bool isClass = false;
        jint hash = 0;         // GetObjectHashCode
        bool refused = false;  // GetThreadInfo / GetClassSignature fail on it
        // heap: the object's JVMTI tag (GetTag, SetTag, IterateThroughHeap,
        // GetObjectsWithTags) and size (GetObjectSize and the heap walk);
        // classes: listed by GetLoadedClasses while `loaded`.
        jlong tag = 0;
        jlong size = 16;
        bool loaded = true;
        bool findable = true;                    // classes: FindClass finds it
        std::string sourceFile;                  // classes: GetSourceFileName ("" = absent)
        std::map<std::string, Method*> methods;  // classes: "name sig" -> method
        std::vector<Field*> fields;              // classes: GetClassFields, in order
        Entity* super = nullptr;                 // classes: GetSuperclass (null: none)
        // Field values by field name: of an object, or of a class for its
        // static fields. A reference field not in `objects` is null.
        std::map<std::string, jvalue> values;
        std::map<std::string, Entity*> objects;
        std::vector<Entity*> elements;  // arrays: GetArrayLength, GetObjectArrayElement
        // threads
        const void* tls = nullptr;      // Get/SetThreadLocalStorage
        std::vector<jmethodID> frames;  // GetStackTrace, innermost first
        // GetLocalInt/Long/Float/Double and GetLocalObject by (depth, slot);
        // an object slot not in `localObjects` is null.
        std::map<std::pair<jint, jint>, jvalue> localValues;
        std::map<std::pair<jint, jint>, Entity*> localObjects;
        // monitors (any object)
        Entity* owner = nullptr;       // GetObjectMonitorUsage: owning thread
        std::vector<Entity*> waiters;  // ... waiting threads
    };

    // A method of a scripted class.
    struct Method {
        Entity* cls = nullptr;
        std::string name, sig;
        bool isStatic = false;
        // CallObjectMethod, CallStaticVoidMethod: the class name of the
        // exception it throws ("" = none); a thrown call returns null.
        std::string throws;
        // GetLocalVariableTable: the entries (names and signatures are
        // handed out as buffers of their own).
        struct Local {
            std::string name, sig;
            jint slot = 0;
            jlocation start = 0;
            jint length = 0;
        };
        std::vector<Local> locals;
        bool noLocalTable = false;  // GetLocalVariableTable answers ABSENT_INFORMATION
        // GetLineNumberTable (ABSENT_INFORMATION when empty), GetMaxLocals,
        // GetArgumentsSize; GetMethodLocation answers 0 .. codeEnd.
        std::vector<jvmtiLineNumberEntry> lines;
        jint maxLocals = 0;
        jint argumentsSize = 0;
        jlocation codeEnd = 100;
    };

    // A CallStaticVoidMethod call: the method and its reference arguments
    // (primitive arguments are read and left out).
    struct StaticCall {
        Method* method;
        std::vector<Entity*> args;
    };

    jvmtiInterface_1_ jvmtiFns;
    JNINativeInterface_ jniFns;
    JNIInvokeInterface_ invokeFns;

    // ---- switches ----
    bool giveJvmti = true;      // GetEnv hands out the JVMTI environment
    bool attached = true;       // GetEnv hands out the JNI environment
    bool refuseFrames = false;  // PushLocalFrame fails with an OutOfMemoryError pending
    bool refuseChars = false;   // GetStringUTFChars fails with an OutOfMemoryError pending
    bool refuseLocals = false;  // GetLocalInt/Long/Float/Double/Object fail with INVALID_SLOT
    jlong now = 0;              // GetTime
    jvmtiPhase phase = JVMTI_PHASE_LIVE;  // GetPhase
    jint jvmtiVersion = JVMTI_VERSION_1_2 | (17 << JVMTI_VERSION_SHIFT_MAJOR);  // GetVersionNumber

    // ---- ledger and recordings ----
    std::vector<std::string> faults;
    std::string pending;      // class name of the pending exception, "" = none
    int exceptionClears = 0;  // ExceptionClear and ExceptionDescribe calls that cleared one
    int framesPushed = 0, framesPopped = 0, freedByFrames = 0;
    std::vector<jobject> deletedGlobals;  // in the order deleted
    int nullClassLookups = 0;             // GetStaticMethodID / GetMethodID with a null class
    int forcedCollections = 0;
    // Calls that visit the tag table: GetTag and SetTag (tagCalls),
    // GetObjectsWithTags (tagQueries), IterateThroughHeap (heapWalks);
    // tagCompares: the entries of the tag table (tagged objects) a query
    // went over times the tags it asked for.
    int tagCalls = 0, tagQueries = 0, heapWalks = 0;
    long long tagCompares = 0;
    int attaches = 0, detaches = 0;
    std::vector<jint> versions;           // asked of GetEnv
    std::vector<std::string> ownedAsked;  // threads asked GetOwnedMonitorInfo, by name
    std::vector<jvmtiCapabilities> added;
    std::vector<jvmtiEventCallbacks> installed;
    std::vector<jint> installedSizes;
    std::vector<std::pair<jvmtiEventMode, jvmtiEvent>> modes;
    std::vector<StaticCall> staticCalls;

    ScriptedVm() {
        std::memset(&jvmtiFns, 0, sizeof jvmtiFns);
        std::memset(&jniFns, 0, sizeof jniFns);
        std::memset(&invokeFns, 0, sizeof invokeFns);
        jvmti_.env.functions = &jvmtiFns;
        jvmti_.owner = this;
        jni_.env.functions = &jniFns;
        jni_.owner = this;
        vm_.vm.functions = &invokeFns;
        vm_.owner = this;
        installJvmti();
        installJni();
        installInvoke();
    }
    ~ScriptedVm() {
        for (unsigned char* b : buffers_) delete[] b;
        for (const char* c : chars_) delete[] c;
    }
    ScriptedVm(const ScriptedVm&) = delete;
    ScriptedVm& operator=(const ScriptedVm&) = delete;

    jvmtiEnv* jvmti() { return &jvmti_.env; }
    JNIEnv* jni() { return &jni_.env; }
    JavaVM* vm() { return &vm_.vm; }

    static ScriptedVm& of(jvmtiEnv* env) { return *reinterpret_cast<JvmtiSlot*>(env)->owner; }
    static ScriptedVm& of(JNIEnv* env) { return *reinterpret_cast<JniSlot*>(env)->owner; }
    static ScriptedVm& of(JavaVM* vm) { return *reinterpret_cast<VmSlot*>(vm)->owner; }

    // ---- the world ----

    // The class of a signature ("Lapp/Hot;"), made on first use.
    Entity* klass(const std::string& signature) {
        std::lock_guard<std::recursive_mutex> g(m);
        auto it = classes_.find(signature);
        if (it != classes_.end()) return it->second;
        entities_.emplace_back();
        Entity* e = &entities_.back();
        e->text = signature;
        e->isClass = true;
        classes_[signature] = e;
        e->cls = signature == "Ljava/lang/Class;" ? e : klass("Ljava/lang/Class;");
        return e;
    }
    Entity* newObject(Entity* cls, jint hash = 0) {
        std::lock_guard<std::recursive_mutex> g(m);
        entities_.emplace_back();
        entities_.back().cls = cls;
        entities_.back().hash = hash;
        return &entities_.back();
    }
    Entity* newString(const std::string& text) {
        Entity* e = newObject(klass("Ljava/lang/String;"));
        e->text = text;
        return e;
    }
    Entity* newThread(const std::string& name) {
        Entity* e = newObject(klass("Ljava/lang/Thread;"));
        e->text = name;
        return e;
    }
    // A method of `cls`; found again by name and signature.
    jmethodID method(Entity* cls, const std::string& name, const std::string& sig,
                     bool isStatic = false) {
        std::lock_guard<std::recursive_mutex> g(m);
        Method*& slot = cls->methods[name + " " + sig];
        if (!slot) {
            methods_.emplace_back();
            slot = &methods_.back();
            slot->cls = cls;
            slot->name = name;
            slot->sig = sig;
        }
        slot->isStatic = isStatic;
        return id(slot);
    }
    static Method* methodOf(jmethodID mid) { return reinterpret_cast<Method*>(mid); }

    // A field declared by `cls` (after the ones declared before it).
    jfieldID field(Entity* cls, const std::string& name, const std::string& sig,
                   bool isStatic = false) {
        std::lock_guard<std::recursive_mutex> g(m);
        fields_.emplace_back();
        Field* f = &fields_.back();
        f->cls = cls;
        f->name = name;
        f->sig = sig;
        f->isStatic = isStatic;
        cls->fields.push_back(f);
        return reinterpret_cast<jfieldID>(f);
    }
    static Field* fieldOf(jfieldID fid) { return reinterpret_cast<Field*>(fid); }
    // An array of class `cls` holding `elements` (null entries allowed).
    Entity* newArray(Entity* cls, const std::vector<Entity*>& elements) {
        Entity* e = newObject(cls);
        e->elements = elements;
        return e;
    }
    static jmethodID id(Method* method) { return reinterpret_cast<jmethodID>(method); }

    // A handle of the VM's own to an entity, as an event argument would be.
    jobject arg(Entity* e) { return handle(e, ARG); }
    jthread thread(const std::string& name) { return arg(newThread(name)); }
    jobject object(Entity* cls, jint hash = 0) { return arg(newObject(cls, hash)); }
    jstring string(const std::string& text) { return static_cast<jstring>(arg(newString(text))); }
    // The entity behind a handle (null for null, or a fault for a dead one).
    Entity* target(jobject ref) {
        std::lock_guard<std::recursive_mutex> g(m);
        if (!ref) return nullptr;
        Handle* h = reinterpret_cast<Handle*>(ref);
        if (!h->live) fault("use of a deleted reference");
        return h->target;
    }

    // For overrides: a local reference handed to the caller, a global one,
    // a buffer as JVMTI hands it out (text: with its terminating zero).
    jobject newLocal(Entity* e) { return e ? handle(e, LOCAL) : nullptr; }
    jobject newGlobal(Entity* e) { return e ? handle(e, GLOBAL) : nullptr; }
    unsigned char* allocate(size_t n) {
        std::lock_guard<std::recursive_mutex> g(m);
        unsigned char* b = new unsigned char[n ? n : 1]();
        buffers_.insert(b);
        return b;
    }
    char* allocText(const std::string& s) {
        char* b = reinterpret_cast<char*>(allocate(s.size() + 1));
        std::memcpy(b, s.c_str(), s.size() + 1);
        return b;
    }
    void fault(const std::string& what) {
        std::lock_guard<std::recursive_mutex> g(m);
        faults.push_back(what);
    }

    // ---- ledger queries ----
    size_t liveBuffers() const { return buffers_.size(); }
    size_t charsHeld() const { return chars_.size(); }
    int frameDepth() const { return frameDepth_; }
    size_t liveLocals() const { return count(LOCAL); }
    // True for a local reference handed out and not deleted yet.
    bool isLiveLocal(jobject ref) const {
        const Handle* h = reinterpret_cast<const Handle*>(ref);
        return h && h->kind == LOCAL && h->live;
    }
    size_t liveGlobals() const { return count(GLOBAL); }
    // What is still out or went wrong, in words; "" when the ledger is even.
    // Calls `f` on every entity of the world, in the order made.
    template <typename F>
    void eachEntity(F f) {
        std::lock_guard<std::recursive_mutex> g(m);
        for (Entity& e : entities_) f(e);
    }

    std::string outstanding() const {
        std::string text;
        auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
        if (!buffers_.empty())
            add(std::to_string(buffers_.size()) + " JVMTI buffer(s) not given back");
        if (count(LOCAL)) add(std::to_string(count(LOCAL)) + " local reference(s) not deleted");
        if (!chars_.empty())
            add(std::to_string(chars_.size()) + " string character(s) not released");
        if (frameDepth_) add(std::to_string(frameDepth_) + " local frame(s) not popped");
        if (!pending.empty()) add("exception pending: " + pending);
        for (const std::string& f : faults) add(f);
        return text;
    }

    std::recursive_mutex m;

private:
    enum Kind { ARG, LOCAL, GLOBAL };
    struct Handle {
        Entity* target;
        Kind kind;
        bool live;
        int frame;
    };
    struct JvmtiSlot {
        _jvmtiEnv env;
        ScriptedVm* owner;
    };
    struct JniSlot {
        JNIEnv_ env;
        ScriptedVm* owner;
    };
    struct VmSlot {
        JavaVM_ vm;
        ScriptedVm* owner;
    };

    JvmtiSlot jvmti_;
    JniSlot jni_;
    VmSlot vm_;
    std::deque<Entity> entities_;
    std::deque<Method> methods_;
    std::deque<Field> fields_;
    std::deque<Handle> handles_;
    std::map<std::string, Entity*> classes_;
    std::set<unsigned char*> buffers_;
    std::set<const char*> chars_;
    int frameDepth_ = 0;

    jobject handle(Entity* e, Kind kind) {
        std::lock_guard<std::recursive_mutex> g(m);
        handles_.push_back(Handle{e, kind, true, frameDepth_});
        return reinterpret_cast<jobject>(&handles_.back());
    }
    size_t count(Kind kind) const {
        size_t n = 0;
        for (const Handle& h : handles_) n += h.live && h.kind == kind;
        return n;
    }
    void throwNew(const char* cls) { pending = cls; }
    static Handle* H(jobject ref) { return reinterpret_cast<Handle*>(ref); }
    typedef std::lock_guard<std::recursive_mutex> Lock;

    // ---- JVMTI ----
    // (A lambda with a C ellipsis cannot become a function pointer.)
    static jvmtiError JNICALL setEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode,
                                                       jvmtiEvent event, jthread, ...) {
        ScriptedVm& vm = of(env);
        Lock g(vm.m);
        vm.modes.emplace_back(mode, event);
        return JVMTI_ERROR_NONE;
    }
    void installJvmti() {
        jvmtiFns.Allocate = [](jvmtiEnv* env, jlong size, unsigned char** mem) -> jvmtiError {
            if (!mem || size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
            *mem = of(env).allocate(static_cast<size_t>(size));
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.Deallocate = [](jvmtiEnv* env, unsigned char* mem) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (!mem) return JVMTI_ERROR_NONE;
            if (vm.buffers_.erase(mem) != 1) {
                vm.fault("Deallocate of a buffer JVMTI never handed out");
                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
            }
            delete[] mem;
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetErrorName = [](jvmtiEnv* env, jvmtiError error, char** name) -> jvmtiError {
            *name = of(env).allocText("JVMTI_ERROR_" + std::to_string(static_cast<int>(error)));
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetVersionNumber = [](jvmtiEnv* env, jint* v) -> jvmtiError {
            *v = of(env).jvmtiVersion;
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetTime = [](jvmtiEnv* env, jlong* t) -> jvmtiError {
            *t = of(env).now;
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.SetThreadLocalStorage = [](jvmtiEnv* env, jthread t,
                                            const void* data) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            vm.target(t)->tls = data;
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetThreadLocalStorage = [](jvmtiEnv* env, jthread t, void** data) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            *data = const_cast<void*>(vm.target(t)->tls);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetObjectHashCode = [](jvmtiEnv* env, jobject o, jint* hash) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            *hash = vm.target(o)->hash;
            return JVMTI_ERROR_NONE;
        };
        // The name as a buffer, the group and the context loader as local
        // references (of the thread's class, which serves as well as any).
        jvmtiFns.GetThreadInfo = [](jvmtiEnv* env, jthread t, jvmtiThreadInfo* info) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            std::memset(info, 0, sizeof *info);
            Entity* e = vm.target(t);
            if (!e || e->refused) return JVMTI_ERROR_INVALID_THREAD;
            info->name = vm.allocText(e->text);
            info->thread_group = vm.newLocal(e->cls);
            info->context_class_loader = vm.newLocal(e->cls);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetObjectMonitorUsage = [](jvmtiEnv* env, jobject o,
                                            jvmtiMonitorUsage* u) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            std::memset(u, 0, sizeof *u);
            Entity* e = vm.target(o);
            u->owner = vm.newLocal(e->owner);
            u->waiter_count = static_cast<jint>(e->waiters.size());
            u->waiters =
                reinterpret_cast<jthread*>(vm.allocate(sizeof(jthread) * e->waiters.size()));
            for (size_t i = 0; i < e->waiters.size(); ++i)
                u->waiters[i] = vm.newLocal(e->waiters[i]);
            u->notify_waiters = reinterpret_cast<jthread*>(vm.allocate(0));
            return JVMTI_ERROR_NONE;
        };
        // The monitors whose `owner` is the thread, and the scripted threads.
        jvmtiFns.GetOwnedMonitorInfo = [](jvmtiEnv* env, jthread t, jint* count,
                                          jobject** monitors) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Entity* thread = vm.target(t);
            vm.ownedAsked.push_back(thread ? thread->text : "");
            std::vector<Entity*> found;
            for (Entity& e : vm.entities_) {
                if (thread && e.owner == thread) found.push_back(&e);
            }
            *count = static_cast<jint>(found.size());
            *monitors = reinterpret_cast<jobject*>(vm.allocate(found.size() * sizeof(jobject)));
            for (size_t i = 0; i < found.size(); ++i) (*monitors)[i] = vm.newLocal(found[i]);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetAllThreads = [](jvmtiEnv* env, jint* count, jthread** threads) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            ++vm.tagQueries;
            std::vector<Entity*> found;
            for (Entity& e : vm.entities_) {
                if (!e.isClass && e.cls && e.cls->text == "Ljava/lang/Thread;") found.push_back(&e);
            }
            *count = static_cast<jint>(found.size());
            *threads = reinterpret_cast<jthread*>(vm.allocate(found.size() * sizeof(jthread)));
            for (size_t i = 0; i < found.size(); ++i) (*threads)[i] = vm.newLocal(found[i]);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetStackTrace = [](jvmtiEnv* env, jthread t, jint start, jint max,
                                    jvmtiFrameInfo* frames, jint* count) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            *count = 0;
            const std::vector<jmethodID>& all = vm.target(t)->frames;
            for (size_t i = static_cast<size_t>(start < 0 ? 0 : start);
                 i < all.size() && *count < max; ++i) {
                frames[*count].method = all[i];
                frames[(*count)++].location = 0;
            }
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetFrameCount = [](jvmtiEnv* env, jthread t, jint* count) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            *count = static_cast<jint>(vm.target(t)->frames.size());
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetMethodName = [](jvmtiEnv* env, jmethodID mid, char** name, char** sig,
                                    char** generic) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Method* mt = methodOf(mid);
            if (!mt) return JVMTI_ERROR_INVALID_METHODID;
            return vm.nameAndSignature(mt->name, mt->sig, name, sig, generic);
        };
        jvmtiFns.GetMethodDeclaringClass = [](jvmtiEnv* env, jmethodID mid,
                                              jclass* k) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Method* mt = methodOf(mid);
            if (!mt) return JVMTI_ERROR_INVALID_METHODID;
            *k = static_cast<jclass>(vm.newLocal(mt->cls));
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetClassSignature = [](jvmtiEnv* env, jclass k, char** sig,
                                        char** generic) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Entity* e = vm.target(k);
            if (!e || !e->isClass || e->refused) return JVMTI_ERROR_INVALID_CLASS;
            if (sig) *sig = vm.allocText(e->text);
            if (generic) *generic = nullptr;
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetSourceFileName = [](jvmtiEnv* env, jclass k, char** name) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Entity* e = vm.target(k);
            if (!e || e->sourceFile.empty()) return JVMTI_ERROR_ABSENT_INFORMATION;
            *name = vm.allocText(e->sourceFile);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetLocalVariableTable = [](jvmtiEnv* env, jmethodID mid, jint* count,
                                            jvmtiLocalVariableEntry** table) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Method* mt = methodOf(mid);
            if (!mt) return JVMTI_ERROR_INVALID_METHODID;
            if (mt->noLocalTable) return JVMTI_ERROR_ABSENT_INFORMATION;
            *count = static_cast<jint>(mt->locals.size());
            *table = reinterpret_cast<jvmtiLocalVariableEntry*>(
                vm.allocate(sizeof(jvmtiLocalVariableEntry) * mt->locals.size()));
            for (size_t i = 0; i < mt->locals.size(); ++i) {
                jvmtiLocalVariableEntry& entry = (*table)[i];
                entry.start_location = mt->locals[i].start;
                entry.length = mt->locals[i].length;
                entry.slot = mt->locals[i].slot;
                entry.name = vm.allocText(mt->locals[i].name);
                entry.signature = vm.allocText(mt->locals[i].sig);
                entry.generic_signature = nullptr;
            }
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetLineNumberTable = [](jvmtiEnv* env, jmethodID mid, jint* count,
                                         jvmtiLineNumberEntry** table) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Method* mt = methodOf(mid);
            if (!mt) return JVMTI_ERROR_INVALID_METHODID;
            if (mt->lines.empty()) return JVMTI_ERROR_ABSENT_INFORMATION;
            *count = static_cast<jint>(mt->lines.size());
            *table = reinterpret_cast<jvmtiLineNumberEntry*>(
                vm.allocate(sizeof(jvmtiLineNumberEntry) * mt->lines.size()));
            std::copy(mt->lines.begin(), mt->lines.end(), *table);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetMaxLocals = [](jvmtiEnv*, jmethodID mid, jint* n) -> jvmtiError {
            if (!methodOf(mid)) return JVMTI_ERROR_INVALID_METHODID;
            *n = methodOf(mid)->maxLocals;
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetArgumentsSize = [](jvmtiEnv*, jmethodID mid, jint* n) -> jvmtiError {
            if (!methodOf(mid)) return JVMTI_ERROR_INVALID_METHODID;
            *n = methodOf(mid)->argumentsSize;
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetMethodLocation = [](jvmtiEnv*, jmethodID mid, jlocation* start,
                                        jlocation* end) -> jvmtiError {
            if (!methodOf(mid)) return JVMTI_ERROR_INVALID_METHODID;
            *start = 0;
            *end = methodOf(mid)->codeEnd;
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetLocalInt = [](jvmtiEnv* env, jthread t, jint depth, jint slot,
                                  jint* v) -> jvmtiError {
            return of(env).localValue(t, depth, slot, [v](const jvalue& x) { *v = x.i; });
        };
        jvmtiFns.GetLocalLong = [](jvmtiEnv* env, jthread t, jint depth, jint slot,
                                   jlong* v) -> jvmtiError {
            return of(env).localValue(t, depth, slot, [v](const jvalue& x) { *v = x.j; });
        };
        jvmtiFns.GetLocalFloat = [](jvmtiEnv* env, jthread t, jint depth, jint slot,
                                    jfloat* v) -> jvmtiError {
            return of(env).localValue(t, depth, slot, [v](const jvalue& x) { *v = x.f; });
        };
        jvmtiFns.GetLocalDouble = [](jvmtiEnv* env, jthread t, jint depth, jint slot,
                                     jdouble* v) -> jvmtiError {
            return of(env).localValue(t, depth, slot, [v](const jvalue& x) { *v = x.d; });
        };
        jvmtiFns.GetLocalObject = [](jvmtiEnv* env, jthread t, jint depth, jint slot,
                                     jobject* v) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (vm.refuseLocals) return JVMTI_ERROR_INVALID_SLOT;
            const std::map<std::pair<jint, jint>, Entity*>& objects = vm.target(t)->localObjects;
            auto it = objects.find(std::make_pair(depth, slot));
            *v = vm.newLocal(it == objects.end() ? nullptr : it->second);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetClassFields = [](jvmtiEnv* env, jclass k, jint* count,
                                     jfieldID** out) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Entity* e = vm.target(k);
            if (!e || !e->isClass) return JVMTI_ERROR_INVALID_CLASS;
            *count = static_cast<jint>(e->fields.size());
            *out = reinterpret_cast<jfieldID*>(vm.allocate(sizeof(jfieldID) * e->fields.size()));
            for (size_t i = 0; i < e->fields.size(); ++i)
                (*out)[i] = reinterpret_cast<jfieldID>(e->fields[i]);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetFieldName = [](jvmtiEnv* env, jclass, jfieldID fid, char** name, char** sig,
                                   char** generic) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Field* f = fieldOf(fid);
            if (!f) return JVMTI_ERROR_INVALID_FIELDID;
            return vm.nameAndSignature(f->name, f->sig, name, sig, generic);
        };
        jvmtiFns.GetFieldModifiers = [](jvmtiEnv*, jclass, jfieldID fid,
                                        jint* modifiers) -> jvmtiError {
            if (!fieldOf(fid)) return JVMTI_ERROR_INVALID_FIELDID;
            *modifiers = fieldOf(fid)->isStatic ? 0x0008 : 0x0001;  // static, or public
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.AddCapabilities = [](jvmtiEnv* env, const jvmtiCapabilities* caps) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            vm.added.push_back(*caps);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.SetEventCallbacks = [](jvmtiEnv* env, const jvmtiEventCallbacks* cb,
                                        jint size) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            jvmtiEventCallbacks copy;
            std::memset(&copy, 0, sizeof copy);
            if (cb) std::memcpy(&copy, cb, sizeof copy);
            vm.installed.push_back(copy);
            vm.installedSizes.push_back(size);
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.SetEventNotificationMode = &setEventNotificationMode;
        // The heap: every entity is an object of the scripted world, classes
        // included, walked in the order made.
        jvmtiFns.GetLoadedClasses = [](jvmtiEnv* env, jint* count, jclass** out) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            std::vector<Entity*> loaded;
            for (Entity& e : vm.entities_) {
                if (e.isClass && e.loaded) loaded.push_back(&e);
            }
            *count = static_cast<jint>(loaded.size());
            *out = reinterpret_cast<jclass*>(vm.allocate(loaded.size() * sizeof(jclass)));
            for (size_t i = 0; i < loaded.size(); ++i)
                (*out)[i] = static_cast<jclass>(vm.newLocal(loaded[i]));
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetPhase = [](jvmtiEnv* env, jvmtiPhase* out) -> jvmtiError {
            if (!out) return JVMTI_ERROR_NULL_POINTER;
            *out = of(env).phase;
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetTag = [](jvmtiEnv* env, jobject o, jlong* out) -> jvmtiError {
            ++of(env).tagCalls;
            return objectLong<&Entity::tag>(env, o, out);
        };
        jvmtiFns.GetObjectSize = &objectLong<&Entity::size>;
        jvmtiFns.SetTag = [](jvmtiEnv* env, jobject o, jlong tag) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            ++vm.tagCalls;
            Entity* e = vm.target(o);
            if (!e) return JVMTI_ERROR_INVALID_OBJECT;
            e->tag = tag;
            return JVMTI_ERROR_NONE;
        };
        // Honours the tagged/untagged filters and the class filter; no arrays.
        jvmtiFns.IterateThroughHeap = [](jvmtiEnv* env, jint filter, jclass k,
                                         const jvmtiHeapCallbacks* callbacks,
                                         const void* data) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            ++vm.heapWalks;
            if (!callbacks || !callbacks->heap_iteration_callback) return JVMTI_ERROR_NONE;
            Entity* only = k ? vm.target(k) : nullptr;
            if (k && !only) return JVMTI_ERROR_INVALID_CLASS;
            for (Entity& e : vm.entities_) {
                if (only && e.cls != only) continue;
                if ((filter & JVMTI_HEAP_FILTER_UNTAGGED) && e.tag == 0) continue;
                if ((filter & JVMTI_HEAP_FILTER_TAGGED) && e.tag != 0) continue;
                const jlong classTag = e.cls ? e.cls->tag : 0;
                const jint r = callbacks->heap_iteration_callback(classTag, e.size, &e.tag, -1,
                                                                  const_cast<void*>(data));
                if (r & JVMTI_VISIT_ABORT) break;
            }
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.GetObjectsWithTags = [](jvmtiEnv* env, jint tagCount, const jlong* tags,
                                         jint* count, jobject** objects,
                                         jlong** tagsOut) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            ++vm.tagQueries;
            std::vector<Entity*> found;
            for (Entity& e : vm.entities_) {
                if (e.tag != 0) vm.tagCompares += tagCount;
                if (e.tag != 0 && std::find(tags, tags + tagCount, e.tag) != tags + tagCount)
                    found.push_back(&e);
            }
            *count = static_cast<jint>(found.size());
            if (objects)
                *objects = reinterpret_cast<jobject*>(vm.allocate(found.size() * sizeof(jobject)));
            if (tagsOut)
                *tagsOut = reinterpret_cast<jlong*>(vm.allocate(found.size() * sizeof(jlong)));
            for (size_t i = 0; i < found.size(); ++i) {
                if (objects) (*objects)[i] = vm.newLocal(found[i]);
                if (tagsOut) (*tagsOut)[i] = found[i]->tag;
            }
            return JVMTI_ERROR_NONE;
        };
        jvmtiFns.ForceGarbageCollection = [](jvmtiEnv* env) -> jvmtiError {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            ++vm.forcedCollections;
            return JVMTI_ERROR_NONE;
        };
    }

    // ---- JNI ----
    void installJni() {
        jniFns.IsSameObject = [](JNIEnv* env, jobject a, jobject b) -> jboolean {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            return vm.target(a) == vm.target(b) ? JNI_TRUE : JNI_FALSE;
        };
        jniFns.GetObjectClass = [](JNIEnv* env, jobject o) -> jclass {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Entity* e = vm.target(o);
            return e ? static_cast<jclass>(vm.newLocal(e->cls)) : nullptr;
        };
        jniFns.FindClass = [](JNIEnv* env, const char* name) -> jclass {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            auto it = vm.classes_.find("L" + std::string(name) + ";");
            if (it == vm.classes_.end() || !it->second->findable) {
                vm.throwNew("java/lang/NoClassDefFoundError");
                return nullptr;
            }
            return static_cast<jclass>(vm.newLocal(it->second));
        };
        // Every class answers toString; java.lang.Class answers getName.
        jniFns.GetMethodID = [](JNIEnv* env, jclass k, const char* name,
                                const char* sig) -> jmethodID {
            return of(env).lookUp(k, name, sig, false);
        };
        jniFns.GetStaticMethodID = [](JNIEnv* env, jclass k, const char* name,
                                      const char* sig) -> jmethodID {
            return of(env).lookUp(k, name, sig, true);
        };
        // getName on a class gives its dotted name, toString the entity's
        // text; a method with `throws` set leaves that exception pending.
        jniFns.CallObjectMethodV = [](JNIEnv* env, jobject o, jmethodID mid, va_list) -> jobject {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Entity* e = vm.target(o);
            Method* mt = methodOf(mid);
            if (!e || !mt) {
                vm.fault("call on a null object or method");
                return nullptr;
            }
            if (!mt->throws.empty()) {
                vm.throwNew(mt->throws.c_str());
                return nullptr;
            }
            if (mt->name == "getName" && e->isClass) {
                std::string name = e->text.size() >= 2 ? e->text.substr(1, e->text.size() - 2) : "";
                for (char& c : name) {
                    if (c == '/') c = '.';
                }
                return vm.newLocal(vm.newString(name));
            }
            if (mt->name == "toString") return vm.newLocal(vm.newString(e->text));
            return nullptr;
        };
        jniFns.NewStringUTF = [](JNIEnv* env, const char* text) -> jstring {
            ScriptedVm& vm = of(env);
            return static_cast<jstring>(vm.newLocal(vm.newString(text ? text : "")));
        };
        jniFns.GetStringUTFChars = [](JNIEnv* env, jstring s, jboolean* isCopy) -> const char* {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (isCopy) *isCopy = JNI_TRUE;
            if (vm.refuseChars) {
                vm.throwNew("java/lang/OutOfMemoryError");
                return nullptr;
            }
            const std::string& text = vm.target(s)->text;
            char* chars = new char[text.size() + 1];
            std::memcpy(chars, text.c_str(), text.size() + 1);
            vm.chars_.insert(chars);
            return chars;
        };
        jniFns.ReleaseStringUTFChars = [](JNIEnv* env, jstring, const char* chars) {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (vm.chars_.erase(chars) != 1) {
                vm.fault("ReleaseStringUTFChars of characters never handed out");
                return;
            }
            delete[] chars;
        };
        jniFns.NewLocalRef = [](JNIEnv* env, jobject o) -> jobject {
            ScriptedVm& vm = of(env);
            return vm.newLocal(vm.target(o));
        };
        jniFns.DeleteLocalRef = [](JNIEnv* env, jobject o) {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (!o) return;
            Handle* h = H(o);
            if (h->kind != LOCAL)
                vm.fault("DeleteLocalRef of a reference the VM handed in or a global one");
            else if (!h->live)
                vm.fault("DeleteLocalRef of a deleted reference");
            else
                h->live = false;
        };
        jniFns.NewGlobalRef = [](JNIEnv* env, jobject o) -> jobject {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (!o) return nullptr;
            if (!H(o)->live) vm.fault("NewGlobalRef of a deleted reference");
            return vm.newGlobal(H(o)->target);
        };
        // Weak global references are kept like global ones (nothing is collected here).
        jniFns.NewWeakGlobalRef = [](JNIEnv* env, jobject o) -> jweak {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (!o) return nullptr;
            if (!H(o)->live) vm.fault("NewWeakGlobalRef of a deleted reference");
            return vm.newGlobal(H(o)->target);
        };
        jniFns.IsSameObject = [](JNIEnv* env, jobject a, jobject b) -> jboolean {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            const Entity* ta = a ? H(a)->target : nullptr;
            const Entity* tb = b ? H(b)->target : nullptr;
            return ta == tb ? JNI_TRUE : JNI_FALSE;
        };
        jniFns.EnsureLocalCapacity = [](JNIEnv*, jint) -> jint { return 0; };
        jniFns.DeleteGlobalRef = [](JNIEnv* env, jobject o) {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (!o) return;
            Handle* h = H(o);
            if (h->kind != GLOBAL || !h->live) {
                vm.fault("DeleteGlobalRef of a reference that is no live global one");
                return;
            }
            h->live = false;
            vm.deletedGlobals.push_back(o);
        };
        jniFns.PushLocalFrame = [](JNIEnv* env, jint) -> jint {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (vm.refuseFrames) {
                vm.throwNew("java/lang/OutOfMemoryError");
                return JNI_ENOMEM;
            }
            ++vm.frameDepth_;
            ++vm.framesPushed;
            return JNI_OK;
        };
        jniFns.PopLocalFrame = [](JNIEnv* env, jobject result) -> jobject {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (vm.frameDepth_ == 0) {
                vm.fault("PopLocalFrame without a pushed frame");
                return nullptr;
            }
            Entity* kept = result ? vm.target(result) : nullptr;
            for (Handle& h : vm.handles_) {
                if (h.live && h.kind == LOCAL && h.frame >= vm.frameDepth_) {
                    h.live = false;
                    ++vm.freedByFrames;
                }
            }
            --vm.frameDepth_;
            ++vm.framesPopped;
            return vm.newLocal(kept);
        };
        jniFns.ExceptionCheck = [](JNIEnv* env) -> jboolean {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            return vm.pending.empty() ? JNI_FALSE : JNI_TRUE;
        };
        jniFns.ExceptionOccurred = [](JNIEnv* env) -> jthrowable {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (vm.pending.empty()) return nullptr;
            return static_cast<jthrowable>(
                vm.newLocal(vm.newObject(vm.klass("L" + vm.pending + ";"))));
        };
        jniFns.ExceptionClear = [](JNIEnv* env) {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (!vm.pending.empty()) ++vm.exceptionClears;
            vm.pending.clear();
        };
        // Prints nothing; clears the exception as the VM's does.
        jniFns.ExceptionDescribe = [](JNIEnv* env) {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            if (!vm.pending.empty()) ++vm.exceptionClears;
            vm.pending.clear();
        };
        jniFns.GetSuperclass = [](JNIEnv* env, jclass k) -> jclass {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            return static_cast<jclass>(vm.newLocal(vm.target(k)->super));
        };
        // Instance fields of the class or one of its superclasses.
        jniFns.GetFieldID = [](JNIEnv* env, jclass k, const char* name,
                               const char* sig) -> jfieldID {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            for (Entity* c = vm.target(k); c; c = c->super) {
                for (Field* f : c->fields) {
                    if (!f->isStatic && f->name == name && f->sig == sig)
                        return reinterpret_cast<jfieldID>(f);
                }
            }
            vm.throwNew("java/lang/NoSuchFieldError");
            return nullptr;
        };
        jniFns.GetObjectField = [](JNIEnv* env, jobject o, jfieldID fid) -> jobject {
            return of(env).fieldObject(o, fid);
        };
        jniFns.GetStaticObjectField = [](JNIEnv* env, jclass k, jfieldID fid) -> jobject {
            return of(env).fieldObject(k, fid);
        };
        jniFns.GetBooleanField = &fieldValue<jboolean, &jvalue::z>;
        jniFns.GetByteField = &fieldValue<jbyte, &jvalue::b>;
        jniFns.GetCharField = &fieldValue<jchar, &jvalue::c>;
        jniFns.GetShortField = &fieldValue<jshort, &jvalue::s>;
        jniFns.GetIntField = &fieldValue<jint, &jvalue::i>;
        jniFns.GetLongField = &fieldValue<jlong, &jvalue::j>;
        jniFns.GetFloatField = &fieldValue<jfloat, &jvalue::f>;
        jniFns.GetDoubleField = &fieldValue<jdouble, &jvalue::d>;
        jniFns.GetStaticBooleanField = &staticValue<jboolean, &jvalue::z>;
        jniFns.GetStaticByteField = &staticValue<jbyte, &jvalue::b>;
        jniFns.GetStaticCharField = &staticValue<jchar, &jvalue::c>;
        jniFns.GetStaticShortField = &staticValue<jshort, &jvalue::s>;
        jniFns.GetStaticIntField = &staticValue<jint, &jvalue::i>;
        jniFns.GetStaticLongField = &staticValue<jlong, &jvalue::j>;
        jniFns.GetStaticFloatField = &staticValue<jfloat, &jvalue::f>;
        jniFns.GetStaticDoubleField = &staticValue<jdouble, &jvalue::d>;
        jniFns.GetArrayLength = [](JNIEnv* env, jarray a) -> jsize {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            return static_cast<jsize>(vm.target(a)->elements.size());
        };
        jniFns.GetObjectArrayElement = [](JNIEnv* env, jobjectArray a, jsize i) -> jobject {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            const std::vector<Entity*>& elements = vm.target(a)->elements;
            if (i < 0 || static_cast<size_t>(i) >= elements.size()) {
                vm.throwNew("java/lang/ArrayIndexOutOfBoundsException");
                return nullptr;
            }
            return vm.newLocal(elements[static_cast<size_t>(i)]);
        };
        // Recorded with its reference arguments, read after the signature.
        jniFns.CallStaticVoidMethodV = [](JNIEnv* env, jclass k, jmethodID mid, va_list args) {
            ScriptedVm& vm = of(env);
            Lock g(vm.m);
            Method* mt = methodOf(mid);
            if (!vm.target(k) || !mt) {
                vm.fault("static call on a null class or method");
                return;
            }
            StaticCall call{mt, {}};
            const std::string& sig = mt->sig;
            for (size_t i = 1; i < sig.size() && sig[i] != ')'; ++i) {
                const char c = sig[i];
                const bool array = c == '[';
                while (sig[i] == '[') ++i;
                if (sig[i] == 'L') i = sig.find(';', i);
                if (array || c == 'L')
                    call.args.push_back(vm.target(va_arg(args, jobject)));
                else if (c == 'J')
                    (void)va_arg(args, jlong);
                else if (c == 'D' || c == 'F')
                    (void)va_arg(args, jdouble);
                else
                    (void)va_arg(args, jint);
            }
            vm.staticCalls.push_back(call);
            if (!mt->throws.empty()) vm.throwNew(mt->throws.c_str());
        };
        jniFns.GetJavaVM = [](JNIEnv* env, JavaVM** out) -> jint {
            *out = of(env).vm();
            return JNI_OK;
        };
    }

    // A name and a signature as buffers, as GetMethodName and GetFieldName
    // hand them out (no generic signature).
    jvmtiError nameAndSignature(const std::string& n, const std::string& s, char** name, char** sig,
                                char** generic) {
        if (name) *name = allocText(n);
        if (sig) *sig = allocText(s);
        if (generic) *generic = nullptr;
        return JVMTI_ERROR_NONE;
    }
    template <typename Read>
    jvmtiError localValue(jthread t, jint depth, jint slot, Read read) {
        Lock g(m);
        if (refuseLocals) return JVMTI_ERROR_INVALID_SLOT;
        const std::map<std::pair<jint, jint>, jvalue>& values = target(t)->localValues;
        auto it = values.find(std::make_pair(depth, slot));
        jvalue zero;
        std::memset(&zero, 0, sizeof zero);
        read(it == values.end() ? zero : it->second);
        return JVMTI_ERROR_NONE;
    }
    // The entity a field is read on (an object, or a class for a static
    // field); null, and a fault, for a null holder or field.
    Entity* fieldHolder(jobject holder, jfieldID fid) {
        Entity* e = target(holder);
        if (e && fieldOf(fid)) return e;
        fault("field read on a null object or field");
        return nullptr;
    }
    jobject fieldObject(jobject holder, jfieldID fid) {
        Lock g(m);
        Entity* e = fieldHolder(holder, fid);
        auto it =
            e ? e->objects.find(fieldOf(fid)->name) : std::map<std::string, Entity*>::iterator();
        return e && it != e->objects.end() ? newLocal(it->second) : nullptr;
    }
    jvalue primitive(jobject holder, jfieldID fid) {
        Lock g(m);
        jvalue v;
        std::memset(&v, 0, sizeof v);
        Entity* e = fieldHolder(holder, fid);
        auto it =
            e ? e->values.find(fieldOf(fid)->name) : std::map<std::string, jvalue>::iterator();
        return e && it != e->values.end() ? it->second : v;
    }
    // GetTag, GetObjectSize: one number of the object.
    template <jlong Entity::*member>
    static jvmtiError JNICALL objectLong(jvmtiEnv* env, jobject o, jlong* out) {
        ScriptedVm& vm = of(env);
        Lock g(vm.m);
        Entity* e = vm.target(o);
        if (!e) return JVMTI_ERROR_INVALID_OBJECT;
        *out = e->*member;
        return JVMTI_ERROR_NONE;
    }
    template <typename T, T jvalue::*member>
    static T JNICALL fieldValue(JNIEnv* env, jobject o, jfieldID fid) {
        return of(env).primitive(o, fid).*member;
    }
    template <typename T, T jvalue::*member>
    static T JNICALL staticValue(JNIEnv* env, jclass k, jfieldID fid) {
        return of(env).primitive(k, fid).*member;
    }

    jmethodID lookUp(jclass k, const char* name, const char* sig, bool isStatic) {
        Lock g(m);
        if (!k) {
            ++nullClassLookups;
            return nullptr;
        }
        Entity* cls = target(k);
        const std::string key = std::string(name) + " " + sig;
        auto it = cls->methods.find(key);
        if (it != cls->methods.end() && it->second->isStatic == isStatic) return id(it->second);
        if (!isStatic && key == "toString ()Ljava/lang/String;") return id(builtIn("toString"));
        if (!isStatic && key == "getName ()Ljava/lang/String;" && cls->text == "Ljava/lang/Class;")
            return id(builtIn("getName"));
        throwNew("java/lang/NoSuchMethodError");
        return nullptr;
    }

    // The built-in methods are shared by every scripted VM, so an id that
    // code under test keeps in a static stays valid from one test to the next.
    static Method* builtIn(const std::string& name) {
        static Method toString = named("toString");
        static Method getName = named("getName");
        return name == "toString" ? &toString : &getName;
    }
    static Method named(const char* name) {
        Method mt;
        mt.name = name;
        mt.sig = "()Ljava/lang/String;";
        return mt;
    }

    // ---- invocation ----
    void installInvoke() {
        // JVMTI versions (0x30000000 and up) get the JVMTI environment, JNI
        // versions the JNI one while the thread is attached.
        invokeFns.GetEnv = [](JavaVM* javaVm, void** penv, jint version) -> jint {
            ScriptedVm& vm = of(javaVm);
            Lock g(vm.m);
            vm.versions.push_back(version);
            *penv = nullptr;
            if ((version & 0x30000000) == 0x30000000) {
                if (!vm.giveJvmti) return JNI_EVERSION;
                *penv = vm.jvmti();
                return JNI_OK;
            }
            if (!vm.attached) return JNI_EDETACHED;
            *penv = vm.jni();
            return JNI_OK;
        };
        invokeFns.AttachCurrentThread = [](JavaVM* javaVm, void** penv, void*) -> jint {
            ScriptedVm& vm = of(javaVm);
            Lock g(vm.m);
            ++vm.attaches;
            vm.attached = true;
            *penv = vm.jni();
            return JNI_OK;
        };
        invokeFns.AttachCurrentThreadAsDaemon = invokeFns.AttachCurrentThread;
        invokeFns.DetachCurrentThread = [](JavaVM* javaVm) -> jint {
            ScriptedVm& vm = of(javaVm);
            Lock g(vm.m);
            ++vm.detaches;
            vm.attached = false;
            return JNI_OK;
        };
    }
};

#endif
