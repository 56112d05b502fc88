/*
 * Makes the fixtures an install test needs: gzip tarballs built from in-memory maps, and Ed25519
 * keys whose public half and signatures come out as Base64 text. Key and signature bytes both pass
 * through the same encoder, while tarballs are returned as raw bytes. The archive is packed by
 * running the system's tar over a scratch folder.
 */
#include "support/package_builder.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::test {

std::string b64(std::string_view bytes) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte; its return value leaves
    // the NUL out, so the resize drops it. Five bytes reserve 4 * 2 + 1 = 9 and yield 8
    // characters.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
};

SigningKey::SigningKey() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!impl_->key) throw std::runtime_error("Ed25519 key generation failed");
}

SigningKey::~SigningKey() { EVP_PKEY_free(impl_->key); }

std::string SigningKey::public_b64() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return b64(raw);
}

std::string SigningKey::sign_b64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    // Ed25519 hashes internally, so the digest must be null and the message goes through the
    // one-shot EVP_DigestSign, not through updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return b64(sig);
}

std::string make_tgz(const std::map<std::string, std::string>& files, const std::map<std::string, std::string>& links) {
    ScratchDir dir;
    for (const auto& [rel, content] : files) {
        const auto path = dir.path() / rel;
        std::filesystem::create_directories(path.parent_path());
        core::fs::write_file(path, content);
        if (rel.ends_with(".sh")) std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    for (const auto& [rel, target] : links) {
        const auto path = dir.path() / rel;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(target, path);
    }
    core::process::Spec spec;
    // "f -" sends the archive to standard output, which becomes the returned string.
    spec.argv = {"tar", "czf", "-", "-C", dir.path().string(), "."};
    const auto result = core::process::run(spec);
    if (!result.success()) throw std::runtime_error("tar failed: " + result.err);
    return result.out;
}

}  // namespace vorl_duvu::test
