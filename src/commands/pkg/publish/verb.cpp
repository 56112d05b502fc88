// `pkg publish`: the package in the current folder becomes a new version on
// the registry. Every stage runs in a fixed order, and every refusal ends the
// command before anything is uploaded: token, manifest and overrides, local
// validation, the lint gate (softened against the live page), the guard
// against an older version, the tarball, then one multipart upload.

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/pkg/author/author.hpp"
#include "commands/pkg/author/local.hpp"
#include "commands/pkg/lint/lint.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/publish/advisories.hpp"
#include "commands/pkg/publish/publish.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/integrity.hpp"
#include "core/semver.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "hints/error_map.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::publish {

namespace {

namespace stdfs = std::filesystem;
namespace read = core::json::read;
using core::manifest::Manifest;
using hints::Hint;

// Changes the manifest object in place ahead of validation, lint and packing, so those stages and
// the uploaded manifest see the overridden values.
void apply_overrides(Manifest& manifest, const PublishArgs& args) {
    if (args.version) manifest.set_str("version", *args.version);
    // Checked before either visibility is set; otherwise the later assignment, public, would win
    // without a word.
    if (args.is_private && args.is_public) throw Error("--private and --public are mutually exclusive");
    if (args.is_private) manifest.set_str("visibility", "private");
    if (args.is_public) manifest.set_str("visibility", "public");
    if (args.org) manifest.set_str("org", *args.org);
    if (args.tag) manifest.set_str("tag", *args.tag);
}

// The lint, softened against the page the registry already serves, then the
// gate. Returns the warnings for the success envelope; with --skip-lint the
// errors are dropped.
std::vector<std::string> lint_gate(const client::DuvuClient& client, const stdfs::path& dir, const Manifest& manifest,
                                   bool skip_lint) {
    lint::Findings findings = lint::run_pre_publish(dir, manifest);
    // Softening changes the findings in place, so it has to come before they are split into errors
    // and warnings. Without an existing page they stay as the lint made them.
    if (const auto page = local::existing_page(client, manifest))
        lint::soften_hero_findings_for_existing_page(findings, *page);
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    // Each message is moved out of its finding, so `findings` is spent after this loop.
    for (auto& finding : findings) (finding.warning ? warnings : errors).push_back(std::move(finding.message));
    if (errors.empty() || skip_lint) return warnings;

    hints::Hints out;
    // The errors are copied into the hints, as the JSON answer below needs the same list again.
    for (const auto& text : errors) out.push_back(Hint::error("LINT", text));
    lint_warning_hints(std::move(warnings), out);
    out.push_back(Hint::info("SKIP_LINT",
                             "re-run with --skip-lint to bypass the soft checks (the server still enforces "
                             "type/slug/version/description/deps and a hero)")
                      .with_cmd("zuvu-zuzi pkg publish --skip-lint"));
    // output::fail does not return, so this path needs no return value.
    output::fail(Json{{"stage", "lint"}, {"errors", errors}}, std::move(out));
}

// Reads what the registry already holds and refuses a version older than
// the newest one. Returns whether this is the package's first publish.
bool guard_version(const client::DuvuClient& client, const std::string& slug, const std::string& version,
                   const std::string& platform, const std::optional<std::string>& org) {
    // The slug is encoded because it becomes a path segment; both requests below build on this
    // route.
    const std::string route = "/api/packages/" + common::percent_encode(slug);
    std::optional<PublishedVersions> listed;
    try {
        const auto answer = client.send_raw("GET", route + "/versions" + common::build_query({{"org", org}}));
        // `listed` stays empty on an unsuccessful status, on a thrown Error and on a body without
        // a "versions" array; the three cases are treated alike below.
        if (is_success(answer.status)) listed = read_versions(answer.body, platform);
    } catch (const Error&) {
        // An unreachable list leaves the decision to the registry.
    }
    // Without a list there is nothing to compare with, so the version passes and the publish
    // counts as the first. That answer also steers packing, since run asks for the hero on a first
    // publish.
    if (!listed) return true;

    std::optional<std::string> newest;
    try {
        const auto answer = client.send_raw("GET", route + "/dist-tags");
        if (is_success(answer.status)) newest = latest_tag(answer.body);
    } catch (const Error&) {
    }
    // The "latest" tag takes precedence, even when the list holds a higher number; the highest
    // listed version for this platform steps in when no tag could be read.
    if (!newest) newest = listed->best;
    // Strictly older versions are refused: with 1.4.0 as newest, 1.3.9 throws, while 1.4.0 itself
    // passes and is left to the registry.
    if (newest && core::semver::cmp(version, *newest) == std::strong_ordering::less)
        throw Error(
            fmt::format("refusing to publish {}@{} ({}): newer {} version {} is already published. Use "
                        "`zuvu-zuzi pkg version <bump>` to pick a newer version.",
                        slug, version, platform, platform, *newest));
    return listed->first_publish;
}

// The packed bytes, held in memory because the temporary folder is gone once build_archive
// returns, and the packer's split of the files, which succeed later turns into advice.
struct Archive {
    std::string bytes;
    author::TierSplit split;
};

// The tarball built into a temporary folder and read back whole; the folder
// goes when the build result does, on every way out of here.
Archive build_archive(const stdfs::path& dir, const Manifest& manifest, const std::string& slug,
                      const std::string& version, author::TarballOptions options) {
    author::Tarball built = author::build_tarball(dir, manifest, slug, version, std::nullopt, options);
    // Through the file made for it, never its name (see `Tarball::file`).
    Archive out{core::fs::read_open_file(built.file->get(), built.path), std::move(built.split)};
    // Stops an empty archive before it is hashed and uploaded.
    if (out.bytes.empty())
        throw Error("refusing to publish: the built tarball is empty. Check your files list / .vorlignore.");
    return out;
}

// Takes the archive by value so that the caller can move it in and the tarball need not be copied
// on the way to the form.
client::MultipartForm upload_form(const Manifest& manifest, const PublishArgs& args, const std::string& slug,
                                  const std::string& version, std::string bytes) {
    client::MultipartForm form;
    form.text("manifest", manifest.to_json_string());
    // For slug "demo" and version "1.2.0" the part is named "demo-1.2.0.tgz".
    form.file("tarball", fmt::format("{}-{}.tgz", slug, version), std::move(bytes), "application/gzip");
    // A given tag travels twice: apply_overrides has put it in the manifest, and here it is a form
    // field of its own. The two permissions below are left out of the form entirely when not set.
    if (args.tag) form.text("tag", *args.tag);
    if (args.allow_fork) form.text("allow_fork", "true");
    if (args.allow_secret) form.text("allow_secret", "true");
    return form;
}

// Ends the command after a refused upload. The general hints for the status come first, the hero
// hint is added behind them, and the registry's body is passed on whole beside the status.
[[noreturn]] void reject(const client::Response& answer, const Manifest& manifest) {
    hints::Hints out = hints::error_map::from_response(answer.status, answer.body, std::nullopt);
    if (auto hint = hero_rejected_hint(answer.body, manifest.raw)) out.push_back(std::move(*hint));
    output::fail(Json{{"http_status", answer.status}, {"response", answer.body}}, std::move(out));
}

std::string discover_address(const Json& body, const std::string& published) {
    if (auto url = read::text(&body, "url")) {
        std::string_view base = *url;
        while (base.ends_with('/')) base.remove_suffix(1);
        return fmt::format("{}/discover", base);
    }
    // With no address in the answer, the link is built from the default registry and the published
    // name, so "acme/demo" gives a path ending in "/acme/demo/discover".
    return fmt::format("{}/{}/discover", config::kDefaultRegistry, published);
}

// A missing list and an empty one both give false, so the advice tied to it appears only when the
// manifest has entries.
bool non_empty_array(const Json& manifest, std::string_view key) {
    const Json* list = read::array(&manifest, key);
    return list && !list->empty();
}

// What the success envelope needs besides the registry's answer.
struct Published {
    std::string slug;
    std::string version;
    // The sha256 of the archive bytes as uploaded; printed as "sha256".
    std::string integrity;
    // True as well when the version list could not be read (see guard_version).
    bool first_publish = false;
    // Lint warnings that did not stop the publish; succeed turns them into hints.
    std::vector<std::string> warnings;
    // Read for the advice on file modes, excluded media and skill layout.
    author::TierSplit split;
};

// Builds the answer after the registry has accepted the upload, so nothing here decides about the
// publish any more. The registry's own hints come first and the local advice is appended in a
// fixed order. `facts` is taken by value because its warnings are moved out on the way.
void succeed(const client::DuvuClient& client, const stdfs::path& dir, const Manifest& manifest,
             const PublishArgs& args, Published facts, const Json& body) {
    const std::optional<std::string> owner = published_owner(body, facts.slug, args.org);
    // Owner "acme" and slug "demo" give "acme/demo"; with no known owner the bare slug stands in
    // the answer and in the suggested commands.
    const std::string published = owner ? fmt::format("{}/{}", *owner, facts.slug) : facts.slug;
    const std::string type = manifest.str_field("type").value_or("");

    hints::Hints out = hints::catalog::from_success_body_with(body);
    lint_warning_hints(std::move(facts.warnings), out);
    if (auto hint = modes_fixed_hint(facts.split.modes_fixed)) out.push_back(std::move(*hint));
    if (auto hint = media_excluded_hint(dir, facts.split.media_excluded)) out.push_back(std::move(*hint));
    for (auto& hint : stale_range_hints(client, manifest.raw)) out.push_back(std::move(hint));
    if (owner)
        if (auto hint = hints::catalog::ownership_context(*owner, facts.slug, facts.first_publish,
                                                          args.org.has_value()))
            out.push_back(std::move(*hint));
    if (auto hint = hints::catalog::app_skill_location(facts.slug, type, facts.first_publish))
        out.push_back(std::move(*hint));
    // In the suggested command the reference and the version are shell-quoted so that it can be
    // pasted; the file and the platform stay as blanks for the user to fill in.
    if (non_empty_array(manifest.raw, "assets"))
        out.push_back(Hint::info("RELEASE_ASSETS_NOT_UPLOADED",
                                 "this manifest declares release assets, but this build does not auto-upload them on "
                                 "publish")
                          .with_cmd(fmt::format("zuvu-zuzi release upload {} {} <file> --platform <p>",
                                                core::shell::quote(published), core::shell::quote(facts.version))));
    out.push_back(Hint::info("PUBLISH_LAYERS",
                             "published the package layer (the install payload: manifest + scripts + bundled skills). "
                             "The page git repo (Files tab) is a SEPARATE layer and is not synced by publish.")
                      .with_action("host source by pushing files into the page repo (never a source tarball); ship "
                                   "downloadable per-platform binaries with `zuvu-zuzi release upload <ref> <ver> "
                                   "<file> --platform <os>`"));
    if (non_empty_array(manifest.raw, "discovery_triggers"))
        out.push_back(Hint::info("DISCOVER_TAB",
                                 fmt::format("verify discovery ranking: the Discover tab self-tests each sample_prompt "
                                             "against live search (rank + competitors). Open {}",
                                             discover_address(body, published))));
    if (auto hint = hints::catalog::skill_layout(author::skill_file_count(facts.split.shipped),
                                                 author::skill_file_count(facts.split.dev_skills),
                                                 author::skill_file_count(facts.split.publish_skills), published)) {
        // The layout hint computed from the local split replaces any SKILL_LAYOUT entry collected
        // so far, such as one sent by the registry; without this step both could appear. Nothing
        // is erased unless there is a replacement.
        std::erase_if(out, [](const Hint& h) { return h.code == "SKILL_LAYOUT"; });
        out.push_back(std::move(*hint));
    }
    if (auto hint = hints::catalog::declare_deps(manifest.raw, type)) out.push_back(std::move(*hint));
    for (auto& hint : prose_advisory(dir)) out.push_back(std::move(hint));

    // Keeps the keys of the answer stable: a member the registry left out is printed as null
    // instead of disappearing.
    const auto copy = [&](std::string_view key) {
        const Json* value = read::member(&body, key);
        return value ? *value : Json(nullptr);
    };
    Json data = Json::object();
    data["published"] = published;
    data["version"] = facts.version;
    data["sha256"] = facts.integrity;
    data["visibility"] = copy("visibility");
    data["url"] = copy("url");
    data["install"] = copy("install");
    output::emit(std::move(data), std::move(out));
}

}  // namespace

