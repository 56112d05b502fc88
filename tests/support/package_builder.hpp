#pragma once
// Package tarballs and Ed25519 signatures made in a test, for installs
// against the fake registry.
//
//   SigningKey key;
//   std::string tgz = make_tgz({{"package.json", "{}"}, {"install.sh", "echo hi\n"}});
//   std::string sig = key.sign_b64(core::crypto::signature_message("acme", "tool", "1.0.0", integrity));

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vorl_duvu::test {

// Standard Base64 (with padding) of `bytes`.
std::string b64(std::string_view bytes);

class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    // Standard Base64 of the 32-byte raw public key.
    std::string public_b64() const;
    // Standard Base64 of the 64-byte signature of `message`.
    std::string sign_b64(std::string_view message) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A gzip tarball of these files (relative path -> content) under "./", made
// by the system's tar; files whose name ends in ".sh" are executable. `links`
// adds symbolic links (relative path -> target, stored as written).
std::string make_tgz(const std::map<std::string, std::string>& files,
                     const std::map<std::string, std::string>& links = {});

}  // namespace vorl_duvu::test
