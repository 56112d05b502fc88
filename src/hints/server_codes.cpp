// The worded hints for the registry's error codes. Every text here is part of
// the program's interface: agents match on codes and people paste the
// command lines, so wording changes are interface changes.

#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "hints/error_map.hpp"

namespace vorl_duvu::hints::error_map {

namespace read = core::json::read;

namespace {

using core::text::join;

// The code's fields, with the fallbacks every row uses.
struct Fields {
    // A view, not a copy: the text belongs to the caller of from_server_code and has to live until
    // the builder returns. hint() copies it into the result.
    std::string_view code;
    // May be nullptr when the answer had no "data" object. Builders pass it on to the readers and
    // do not dereference it themselves.
    const Json* f;
    std::uint16_t status;

    std::optional<std::string> get(std::string_view key) const { return scalar(f, key); }
    // The fallback covers a missing field only. A field that is present but empty is returned as
    // the empty text; rows that must avoid that use non_empty.
    std::string get_or(std::string_view key, std::string_view fallback) const {
        auto v = get(key);
        return v ? *v : std::string(fallback);
    }
    // A present but empty text counts as absent.
    std::optional<std::string> non_empty(std::string_view key) const {
        // Lets a row choose its unnamed wording instead of printing an empty pair of quotes, as in
        // "no secret named ''".
        auto v = get(key);
        if (v && v->empty()) return std::nullopt;
        return v;
    }
    // owner/slug, the slug alone, or the fallback when there is no slug.
    std::string page_target(std::string_view fallback) const {
        // Owner "ann" and slug "kit" give "ann/kit", and the slug alone gives "kit". An owner
        // without a slug is not enough and gives the fallback. The text is not quoted, so it suits
        // messages; command lines take page_word.
        auto slug = get("slug");
        if (!slug) return std::string(fallback);
        auto owner = get("owner");
        return owner ? fmt::format("{}/{}", *owner, *slug) : *slug;
    }
    // Values for a suggested command: each one shell word (agents run these
    // lines as given); a placeholder stays as written.
    std::string word_or(std::string_view key, std::string_view placeholder) const {
        auto v = get(key);
        return v ? core::shell::quote(*v) : std::string(placeholder);
    }
    // Owner and slug are joined first and then quoted, so the page stays one shell word. The slug
    // test matches the one in page_target, which means that quote never receives the fallback.
    std::string page_word(std::string_view fallback) const {
        return get("slug") ? core::shell::quote(page_target(fallback)) : std::string(fallback);
    }
    std::vector<std::string> list(std::string_view key) const { return read::strings(f, key); }
    // The leading space is part of the result, so the sentence reads well both ways: with max 50
    // "at its branch cap (50)", and without it "at its branch cap".
    std::string cap_suffix(std::string_view key) const {
        auto v = get(key);
        return v ? fmt::format(" ({})", *v) : std::string();
    }

