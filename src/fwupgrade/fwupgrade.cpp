// Exported upgrade interface. A context is one block from the caller's allocator (or the heap)
// holding copies of the allocator and log sink and the storage its upgrader is built in.
// No exception leaves this file: nothing below throws (placement new of noexcept classes).
#include "fwupgrade/fwupgrade.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "fwupgrade/package.h"
#include "fwupgrade/upgrader_marn.h"
#include "fwupgrade/upgrader_velk.h"

// C linkage and default visibility keep each function findable by its plain name, even when the
// library is built with hidden symbols.
#define FWUPGRADE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The larger of the two upgrader sizes, so either class fits in a context. An upgrader class added
// to create must be counted here too, or placement new would write past the storage.
const size_t kStorageSize = sizeof(upgrader_marn_t) > sizeof(upgrader_velk_t)
                                ? sizeof(upgrader_marn_t)
                                : sizeof(upgrader_velk_t);
}

// has_alloc and has_log tell a copied record from zeroed bytes. upgrader points into storage of
// the same block, so a context cannot be moved or copied byte by byte.
struct zelvo_fwupgrade_context_t {
    zelvo_fwupgrade_custom_alloc_t alloc;
    bool has_alloc;
    zelvo_fwupgrade_custom_log_t log;
    bool has_log;
    upgrader_t* upgrader;
    // The alignment holds only if the block itself is aligned, so a caller's malloc has to return
    // memory aligned to at least 16 bytes.
    alignas(16) unsigned char storage[kStorageSize];
};

