// A helper for module implementations (not part of the contract the engine binds): the
// per-device lock that keeps a device's operations off a connection the module is replacing.
// Operations hold it shared, reconnection and destruction exclusive. It lets a waiting
// writer in before new readers, so operations called back to back cannot keep a reconnection
// waiting. No thread takes it twice. Header only, so each module keeps its own copy.
#pragma once

#include <pthread.h>

class platmod_lifecycle_lock_t {
public:
    platmod_lifecycle_lock_t() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~platmod_lifecycle_lock_t() { pthread_rwlock_destroy(&lock_); }
    platmod_lifecycle_lock_t(const platmod_lifecycle_lock_t&) = delete;
    platmod_lifecycle_lock_t& operator=(const platmod_lifecycle_lock_t&) = delete;

    // The names std::unique_lock and std::shared_lock expect.
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};
