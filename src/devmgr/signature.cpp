// Module signature check ("signature").
//
// The module file is read through one open descriptor; callers that go on to load the module
// load it from that same descriptor (vd_security_open_verified_binary), so the file that was
// checked is the file that runs. The signature file is read only up to a fixed size and only
// when it is a regular file, so a huge file or a FIFO can neither exhaust memory nor block.
#include "devmgr/signature.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "zelvo_module_public_key.h"

namespace {

// Passed by SIG_LOG as the source name of every log line, in place of __FILE__.
constexpr const char* kFile = "signature";
// Only text for log lines: it names the key in failure messages and plays no part in loading it.
constexpr const char* kKeyLabel = "DEBUG_PUBLICKEY";
constexpr size_t kChunk = 2048;

// A macro rather than a function so that __LINE__ is the line of the call. The function name is an
// argument because several helpers log under the name of the public check they serve.
#define SIG_LOG(log, level, function, ...) \
    vds_logf((log), (level), kFile, (function), __LINE__, __VA_ARGS__)

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Maps a character to its 6-bit value. Written once under g_reverse_once and only read afterwards,
// so base64_decode must pass the once flag before its first lookup.
unsigned char g_reverse[256];
std::once_flag g_reverse_once;

void build_reverse_table() {
    std::memset(g_reverse, 0, sizeof g_reverse);
    for (unsigned char i = 0; i < 64; ++i) {
        // The value of a character is its position in the alphabet: 'A' gives 0, 'a' 26, '0' 52
        // and '/' 63.
        g_reverse[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
}

// Bytes that base64_decode would write for this text (0 when it would write none).
size_t base64_decoded_size(const unsigned char* text, size_t length) {
    // A length that is a non-zero multiple of 4 is at least 4, which keeps the two look-backs at
    // the end of the text in range and the result at 1 or more. Zero can therefore stand for "not
    // decodable".
    if (text == nullptr || length == 0 || length % 4 != 0) {
        return 0;
    }
    // Four characters carry three bytes and each trailing '=' takes one away: "QQ==" gives 3 - 2 =
    // 1, and 344 characters ending in "==" give 258 - 2 = 256.
    size_t size = length / 4 * 3;
    if (text[length - 1] == '=') --size;
    if (text[length - 2] == '=') --size;
    return size;
}

// Returns a descriptor the caller must close, or -1 with the reason in *out_errno, which is left
// untouched on success. Anything but a regular file is reported as EINVAL.
int open_regular_readonly(const char* path, int* out_errno) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is checked right after.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *out_errno = errno;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *out_errno = EINVAL;
        close(fd);
        return -1;
    }
    // The non-blocking flag was needed only for the open itself. It is cleared so that whoever
    // receives the descriptor gets an ordinary blocking one; a failure here is ignored.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

// Reads exactly size bytes from offset 0; false on error or a short file.
bool read_whole(int fd, unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        // pread takes an explicit offset, so the descriptor's own file position is neither used
        // nor moved. A short read just continues from done.
        ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // End of file before size bytes means the file shrank after its size was taken, and counts
        // as a failure like a read error.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Feeds the whole file behind fd (from offset 0) to the verify context. 0 ok, 1 read error,
// 2 update error.
int digest_file(const vds_custom_log_t* log, EVP_MD_CTX* ctx, int fd, const char* module_path) {
    // The file passes through this small buffer piece by piece, so memory use does not grow with
    // the module's size.
    unsigned char chunk[kChunk];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        // An interrupted read consumed nothing; the same offset is tried again, so no byte is
        // skipped or hashed twice.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SIG_LOG(log, VDS_LOG_LEVEL_WARNING, "process_openssl_signature_process",
                    "Reading module file failed : %s : %s", module_path, std::strerror(errno));
            return 1;
        }
        if (n == 0) return 0;
        if (EVP_DigestVerifyUpdate(ctx, chunk, static_cast<size_t>(n)) != 1) {
            SIG_LOG(log, VDS_LOG_LEVEL_WARNING, "process_openssl_signature_process",
                    "EVP_DigestVerifyUpdate Failed Key: %s", kKeyLabel);
            return 2;
        }
        offset += n;
    }
}

