// Forwarding of device data: the value conversions of the receivers. The receivers
// themselves and the send sink are declared in vd_service_core_internal.h.
#pragma once

#include <stdint.h>

#include "engine/vd_service_core_internal.h"

// Wire values of the subscription messages; values out of range are logged through the
// core's sink (when core is not null) and replaced as the protocol wants them.
uint32_t vds_user_presence_to_wire(vds_context_t* core, int status);     // else 0
uint32_t vds_device_list_change_to_wire(vds_context_t* core, int type);  // 0->0, 1->2, 2->1, else 2
uint32_t vds_device_readiness_to_wire(vds_context_t* core, int readiness);  // 0..7, else 7

void vds_wearable_from_platmod(const platmod_wearable_t* in, vdsp_wearable_t* out);
void vds_advanced_gaze_from_platmod(const platmod_advanced_gaze_t* in, vdsp_advanced_gaze_t* out);
