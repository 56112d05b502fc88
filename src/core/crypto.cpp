#include "core/crypto.hpp"

#include <memory>

#include <fmt/format.h>

#include "core/crypto_api.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::crypto {

namespace {

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { detail::crypto().pkey_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { detail::crypto().md_ctx_free(c); }
};

bool pins_usable(const Json& v) { return v.is_object() || v.is_null(); }

std::optional<RegistryKey> pin_in(const Json& pins, std::string_view base_url) {
    if (!pins.is_object()) return std::nullopt;
    const auto it = pins.find(std::string(base_url));
    if (it == pins.end()) return std::nullopt;
    auto id = json::get_string(*it, "key_id");
    auto key = json::get_string(*it, "public_key");
    if (!id || !key) return std::nullopt;
    return RegistryKey{std::move(*id), std::move(*key)};
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - pad; ++k)
            if ((v[k] = b64_value(text[i + k])) < 0) return std::nullopt;
        const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        // Canonical form: the bits after the last whole byte must be zero.
        if ((pad == 1 && (bits & 0xff)) || (pad == 2 && (bits & 0xffff))) return std::nullopt;
        out += static_cast<char>(bits >> 16);
        if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(bits & 0xff);
    }
    return out;
}

std::string signature_message(std::string_view owner, std::string_view slug,
                              std::string_view version, std::string_view integrity) {
    return fmt::format("vorlpkg-sig-v1\n{}/{}@{}\n{}", owner, slug, version, integrity);
}

bool verify_signature(std::string_view owner, std::string_view slug, std::string_view version,
                      std::string_view integrity, std::string_view signature,
                      std::string_view public_key) {
    if (owner.empty() || integrity.empty() || signature.empty() || public_key.empty()) return false;
    const auto key = base64_decode(public_key);
    if (!key || (key->size() != 32 && key->size() != 44)) return false;
    const auto raw = std::string_view(*key).substr(key->size() - 32);
    const auto sig = base64_decode(signature);
    if (!sig || sig->size() != 64) return false;

    const auto& api = detail::crypto();
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(api.pkey_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(api.md_ctx_new());
    if (!ctx || api.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // A key that is not a valid curve point fails here as well.
    const std::string message = signature_message(owner, slug, version, integrity);
    return api.digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::filesystem::path pin_file_path() { return state::prefix() / ".cache" / "registry-keys.json"; }

std::optional<RegistryKey> resolve_registry_key(std::string_view base_url,
                                                const std::optional<RegistryKey>& fetched) {
    const auto path = pin_file_path();
    // A pin file that is there but cannot be read stops the run, and so
    // does anything else at its name (a folder, a FIFO): read as empty, no
    // pin would be checked and the rewrite would drop every pin.
    const auto file = state::read_state_json(path);
    if (const auto pin = file ? pin_in(*file, base_url) : std::nullopt) {
        if (!fetched || fetched->key_id == pin->key_id) return pin;
        throw Error(
            fmt::format("registry signing key for {} changed (pinned {}, now {}). If this is intentional, "
                        "delete {}; otherwise you may be under attack.",
                        text::without_userinfo(base_url), pin->key_id, fetched->key_id, path.string()));
    }
    if (!fetched) return std::nullopt;

    Json pins = file && file->is_object() ? *file : Json::object();
    pins[std::string(base_url)] = Json{{"key_id", fetched->key_id}, {"public_key", fetched->public_key}};
    std::error_code ignored;  // a folder that cannot be made shows up as the write's error
    std::filesystem::create_directories(path.parent_path(), ignored);
    // A pin file that cannot be parsed is set aside with a warning, so pins
    // for other registries are never dropped silently.
    state::write_json_file(path, pins, "writing key pin " + path.string(), pins_usable);
    return fetched;
}

}  // namespace vorl_duvu::core::crypto
