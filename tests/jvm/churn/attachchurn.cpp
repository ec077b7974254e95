// Test-only JNI library: native threads that attach to the VM and detach
// again in a loop, as a native library with threads of its own does. Loaded
// by the Java scenario tressel.lock.AttachChurn with System.load.
#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <vector>

namespace {

JavaVM* vm = nullptr;
std::atomic<bool> running{false};
std::atomic<long> attaches{0};
std::vector<pthread_t> threads;

void* churn(void*) {
    while (running.load()) {
        JNIEnv* env = nullptr;
        JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>("attach-churn"), nullptr};
        if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args) != JNI_OK) continue;
        attaches.fetch_add(1);
        vm->DetachCurrentThread();
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Starts `count` churning threads; the number started.
JNIEXPORT jint JNICALL Java_tressel_lock_AttachChurn_startChurn(JNIEnv* env, jclass, jint count) {
    if (env->GetJavaVM(&vm) != JNI_OK || !threads.empty()) return 0;
    running.store(true);
    for (jint i = 0; i < count; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, churn, nullptr) == 0) threads.push_back(t);
    }
    return static_cast<jint>(threads.size());
}

// The number of attaches made so far.
JNIEXPORT jlong JNICALL Java_tressel_lock_AttachChurn_attaches(JNIEnv*, jclass) {
    return attaches.load();
}

// Stops and joins the churning threads; the number of attaches they made.
JNIEXPORT jlong JNICALL Java_tressel_lock_AttachChurn_stopChurn(JNIEnv*, jclass) {
    running.store(false);
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
    return attaches.load();
}
}
