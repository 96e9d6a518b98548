// Displays from the DRM directory's EDID files. See screens.h for lifecycle and threads.
#include "storage/screens.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define SCREENS_LOG(sink, level, ...) \
    vd_service_log(&(sink), (level), "screens", __func__, __LINE__, __VA_ARGS__)

namespace {

// Longest EDID path we form, terminator included; longer ones are skipped.
constexpr size_t kEdidPathSize = 255;

constexpr unsigned char kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr size_t kHorizontalSizeCm = 21;
constexpr size_t kVerticalSizeCm = 22;
constexpr size_t kFirstDescriptor = 54;
constexpr size_t kDescriptorSize = 18;
constexpr size_t kDescriptorCount = 4;
constexpr unsigned char kMonitorNameTag = 0xFC;
constexpr size_t kDescriptorTextSize = 13;
constexpr const char* kRecordName = "Test";

struct reader_t {
    vd_service_custom_log_t log;
    unsigned char block[EDID_BLOCK_SIZE];
};

// Reads the first block of the file into reader->block. False for anything that is not a
// regular file with at least one whole block: a missing or unreadable file, a directory, a
// FIFO or device node (opened without blocking and never read), a short file.
bool read_block(const char* path, reader_t* reader) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // sysfs reports a size of 0 or 4096 whatever the EDID holds, so read rather than trust
    // st_size; every pass either makes progress or ends the loop.
    size_t have = 0;
    while (have < EDID_BLOCK_SIZE) {
        const ssize_t got = read(fd, reader->block + have, EDID_BLOCK_SIZE - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    close(fd);
    return have == EDID_BLOCK_SIZE;
}

bool checksum_ok(const unsigned char* block) {
    unsigned sum = 0;
    for (size_t i = 0; i < EDID_BLOCK_SIZE; ++i) sum += block[i];
    return (sum & 0xFFu) == 0;
}

// The monitor name descriptor's text: up to 13 bytes, ended by a line feed and padded with
// spaces by the standard; anything outside printable ASCII ends it, so a text without its
// terminator still stays within its 13 bytes.
void read_name(const unsigned char* block, char* name) {
    name[0] = '\0';
    for (size_t d = 0; d < kDescriptorCount; ++d) {
        const unsigned char* desc = block + kFirstDescriptor + d * kDescriptorSize;
        if (desc[0] != 0 || desc[1] != 0 || desc[2] != 0 || desc[3] != kMonitorNameTag) continue;
        const unsigned char* text = desc + 5;
        size_t n = 0;
        while (n < kDescriptorTextSize && text[n] >= 0x20 && text[n] <= 0x7E) {
            name[n] = static_cast<char>(text[n]);
            ++n;
        }
        while (n > 0 && name[n - 1] == ' ') --n;
        name[n] = '\0';
        return;
    }
}

}  // namespace

bool read_edids(edid_array_t* out, vd_service_custom_log_t log, const char* drm_directory) {
    if (out == nullptr) return false;
    out->capacity = EDID_ARRAY_CAPACITY;
    out->count = 0;
    if (drm_directory == nullptr) return false;
    DIR* dir = opendir(drm_directory);
    if (dir == nullptr) return false;

    const size_t dir_len = strlen(drm_directory);
    const char* separator = (dir_len > 0 && drm_directory[dir_len - 1] == '/') ? "" : "/";
    reader_t reader;
    reader.log = log;

    // Once the array is full nothing more can be stored, so the walk ends there.
    while (out->count < out->capacity) {
        const struct dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        if (strncmp(entry->d_name, "card", 4) != 0) continue;

        char path[kEdidPathSize];
        const int len =
            snprintf(path, sizeof path, "%s%s%s/edid", drm_directory, separator, entry->d_name);
        if (len < 0 || static_cast<size_t>(len) >= sizeof path) continue;

        // A disconnected connector has an empty file: skipped without a word.
        if (!read_block(path, &reader)) continue;
        if (memcmp(reader.block, kEdidHeader, sizeof kEdidHeader) != 0) {
            SCREENS_LOG(reader.log, VD_SERVICE_LOG_LEVEL_ERROR, "Unable to verify edid header.");
            continue;
        }
        // A damaged block would give made-up sizes; the kernel rejects such blocks as well.
        if (!checksum_ok(reader.block)) {
            SCREENS_LOG(reader.log, VD_SERVICE_LOG_LEVEL_ERROR, "Unable to verify edid checksum.");
            continue;
        }
        edid_t& edid = out->entries[out->count];
        edid.width_mm = static_cast<int32_t>(reader.block[kHorizontalSizeCm]) * 10;
        edid.height_mm = static_cast<int32_t>(reader.block[kVerticalSizeCm]) * 10;
        read_name(reader.block, edid.name);
        ++out->count;
    }
    closedir(dir);
    return true;
}

display_infos_t* allocate_display_info(vd_service_custom_log_t log, const char* drm_directory) {
    auto* infos = static_cast<display_infos_t*>(calloc(1, sizeof(display_infos_t)));
    if (infos == nullptr) return nullptr;
    infos->log = log;
    infos->deallocate = deallocate_display_info;

    // About 9 KiB: kept off the start-up thread's stack.
    auto* edids = static_cast<edid_array_t*>(calloc(1, sizeof(edid_array_t)));
    if (edids == nullptr || !read_edids(edids, log, drm_directory)) {
        SCREENS_LOG(infos->log, VD_SERVICE_LOG_LEVEL_ERROR, "Unable to read edid information");
        free(edids);
        return infos;
    }
    if (edids->count > 0) {
        // count is at most EDID_ARRAY_CAPACITY.
        const size_t count = static_cast<size_t>(edids->count);
        infos->records =
            static_cast<vds_display_info_t*>(calloc(count, sizeof(vds_display_info_t)));
        if (infos->records == nullptr) {
            SCREENS_LOG(infos->log, VD_SERVICE_LOG_LEVEL_ERROR, "Unable to read edid information");
            free(edids);
            return infos;
        }
        for (size_t i = 0; i < count; ++i) {
            snprintf(infos->records[i].name, sizeof infos->records[i].name, "%s", kRecordName);
            infos->records[i].values[0] = edids->entries[i].height_mm;
        }
        infos->count = edids->count;
    }
    infos->primary = 0;
    free(edids);
    return infos;
}

void deallocate_display_info(display_infos_t* infos) {
    if (infos == nullptr) return;
    free(infos->records);
    free(infos);
}

const vds_display_info_t* get_display(const char* url, const display_infos_t& infos) {
    (void)url;
    if (infos.records != nullptr && infos.primary >= 0 && infos.primary < infos.count)
        return &infos.records[infos.primary];
    // The set is shared by the handler threads; only the first of them logs.
    int32_t* logged = const_cast<int32_t*>(&infos.no_display_logged);
    if (__atomic_exchange_n(logged, 1, __ATOMIC_RELAXED) == 0) {
        vd_service_log(&infos.log, VD_SERVICE_LOG_LEVEL_WARNING, "main", __func__, __LINE__,
                       "There is no primary display.");
    }
    return nullptr;
}

bool get_display_info(const char* url, vds_feature_handler_get_display_info_data_t* out,
                      void* data) {
    if (out == nullptr) return false;
    memset(out, 0, sizeof *out);
    if (data == nullptr) return false;
    const vds_display_info_t* display =
        get_display(url, *static_cast<const display_infos_t*>(data));
    if (display == nullptr) return false;
    // The record's name is ours and terminated, but copy within bounds all the same.
    memcpy(out->name, display->name, sizeof out->name - 1);
    out->name[sizeof out->name - 1] = '\0';
    out->first_value = display->values[0];
    out->second_value = display->values[1];
    return true;
}

bool get_display_info2(const char* url, const platmod_device_info_t* device,
                       vds_display_info_t* out, void* data) {
    (void)device;
    if (out == nullptr) return false;
    const vds_display_info_t* display =
        data != nullptr ? get_display(url, *static_cast<const display_infos_t*>(data)) : nullptr;
    if (display == nullptr) {
        memset(out, 0, sizeof *out);
        return false;
    }
    *out = *display;
    return true;
}
