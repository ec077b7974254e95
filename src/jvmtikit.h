// The agent's JNI/JVMTI plumbing in one place: holders that give a JVMTI
// buffer back, delete a local reference or pop a local frame on every path,
// and the small reads every profiler makes (thread name, class name, Java
// string text). It stands on jni.h and jvmti.h alone; what needs the
// registry or the trace log is in agentenv.h.
//
// No helper writes a trace line: each leaves the reporting of a failure to
// its callers, in their own words. None throws, except that copying text
// into a std::string may raise std::bad_alloc, which the callbacks and
// natives catch themselves; the holders give back what they hold on that
// path too.
#ifndef TRESSEL_JVMTIKIT_H
#define TRESSEL_JVMTIKIT_H

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace jvmtikit {

// ---- pending Java exceptions ----

// Clears the Java exception pending on `env`, if any; true when there was
// one. A null env has none.
inline bool clearPending(JNIEnv* env) {
    if (!env || !env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

// ---- holders ----

// A buffer handed out by JVMTI, given back with Deallocate when the holder
// goes or takes another. Pass out() where JVMTI asks for the address of the
// pointer to fill.
template <typename T>
class JvmtiBuffer {
public:
    explicit JvmtiBuffer(jvmtiEnv* jvmti) : jvmti_(jvmti), ptr_(nullptr) {}
    ~JvmtiBuffer() { reset(); }
    JvmtiBuffer(const JvmtiBuffer&) = delete;
    JvmtiBuffer& operator=(const JvmtiBuffer&) = delete;
    JvmtiBuffer(JvmtiBuffer&& other) noexcept : jvmti_(other.jvmti_), ptr_(other.ptr_) {
        other.ptr_ = nullptr;
    }
    JvmtiBuffer& operator=(JvmtiBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            jvmti_ = other.jvmti_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
        }
        return *this;
    }

    // Gives back the buffer held, if any, and hands out the empty slot.
    T** out() {
        reset();
        return &ptr_;
    }
    T* get() const { return ptr_; }
    T& operator[](size_t i) const { return ptr_[i]; }
    void reset() {
        if (ptr_ && jvmti_) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(ptr_));
        ptr_ = nullptr;
    }

private:
    jvmtiEnv* jvmti_;
    T* ptr_;
};

// A local reference made for the agent, deleted when the holder goes or
// takes another. With a null env nothing is deleted (there is no thread to
// delete it on).
template <typename T = jobject>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~LocalRef() { reset(); }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    LocalRef(LocalRef&& other) noexcept : env_(other.env_), ref_(other.ref_) {
        other.ref_ = nullptr;
    }
    LocalRef& operator=(LocalRef&& other) noexcept {
        if (this != &other) {
            reset();
            env_ = other.env_;
            ref_ = other.ref_;
            other.ref_ = nullptr;
        }
        return *this;
    }

    T get() const { return ref_; }
    // The reference as a class, for calls that take a jclass.
    jclass cls() const { return static_cast<jclass>(static_cast<jobject>(ref_)); }
    void reset(T ref = nullptr) {
        if (ref_ && env_) env_->DeleteLocalRef(ref_);
        ref_ = ref;
    }
    // Hands the reference on; the holder no longer deletes it.
    T release() {
        T r = ref_;
        ref_ = nullptr;
        return r;
    }

private:
    JNIEnv* env_;
    T ref_;
};

// A JNI local frame: every local reference made while it is pushed is freed
// when it is popped, whatever a step forgets. A frame the VM refuses leaves
// an OutOfMemoryError pending, which is cleared at once; pushed() then says
// false and the references fall to the enclosing frame.
class LocalFrame {
public:
    LocalFrame() : env_(nullptr) {}
    LocalFrame(JNIEnv* env, jint capacity) : env_(nullptr) { push(env, capacity); }
    ~LocalFrame() { pop(); }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

    // Pushes a frame unless this holder already holds one; true when it
    // holds one afterwards.
    bool push(JNIEnv* env, jint capacity) {
        if (env_) return true;
        if (!env) return false;
        if (env->PushLocalFrame(capacity) != 0) {
            clearPending(env);
            return false;
        }
        env_ = env;
        return true;
    }
    // Pops the frame now rather than when the holder goes.
    void pop() {
        if (env_) env_->PopLocalFrame(nullptr);
        env_ = nullptr;
    }
    bool pushed() const { return env_ != nullptr; }

private:
    JNIEnv* env_;  // set while a frame is pushed
};

// An array of local references handed out by JVMTI (the loaded classes, the
// objects with given tags, a monitor's waiters): each reference is deleted,
// then the array given back. With a null env only the array is given back.
template <typename T = jobject>
class LocalRefArray {
public:
    LocalRefArray(jvmtiEnv* jvmti, JNIEnv* env)
        : jvmti_(jvmti), env_(env), count_(0), refs_(nullptr) {}
    ~LocalRefArray() { reset(); }
    LocalRefArray(const LocalRefArray&) = delete;
    LocalRefArray& operator=(const LocalRefArray&) = delete;

