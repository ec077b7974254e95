// Where the owner of a chosen lock most likely is, and the account of the
// owner searches left out.
//
// In the detail stage every contended enter on a chosen lock asks who owns
// the lock. Asking one thread whether it owns it is a handshake with that
// thread alone; asking the VM (the monitor-usage query, a global safepoint)
// or every live thread in turn costs in proportion to the threads. So the
// likely owners are asked first: the thread of the lock's latest
// contended-entered event (it took the lock after waiting, so it mostly
// still holds it when the next thread contends) and the owner found last
// time. `lockOwnerHints` keeps these two per lock, and the threads whose
// check was slow (they did not reach a safepoint poll soon, so the check
// waited for them): those are asked no more as hints for that lock.
//
// A hint is held as a shared handle whose deleter gives the VM reference
// back (the JVMTI layer makes them), so that a hint read by one event stays
// valid while another replaces it. Every operation that lets a handle go
// hands it to the caller instead, to be dropped with no mutex held: the
// deleter calls into the VM.
#ifndef TRESSEL_LOCKOWNERHINTS_H
#define TRESSEL_LOCKOWNERHINTS_H

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stoptimebudget.h"

class lockOwnerHints {
public:
    using handle = std::shared_ptr<_jobject>;
    // Locks with hints at most (the chosen locks are few: the top N).
    static constexpr size_t MAX_LOCKS = 1024;
    // Slow threads kept per lock at most.
    static constexpr size_t MAX_SLOW = 8;

    // The two hints of `lock` (empty handles where none is kept).
    void get(const std::string& lock, handle& entered, handle& found) {
        std::lock_guard<std::mutex> g(m_);
        auto it = hints_.find(lock);
        if (it == hints_.end()) return;
        entered = it->second.entered;
        found = it->second.found;
    }
    // Keeps `h` as the thread of the lock's latest contended-entered event;
    // `old` receives the handle it replaces.
    void keepEntered(const std::string& lock, handle h, handle& old) {
        keep(lock, &hintPair::entered, std::move(h), old);
    }
    // Keeps `h` as the owner found last; `old` receives the handle it replaces.
    void keepFound(const std::string& lock, handle h, handle& old) {
        keep(lock, &hintPair::found, std::move(h), old);
    }
    // The check of `h` on `lock` was slow: `h` is no hint of the lock any
    // more and is kept among its slow threads (the oldest of more than
    // MAX_SLOW goes); `out` receives the handles let go.
    void markSlow(const std::string& lock, const handle& h, std::vector<handle>& out) {
        std::lock_guard<std::mutex> g(m_);
        auto it = hints_.find(lock);
        if (it == hints_.end()) {
            if (hints_.size() >= MAX_LOCKS) return;
            it = hints_.emplace(lock, hintPair()).first;
        }
        hintPair& pair = it->second;
        if (pair.entered == h) out.push_back(std::move(pair.entered));
        if (pair.found == h) out.push_back(std::move(pair.found));
        if (pair.slow.size() >= MAX_SLOW) {
            out.push_back(std::move(pair.slow.front()));
            pair.slow.erase(pair.slow.begin());
        }
        pair.slow.push_back(h);
    }
    // The threads whose check on `lock` was slow, appended to `out`.
    void slowOf(const std::string& lock, std::vector<handle>& out) {
        std::lock_guard<std::mutex> g(m_);
        auto it = hints_.find(lock);
        if (it == hints_.end()) return;
        out.insert(out.end(), it->second.slow.begin(), it->second.slow.end());
    }
    // Every hint goes, into `out`.
    void clear(std::vector<handle>& out) {
        std::lock_guard<std::mutex> g(m_);
        for (auto& e : hints_) {
            if (e.second.entered) out.push_back(std::move(e.second.entered));
            if (e.second.found) out.push_back(std::move(e.second.found));
            for (handle& h : e.second.slow) out.push_back(std::move(h));
        }
        hints_.clear();
    }
    size_t lockCount() {
        std::lock_guard<std::mutex> g(m_);
        return hints_.size();
    }

private:
    struct hintPair {
        handle entered;
        handle found;
        std::vector<handle> slow;
    };
    void keep(const std::string& lock, handle hintPair::*which, handle h, handle& old) {
        std::lock_guard<std::mutex> g(m_);
        auto it = hints_.find(lock);
        if (it == hints_.end()) {
            if (hints_.size() >= MAX_LOCKS) {
                old = std::move(h);  // not kept: the caller lets it go
                return;
            }
            it = hints_.emplace(lock, hintPair()).first;
        }
        old = std::move(it->second.*which);
        it->second.*which = std::move(h);
    }

    std::mutex m_;
    std::unordered_map<std::string, hintPair> hints_;
};

// Contended enters recorded without an owner because the stop-time budget
// (or another stop's turn) left their owner search out, and the gate of the
// trace line that says so at most once a second.
using ownerSearchLedger = leftOutLedger;

#endif
