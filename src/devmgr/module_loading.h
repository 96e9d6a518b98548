/*
 * Module loading of the device manager: finds the module files of the platform-modules
 * directory by name, checks each one's signature and creates the module from exactly the
 * bytes that were checked.
 *
 * Runs on the thread of devmgr_create, before the processing thread starts; module threads
 * may already report devices through the callbacks while later modules are still loading.
 */
#pragma once

#include <stdint.h>

#include <vector>

#include "log/vds_log.h"
#include "platmod/platmod.h"

typedef struct devmgr_module_loader_t {
    const vds_custom_log_t* log;
    const char* modules_path;  // may be null: nothing is loaded
    uint8_t fw_upgrade_allowed;
    // Handed to every module; user is the device manager.
    platmod_device_list_changed_callback_t device_list_callback;
    platmod_log_callback_t log_callback;
    platmod_timestamp_callback_t timestamp_callback;
    void* user;
    // Called after a module's create failed: the reports it made meanwhile name an
    // instance and devices that are gone. modules then holds every module still loaded.
    void (*create_failed)(void* user);
} devmgr_module_loader_t;

// Appends every module created to *modules (which the caller owns and destroys). A missing
// or unreadable directory and a module that fails are logged, not fatal.
void devmgr_load_modules(const devmgr_module_loader_t* loader, std::vector<platmod_t*>* modules);
