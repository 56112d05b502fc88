// `pkg verify <ref>[@version]`: checks, without installing, that a published
// version is what its publisher signed: the tarball's integrity against the
// manifest, the Ed25519 signature against the pinned registry key, and the
// key's id. A failed check is a verdict (status 1), not an error.

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/pkg/install/registry_key.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/publish/publish.hpp"
#include "commands/pkg/registry/registry.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/integrity.hpp"
#include "core/shell.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::publish {

namespace {

namespace read = core::json::read;
using hints::Hint;

// The tarball is requested for this platform whatever machine runs the command, so a package that
// has none for it can end in the HTTP error below instead of a verdict.
constexpr std::string_view kPlatform = "linux";

}  // namespace

void verify(const client::DuvuClient& client, const Verify& verb) {
    const common::SlugSpec spec = common::parse_slug_spec(verb.reference);
    const std::string segment = common::pkg_path_segment(spec.reference);
    // May be empty. The signature check then fails while the key id comparison is waived, so the
    // verdict is negative.
    const std::optional<core::crypto::RegistryKey> key = install::fetch_registry_key(client);

    const Json manifest = get_ok(client, registry::manifest_route(segment, spec.version));
    // The version named by the manifest replaces the requested one: a request for "latest" may
    // resolve to "1.4.0", and the download, the signature check and the answer then all use
    // "1.4.0".
    const std::string version = read::text(&manifest, "version").value_or(spec.version);
    // Missing fields become empty texts; an empty integrity or signature rules out a positive
    // verdict further down.
    const std::string integrity = read::text(&manifest, "integrity").value_or("");
    const std::string signature = read::text(&manifest, "signature").value_or("");
    const std::optional<std::string> key_id = read::text(&manifest, "signing_key_id");
    const std::optional<std::string> owner = verify_owner(spec.reference, manifest);
    const std::string slug = common::split_ref(spec.reference).rest;

    const auto tarball = client.get_bytes(
        fmt::format("/api/packages/{}/{}/tarball?platform={}", segment, common::percent_encode(version), kPlatform));
    // A failed download leaves nothing to compare, so this throws instead of reporting a verdict.
    if (!is_success(tarball.status))
        throw Error(fmt::format(
            "tarball download for {}/{}@{} (platform {}) returned HTTP {}{}", owner.value_or(""), slug, version,
            kPlatform, tarball.status,
            tarball.status == 404 ? " (a platform-specific package may not publish a tarball for this platform)" : ""));

    const std::string computed = core::integrity::sha256_bytes(tarball.bytes);
    const bool integrity_ok = !integrity.empty() && integrity == computed;
    // The publisher signed the published integrity, not the bytes we got.
    const bool signature_ok = owner && key &&
                              core::crypto::verify_signature(*owner, slug, version, integrity, signature,
                                                             key->public_key);
    // An id known on one side alone cannot contradict anything; this fails only when both are
    // known and differ.
    const bool key_matches = !key_id || !key || *key_id == key->key_id;
    // The checks lean on each other: the signature covers the published integrity together with
    // owner, slug and version, and the integrity ties that to the downloaded bytes. A valid
    // signature over a hash that does not fit the tarball therefore gives no positive verdict.
    const bool verified = integrity_ok && signature_ok && key_matches && !signature.empty();

    hints::Hints out = hints::catalog::from_success_body_with(manifest);
    // The owner is part of the signed data, so without one signature_ok is false and a qualified
    // reference is suggested.
    if (!owner)
        out.push_back(Hint::warn("OWNER_UNKNOWN", "could not determine the owner; pass an owner-qualified ref")
                          .with_cmd(fmt::format("zuvu-zuzi pkg verify <owner>/{}",
                                                core::shell::quote(fmt::format("{}@{}", slug, version)))));
    if (!integrity_ok)
        out.push_back(
            Hint::error("INTEGRITY_MISMATCH", "the downloaded tarball sha256 does not match the published integrity"));
    // An unsigned version gets this warning in place of the invalid-signature error, yet its
    // verdict is still negative.
    if (signature.empty())
        out.push_back(Hint::warn("UNSIGNED", "this version carries no signature"));
    else if (!signature_ok)
        out.push_back(
            Hint::error("SIGNATURE_INVALID", "the Ed25519 signature did not verify against the pinned registry key"));

    Json data = Json::object();
    data["package"] = fmt::format("{}/{}", owner.value_or(""), slug);
    data["version"] = version;
    data["integrity"] = Json{{"expected", integrity}, {"computed", computed}, {"ok", integrity_ok}};
    data["signature"] = Json{{"present", !signature.empty()},
                             {"ok", signature_ok},
                             {"signing_key_id", key_id ? Json(*key_id) : Json(nullptr)}};
    data["verified"] = verified;
    // Both outcomes carry the same data, so a failed verdict still shows the expected and computed
    // hashes and the state of the signature.
    if (verified)
        output::emit(std::move(data), std::move(out));
    else
        output::fail(std::move(data), std::move(out));
}

}  // namespace vorl_duvu::commands::pkg::publish
