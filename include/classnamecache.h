// Class names as java.lang.Class.getName() gives them, kept per class object,
// so that a monitor event names the class of a monitor it has seen before
// without a call into Java.
//
// An entry holds a weak global reference to the class object and the name
// that getName() returned for that very object, so it gives exactly what
// getName() gives, for array, nested and hidden classes alike (a class's name
// never changes). Entries are found by the class object's identity hash code
// and told apart with IsSameObject; the entry of an unloaded class matches
// nothing any more. Lookups take no lock: entries are only ever added, at the
// head of their bucket's list, and stay until the cache goes (their weak
// references are then left to the VM, which frees them when it ends). At most
// kLimit entries are kept; classes beyond are named by the call each time.
#ifndef TRESSEL_CLASSNAMECACHE_H
#define TRESSEL_CLASSNAMECACHE_H

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <string>

class classNameCache {
public:
    static constexpr size_t kLimit = 4096;

    classNameCache() {
        for (auto& b : buckets) b.store(nullptr, std::memory_order_relaxed);
    }
    ~classNameCache() {
        for (auto& b : buckets) {
            for (Node* n = b.load(std::memory_order_relaxed); n;) {
                Node* next = n->next;
                delete n;
                n = next;
            }
        }
    }
    classNameCache(const classNameCache&) = delete;
    classNameCache& operator=(const classNameCache&) = delete;

    // The name kept for the class object `cls`, whose identity hash code is
    // `hash`; null when none is kept.
    const std::string* find(JNIEnv* jni, jint hash, jclass cls) const {
        for (const Node* n = bucketOf(hash).load(std::memory_order_acquire); n; n = n->next) {
            if (n->hash == hash && jni->IsSameObject(n->ref, cls)) return &n->name;
        }
        return nullptr;
    }

    // Keeps `name` for `cls`. False when the cache is full or the VM gives
    // no weak reference (an exception it raised then is cleared).
    bool add(JNIEnv* jni, jint hash, jclass cls, const std::string& name) {
        if (count.fetch_add(1, std::memory_order_relaxed) >= kLimit) {
            count.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        jweak ref = jni->NewWeakGlobalRef(cls);
        if (!ref) {
            if (jni->ExceptionCheck()) jni->ExceptionClear();
            count.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        Node* n = new Node{ref, hash, name, nullptr};
        std::atomic<Node*>& head = bucketOf(hash);
        n->next = head.load(std::memory_order_relaxed);
        while (!head.compare_exchange_weak(n->next, n, std::memory_order_release,
                                           std::memory_order_relaxed)) {
        }
        return true;
    }

    size_t size() const { return count.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kBuckets = 1024;
    struct Node {
        jweak ref;
        jint hash;
        std::string name;
        Node* next;
    };
    std::atomic<Node*>& bucketOf(jint hash) const {
        return buckets[static_cast<unsigned>(hash) % kBuckets];
    }

    mutable std::atomic<Node*> buckets[kBuckets];
    std::atomic<size_t> count{0};
};

#endif