// Runs init, update and final on a context and key that stay the caller's. Each failure is logged
// where it happens and comes back as -1; 0 is returned only after the final step has confirmed the
// signature.
int process_openssl_signature_process(const vds_custom_log_t* log, EVP_MD_CTX* ctx, EVP_PKEY* key,
                                      int fd, const char* module_path,
                                      const unsigned char* signature, size_t size) {
    if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, "process_openssl_signature_process",
                "EVP_DigestVerifyInit Failed Key: %s", kKeyLabel);
        return -1;
    }
    // Read and update errors have already been logged by digest_file, so both collapse to -1 here.
    // The final step must not run on a partly hashed file.
    if (digest_file(log, ctx, fd, module_path) != 0) {
        return -1;
    }
    // Only 1 means verified; 0 is a mismatch and negative values are errors.
    if (EVP_DigestVerifyFinal(ctx, signature, size) != 1) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, "process_openssl_signature_process",
                "EVP_DigestVerifyFinal Failed Key: %s", kKeyLabel);
        return -1;
    }
    return 0;
}

}  // namespace

// Has no parameter for the capacity of out: the caller must provide room for base64_decoded_size
// bytes, which is why the integrity check computes that size first.
extern "C" size_t base64_decode(const unsigned char* text, size_t length, unsigned char* out) {
    if (text == nullptr || out == nullptr) {
        return 0;
    }
    size_t size = base64_decoded_size(text, length);
    if (size == 0) {
        return 0;
    }
    std::call_once(g_reverse_once, build_reverse_table);
    size_t written = 0;
    // Each round packs four 6-bit values into 24 bits. "TWFu" gives 19, 22, 5 and 46, together
    // 0x4D616E, which splits into the bytes 0x4D, 0x61 and 0x6E.
    for (size_t i = 0; i < length; i += 4) {
        // '=' is outside the alphabet and so decodes as 0.
        unsigned int group = (static_cast<unsigned int>(g_reverse[text[i]]) << 18) |
                             (static_cast<unsigned int>(g_reverse[text[i + 1]]) << 12) |
                             (static_cast<unsigned int>(g_reverse[text[i + 2]]) << 6) |
                             static_cast<unsigned int>(g_reverse[text[i + 3]]);
        const unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16),
                                        static_cast<unsigned char>(group >> 8),
                                        static_cast<unsigned char>(group)};
        // The bound on written drops the filler bytes of a padded last group: for "QQ==" the group
        // is 0x410000 and size is 1, so only 0x41 is stored.
        for (int b = 0; b < 3 && written < size; ++b) {
            out[written++] = bytes[b];
        }
    }
    return written;
}

// Borrows module_fd and leaves it open on every path. The text is decoded and the key parsed
// before the module is read, so a malformed signature costs no file access.
extern "C" int vd_security_binary_integrity_check_fd(const vds_custom_log_t* log, int module_fd,
                                                     const char* module_path,
                                                     const char* signature_text, size_t length) {
    if (module_fd < 0 || module_path == nullptr || signature_text == nullptr || length == 0) {
        return -1;
    }
    // The descriptor and path forms log under one name, so their log lines look the same.
    const char* function = "vd_security_binary_integrity_check";
    // Length -1 makes OpenSSL take the PEM text as a NUL-terminated string.
    BIO* bio = BIO_new_mem_buf(zelvo_module_public_key_pem, -1);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY* key = nullptr;
    // Starts as failure and is replaced only by the outcome of the full verification, so every
    // earlier exit from the chain below, including a key that does not parse, reports -1.
    int result = -1;
    unsigned char signature[VD_SECURITY_SIGNATURE_MAX];
    const auto* text = reinterpret_cast<const unsigned char*>(signature_text);
    // A signature file of the permitted 4096 characters could decode to 3072 bytes, twice what the
    // buffer holds, so the file size limit alone does not protect it.
    size_t decoded = base64_decoded_size(text, length);

    if (bio == nullptr || ctx == nullptr) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "Initializing Openssl failed");
    } else if (decoded == 0 || decoded > sizeof signature) {
        // Sized before decoding, so an over-long text never reaches the buffer.
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "Initializing Openssl failed");
    } else if (base64_decode(text, length, signature) != decoded) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "Initializing Openssl failed");
    } else if ((key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr)) != nullptr) {
        result = process_openssl_signature_process(log, ctx, key, module_fd, module_path, signature,
                                                   decoded);
    }
    // OpenSSL 3 sets up and releases its digest tables itself; only our objects are freed.
    EVP_PKEY_free(key);
    // The OpenSSL free functions accept null, so this one clean-up path serves every branch,
    // whichever objects were created.
    EVP_MD_CTX_free(ctx);
    BIO_free(bio);
    OPENSSL_cleanse(signature, sizeof signature);
    return result;
}

extern "C" int vd_security_binary_integrity_check(const vds_custom_log_t* log,
                                                  const char* module_path,
                                                  const char* signature_text, size_t length) {
    if (module_path == nullptr || signature_text == nullptr || length == 0) {
        return -1;
    }
    int error = 0;
    int fd = open_regular_readonly(module_path, &error);
    if (fd < 0) {
        return -1;
    }
    // The descriptor lives only for this call; success tells about the bytes read now, not about a
    // later open of the same path.
    int result =
        vd_security_binary_integrity_check_fd(log, fd, module_path, signature_text, length);
    close(fd);
    return result;
}

