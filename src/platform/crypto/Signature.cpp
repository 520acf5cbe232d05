/*
 * Checks a detached Ed25519 signature over a whole file. FromPem parses the key and rejects other
 * key types, so VerifyFile can assume Ed25519. VerifyFile maps the file and passes content and
 * signature to OpenSSL in a single call, keeping unreadable files (an error) apart from signatures
 * that do not match (false).
 */
#include "platform/crypto/Signature.hpp"

#include "lib/logger/GoFormat.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace virerud::platform::crypto {

namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct SigningCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The file's content mapped read-only: Ed25519 verifies the whole message in one call.
class MappedFile {
public:
    // A constructor cannot return a Result, so failures are kept in error_, which must be checked
    // before data() is used.
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_ = errno;
            return;
        }
        struct stat st{};
        if (::fstat(fd, &st) == 0) {
            size_ = static_cast<std::size_t>(st.st_size);
            // mmap refuses a length of zero. An empty file therefore keeps data_ null with error_
            // at 0, which is a valid state.
            if (size_ > 0) {
                void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
                if (p == MAP_FAILED) error_ = errno;
                else data_ = p;
            }
        } else {
            error_ = errno;
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    // A copy would unmap the same region twice.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    int error() const { return error_; }
    const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    int error_ = 0;
};

}  // namespace

void PublicKey::Deleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<PublicKey> PublicKey::FromPem(const std::string& pem) {
    // The BIO reads pem in place without copying it, so pem has to outlive it, as it does here.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return Fail("public key: out of memory");
    EVP_PKEY* raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (raw == nullptr) return Fail("public key: not a PEM public key");
    PublicKey key;
    // Owned before the type check, so a key of another type is freed on the error return. Copies
    // of a PublicKey share this one key.
    key.key_ = std::shared_ptr<EVP_PKEY>(raw, Deleter{});
    if (EVP_PKEY_get_id(raw) != EVP_PKEY_ED25519) return Fail("public key: not an Ed25519 key");
    return key;
}

Result<bool> PublicKey::VerifyFile(const std::string& path, const std::string& signature) const {
    MappedFile file(path);
    if (file.error() != 0) return Fail(logger::Sprintf("read %s: %s", path, std::strerror(file.error())));
    std::unique_ptr<EVP_MD_CTX, SigningCtxDeleter> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing and OpenSSL rejects a separate one.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1)
        return Fail("signature: cannot initialise");
    // Gives the call a non-null pointer for an empty file; with a size of 0 the byte is not read.
    static const unsigned char kEmpty = 0;
    const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), file.data() ? file.data() : &kEmpty, file.size());
    // Only 1 means a match. Zero and negative results both become false, so a signature of the
    // wrong length counts as a mismatch, not an error.
    return rc == 1;
}

}  // namespace virerud::platform::crypto
