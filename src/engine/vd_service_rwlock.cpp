// Read-write lock on a counting event: every step runs under the event's own lock, and a
// release with a signal wakes one waiter, which passes the wake-up on when it can enter.
#include "engine/vd_service_rwlock.h"

#include <stdlib.h>

const int vd_service_rwlock_required_events_count = 1;

vd_service_rwlock_t* vd_service_rwlock_create(sif_ctx* ctx) {
    if (ctx == nullptr) return nullptr;
    auto* lock = static_cast<vd_service_rwlock_t*>(calloc(1, sizeof(vd_service_rwlock_t)));
    if (lock == nullptr) return nullptr;
    lock->event = sif_event_create(ctx, 1);
    if (lock->event == nullptr) {
        free(lock);
        return nullptr;
    }
    return lock;
}

void vd_service_rwlock_destroy(vd_service_rwlock_t* lock) {
    if (lock == nullptr) return;
    sif_event_destroy(lock->event);
    free(lock);
}

void vd_service_rwlock_write_lock(vd_service_rwlock_t* lock) {
    sif_adv_event_lock(lock->event);
    while (lock->writer != 0 || lock->readers > 0) sif_adv_event_wait(lock->event, 0);
    lock->writer = 1;
    sif_adv_event_unlock(lock->event, 0);
}

void vd_service_rwlock_write_unlock(vd_service_rwlock_t* lock) {
    sif_adv_event_lock(lock->event);
    lock->writer = 0;
    sif_adv_event_unlock(lock->event, 1);
}

void vd_service_rwlock_read_lock(vd_service_rwlock_t* lock) {
    sif_adv_event_lock(lock->event);
    while (lock->writer != 0) sif_adv_event_wait(lock->event, 0);
    lock->readers++;
    // Pass the wake-up on to a further waiting reader.
    sif_adv_event_unlock(lock->event, 1);
}

void vd_service_rwlock_read_unlock(vd_service_rwlock_t* lock) {
    sif_adv_event_lock(lock->event);
    lock->readers--;
    sif_adv_event_unlock(lock->event, lock->readers == 0 ? 1 : 0);
}
