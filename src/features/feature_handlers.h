// Feature handlers: the optional services (display information, profiles, configuration tool,
// firmware-upgrade permission, statistics) that the start-up hands to the service core. The
// records sit in a contract header of their own so that storage, which implements some of
// them, and the engine, which calls them, both depend on it and not on each other.
#pragma once

#include <stdint.h>

#include "platmod/platmod.h"

// A null function means the feature is not there.

typedef struct vds_feature_handler_get_display_info_data_t {
    char name[64];
    int32_t first_value;
    int32_t second_value;
} vds_feature_handler_get_display_info_data_t;

typedef struct vds_profile_t {
    char name[64];
    uint32_t first_value;   // 0, 1 or 2
    uint32_t second_value;  // 0, 1 or 2
} vds_profile_t;

// Third value is a kind; only kind 1 makes the last four values count.
typedef struct vds_display_info_t {
    char name[64];
    int32_t values[7];
} vds_display_info_t;

typedef struct vds_feature_handler_get_display_info_t {
    bool (*fn)(const char* device_url, vds_feature_handler_get_display_info_data_t* out,
               void* data);
    void* data;
} vds_feature_handler_get_display_info_t;

typedef struct vds_feature_handler_launch_config_tool_t {
    bool (*fn)(const char* device_url, uint32_t tool, void* data);
    void* data;
} vds_feature_handler_launch_config_tool_t;

typedef void (*vds_profile_entry_callback_t)(void* entry_user, const vds_profile_t* profile);

typedef struct vds_feature_handler_profiles_t {
    bool (*list)(void* entry_user, vds_profile_entry_callback_t entry, void* data);
    bool (*get_current)(vds_profile_t* out, void* data);
    bool (*set_current)(const vds_profile_t* profile, void* data);
    void* data;
} vds_feature_handler_profiles_t;

typedef struct vds_feature_handler_get_display_info2_t {
    bool (*fn)(const char* device_url, const platmod_device_info_t* device_info,
               vds_display_info_t* out, void* data);
    void* data;
} vds_feature_handler_get_display_info2_t;

typedef struct vds_feature_handler_fw_upgrade_allowed_t {
    uint8_t (*get)(void* data);
    bool (*set)(bool allowed, void* data);
    void* data;
} vds_feature_handler_fw_upgrade_allowed_t;

typedef struct vds_feature_handler_send_statistics_t {
    bool (*fn)(int extra, const char* first, const char* second, void* data);
    void* data;
} vds_feature_handler_send_statistics_t;

// Fifteen words, copied into the core at create time.
typedef struct vds_feature_handlers_t {
    vds_feature_handler_get_display_info_t get_display_info;
    vds_feature_handler_launch_config_tool_t launch_config_tool;
    vds_feature_handler_profiles_t profiles;
    vds_feature_handler_get_display_info2_t get_display_info2;
    vds_feature_handler_fw_upgrade_allowed_t fw_upgrade_allowed;
    vds_feature_handler_send_statistics_t send_statistics;
} vds_feature_handlers_t;
