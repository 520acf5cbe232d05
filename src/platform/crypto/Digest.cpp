/*
 * Hashes a file with MD5 or SHA-256 and returns the digest as lower-case hex. The content passes
 * through a fixed buffer in chunks, so memory use does not grow with the file. Descriptor and
 * context are released by their owners on each return path.
 */
#include "platform/crypto/Digest.hpp"

#include "lib/logger/GoFormat.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace virerud::platform::crypto {

namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::string> FileDigestHex(const std::string& path, DigestKind kind) {
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return Fail(logger::Sprintf("open %s: %s", path, std::strerror(errno)));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    const EVP_MD* md = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha256();
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Fail("digest: cannot initialise");
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            return Fail(logger::Sprintf("read %s: %s", path, std::strerror(errno)));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Sets length to 16 for MD5 or 32 for SHA-256, giving 32 or 64 hex digits.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return Fail("digest: cannot finish");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: the byte 0xa7 becomes "a7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

}  // namespace virerud::platform::crypto
