// Read-write lock of the services host, built on one system-interface event.
// Not recursive, no preference for writers; a waiter re-checks its condition after every
// wake-up.
#pragma once

#include <stdint.h>

#include "sif/sif.h"

typedef struct vd_service_rwlock_t {
    sif_event* event;
    int32_t readers;
    uint8_t writer;
} vd_service_rwlock_t;

extern const int vd_service_rwlock_required_events_count;

// The event is taken from the context; null when it cannot be.
vd_service_rwlock_t* vd_service_rwlock_create(sif_ctx* ctx);
void vd_service_rwlock_destroy(vd_service_rwlock_t* lock);
void vd_service_rwlock_write_lock(vd_service_rwlock_t* lock);
void vd_service_rwlock_write_unlock(vd_service_rwlock_t* lock);
void vd_service_rwlock_read_lock(vd_service_rwlock_t* lock);
void vd_service_rwlock_read_unlock(vd_service_rwlock_t* lock);