namespace {

void release(zelvo_fwupgrade_context_t* context) {
    if (context->has_alloc) {
        // The allocator record lies inside the block being freed; with a copy on the stack nothing
        // is read from the block once it is handed to free.
        zelvo_fwupgrade_custom_alloc_t alloc = context->alloc;
        alloc.free(alloc.context, context);
    } else {
        free(context);
    }
}

// Copies at most capacity - 1 bytes and always terminates. Capacity must be at least 1, since 0
// would wrap to a huge limit. The package texts hold at most 127 characters, so the 512-byte
// metadata fields never cut them.
void copy_text(char* to, size_t capacity, const char* from) {
    size_t n = strnlen(from, capacity - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

FWUPGRADE_EXPORT zelvo_fwupgrade_error_t zelvo_fwupgrade_context_create(
    zelvo_fwupgrade_context_t** out, const char* url, const zelvo_fwupgrade_custom_alloc_t* alloc,
    const zelvo_fwupgrade_custom_log_t* log) {
    // A record with a missing function is refused before anything is allocated. A null alloc
    // selects malloc and free, a null log means no logging.
    if (out == nullptr || url == nullptr || (log != nullptr && log->log == nullptr) ||
        (alloc != nullptr && (alloc->malloc == nullptr || alloc->free == nullptr))) {
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    }
    void* block = alloc != nullptr
                      ? alloc->malloc(alloc->context, sizeof(zelvo_fwupgrade_context_t))
                      : malloc(sizeof(zelvo_fwupgrade_context_t));
    if (block == nullptr) return ZELVO_FWUPGRADE_ERROR_ALLOCATION_FAILED;
    // The caller's allocator need not return cleared memory. Zeroing makes both has_ flags false,
    // and it must come before the upgrader is built in the block.
    memset(block, 0, sizeof(zelvo_fwupgrade_context_t));
    zelvo_fwupgrade_context_t* context = static_cast<zelvo_fwupgrade_context_t*>(block);
    if (alloc != nullptr) {
        // The record is copied, so the caller's may go away after this call, but whatever its
        // context pointer refers to must live until the block is freed.
        context->alloc = *alloc;
        context->has_alloc = true;
    }
    if (log != nullptr) {
        context->log = *log;
        context->has_log = true;
    }
    // The scheme is searched for anywhere in the URL and the first match wins, so a URL holding
    // both texts gets upgrader_marn_t.
    if (strstr(url, "zelvo-yrb://") != nullptr) {
        context->upgrader = new (context->storage) upgrader_marn_t();
    } else if (strstr(url, "rix-tcp://") != nullptr) {
        context->upgrader = new (context->storage) upgrader_velk_t();
    } else {
        // No upgrader exists yet, so the block is freed without a destructor call. *out stays
        // untouched and the caller has nothing to destroy.
        release(context);
        return ZELVO_FWUPGRADE_ERROR_NOT_SUPPORTED;
    }
    zelvo_fwupgrade_error_t result =
        context->upgrader->initialize(url, context->has_log ? &context->log : nullptr);
    // Set even on failure: the caller destroys a context whose initialize failed.
    *out = context;
    return result;
}

FWUPGRADE_EXPORT zelvo_fwupgrade_error_t
zelvo_fwupgrade_context_destroy(zelvo_fwupgrade_context_t* context) {
    if (context == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    // The order matters: the upgrader lives inside the block, so it is terminated and destroyed
    // before the memory goes. Placement new calls for the explicit destructor call. terminate also
    // runs after a failed initialize and has to cope with that state.
    context->upgrader->terminate();
    context->upgrader->~upgrader_t();
    release(context);
    return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
}

FWUPGRADE_EXPORT zelvo_fwupgrade_error_t
zelvo_fwupgrade_get_protocol_version(zelvo_fwupgrade_context_t* context, int* version) {
    if (context == nullptr || version == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    return context->upgrader->get_version(version);
}

FWUPGRADE_EXPORT zelvo_fwupgrade_error_t
zelvo_fwupgrade_get_state(zelvo_fwupgrade_context_t* context, zelvo_fwupgrade_state_t* state) {
    if (context == nullptr || state == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    return context->upgrader->get_state(state);
}

FWUPGRADE_EXPORT zelvo_fwupgrade_error_t zelvo_fwupgrade_get_eye_tracker_metadata(
    zelvo_fwupgrade_context_t* context, zelvo_fwupgrade_metadata_t* metadata) {
    if (context == nullptr || metadata == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    return context->upgrader->get_metadata(metadata);
}

FWUPGRADE_EXPORT zelvo_fwupgrade_error_t zelvo_fwupgrade_get_package_metadata(
    const void* package, size_t size, zelvo_fwupgrade_metadata_t* metadata) {
    if (package == nullptr || size == 0 || metadata == nullptr)
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    package_info info;
    // No context or device is needed. A package without an image or with an unsupported format
    // still passes here; an entry that is absent gives an empty text. On failure metadata is left
    // as it was.
    if (get_package_info(package, size, &info) != 0) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    copy_text(metadata->generation, sizeof(metadata->generation), info.generation);
    copy_text(metadata->platform_type, sizeof(metadata->platform_type), info.platform_type);
    copy_text(metadata->firmware_version, sizeof(metadata->firmware_version), info.firmware);
    return ZELVO_FWUPGRADE_ERROR_NO_ERROR;
}

FWUPGRADE_EXPORT zelvo_fwupgrade_error_t
zelvo_fwupgrade_upgrade_firmware(zelvo_fwupgrade_context_t* context, const void* package,
                                 size_t size, fwupgrade_custom_state_receiver_t* receiver) {
    if (context == nullptr || package == nullptr || size == 0)
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    package_info info;
    // Parsing comes first because info is not filled until it succeeds. The image is used in
    // place: a type 2 entry of 1255 bytes gives 1000 image bytes starting 255 bytes into its data,
    // so the package must stay valid during the call.
    if (get_package_info(package, size, &info) != 0 || !package_format_supported(&info) ||
        info.image == nullptr) {
        return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    }
    return context->upgrader->upgrade_firmware(info.image, info.image_size, receiver);
}

FWUPGRADE_EXPORT zelvo_fwupgrade_error_t
zelvo_fwupgrade_factory_reset(zelvo_fwupgrade_context_t* context) {
    if (context == nullptr) return ZELVO_FWUPGRADE_ERROR_INVALID_PARAMETER;
    return context->upgrader->factory_reset();
}
