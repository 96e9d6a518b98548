// Package parser under arbitrary bytes: both package functions must stay within the input and
// leave terminated texts. The device-response parsers take the same bytes as a response.
#include <stdint.h>
#include <string.h>

#include "fwupgrade/fwupgrade.h"
#include "fwupgrade/package.h"
#include "fwupgrade/qem.h"
#include "fwupgrade/scp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    package_info info;
    if (get_package_info(data, size, &info) == 0) {
        if (strnlen(info.firmware, sizeof(info.firmware)) == sizeof(info.firmware))
            __builtin_trap();
        if (info.image != nullptr &&
            (info.image < data || info.image_size > size_t(data + size - info.image)))
            __builtin_trap();
    }
    zelvo_fwupgrade_metadata_t md;
    zelvo_fwupgrade_get_package_metadata(data, size, &md);
    static scp_result_t scp;
    scp_parse(data, size, &scp);
    qem_response_t qem;
    if (qem_parse_response(data, size, &qem) == 0 &&
        get_qem_response_size(qem.type) < QEM_HEADER_SIZE)
        __builtin_trap();
    return 0;
}
