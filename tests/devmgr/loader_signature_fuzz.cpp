// Fuzzes the signature-text path: any text must be refused (or, by sheer luck, checked) without
// reading or writing past a buffer.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "devmgr/signature.h"

namespace {
int module_fd() {
    static int fd = [] {
        char path[] = "/tmp/zelvo_sig_fuzz_XXXXXX";
        int made = mkstemp(path);
        if (made >= 0) {
            (void)!write(made, "module bytes", 12);
            unlink(path);
        }
        return made;
    }();
    return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned char out[VD_SECURITY_SIGNATURE_FILE_MAX / 4 * 3 + 3];
    if (size <= VD_SECURITY_SIGNATURE_FILE_MAX) {
        base64_decode(data, size, out);
    }
    if (size > 0) {
        vd_security_binary_integrity_check_fd(nullptr, module_fd(), "fuzz",
                                              reinterpret_cast<const char*>(data), size);
    }
    return 0;
}