// Reads the signature file completely into memory, then hands its text to the integrity check.
// Both descriptors are treated differently: the signature's is opened and closed here, while
// module_fd remains the caller's.
extern "C" int vd_security_verify_binary_fd(const vds_custom_log_t* log, int module_fd,
                                            const char* module_path, const char* signature_path) {
    const char* function = "vd_security_verify_binary";
    if (module_path == nullptr || signature_path == nullptr || module_fd < 0) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "parameter error");
        return -1;
    }
    int fd = open(signature_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "fopen for sig file failed : %s",
                signature_path);
        return -1;
    }
    struct stat st;
    // The type comes first because st_size is a meaningful byte count only for a regular file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "fseek for sig file failed : %s",
                signature_path);
        close(fd);
        return -1;
    }
    if (st.st_size <= 0) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "ftell for sig file failed : %s",
                signature_path);
        close(fd);
        return -1;
    }
    // Exactly 4096 bytes still pass, matching the size of the text buffer below; 4097 are refused.
    if (st.st_size > VD_SECURITY_SIGNATURE_FILE_MAX) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "sig file too large (%lld bytes) : %s",
                static_cast<long long>(st.st_size), signature_path);
        close(fd);
        return -1;
    }
    // Not NUL-terminated: the text may fill the array, so its length must travel with it.
    char text[VD_SECURITY_SIGNATURE_FILE_MAX];
    size_t size = static_cast<size_t>(st.st_size);
    bool complete = read_whole(fd, reinterpret_cast<unsigned char*>(text), size);
    close(fd);
    if (!complete) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "fread for sig file failed : %s",
                signature_path);
        return -1;
    }
    // The whole file counts as base64 text, with no trimming. A trailing newline after 344
    // characters makes 345, which is not a multiple of 4, and the check fails.
    if (vd_security_binary_integrity_check_fd(log, module_fd, module_path, text, size) != 0) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, function, "Integrity Check for sig file failed : %s",
                signature_path);
        return -1;
    }
    return 0;
}

// The descriptor is opened once, verified, and passed on still open, so ownership moves to the
// caller only on success.
extern "C" int vd_security_open_verified_binary(const vds_custom_log_t* log,
                                                const char* module_path, const char* signature_path,
                                                int* out_fd) {
    // Set before the parameter check, so the caller sees -1 on every failure and cannot mistake an
    // old value for an open file.
    if (out_fd != nullptr) {
        *out_fd = -1;
    }
    if (module_path == nullptr || signature_path == nullptr || out_fd == nullptr) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, "vd_security_verify_binary", "parameter error");
        return -1;
    }
    int error = 0;
    int fd = open_regular_readonly(module_path, &error);
    if (fd < 0) {
        SIG_LOG(log, VDS_LOG_LEVEL_WARNING, "vd_security_verify_binary",
                "Opening module file failed : %s : %s", module_path, std::strerror(error));
        return -1;
    }
    if (vd_security_verify_binary_fd(log, fd, module_path, signature_path) != 0) {
        // A file that failed the check is closed here and its descriptor never reaches the caller.
        close(fd);
        return -1;
    }
    *out_fd = fd;
    return 0;
}

// Gives only a yes or no and discards the descriptor; a caller that goes on to load the module
// needs vd_security_open_verified_binary instead.
extern "C" int vd_security_verify_binary(const vds_custom_log_t* log, const char* module_path,
                                         const char* signature_path) {
    int fd = -1;
    if (vd_security_open_verified_binary(log, module_path, signature_path, &fd) != 0) {
        return -1;
    }
    close(fd);
    return 0;
}

// The name and out must not overlap, since out is written before the name is searched.
extern "C" int vd_security_signature_file_name(const char* module_file_name, char* out,
                                               size_t size) {
    if (module_file_name == nullptr || out == nullptr || size == 0) {
        return -1;
    }
    // Leaves an empty string in out when the name has no '.' or the result does not fit.
    out[0] = '\0';
    const char* dot = std::strrchr(module_file_name, '.');
    if (dot == nullptr) {
        return -1;
    }
    size_t stem = static_cast<size_t>(dot - module_file_name) + 1;
    // sizeof("sig") is 4 and includes the NUL. For "libplatmod_x.so" the stem with its dot is 13
    // characters, so out needs at least 17 bytes.
    if (stem + sizeof("sig") > size) {
        return -1;
    }
    std::memcpy(out, module_file_name, stem);
    std::memcpy(out + stem, "sig", sizeof("sig"));
    return 0;
}