    // The two slots of a JVMTI call that hands out a counted array; the
    // array held before, if any, is given back first.
    jint* countOut() {
        reset();
        return &count_;
    }
    T** out() { return &refs_; }
    // Takes over an array that came inside a JVMTI structure.
    void adopt(T* refs, jint count) {
        reset();
        refs_ = refs;
        count_ = count;
    }

    jint count() const { return refs_ ? count_ : 0; }
    T operator[](jint i) const { return refs_[i]; }
    void reset() {
        if (refs_) {
            if (env_) {
                for (jint i = 0; i < count_; ++i) {
                    if (refs_[i]) env_->DeleteLocalRef(refs_[i]);
                }
            }
            if (jvmti_) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(refs_));
        }
        refs_ = nullptr;
        count_ = 0;
    }

private:
    jvmtiEnv* jvmti_;
    JNIEnv* env_;
    jint count_;
    T* refs_;
};

// A method's local-variable table: the entry array and the name and the two
// signatures of every entry are given back together.
class LocalVariableTable {
public:
    explicit LocalVariableTable(jvmtiEnv* jvmti) : jvmti_(jvmti), count_(0), entries_(nullptr) {}
    ~LocalVariableTable() { reset(); }
    LocalVariableTable(const LocalVariableTable&) = delete;
    LocalVariableTable& operator=(const LocalVariableTable&) = delete;

    // The two slots of GetLocalVariableTable; the table held before, if any,
    // is given back first.
    jint* countOut() {
        reset();
        return &count_;
    }
    jvmtiLocalVariableEntry** out() { return &entries_; }

    jint count() const { return entries_ ? count_ : 0; }
    const jvmtiLocalVariableEntry& operator[](jint i) const { return entries_[i]; }
    void reset() {
        if (entries_ && jvmti_) {
            for (jint i = 0; i < count_; ++i) {
                give(entries_[i].name);
                give(entries_[i].signature);
                give(entries_[i].generic_signature);
            }
            jvmti_->Deallocate(reinterpret_cast<unsigned char*>(entries_));
        }
        entries_ = nullptr;
        count_ = 0;
    }

private:
    void give(char* p) {
        if (p) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(p));
    }
    jvmtiEnv* jvmti_;
    jint count_;
    jvmtiLocalVariableEntry* entries_;
};

// ---- reads ----

// The name of a thread ("" when the VM keeps none). False, with `out` left
// as it was, when GetThreadInfo fails. The name buffer is given back and the
// thread group and context class loader references are deleted (not with a
// null env, which has no thread to delete them on).
inline bool threadName(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, std::string& out) {
    if (!jvmti) return false;
    jvmtiThreadInfo info;
    std::memset(&info, 0, sizeof info);
    if (jvmti->GetThreadInfo(thread, &info) != JVMTI_ERROR_NONE) return false;
    JvmtiBuffer<char> name(jvmti);
    *name.out() = info.name;
    LocalRef<jthreadGroup> group(env, info.thread_group);
    LocalRef<jobject> loader(env, info.context_class_loader);
    out = name.get() ? name.get() : "";
    return true;
}

// Copies the modified UTF-8 characters of a Java string and releases them
// at once, on every path. False for a null env or string, and when the VM
// cannot hand the characters out; the exception it raised then is cleared
// with `clear` (clearPending, or the reported clearPendingException of
// agentenv.h).
template <typename Clear>
bool copyJavaString(JNIEnv* env, jstring str, std::string& out, Clear clear) {
    if (!env || !str) return false;
    const char* chars = env->GetStringUTFChars(str, nullptr);
    if (!chars) {
        clear(env);
        return false;
    }
    struct Release {
        JNIEnv* env;
        jstring str;
        const char* chars;
        ~Release() { env->ReleaseStringUTFChars(str, chars); }
    } release{env, str, chars};
    out.assign(chars);
    return true;
}

inline bool copyJavaString(JNIEnv* env, jstring str, std::string& out) {
    return copyJavaString(env, str, out, clearPending);
}

// The dotted name of a class from its JVMTI signature: "Ljava/lang/String;"
// gives "java.lang.String". The first and the last character are dropped
// whatever they are, so a text shorter than three characters gives "".
inline std::string dottedClassName(const std::string& signature) {
    if (signature.size() < 2) return std::string();
    std::string name = signature.substr(1, signature.size() - 2);
    for (char& c : name) {
        if (c == '/') c = '.';
    }
    return name;
}

// The text with the ASCII capitals A-Z lowered; every other byte, those of
// multi-byte UTF-8 characters included, stays as it is.
inline std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace jvmtikit

#endif
