// Module signature check: the signed fake module passes, every kind of tampering is refused
// with its line, and the decoder never writes past its buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devmgr/platform_module.h"
#include "devmgr/signature.h"
#include "loader_fixture.h"

using loader_test::LogCapture;
using loader_test::read_file;
using loader_test::ScratchDir;
using loader_test::sig_path_of;
using loader_test::write_file;

namespace {

// Adapts the C log callback to LogCapture: data is the pointer stored next to this function in
// sink_, so it must point to a live LogCapture.
void capture(void* data, vds_log_level_t level, const char* text) {
    static_cast<LogCapture*>(data)->add(level, text);
}

// A valid signature of the file, made with a freshly generated key that is not the build's.
std::string sign_with_other_key(const std::string& path) {
    // A 2048-bit key gives a 256-byte signature. It is well formed for this key, so only the
    // comparison with the build's public key can refuse it.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EXPECT_NE(key, nullptr);
    std::string bytes = read_file(path);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t size = 0;
    std::vector<unsigned char> signature;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
    // The call with a null buffer only asks for the largest signature size. The second call writes
    // the signature and sets size to the bytes really used.
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &size,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              1);
    signature.resize(size);
    EXPECT_EQ(EVP_DigestSign(ctx, signature.data(), &size,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL: 256 bytes give 4 * 86 + 1 = 345. The returned length, 344, leaves the NUL out, so it
    // does not end up in the signature file.
    std::vector<unsigned char> text(4 * ((size + 2) / 3) + 1);
    int length = EVP_EncodeBlock(text.data(), signature.data(), static_cast<int>(size));
    return std::string(reinterpret_cast<char*>(text.data()), static_cast<size_t>(length));
}

// Gives each test its own staged copy of the signed module and its signature, so tampering never
// touches the build's files. The members are public because the tamper lambdas reach them through
// a SignatureTest reference, which protected access would not allow.
class SignatureTest : public ::testing::Test {
public:
    void SetUp() override {
        module_ = dir_.stage(ZELVO_FAKE_MODULE);
        sig_ = sig_path_of(module_);
    }
    int verify() { return vd_security_verify_binary(&sink_, module_.c_str(), sig_.c_str()); }

    ScratchDir dir_;
    std::string module_;
    std::string sig_;
    LogCapture log_;
    vds_custom_log_t sink_{capture, &log_};
};

}  // namespace

TEST_F(SignatureTest, BuildSignsModulesAsBase64WithoutLineBreak) {
    // Reads the file the build wrote, not the staged copy.
    std::string text = read_file(sig_path_of(ZELVO_FAKE_MODULE));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    EXPECT_EQ(text.size() % 4, 0u);
    // 512 bytes are 170 full groups and a rest of 2, so 171 groups of 4 characters make 684.
    EXPECT_EQ(text.size(), 684u) << "a 4096-bit key gives 512 bytes";
    EXPECT_EQ(sig_path_of(ZELVO_FAKE_MODULE).substr(sig_path_of(ZELVO_FAKE_MODULE).rfind('/')),
              "/libplatmod_fake.sig");
}

TEST_F(SignatureTest, SignedModuleVerifies) {
    EXPECT_EQ(verify(), 0) << log_.all();
    // Success has to be silent: a line logged for a good module would fail here.
    EXPECT_TRUE(log_.lines.empty()) << log_.all();
    std::string text = read_file(sig_);
    EXPECT_EQ(vd_security_binary_integrity_check(&sink_, module_.c_str(), text.data(), text.size()),
              0);
    int fd = -1;
    // On success the descriptor belongs to the caller, which has to close it.
    ASSERT_EQ(vd_security_open_verified_binary(&sink_, module_.c_str(), sig_.c_str(), &fd), 0);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(SignatureTest, TamperingIsRefusedWithItsLine) {
    struct Case {
        const char* name;
        std::function<void(SignatureTest&)> tamper;
        std::vector<std::string> lines;  // fragments (the signature path is appended to "...: ")
    };
    // Read before any case runs, as the cases overwrite or delete the staged file.
    const std::string good_sig = read_file(sig_);
    const Case cases[] = {
        {"no signature file",
         [](SignatureTest& t) { unlink(t.sig_.c_str()); },
         {"fopen for sig file failed : "}},
        {"empty signature file",
         [](SignatureTest& t) { write_file(t.sig_, ""); },
         {"ftell for sig file failed : "}},
        {"signature ends with a newline",
         [&](SignatureTest& t) { write_file(t.sig_, good_sig + "\n"); },
         {"\"Initializing Openssl failed\" in function \"vd_security_binary_integrity_check\"",
          "Integrity Check for sig file failed : "}},
        {"module altered by one byte",
         [](SignatureTest& t) {
             // Flips one bit in the middle and keeps the length, so only the digest can reveal the
             // change.
             std::string bytes = read_file(t.module_);
             bytes[bytes.size() / 2] ^= 0x01;
             write_file(t.module_, bytes);
         },
         {"\"EVP_DigestVerifyFinal Failed Key: DEBUG_PUBLICKEY\" in function "
          "\"process_openssl_signature_process\"",
          "Integrity Check for sig file failed : "}},
        {"signature decodes past the buffer",
         [](SignatureTest& t) { write_file(t.sig_, std::string(2000, 'A')); },
         {"Initializing Openssl failed", "Integrity Check for sig file failed : "}},
        {"valid signature of another key",
         [](SignatureTest& t) { write_file(t.sig_, sign_with_other_key(t.module_)); },
         {"EVP_DigestVerifyFinal Failed Key: DEBUG_PUBLICKEY",
          "Integrity Check for sig file failed : "}},
        {"signature of another file",
         [](SignatureTest& t) { write_file(t.sig_, read_file(sig_path_of(ZELVO_FAKE_APIV2))); },
         {"EVP_DigestVerifyFinal Failed Key: DEBUG_PUBLICKEY"}},
        {"oversized signature file",
         [](SignatureTest& t) {
             // One byte above the limit, the smallest size that has to be refused for its length.
             write_file(t.sig_, std::string(VD_SECURITY_SIGNATURE_FILE_MAX + 1, 'A'));
         },
         {"sig file too large"}},
        {"signature file is a FIFO",
         [](SignatureTest& t) {
             // mkfifo fails on an existing name, so the regular file goes first. A FIFO can be
             // opened but not seeked, hence the fseek line.
             unlink(t.sig_.c_str());
             ASSERT_EQ(mkfifo(t.sig_.c_str(), 0600), 0);
         },
         {"fseek for sig file failed : "}},
        {"signature file is a directory",
         [](SignatureTest& t) {
             unlink(t.sig_.c_str());
             ASSERT_EQ(mkdir(t.sig_.c_str(), 0700), 0);
         },
         {"fseek for sig file failed : "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for every case.
        write_file(module_, read_file(ZELVO_FAKE_MODULE));
        struct stat st;
        // The previous case may have left a directory, which unlink cannot remove, or a FIFO, on
        // which write_file would block waiting for a reader. Both have to be gone before the good
        // signature is written back.
        if (stat(sig_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) rmdir(sig_.c_str());
        unlink(sig_.c_str());
        write_file(sig_, good_sig);
        log_.lines.clear();
        c.tamper(*this);
        EXPECT_EQ(verify(), -1);
        for (const std::string& line : c.lines) {
            std::string fragment = line;
            // A fragment ending in " : " is extended by the signature path, so the logged line
            // must also name the file. The others are searched for as they stand.
            if (fragment.size() >= 3 && fragment.compare(fragment.size() - 3, 3, " : ") == 0)
                fragment += sig_;
            EXPECT_EQ(log_.count(fragment, VDS_LOG_LEVEL_WARNING), 1) << fragment << "\n"
                                                                      << log_.all();
        }
        for (auto& line : log_.lines) {
            // rfind from position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(line.second.rfind("signature(", 0), 0u) << line.second;
        }
        // Starts at a value other than -1 to show that a refusal overwrites the caller's variable.
        int fd = 7;
        EXPECT_EQ(vd_security_open_verified_binary(&sink_, module_.c_str(), sig_.c_str(), &fd), -1);
        EXPECT_EQ(fd, -1);
    }
    // The last case leaves a directory behind. ScratchDir only unlinks plain entries, so its own
    // rmdir would fail if this one stayed.
    struct stat st;
    if (stat(sig_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) rmdir(sig_.c_str());
}

TEST_F(SignatureTest, NullArgumentsAreRefused) {
    EXPECT_EQ(vd_security_verify_binary(&sink_, nullptr, sig_.c_str()), -1);
    EXPECT_EQ(vd_security_verify_binary(&sink_, module_.c_str(), nullptr), -1);
    EXPECT_EQ(log_.count("\"parameter error\"", VDS_LOG_LEVEL_WARNING), 2) << log_.all();
    // The in-memory check promises only a nonzero result on refusal, unlike the file-based one,
    // which is held to -1.
    EXPECT_NE(vd_security_binary_integrity_check(&sink_, module_.c_str(), nullptr, 4), 0);
    EXPECT_NE(vd_security_binary_integrity_check(&sink_, module_.c_str(), "AAAA", 0), 0);
    EXPECT_NE(vd_security_binary_integrity_check(&sink_, nullptr, "AAAA", 4), 0);
    // No sink: refused all the same.
    EXPECT_EQ(vd_security_verify_binary(nullptr, module_.c_str(), (sig_ + "x").c_str()), -1);
    // A missing sink changes only the logging: a good module is still accepted.
    EXPECT_EQ(vd_security_verify_binary(nullptr, module_.c_str(), sig_.c_str()), 0);
}

// Verified once, loaded from the same descriptor: a file swapped in afterwards is never run.
TEST_F(SignatureTest, VerifiedDescriptorIsWhatGetsLoaded) {
    int fd = -1;
    ASSERT_EQ(vd_security_open_verified_binary(&sink_, module_.c_str(), sig_.c_str(), &fd), 0);
    std::string swapped = dir_.path() + "/swap.so";
    write_file(swapped, read_file(ZELVO_FAKE_APIV2));
    // rename points the path at the other file, while fd keeps referring to the verified one.
    ASSERT_EQ(rename(swapped.c_str(), module_.c_str()), 0);
    LogCapture module_log;
    platmod_t* instance = nullptr;
    auto on_log = [](platmod_log_level_t level, const char* text, void* user) {
        static_cast<LogCapture*>(user)->add(level, text);
    };
    auto on_list = [](platmod_t*, platmod_device_t*, const platmod_device_list_changed_data_t*,
                      void*) {};
    setenv("ZELVO_FAKE_DEVICES", "1", 1);
    // The path now leads to the other module, so success shows that the code came from fd. The
    // path serves as a name here.
    ASSERT_EQ(platmod_create_from_fd(fd, module_.c_str(), on_list, nullptr, 0, on_log, &module_log,
                                     nullptr, nullptr, &instance),
              PLATMOD_ERROR_NO_ERROR)
        << module_log.all();
    // The instance outlives the descriptor: once loaded, the module no longer needs it.
    close(fd);
    EXPECT_EQ(platmod_destroy(instance), PLATMOD_ERROR_NO_ERROR);
    // And the swapped-in file itself fails the check.
    EXPECT_EQ(verify(), -1);
}

TEST(Base64Decode, Cases) {
    struct Case {
        const char* text;
        size_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"TWFu", 4, "Man"},
        {"TWE=", 4, "Ma"},
        {"TQ==", 4, "M"},
        {"TWFuTWE=", 8, "ManMa"},
        {"", 0, ""},
        {"TWF", 3, ""},
        {"TWFu\n", 5, ""},
        {"T*Fu", 4, std::string("\x4c\x01\x6e", 3)},  // outside the alphabet decodes as 0
    };
    // The buffer is filled with a guard byte first, so a write beyond the returned length shows.
    // In "T*Fu" the values are 19, 0, 5 and 46, which pack into 0x4c, 0x01 and 0x6e.
    for (const Case& c : cases) {
        unsigned char out[16];
        std::memset(out, 0xee, sizeof out);
        size_t n = base64_decode(reinterpret_cast<const unsigned char*>(c.text), c.length, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.expected) << c.text;
        EXPECT_EQ(out[n], 0xee) << "wrote past its result: " << c.text;
    }
    unsigned char out[4];
    EXPECT_EQ(base64_decode(nullptr, 4, out), 0u);
    EXPECT_EQ(base64_decode(reinterpret_cast<const unsigned char*>("TWFu"), 4, nullptr), 0u);
}

TEST(SignatureFileName, Cases) {
    struct Case {
        std::string module;
        int result;
        std::string expected;
    };
    const Case cases[] = {
        {"libplatmod_x.so", 0, "libplatmod_x.sig"},
        {"libplatmod_x.so.1", 0, "libplatmod_x.so.sig"},
        {"libplatmod_x.sox", 0, "libplatmod_x.sig"},
        {"libplatmod", -1, ""},
        {std::string(123, 'a') + ".so", 0,
         std::string(123, 'a') + ".sig"},  // 128 bytes with the NUL
        {std::string(124, 'a') + ".so", -1, ""},
    };
    for (const Case& c : cases) {
        // Not initialised, so it is read below only after a success.
        char out[VD_SECURITY_SIGNATURE_NAME_MAX];
        // The suffix is replaced from the last dot on, and a name without a dot is refused. With
        // 123 letters the result is 123 + 4 + 1 = 128 bytes and fits; one more letter does not.
        EXPECT_EQ(vd_security_signature_file_name(c.module.c_str(), out, sizeof out), c.result)
            << c.module;
        if (c.result == 0) {
            EXPECT_EQ(std::string(out), c.expected);
        }
    }
}
