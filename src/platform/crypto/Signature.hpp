#pragma once
// Ed25519 detached signatures over whole files, through OpenSSL. A release signed with
// `openssl pkeyutl -sign -rawin` verifies here with the matching public key.

#include "common/Result.hpp"

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace virerud::platform::crypto {

class PublicKey {
public:
    // PEM text of an Ed25519 public key ("-----BEGIN PUBLIC KEY-----" ...).
    static Result<PublicKey> FromPem(const std::string& pem);

    // True when signature (64 raw bytes) signs the file's whole content; false when it does
    // not; an error when the file cannot be read.
    Result<bool> VerifyFile(const std::string& path, const std::string& signature) const;

private:
    struct Deleter {
        void operator()(EVP_PKEY* k) const;
    };
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace virerud::platform::crypto
