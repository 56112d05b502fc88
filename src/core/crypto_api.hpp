#pragma once
// libcrypto is opened the first time a digest or a signature check needs it,
// not when the program starts: the version line, help and most commands
// never bind its thousands of symbols. Internal to core/crypto and
// core/integrity; the client only asks for the library's name, to open it
// before libcurl.

#include <cstddef>
#include <string>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vorl_duvu::core::detail {

struct CryptoApi {
    decltype(&::EVP_MD_CTX_new) md_ctx_new;
    decltype(&::EVP_MD_CTX_free) md_ctx_free;
    decltype(&::EVP_DigestInit_ex) digest_init;
    decltype(&::EVP_DigestUpdate) digest_update;
    decltype(&::EVP_DigestFinal_ex) digest_final;
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_sha1) sha1;
    decltype(&::EVP_MD_fetch) md_fetch;
    decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
    decltype(&::EVP_PKEY_free) pkey_free;
    decltype(&::EVP_DigestVerifyInit) digest_verify_init;
    decltype(&::EVP_DigestVerify) digest_verify;
    // SHA-256 without the provider layer, which builds its table of every
    // algorithm's names on the first digest a process takes: a tenth of what
    // a run that finds a package of a thousand files in place does. The same
    // code the provider runs. Null where the library was built without these
    // functions: the EVP digest stands in.
    int (*sha256_init)(SHA256_CTX*) = nullptr;
    int (*sha256_update)(SHA256_CTX*, const void*, std::size_t) = nullptr;
    int (*sha256_final)(unsigned char*, SHA256_CTX*) = nullptr;
};

// The shared object of the OpenSSL the program was built against.
std::string crypto_library();

// Opens `library` and looks up the table. Throws Error naming the library
// when it cannot be opened or lacks a function.
CryptoApi open_crypto(const std::string& library);

// The process-wide table, opened once; the first failure is thrown again on
// every later call.
const CryptoApi& crypto();

}  // namespace vorl_duvu::core::detail