    // Takes the code from the struct, so a row repeats no code and two codes can share one
    // builder. A row that must report under another code has to build its Hint directly, as
    // PR_IS_DRAFT does.
    Hint hint(Level level, std::string message, std::string action) const {
        return Hint::make(level, std::string(code), std::move(message)).with_action(std::move(action));
    }
    // Adds the command to the three-argument form. The number of arguments alone decides whether a
    // row's hint carries a command.
    Hint hint(Level level, std::string message, std::string action, std::string cmd) const {
        return hint(level, std::move(message), std::move(action)).with_cmd(std::move(cmd));
    }
};

constexpr Level E = Level::error;
constexpr Level W = Level::warn;

// "{} (specs: {})" per conflict that names a slug, joined with "; ".
std::optional<std::string> conflict_entries(const Fields& f) {
    // Gives no text, rather than an empty one, when there is nothing to list, so that the
    // DEPENDENCY_CONFLICT row can leave out the colon.
    const Json* conflicts = read::array(f.f, "conflicts");
    if (!conflicts) return std::nullopt;
    std::vector<std::string> entries;
    for (const auto& c : *conflicts) {
        auto slug = read::text(&c, "slug");
        if (!slug) continue;
        // Slug "kit" with the specs "^1.0" and "^2.0" reads "kit (specs: ^1.0, ^2.0)".
        entries.push_back(fmt::format("{} (specs: {})", *slug, join(read::strings(&c, "allSpecs"), ", ")));
    }
    // Covers both an empty array and one whose entries all lacked a slug.
    if (entries.empty()) return std::nullopt;
    return join(entries, "; ");
}

// One "{} [{}]: {}" per file of a failed library validation.
std::string lbr_details(const Fields& f) {
    const Json* files = read::array(f.f, "files");
    // The caller puts this text after a colon, so there has to be something to print even without
    // a file list.
    if (!files || files->empty()) return "see server errors";
    std::vector<std::string> parts;
    // The brackets hold the rules of all errors in a file, but the message comes from the first
    // error only, which keeps a file with many errors short. File "a.lbr" with the rules r1 and r2
    // and the first message "bad pad" gives "a.lbr [r1, r2]: bad pad".
    for (const auto& file : *files) {
        std::vector<std::string> rules;
        std::string first_message;
        if (const Json* errors = read::array(&file, "errors")) {
            for (const auto& e : *errors)
                if (auto rule = read::text(&e, "rule")) rules.push_back(*rule);
            // The test must come before front(), which is undefined on an empty array. A first
            // error without a message text leaves the part after the colon empty, even if a later
            // error has one.
            if (!errors->empty()) first_message = read::text(&errors->front(), "message").value_or("");
        }
        parts.push_back(fmt::format("{} [{}]: {}", read::text(&file, "file").value_or("?"),
                                    join(rules, ", "), first_message));
    }
    return join(parts, "; ");
}

// max_bytes in whole MiB; anything that is not a plain unsigned 64-bit
// decimal (an optional "+" allowed) gives the usual 256 MB.
std::string video_cap(const Fields& f) {
    // get returns a number as text as well, so 104857600 and "104857600" take the same path and
    // both give "100 MB".
    if (auto text = f.get("max_bytes")) {
        std::string_view digits = *text;
        // std::from_chars does not accept a leading plus, so one is removed here. A second one
        // stays and makes the parse fail.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t bytes = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
        // The whole text has to be consumed, which rejects "12abc" and "1.5", and ec rejects
        // values beyond 64 bits. The division drops the remainder: 300000000 bytes print as "286
        // MB", and anything below 1048576 prints as "0 MB".
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size())
            return fmt::format("{} MB", bytes / 1048576);
    }
    return "256 MB";
}

// Rows shared by two codes: same words, each keeps its own code.
Hint bad_branch_name(const Fields& f) {
    return f.hint(E, "the branch name is missing or invalid",
                  "use a plain git-style name (letters, digits, - _ / .), no spaces or leading -");
}

Hint merge_conflict(const Fields& f) {
    return f.hint(E, "conflicting edits to the same hunk between the branch and the default",
                  "make the branch's version of each conflicting path match the default's, then merge; or recreate the branch off the current default and redo the change (a rebase re-replays the original commit and hits the same conflict)");
}

// Used by both NO_SATISFYING_VERSION and NO_PLATFORM_BUILD, so a change of wording here reaches
// the two codes at once.
constexpr const char* kNoVersionAction =
    "check the page's releases and platforms; if the ref is a page-layer hardware/project page, its files come via the repo, not install";

using Builder = Hint (*)(const Fields&);

// The table is built once, on the first call; C++ makes that initialisation thread-safe, and the
// table is const afterwards. The keys are views of string literals, which live as long as the
// program. A builder is a plain function pointer, so a row's lambda cannot capture anything and
// gets its input through Fields. Keys have to be unique, since the map silently keeps just one row
// per key.
const std::unordered_map<std::string_view, Builder>& builders() {
    static const std::unordered_map<std::string_view, Builder> table = {
        // Branches, refs and pull requests.
        {"BAD_REF",
         [](const Fields& f) {
             return f.hint(E, "an option-like or -leading ref was rejected",
                           "refs are branch names, tags, or shas; pass them as values (--head feat), never starting with -");
         }},
        {"UNSAFE_REF",
         [](const Fields& f) {
             return f.hint(E, "the ref looks like a command option, and the injection guard refused it",
                           "pass a plain branch name, tag, or commit sha");
         }},
        {"BASE_REF_NOT_FOUND",
         [](const Fields& f) {
             return f.hint(E, "the --from ref (branch, tag, or sha) does not exist",
                           "check `branch list` for branch names, or omit --from to branch off the default branch's HEAD");
         }},
        {"BRANCH_CAP",
         [](const Fields& f) {
             // Only the cap comes from the answer. The command keeps its placeholders, because
             // this row reads no page or branch name.
             return f.hint(E, fmt::format("this repo is at its branch cap{}", f.cap_suffix("max")),
                           "delete stale branches (merged ones auto-delete; `branch list` shows the rest) before creating more",
                           "zuvu-zuzi branch delete <owner>/<slug> <name>");
         }},
        {"BRANCH_EXISTS",
         [](const Fields& f) {
             return f.hint(E, "a branch of that name already exists on this repo",
                           "push to it (`repo push --branch <name>`) or pick another name; `branch list` shows every branch with ahead/behind");
         }},
        {"BRANCH_GONE",
         [](const Fields& f) {
             return f.hint(E, "the PR's source branch was deleted, so it cannot be merged",
                           "recreate the branch off the current default and redo the change, then open a fresh PR; or close this PR");
         }},
        {"BRANCH_NOT_FOUND",
         [](const Fields& f) {
             return f.hint(E, "no such branch on this page repo",
                           "`repo push --branch` and PRs need an existing branch: create it first, then retry (branch list shows what exists)",
                           "zuvu-zuzi branch create <owner>/<slug> <name>");
         }},
        {"BAD_BRANCH_NAME", [](const Fields& f) { return bad_branch_name(f); }},
        {"BRANCH_NAME_REQUIRED", [](const Fields& f) { return bad_branch_name(f); }},
        {"DEFAULT_BRANCH",
         [](const Fields& f) {
             return f.hint(E, "that is the repo's default branch; it cannot be deleted",
                           "the live page tracks the default branch, so it always exists. Delete feature branches only; merged ones auto-delete");
         }},
        {"ALREADY_MERGED",
         [](const Fields& f) {
             // A warning rather than an error, as the base already contains the work that was to
             // be merged.
             return f.hint(W, "the source branch is already fully contained in the base; nothing to merge",
                           "close the PR, or push new commits to the branch first");
         }},
        {"MERGE_CONFLICT", [](const Fields& f) { return merge_conflict(f); }},
        {"REBASE_CONFLICT", [](const Fields& f) { return merge_conflict(f); }},
        {"PR_IS_DRAFT",
         [](const Fields& f) {
             // The hint goes out as DRAFT_BLOCKS_MERGE and not under the server's code, so it is
             // built without f.hint. Whoever matches on the printed code has to look for that
             // name. The pull request id goes through word_or and stays "<id>" when the answer has
             // none.
             return Hint::warn("DRAFT_BLOCKS_MERGE", "this PR is a draft; drafts cannot be merged")
                 .with_action("mark it ready, then merge")
                 .with_cmd(fmt::format("zuvu-zuzi pr ready {}", f.word_or("pr_id", "<id>")));
         }},

        // Pages and page repositories.
        {"REPO_NOT_FOUND",
         [](const Fields& f) {
             return f.hint(E, "the page has no git repo (tarball-only package), so there is nothing to archive",
                           "the package still installs; for its payload use pkg install, or repo push files to give the page a source repo");
         }},
        {"ARCHIVE_FAILED",
         [](const Fields& f) {
             return f.hint(E, "the server could not start the archive for this repo",
                           "retry once; if it repeats the repo may be corrupt server-side, report the page");
         }},
        {"SOURCE_PRIVATE",
         [](const Fields& f) {
             return f.hint(E, "the page is public but its source repo is sealed to org members",
                           "the package install and release downloads may still be open; ask the owning org for membership if you need the files");
         }},
        {"PAGE_NOT_FOUND",
         [](const Fields& f) {
             // Without a slug this reads "no such page that page", while owner "ann" and slug
             // "kti" give "no such page ann/kti".
             auto message = fmt::format("no such page {}, or you don't have access to it", f.page_target("that page"));
             auto suggested = f.get("suggested_slug");
             // The answer decides between three forms: no suggestion gives general advice, a
             // suggestion without an owner names just the slug, and one with an owner also gets a
             // command to open the page.
             if (!suggested)
                 return f.hint(E, std::move(message),
                               "double-check the owner/slug; if it is private you may need manage access");
             auto owner = f.get("owner");
             if (!owner) return f.hint(E, std::move(message), fmt::format("did you mean {}?", *suggested));
             // Owner "ann" with the suggestion "kit" asks "did you mean ann/kit?". The question
             // shows the plain text, while the command quotes the joined pair as one shell word.
             return f.hint(E, std::move(message), fmt::format("did you mean {}/{}?", *owner, *suggested),
                           "zuvu-zuzi page view " + core::shell::quote(*owner + "/" + *suggested));
         }},
        {"RENAME_EXISTS",
         [](const Fields& f) {
             // With owner "ann" and slug "kit" this names ann/kit; without a slug it ends in "at
             // that slug".
             return f.hint(E, fmt::format("a page already exists at {}", f.page_target("that slug")),
                           "choose a different target slug");
         }},
        {"AMBIGUOUS_SLUG",
         [](const Fields& f) {
             // Slug "kit" with the owners ann and bob gives "'kit' exists under multiple owners:
             // ann, bob", and the action suggests ann/kit, made from the first owner. The empty
             // test below has to come before owners.front().
             const auto slug = f.get_or("slug", "<slug>");
             const auto owners = f.list("owners");
             auto action = owners.empty()
                               ? std::string("re-run with the owner-qualified form <owner>/<slug>")
                               : fmt::format("re-run owner-qualified, e.g. {}/{}", owners.front(), slug);
             // Repeats the slug and the owners as separate keys, so a program can pick an owner
             // without parsing the sentence.
             Json data = Json::object();
             data["slug"] = slug;
             data["owners"] = owners;
             return f.hint(E, fmt::format("'{}' exists under multiple owners: {}", slug, join(owners, ", ")),
                           std::move(action))
                 .with_data(std::move(data));
         }},
        {"FORK_EXISTS",
         [](const Fields& f) {
             // Each part falls back on its own, so a lone slug "kit" gives "<owner>/kit". The
             // message and the action use the same two values and therefore name the same page.
             const auto owner = f.get_or("owner", "<owner>");
             const auto slug = f.get_or("slug", "<slug>");
             return f.hint(W, fmt::format("you already have a fork at {}/{}", owner, slug),
                           fmt::format("edit it, or open it when ready: page visibility {}/{} public", owner, slug));
         }},
        {"FORK_SAME_OWNER",
         [](const Fields& f) {
             return f.hint(W,
                           fmt::format("you already own the source {}/{}; no fork needed", f.get_or("owner", "<owner>"),
                                       f.get_or("slug", "<slug>")),
                           "edit it directly, or open a PR with your change");
         }},
        {"UNDELETE_NEEDS_CONFIRM",
         [](const Fields& f) {
             // Both parts must be present and not empty. Otherwise the whole placeholder is used,
             // so the restore command never shows a half-filled reference.
             auto owner = f.non_empty("owner");
             auto slug = f.non_empty("slug");
             const auto target = owner && slug ? core::shell::quote(*owner + "/" + *slug)
                                               : std::string("<owner>/<slug>");
             // The fallbacks keep the first sentence whole: without the two fields it reads
             // "soft-deleted by someone on an earlier date".
             return f.hint(E,
                           fmt::format("this page was soft-deleted by {} on {}. A soft-delete is often a judgment someone already made: deleting it flagged the page as bloat or superseded. Restoring it puts that content back without any creation checkpoint running",
                                       f.get_or("deleted_by", "someone"), f.get_or("deleted_at", "an earlier date")),
                           "first check WHY it was deleted (ask the deleter, or look for a successor page). Re-run with --confirm-not-bloat only if you can assert this page genuinely should come back",
                           fmt::format("zuvu-zuzi repo undelete {} --confirm-not-bloat", target));
         }},
        {"HARD_DELETE_NEEDS_CONFIRM",
         [](const Fields& f) {
             // Owner and slug are quoted one by one here, unlike in the undelete row, so a known
             // part can stand beside a placeholder for the other. The command prints the pair
             // twice, as the target and as the value of --confirm-hard, and the two have to stay
             // the same.
             const auto owner = f.word_or("owner", "<owner>");
             const auto slug = f.word_or("slug", "<slug>");
             return f.hint(W, "a hard delete needs the exact page reference typed or pasted back; it is irreversible",
                           "run it interactively and paste the reference at the prompt, or pass --confirm-hard for scripts",
                           fmt::format("zuvu-zuzi repo delete {}/{} --hard --confirm --confirm-hard {}/{}", owner, slug,
                                       owner, slug));
         }},
        {"PAGE_JSON_PROTECTED",
         [](const Fields& f) {
             return f.hint(E, "page.json is the page manifest and cannot be deleted", "edit it instead of removing it",
                           "zuvu-zuzi page edit <owner>/<slug>");
         }},
        {"PAGE_JSON_INVALID",
         [](const Fields& f) {
             // One code covers two situations, and the status tells them apart. With 409 the
             // manifest already stored on the page is broken and a retry cannot help; with any
             // other status the pushed file is at fault and nothing was committed.
             if (f.status == 409)
                 return f.hint(E, "the page's stored page.json does not parse",
                               "the manifest on the page is corrupt, so retrying the same request will not help -- repair it with `page edit`");
             return f.hint(E, "the page.json you pushed does not parse; nothing was committed",
                           "fix the JSON and push again; the repo is untouched");
         }},
        {"NOTHING_TO_EDIT",
         [](const Fields& f) {
             return f.hint(W, "no changes were provided, so nothing was updated", "pass at least one field to change");
         }},

        // Packages, releases and publishing.
        {"NO_SATISFYING_VERSION",
         [](const Fields& f) {
             // Each fallback is chosen separately: slug "kit" and spec "^2" without a platform
             // give "no published version of kit satisfies ^2 for this platform".
             return f.hint(E,
                           fmt::format("no published version of {} satisfies {} for {}", f.get_or("slug", "<ref>"),
                                       f.get_or("spec", "*"), f.get_or("platform", "this platform")),
                           kNoVersionAction);
         }},
        {"NO_PLATFORM_BUILD",
         [](const Fields& f) {
             // Here versions do exist and only the build for the platform is lacking. The spec
             // therefore moves to the end in brackets, as in "(spec ^2)".
             return f.hint(E,
                           fmt::format("{} has published versions, but none with a build for {} (spec {})",
                                       f.get_or("slug", "<ref>"), f.get_or("platform", "this platform"),
                                       f.get_or("spec", "*")),
                           kNoVersionAction);
         }},
        {"VERSION_NOT_FOUND",
         [](const Fields& f) {
             auto message = fmt::format("version {} (or its build for this platform) does not exist",
                                        f.get_or("version", "that version"));
             const auto platforms = f.list("platforms");
             // Without a list of builds the hint sends the reader to `pkg info`. With one, such as
             // linux and macos, it names them in the action, repeats them in the data and carries
             // no command.
             if (platforms.empty())
                 return f.hint(E, std::move(message), "list what is published and pick from it",
                               "zuvu-zuzi pkg info <owner>/<slug>");
             Json data = Json::object();
             data["platforms"] = platforms;
             return f.hint(E, std::move(message), fmt::format("builds that do exist: {}", join(platforms, ", ")))
                 .with_data(std::move(data));
         }},
        {"VERSION_EXISTS",
         [](const Fields& f) {
             return f.hint(E,
                           fmt::format("{}@{} is already published", f.get_or("slug", "<slug>"), f.get_or("version", "")),
                           "bump the version, then re-publish", "zuvu-zuzi pkg version patch");
         }},
        {"VERSION_BELOW_LATEST",
         [](const Fields& f) {
             // Version 1.2.0 with newest 1.4.0 and no platform reads "1.2.0 is below the public
             // latest 1.4.0 (any)".
             return f.hint(E,
                           fmt::format("{} is below the public latest {} ({})", f.get_or("version", ""),
                                       f.get_or("newest", "<latest>"), f.get_or("platform", "any")),
                           "pick a version above the public latest and re-publish; if the intent was to point `latest` back at an older build rather than publish one, move the tag instead",
                           "zuvu-zuzi pkg dist-tag");
         }},
        {"NOT_FOUND_OR_PRIVATE",
         [](const Fields& f) {
             auto slug = f.get("slug");
             auto version = f.get("version");
             const auto what = !slug      ? std::string("that package")
                               : version ? fmt::format("{}@{}", *slug, *version)
                                         : *slug;
             return f.hint(E,
                           fmt::format("{} was not found, or it is private and this request could not see it; the response proves nothing about which",
                                       what),
                           "if it should exist, retry authenticated: inside an Vorl container the token is read from /var/run/vorl/api-key automatically; otherwise set one",
                           "zuvu-zuzi auth token --set <TOKEN>");
         }},
        {"DEP_NOT_QUALIFIED",
         [](const Fields& f) {
             // Ref "kit" gives the action "write it as <owner>/kit (slugs are per-owner)". The
             // owner stays a placeholder, because this row reads nothing that would name it.
             const auto ref = f.get_or("ref", "<dep>");
             return f.hint(E, fmt::format("dependency '{}' must be owner-qualified", ref),
                           fmt::format("write it as <owner>/{} (slugs are per-owner)", ref));
         }},
        {"DEPENDENCY_CONFLICT",
         [](const Fields& f) {
             // The entries are optional: when no conflict names a slug, the message ends before
             // the colon.
             auto entries = conflict_entries(f);
             return f.hint(E,
                           entries ? fmt::format("dependency version conflict: {}", *entries)
                                   : std::string("dependency version conflict"),
                           "one declared range excludes the version the others need; find the stale declarer (pkg verbs name it from installed-state) and widen/bump its range");
         }},
        {"HERO_REQUIRED",
         [](const Fields& f) {
             return f.hint(E, "this package needs a hero (billboard headline + subhead + screenshot; headline/subhead >= 4 chars)",
                           "declare a hero in package.json, or set it with `zuvu-zuzi page hero`");
         }},
        {"NO_HERO",
         [](const Fields& f) {
             // A raw string literal, so the inner double quotes print as written. The "..." parts
             // and <ref> are for the reader to fill in.
             return f.hint(W, "no hero is set on this page",
                           R"(set one: page hero <ref> --headline "..." --subhead "..." --screenshot docs/shot.png)");
         }},
        {"HERO_DECLARATION_DANGLING",
         [](const Fields& f) {
             return f.hint(E,
                           fmt::format("the declared hero/screenshot '{}' is not in the publish tarball, so the page would render a grey billboard",
                                       f.get_or("declared", "<path>")),
                           "check the file exists on disk before publishing (a failed render step upstream is the usual cause), or drop the hero/screenshot field");
         }},
        {"DISCOVERY_REQUIRED",
         [](const Fields& f) {
             // The message names just the missing fields that the answer lists, while the action
             // explains all three whether or not each is missing. An empty or absent list gives
             // the message without its tail.
             const auto missing = f.list("missing");
             return f.hint(E,
                           missing.empty()
                               ? std::string("publishing this app/skill needs discovery metadata")
                               : fmt::format("publishing this app/skill needs discovery metadata; missing: {}",
                                             join(missing, ", ")),
                           "add to package.json: discovery_triggers (a few short user phrasings), discovery_pitch (one line), and sample_prompts ([{ label, prompt }]); run `zuvu-zuzi pkg lint` to check");
         }},
        {"BAD_VOUCH",
         [](const Fields& f) {
             return f.hint(E, "the build vouch sha256 must be 64 hex characters",
                           "recompute the artifact's sha256 (lowercase hex digest) and retry");
         }},
        {"BAD_SINCE",
         [](const Fields& f) {
             // Since "abc" gives "'abc' is not a valid semver for `since`"; an empty or missing
             // value gives the wording that names no value.
             auto since = f.non_empty("since");
             return f.hint(E,
                           since ? fmt::format("'{}' is not a valid semver for `since`", *since)
                                 : std::string("the `since` value is not a valid semver"),
                           "pass a valid semver (e.g. --since 1.0.14); it need not be a published version, but it must parse");
         }},
        {"LBR_VALIDATE_FAILED",
         [](const Fields& f) {
             // lbr_details returns text for a missing file list as well, so the sentence never
             // ends at the colon.
             return f.hint(E, fmt::format(".lbr validation failed, nothing was stored: {}", lbr_details(f)),
                           "fix the library and republish; run `vorl-lbr validate <file.lbr>` locally to iterate without uploading");
         }},
        {"RELEASE_NOT_FOUND",
         [](const Fields& f) {
             // The message shows the page as plain text through page_target, while the command
             // takes it from page_word, which quotes a page that has a slug.
             return f.hint(
                 E, fmt::format("no release {} on {}", f.get_or("version", "that version"), f.page_target("that page")),
                 "list the existing releases", "zuvu-zuzi release list " + f.page_word("that page"));
         }},

        // Sharing, secrets, attachments, discovery, administration, limits.
        {"GRANTEE_UNKNOWN",
         [](const Fields& f) {
             // The "@" is part of this text, so the field is expected to hold the bare handle:
             // "ann" prints as "@ann".
             return f.hint(E, fmt::format("no wiki account for @{}", f.get_or("handle", "<handle>")),
                           "they need to sign in to the wiki once first; grants attach to accounts, not raw handles");
         }},
        {"GRANT_NOT_FOUND",
         [](const Fields& f) {
             return f.hint(E, fmt::format("@{} holds no read grant on this page", f.get_or("handle", "<handle>")),
                           "list current grants with `zuvu-zuzi page shares <ref>`");
         }},
        {"BAD_GRANTEE",
         [](const Fields& f) {
             return f.hint(E, "that does not look like a wiki handle",
                           "pass the user's handle (letters/digits/dashes; a leading @ is accepted), not a display name or email");
         }},
        {"SECRETS_CAP",
         [](const Fields& f) {
             // The 100 is part of the wording and not read from the answer, unlike the caps for
             // branches and triggers. If the limit changes, this text has to be edited by hand,
             // and so does the 64KB in the next row.
             return f.hint(W, "this page is at its secrets cap (100)",
                           "remove a secret before adding another (secret rm <ref> <name>)");
         }},
        {"SECRET_TOO_LARGE",
         [](const Fields& f) {
             return f.hint(E, "the secret value exceeds the 64KB limit", "store a smaller value or a reference to it");
         }},
        {"SECRET_NOT_FOUND",
         [](const Fields& f) {
             // Name "API" gives "no secret named 'API' on this page"; without a name the message
             // speaks of "that name" instead.
             auto name = f.non_empty("name");
             return f.hint(E,
                           name ? fmt::format("no secret named '{}' on this page", *name)
                                : std::string("no secret by that name on this page"),
                           "list the page's secrets: secret list <ref>");
         }},
        {"BAD_SECRET_NAME",
         [](const Fields& f) {
             // Nothing here tests the name. The pattern and the length are only repeated for the
             // reader, so they have to follow any change of the rule itself.
             return f.hint(E, "secret name must match [A-Za-z_][A-Za-z0-9_]* and be at most 128 chars",
                           "rename it (letters/digits/underscore, not starting with a digit)");
         }},
        {"BAD_ATTACHMENT_TYPE",
         [](const Fields& f) {
             // The message adds the dot itself, so the field is expected without one: "svg" prints
             // as "'.svg'".
             auto ext = f.non_empty("ext");
             // The built-in list stands in only when the answer has no "allowed" array. When there
             // is one, its strings are shown, so a server that changes its list needs no change
             // here.
             const auto allowed = read::array(f.f, "allowed") ? join(f.list("allowed"), ", ")
                                                              : std::string("png, jpg, jpeg, webp, gif");
             return f.hint(E,
                           ext ? fmt::format("'.{}' is not an allowed attachment", *ext)
                               : std::string("that file type is not an allowed attachment"),
                           fmt::format("attach one of: {} (SVG is rejected as scriptable)", allowed));
         }},
        {"VIDEO_USE_PRESIGN",
         [](const Fields& f) {
             // Only the cap varies: max_bytes 104857600 gives "(cap 100 MB)", and a missing or
             // unreadable value gives 256 MB.
             return f.hint(E,
                           fmt::format("video attachments never go through multipart; they use the presigned direct-to-bucket flow (cap {})",
                                       video_cap(f)),
                           "zuvu-zuzi >= 1.0.82 routes video extensions through presign -> PUT -> confirm automatically; update the CLI, or drive the three steps via `zuvu-zuzi api` (POST .../attachments/videos/presign with filename+bytes, PUT the raw file to upload_url with the returned Content-Type, POST .../confirm with token+filename)",
                           "zuvu-zuzi self-update");
         }},
        {"TRIGGERS_CAP",
         [](const Fields& f) {
             // With max 20 the message ends in "cap (20)", and without it in "cap".
             return f.hint(W, fmt::format("this page is at its discovery-trigger cap{}", f.cap_suffix("max")),
                           "remove some triggers before adding more (discover triggers <ref> --remove <trigger>)");
         }},
        {"BAD_FEATURE_ACTION",
         [](const Fields& f) {
             return f.hint(E, fmt::format("invalid feature action '{}'", f.get_or("action", "")),
                           "use boost, suppress, or clear");
         }},
        {"BAD_WEIGHT",
         [](const Fields& f) {
             // "key" wins whenever it has a text, even an empty one.
             auto value = f.get("key");
             // "weight" is consulted only when "key" gave no text at all. Key "stars" names the
             // weight in the message, while an empty key leads to the unnamed wording even if
             // "weight" is filled.
             if (!value) value = f.get("weight");
             return f.hint(E,
                           value && !value->empty() ? fmt::format("scoring weight '{}' must be a number", *value)
                                                    : std::string("a scoring weight must be a number"),
                           "pass numeric weights, e.g. admin scoring --set stars=3 installs=5");
         }},
        {"NOT_A_FAMILY_CHILD",
         [](const Fields& f) {
             // Child "kit" gives "'kit' is not a child of this family yet". The command keeps both
             // placeholders even when the child is known.
             auto child = f.non_empty("child");
             return f.hint(E,
                           child ? fmt::format("'{}' is not a child of this family yet", *child)
                                 : std::string("the anchor must be a child of this family first"),
                           "add it as a child before anchoring", "zuvu-zuzi family add-child <parent> <child>");
         }},
        {"RATE_LIMITED",
         [](const Fields& f) {
             // The number is followed by "s", so the field is taken as seconds: 30 gives "wait 30s
             // and retry". from_response returns this hint alone, so the general advice for status
             // 429 does not appear beside it.
             auto retry = f.get("retry_after");
             return f.hint(W, "rate limit exceeded",
                           retry ? fmt::format("wait {}s and retry", *retry) : std::string("slow down and retry shortly"));
         }},
    };
    return table;
}

// "not a valid sort key" for BAD_SORT_KEY: the code's words.
std::string code_words(std::string_view code) {
    // Moves only the local view, so the caller still has the full code for its hint. A code
    // without the prefix is used whole: "SORT_KEY" also becomes "sort key".
    if (code.size() >= 4 && code.starts_with("BAD_")) code.remove_prefix(4);
    std::string words = core::text::to_lower(code);
    for (char& c : words)
        if (c == '_') c = ' ';
    return words;
}

}  // namespace

// The table is asked first. An unknown code still gets a worded hint when its fields hold an
// "allowed" list, and otherwise the empty result tells from_response to build the generic one.
// fields may be nullptr on each of these paths.
std::optional<Hint> from_server_code(std::string_view code, const Json* fields, std::uint16_t status) {
    const auto& table = builders();
    // The temporary Fields lives until the builder has returned, which is long enough for its
    // views, because the Hint that comes back owns its strings.
    if (auto it = table.find(code); it != table.end()) return it->second(Fields{code, fields, status});
    auto allowed = allowed_list(fields);
    if (!allowed) return std::nullopt;
    // BAD_SORT_KEY with the allowed values name and stars gives "not a valid sort key" and "use
    // one of: name, stars". The hint keeps the full code, prefix included, so programs can match
    // on what the server sent.
    return Hint::error(std::string(code), fmt::format("not a valid {}", code_words(code)))
        .with_action(fmt::format("use one of: {}", *allowed));
}

}  // namespace vorl_duvu::hints::error_map
