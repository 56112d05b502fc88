/*
 * Binds libcrypto's functions at run time into one table of pointers. crypto() passes the
 * library's name to open_crypto, which resolves each symbol from a single handle, and open_once
 * keeps the result for later calls. The EVP entries are required, while the direct SHA-256 ones
 * may stay null.
 */
#include "core/crypto_api.hpp"

#include <fmt/format.h>
#include <openssl/opensslv.h>

#include "core/error.hpp"
#include "core/shared_library.hpp"

namespace vorl_duvu::core::detail {

// With OpenSSL 3 headers this gives "libcrypto.so.3", so the library loaded matches the
// declarations the pointer types come from.
std::string crypto_library() { return fmt::format("libcrypto.so.{}", OPENSSL_SHLIB_VERSION); }

CryptoApi open_crypto(const std::string& library) {
    // Never closed: the table lives until exit. The same object libcurl
    // brings when a request has loaded it already.
    void* handle = open_library(library, "crypto library", fmt::format("install OpenSSL {}", OPENSSL_VERSION_MAJOR));
    CryptoApi api{};
    look_up(handle, library, "EVP_MD_CTX_new", api.md_ctx_new);
    look_up(handle, library, "EVP_MD_CTX_free", api.md_ctx_free);
    look_up(handle, library, "EVP_DigestInit_ex", api.digest_init);
    look_up(handle, library, "EVP_DigestUpdate", api.digest_update);
    look_up(handle, library, "EVP_DigestFinal_ex", api.digest_final);
    look_up(handle, library, "EVP_sha256", api.sha256);
    look_up(handle, library, "EVP_sha1", api.sha1);
    look_up(handle, library, "EVP_MD_fetch", api.md_fetch);
    look_up(handle, library, "EVP_PKEY_new_raw_public_key", api.pkey_new_raw_public_key);
    look_up(handle, library, "EVP_PKEY_free", api.pkey_free);
    look_up(handle, library, "EVP_DigestVerifyInit", api.digest_verify_init);
    look_up(handle, library, "EVP_DigestVerify", api.digest_verify);
    // Filled apart from `api`: if SHA256_Final alone is missing, the throw skips the three copies
    // below and `api` keeps its nulls, never a partly filled set.
    CryptoApi direct{};
    try {
        look_up(handle, library, "SHA256_Init", direct.sha256_init);
        look_up(handle, library, "SHA256_Update", direct.sha256_update);
        look_up(handle, library, "SHA256_Final", direct.sha256_final);
        api.sha256_init = direct.sha256_init;
        api.sha256_update = direct.sha256_update;
        api.sha256_final = direct.sha256_final;
    } catch (const Error&) {
        // All three or none.
    }
    return api;
}

const CryptoApi& crypto() {
    return open_once<CryptoApi>([] { return open_crypto(crypto_library()); });
}

}  // namespace vorl_duvu::core::detail
