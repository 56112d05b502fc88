#pragma once
// Package signatures: strict Base64, Ed25519 verification over the signed
// identity text, and the registry signing key pinned on first use.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::core::crypto {

struct RegistryKey {
    std::string key_id;
    std::string public_key;  // standard Base64 of a raw or SPKI Ed25519 key

    bool operator==(const RegistryKey&) const = default;
};

// Standard alphabet, canonical "=" padding required, no stray bits, nothing
// else (no white space). Absent when the text is not exactly that.
std::optional<std::string> base64_decode(std::string_view text);

// "vorlpkg-sig-v1\n{owner}/{slug}@{version}\n{integrity}", no final line feed.
std::string signature_message(std::string_view owner, std::string_view slug,
                              std::string_view version, std::string_view integrity);

// Whether `signature` (Base64 of 64 bytes) is the Ed25519 signature of the
// message above under `public_key` (Base64 of a 32-byte raw key or a 44-byte
// SubjectPublicKeyInfo). Every problem gives false.
bool verify_signature(std::string_view owner, std::string_view slug, std::string_view version,
                      std::string_view integrity, std::string_view signature,
                      std::string_view public_key);

// prefix/.cache/registry-keys.json
std::filesystem::path pin_file_path();

// Trust on first use: the pinned key for `base_url` when there is one (and
// the fetched key has the same id), else the fetched key, pinned now. Throws
// Error when the fetched key id differs from the pinned one, or the pin
// cannot be written.
std::optional<RegistryKey> resolve_registry_key(std::string_view base_url,
                                                const std::optional<RegistryKey>& fetched);

}  // namespace vorl_duvu::core::crypto
