// zuvu-zuzi pkg verify through the executable: the three requests, the
// integrity, signature and key-id checks with signatures made in the test,
// every verdict, and the failures that end the verb before a verdict.

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/integrity.hpp"
#include "support/envelope.hpp"
#include "support/package_builder.hpp"
#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using Texts = std::vector<std::string>;

// A registry serving acme/tool@1.2.3, signed by `key` under the id "k1".
struct Verifying : RegistryCli {
    // Two signing keys let a row tell a wrong signer from a broken signature. The registry offers
    // the public half of `key`, while `other` stays unknown to it until a test offers or signs
    // with it.
    SigningKey key;
    SigningKey other;
    // Declared before integrity on purpose: members are initialised in declaration order and the
    // digest below is taken from these bytes.
    const std::string tgz = make_tgz({{"package.json", R"({"slug": "tool"})"}});
    const std::string integrity = core::integrity::sha256_bytes(tgz);

    Verifying() { offer_key("k1", key.public_b64()); }

    // Called again on the same fixture, this has to take the place of the earlier answer. The
    // pinned-key test relies on that when it moves from k1 to k2.
    void offer_key(const std::string& id, const std::string& public_key) {
        reg.on("GET", "/api/signing-key", Reply::json(200, {{"key_id", id}, {"public_key", public_key}}));
    }
    // The signed message covers owner, name, version and the digest of the untouched tarball.
    // Changing the owner alone, as the "evil" row does, therefore breaks verification, while
    // changed tarball bytes leave the signature valid.
    std::string signature(const SigningKey& by, const std::string& owner = "acme") const {
        return by.sign_b64(core::crypto::signature_message(owner, "tool", "1.2.3", integrity));
    }
    // No owner is named here, so the verb must take it from the reference or from a field that a
    // row adds. The signature is made for "acme", so a wrong or missing owner shows up as an
    // invalid signature.
    Json manifest() const {
        return {{"name", "tool"},
                {"version", "1.2.3"},
                {"integrity", integrity},
                {"signature", signature(key)},
                {"signing_key_id", "k1"}};
    }
    // Serves `manifest` under the routes of `segment` (latest and 1.2.3).
    void serve(const std::string& segment, const Json& manifest, const std::string& tarball) {
        reg.on("GET", "/api/packages/" + segment + "/manifest", Reply::json(200, manifest));
        reg.on("GET", "/api/packages/" + segment + "/1.2.3/manifest", Reply::json(200, manifest));
        // Registered without a query although the verb asks with ?platform=linux. The fake
        // registry has to match on the path, and the query is checked through targets().
        reg.on("GET", "/api/packages/" + segment + "/1.2.3/tarball", Reply::bytes(200, tarball, "application/gzip"));
    }
    RunResult verify(const std::string& reference) const { return cli.run({"pkg", "verify", reference, "--json"}); }
    // Lists method and full target, query included, in the order the registry recorded them, so
    // one comparison covers order, count and encoding.
    Texts targets() const {
        Texts out;
        for (const auto& r : reg.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

// Each row starts from a package that verifies, and its change spoils or varies one thing. The
// whole envelope, the exit code, the output stream and the requests are then compared with what
// that change should cause.
TEST(PkgVerify, Verdicts) {
    struct Row {
        std::string name;
        std::string reference;
        // Runs before the routes are served, on copies of the manifest and tarball. It also gets
        // the fixture, for rows that sign with another key or replace the signing-key answer.
        std::function<void(Verifying&, Json& manifest, std::string& tarball)> change;
        // Selects the exit code, the stream that carries the envelope and its status: true means
        // 0, stdout and "ok", false means 1, stderr and "error".
        bool verified;
        Texts codes;
        // The label expected in data.package. An unknown owner leaves its part empty, which gives
        // "/tool".
        std::string package = "acme/tool";
    };
    const std::vector<Row> rows = {
        {"signed and intact", "acme/tool", [](Verifying&, Json&, std::string&) {}, true, {}},
        {"a pinned version", "acme/tool@1.2.3", [](Verifying&, Json&, std::string&) {}, true, {}},
        {"owner from the manifest", "tool", [](Verifying&, Json& m, std::string&) { m["owner"] = "acme"; }, true, {}},
        {"owner from the name", "tool", [](Verifying&, Json& m, std::string&) { m["name"] = "acme/tool"; }, true, {}},
        {"the manifest's own advice comes first",
         "acme/tool",
         [](Verifying&, Json& m, std::string&) { m["hint"] = "mirrored an hour ago"; },
         true,
         {"SERVER_HINT"}},
        {"no integrity",
         "acme/tool",
         [](Verifying&, Json& m, std::string&) { m.erase("integrity"); },
         false,
         {"INTEGRITY_MISMATCH", "SIGNATURE_INVALID"}},
        // The signature covers the published integrity, so it still verifies.
        {"tampered tarball",
         "acme/tool",
         [](Verifying&, Json&, std::string& tgz) { tgz += "x"; },
         false,
         {"INTEGRITY_MISMATCH"}},
        {"unsigned", "acme/tool", [](Verifying&, Json& m, std::string&) { m.erase("signature"); }, false, {"UNSIGNED"}},
        {"signed by another key",
         "acme/tool",
         [](Verifying& v, Json& m, std::string&) { m["signature"] = v.signature(v.other); },
         false,
         {"SIGNATURE_INVALID"}},
        {"signed for another owner",
         "acme/tool",
         [](Verifying& v, Json& m, std::string&) { m["signature"] = v.signature(v.key, "evil"); },
         false,
         {"SIGNATURE_INVALID"}},
        {"no key offered and none pinned",
         "acme/tool",
         [](Verifying& v, Json&, std::string&) {
             // With no key to check against, a signature that is present and correct still counts
             // as invalid.
             v.reg.on("GET", "/api/signing-key", Reply::json(404, Json::object()));
         },
         false,
         {"SIGNATURE_INVALID"}},
        {"key offered without a text id",
         "acme/tool",
         [](Verifying& v, Json&, std::string&) {
             // A numeric key_id makes the whole offer unusable, so the outcome equals that of a
             // registry offering no key.
             v.reg.on("GET", "/api/signing-key", Reply::json(200, {{"key_id", 1}, {"public_key", "x"}}));
         },
         false,
         {"SIGNATURE_INVALID"}},
        // A key id that differs is a failed verdict without a hint of its own.
        {"another key id",
         "acme/tool",
         [](Verifying&, Json& m, std::string&) { m["signing_key_id"] = "k9"; },
         false,
         {}},
        {"no key id named",
         "acme/tool",
         [](Verifying&, Json& m, std::string&) { m.erase("signing_key_id"); },
         true,
         {}},
        {"owner unknown",
         "tool",
         [](Verifying&, Json&, std::string&) {},
         false,
         {"OWNER_UNKNOWN", "SIGNATURE_INVALID"},
         "/tool"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fixture per row keeps routes, recorded requests and a pinned key from leaking into
        // the next row.
        Verifying v;
        Json manifest = v.manifest();
        std::string tarball = v.tgz;
        row.change(v, manifest, tarball);
        const std::string segment = row.reference.starts_with("acme/") ? "acme/tool" : "tool";
        v.serve(segment, manifest, tarball);

        auto r = v.verify(row.reference);
        // Fatal because the next line picks the stream to parse by the expected outcome, and on
        // the wrong outcome that stream holds no envelope.
        ASSERT_EQ(r.exit_code, row.verified ? 0 : 1) << r.describe();
        const Json env = row.verified ? r.json_out() : r.json_err();
        EXPECT_EQ(row.verified ? r.err : r.out, "");
        EXPECT_EQ(env["status"], row.verified ? "ok" : "error");
        EXPECT_EQ(hint_codes(env), row.codes);

        // A manifest without integrity is reported with an empty expected value, which cannot
        // equal a computed digest, so ok becomes false.
        const std::string expected = manifest.contains("integrity") ? manifest["integrity"].get<std::string>() : "";
        const std::string computed = core::integrity::sha256_bytes(tarball);
        const Json* key_id = core::json::read::member(manifest, "signing_key_id");
        // signature.ok and verified are separate. A tampered tarball and a differing key id both
        // keep signature.ok true while verified is false, hence the two row names in the
        // expression.
        EXPECT_EQ(env["data"],
                  Json({{"package", row.package},
                        {"version", "1.2.3"},
                        {"integrity", {{"expected", expected}, {"computed", computed}, {"ok", expected == computed}}},
                        {"signature",
                         {{"present", manifest.contains("signature")},
                          {"ok", row.verified || row.name == "tampered tarball" || row.name == "another key id"},
                          {"signing_key_id", key_id ? *key_id : Json(nullptr)}}},
                        {"verified", row.verified}}));

        // A reference with a version asks the manifest of that version, one without asks the
        // unversioned route. The tarball request then uses 1.2.3 in both cases, taken from the
        // manifest when the reference has none.
        const std::string manifest_route = row.reference.ends_with("@1.2.3") ? "/api/packages/acme/tool/1.2.3/manifest"
                                                                             : "/api/packages/" + segment + "/manifest";
        // The key comes first, then the manifest, then the tarball. Comparing the full list also
        // catches an extra or repeated request.
        EXPECT_EQ(v.targets(), (Texts{"GET /api/signing-key", "GET " + manifest_route,
                                      "GET /api/packages/" + segment + "/1.2.3/tarball?platform=linux"}));
        if (row.name == "owner unknown") {
            EXPECT_EQ(env["hints"][0], Json::parse(R"({"level": "warn", "code": "OWNER_UNKNOWN",
                "message": "could not determine the owner; pass an owner-qualified ref",
                "cmd": "zuvu-zuzi pkg verify <owner>/tool@1.2.3"})"));
        }
    }
}

// The key is pinned on first use; a registry that later offers another key
// ends the verb before anything else is asked.
TEST(PkgVerify, PinnedKeyChangeEndsTheVerb) {
    // One fixture serves all three runs, because the pin written by the first must still be there
    // for the others.
    Verifying v;
    v.serve("acme/tool", v.manifest(), v.tgz);
    ASSERT_EQ(v.verify("acme/tool").exit_code, 0);
    EXPECT_TRUE(v.cli.exists("project/vorl_modules/.cache/registry-keys.json"));

    // With the pin in place a registry that offers no key still verifies.
    v.reg.on("GET", "/api/signing-key", Reply::empty(500));
    ASSERT_EQ(v.verify("acme/tool").exit_code, 0);

    v.offer_key("k2", v.other.public_b64());
    // Drops the requests of the two successful runs, so that the list below shows what the third
    // one sent.
    v.reg.clear_requests();
    auto r = v.verify("acme/tool");
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(r.json_err()["data"]["error"].get<std::string>().starts_with(
        fmt::format("registry signing key for {} changed (pinned k1, now k2).", v.reg.base_url())));
    EXPECT_EQ(v.targets(), Texts{"GET /api/signing-key"});
}

// These failures leave no verdict to report. Either the tarball download error or the registry's
// own refusal of the manifest becomes the error.
TEST(PkgVerify, FailuresBeforeAVerdict) {
    struct Row {
        std::string name;
        std::string reference;
        Reply manifest;
        std::optional<Reply> tarball;  // none: must not be asked
        std::string error;             // the returned error; empty: the registry's error envelope
    };
    const std::string sentence = " (a platform-specific package may not publish a tarball for this platform)";
    // A version is all the verb needs to reach the tarball step. The "+" in it shows that the
    // route is percent-encoded, as 2.0.0%2Bb, while the message keeps the plain text.
    const Json manifest = {{"version", "2.0.0+b"}};
    // The platform sentence belongs to a 404 and is absent for a 500. A bare name without a known
    // owner appears as "/tool" in the message.
    const std::vector<Row> rows = {
        {"tarball missing", "acme/tool", Reply::json(200, manifest), Reply::json(404, {{"error", "none"}}),
         "tarball download for acme/tool@2.0.0+b (platform linux) returned HTTP 404" + sentence},
        {"tarball fails", "tool", Reply::json(200, manifest), Reply::empty(500),
         "tarball download for /tool@2.0.0+b (platform linux) returned HTTP 500"},
        {"manifest missing", "acme/tool", Reply::json(404, {{"error", "no such package"}, {"code", "NOT_FOUND"}}),
         std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Verifying v;
        const std::string segment = row.reference == "tool" ? "tool" : "acme/tool";
        v.reg.on("GET", "/api/packages/" + segment + "/manifest", row.manifest);
        if (row.tarball) v.reg.on("GET", "/api/packages/" + segment + "/2.0.0%2Bb/tarball", *row.tarball);
        auto r = v.verify(row.reference);
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        const Json err = r.json_err();
        if (row.error.empty()) {
            EXPECT_EQ(err["data"], Json({{"http_status", 404}, {"response", Json::parse(row.manifest.body)}}));
        } else {
            EXPECT_EQ(err["data"]["error"], row.error);
        }
        // Three requests are key, manifest and tarball. A refused manifest stops after the second.
        EXPECT_EQ(v.reg.request_count(), row.tarball ? 3u : 2u);
    }

    // A version given with the reference is encoded into the manifest route.
    Verifying v;
    v.reg.on("GET", "/api/packages/acme/tool/1.0.0%2Bb/manifest", Reply::json(404, {{"error", "gone"}}));
    EXPECT_EQ(v.verify("acme/tool@1.0.0+b").exit_code, 1);
    // Looks at the last request because the signing key is asked for before the manifest.
    EXPECT_EQ(v.targets().back(), "GET /api/packages/acme/tool/1.0.0%2Bb/manifest");
}

}  // namespace
}  // namespace vorl_duvu::test