// Later stages depend on earlier ones: the overrides must precede validation, first_publish must
// be known before packing, and the hash must be taken before the bytes move into the form. A
// refusal leaves through a throw or a failing answer, so the upload is not reached.
void run(const client::DuvuClient& client, const PublishArgs& args) {
    // Comes first, before the manifest is read or a request is sent.
    if (!client.has_token())
        throw Error(
            "not authenticated: inside an Vorl container the token is read from /var/run/vorl/api-key "
            "automatically; otherwise run `zuvu-zuzi auth token --set <TOKEN>`");
    const stdfs::path dir = local::cwd();
    Manifest manifest = Manifest::read_from(dir);
    apply_overrides(manifest, args);
    if (auto problems = core::manifest::validate_local(dir, manifest); !problems.empty())
        local::fail_validation(problems);

    Published facts;
    facts.warnings = lint_gate(client, dir, manifest, args.skip_lint);
    facts.slug = manifest.slug().value_or("");
    facts.version = manifest.version().value_or("");
    // Lowered because read_versions compares it with the lowered platform of each entry: a
    // manifest saying "Linux" is matched as "linux", and one without a platform as "any".
    const std::string platform = core::text::to_lower(manifest.str_field("platform").value_or("any"));
    facts.first_publish = guard_version(client, facts.slug, facts.version, platform, args.org);

    // The hero is asked for separately on a first publish without --include-media. With that flag
    // it already belongs to the media being shipped, and on later publishes without the flag
    // neither option is set.
    Archive archive = build_archive(
        dir, manifest, facts.slug, facts.version,
        {.include_media = args.include_media, .ship_hero = facts.first_publish && !args.include_media});
    // Must stay ahead of the upload, which moves the bytes away and would leave nothing to hash.
    facts.integrity = core::integrity::sha256_bytes(archive.bytes);
    facts.split = std::move(archive.split);

    const auto answer = client.post_multipart(
        fmt::format("/api/packages/{}/publish", common::percent_encode(facts.slug)),
        upload_form(manifest, args, facts.slug, facts.version, std::move(archive.bytes)));
    if (!is_success(answer.status)) reject(answer, manifest);
    succeed(client, dir, manifest, args, std::move(facts), answer.body);
}

}  // namespace vorl_duvu::commands::pkg::publish
