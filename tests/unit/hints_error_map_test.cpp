/*
 * Unit tests for the functions that turn a failed request into advice hints, checked mainly as
 * exact compact JSON. A server code with its data fields, or a whole response body with its
 * status, goes to error_map, which tries the code first and then the status; errors known only as
 * text are matched by the words of their message. Tables hold most of the wording, and plain tests
 * cover the value readers, shell quoting and long lists. The last test goes through
 * output::error_hints, which joins the error map's hints with the body's own array. The tests
 * share no mutable state.
 */
#include <gtest/gtest.h>

#include "hints/error_map.hpp"
#include "output/output.hpp"
#include "hints_test_util.hpp"

namespace vorl_duvu::hints {
namespace {

using testing::compact;
using testing::json_or_none;

// One row for a single server code. The texts are literals, so a row owns nothing and can be
// copied freely. Because compact gives an empty string for an absent hint, rows that expect a hint
// and rows that expect none share one comparison.
struct CodeCase {
    const char* code;
    const char* fields;  // JSON text of the body's "data"; "" when there is none
    // The status picks the wording for PAGE_JSON_INVALID: 409 speaks of the manifest stored on the
    // page, while 400 and 422 speak of the one just pushed and say that nothing was committed.
    std::uint16_t status;
    const char* expected;  // compact JSON of the hint; "" when there is none
};

// Prints fields and status along with the code, because several rows share a code and the code
// alone would not tell which one failed. GoogleTest finds the overload through the namespace of
// CodeCase, so the two must stay together.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.code << " " << c.fields << " " << c.status; }

// Stateless fixture shared by the tables below, each of which adds its own prefix, as in
// Branches/ServerCode. The plain tests further down that also use the suite name ServerCode do not
// run on this class; they are registered without a prefix, so a test filter has to allow for both
// forms.
class ServerCode : public ::testing::TestWithParam<CodeCase> {};

// Calls the code lookup directly and not through a whole response, so neither a status hint nor
// the body's own hint text can add to the result. Many codes have one row with the fields filled
// in and one without, because a missing field changes the wording: BRANCH_CAP with max 20 ends in
// "(20)", and without data the brackets go too. VERSION_NOT_FOUND with a list of platforms names
// them and carries them as data, while an empty list gives a command to run instead.
TEST_P(ServerCode, BuildsTheRowsHint) {
    // The code on the hint need not be the code that was looked up: PR_IS_DRAFT comes back as
    // DRAFT_BLOCKS_MERGE, so whoever filters hints by code must expect the second. For a code
    // outside the tables the message is made from the code itself, with a leading BAD_ removed,
    // the rest in lower case and underscores turned into spaces. BAD_SORT_KEY gives "sort key",
    // BAD without an underscore stays "bad", and UNKNOWN_COLOUR keeps both its words.
    const auto& c = GetParam();
    // The parsed fields need a named local, because the lookup gets a pointer into them. A row
    // with "" passes a null pointer and a row with "{}" an empty object, and both must lead to the
    // default wording. Values are checked by kind: owners ["a", 1, "b"] becomes "a, b", owners
    // given as the text "a" counts as an empty list, and a slug of 7 is accepted as text and gives
    // o/7.
    const auto fields = json_or_none(c.fields);
    // Partial page references need the most care. PAGE_NOT_FOUND with just an owner says "that
    // page"; with just a slug it names s and suggests t but has no cmd; with owner, slug and
    // suggestion it offers `page view o/t`. FORK_SAME_OWNER instead keeps the half it has and
    // writes <owner>/s. A code outside the tables gives a hint only if allowed holds some text:
    // [3] gives nothing, while ["name", "date", 3] gives "use one of: name, date".
    EXPECT_EQ(compact(error_map::from_server_code(c.code, fields ? &*fields : nullptr, c.status)), c.expected);
}

// Branches, refs and pull requests.
INSTANTIATE_TEST_SUITE_P(Branches, ServerCode, ::testing::Values(
    CodeCase{"BAD_REF", "", 400,
             R"j({"level":"error","code":"BAD_REF","message":"an option-like or -leading ref was rejected","action":"refs are branch names, tags, or shas; pass them as values (--head feat), never starting with -"})j"},
    CodeCase{"UNSAFE_REF", "", 400,
             R"j({"level":"error","code":"UNSAFE_REF","message":"the ref looks like a command option, and the injection guard refused it","action":"pass a plain branch name, tag, or commit sha"})j"},
    CodeCase{"BASE_REF_NOT_FOUND", "{}", 404,
             R"j({"level":"error","code":"BASE_REF_NOT_FOUND","message":"the --from ref (branch, tag, or sha) does not exist","action":"check `branch list` for branch names, or omit --from to branch off the default branch's HEAD"})j"},
    CodeCase{"BRANCH_CAP", R"({"max": 20})", 409,
             R"j({"level":"error","code":"BRANCH_CAP","message":"this repo is at its branch cap (20)","action":"delete stale branches (merged ones auto-delete; `branch list` shows the rest) before creating more","cmd":"zuvu-zuzi branch delete <owner>/<slug> <name>"})j"},
    CodeCase{"BRANCH_CAP", "", 409,
             R"j({"level":"error","code":"BRANCH_CAP","message":"this repo is at its branch cap","action":"delete stale branches (merged ones auto-delete; `branch list` shows the rest) before creating more","cmd":"zuvu-zuzi branch delete <owner>/<slug> <name>"})j"},
    CodeCase{"BRANCH_EXISTS", "", 409,
             R"j({"level":"error","code":"BRANCH_EXISTS","message":"a branch of that name already exists on this repo","action":"push to it (`repo push --branch <name>`) or pick another name; `branch list` shows every branch with ahead/behind"})j"},
    CodeCase{"BRANCH_GONE", "", 409,
             R"j({"level":"error","code":"BRANCH_GONE","message":"the PR's source branch was deleted, so it cannot be merged","action":"recreate the branch off the current default and redo the change, then open a fresh PR; or close this PR"})j"},
    CodeCase{"BRANCH_NOT_FOUND", "", 404,
             R"j({"level":"error","code":"BRANCH_NOT_FOUND","message":"no such branch on this page repo","action":"`repo push --branch` and PRs need an existing branch: create it first, then retry (branch list shows what exists)","cmd":"zuvu-zuzi branch create <owner>/<slug> <name>"})j"},
    CodeCase{"BAD_BRANCH_NAME", "", 400,
             R"j({"level":"error","code":"BAD_BRANCH_NAME","message":"the branch name is missing or invalid","action":"use a plain git-style name (letters, digits, - _ / .), no spaces or leading -"})j"},
    CodeCase{"BRANCH_NAME_REQUIRED", "", 400,
             R"j({"level":"error","code":"BRANCH_NAME_REQUIRED","message":"the branch name is missing or invalid","action":"use a plain git-style name (letters, digits, - _ / .), no spaces or leading -"})j"},
    CodeCase{"DEFAULT_BRANCH", "", 409,
             R"j({"level":"error","code":"DEFAULT_BRANCH","message":"that is the repo's default branch; it cannot be deleted","action":"the live page tracks the default branch, so it always exists. Delete feature branches only; merged ones auto-delete"})j"},
    CodeCase{"ALREADY_MERGED", "", 409,
             R"j({"level":"warn","code":"ALREADY_MERGED","message":"the source branch is already fully contained in the base; nothing to merge","action":"close the PR, or push new commits to the branch first"})j"},
    CodeCase{"MERGE_CONFLICT", "", 409,
             R"j({"level":"error","code":"MERGE_CONFLICT","message":"conflicting edits to the same hunk between the branch and the default","action":"make the branch's version of each conflicting path match the default's, then merge; or recreate the branch off the current default and redo the change (a rebase re-replays the original commit and hits the same conflict)"})j"},
    CodeCase{"REBASE_CONFLICT", "", 409,
             R"j({"level":"error","code":"REBASE_CONFLICT","message":"conflicting edits to the same hunk between the branch and the default","action":"make the branch's version of each conflicting path match the default's, then merge; or recreate the branch off the current default and redo the change (a rebase re-replays the original commit and hits the same conflict)"})j"},
    CodeCase{"PR_IS_DRAFT", R"({"pr_id": 42})", 409,
             R"j({"level":"warn","code":"DRAFT_BLOCKS_MERGE","message":"this PR is a draft; drafts cannot be merged","action":"mark it ready, then merge","cmd":"zuvu-zuzi pr ready 42"})j"},
    CodeCase{"PR_IS_DRAFT", R"({"pr_id": null})", 409,
             R"j({"level":"warn","code":"DRAFT_BLOCKS_MERGE","message":"this PR is a draft; drafts cannot be merged","action":"mark it ready, then merge","cmd":"zuvu-zuzi pr ready <id>"})j"}));

// Pages and page repositories.
INSTANTIATE_TEST_SUITE_P(Pages, ServerCode, ::testing::Values(
    CodeCase{"REPO_NOT_FOUND", "", 404,
             R"j({"level":"error","code":"REPO_NOT_FOUND","message":"the page has no git repo (tarball-only package), so there is nothing to archive","action":"the package still installs; for its payload use pkg install, or repo push files to give the page a source repo"})j"},
    CodeCase{"ARCHIVE_FAILED", "", 500,
             R"j({"level":"error","code":"ARCHIVE_FAILED","message":"the server could not start the archive for this repo","action":"retry once; if it repeats the repo may be corrupt server-side, report the page"})j"},
    CodeCase{"SOURCE_PRIVATE", "", 403,
             R"j({"level":"error","code":"SOURCE_PRIVATE","message":"the page is public but its source repo is sealed to org members","action":"the package install and release downloads may still be open; ask the owning org for membership if you need the files"})j"},
    CodeCase{"PAGE_NOT_FOUND", "", 404,
             R"j({"level":"error","code":"PAGE_NOT_FOUND","message":"no such page that page, or you don't have access to it","action":"double-check the owner/slug; if it is private you may need manage access"})j"},
    // An owner without a slug is ignored.
    CodeCase{"PAGE_NOT_FOUND", R"({"owner": "o"})", 404,
             R"j({"level":"error","code":"PAGE_NOT_FOUND","message":"no such page that page, or you don't have access to it","action":"double-check the owner/slug; if it is private you may need manage access"})j"},
    CodeCase{"PAGE_NOT_FOUND", R"({"slug": "s", "suggested_slug": "t"})", 404,
             R"j({"level":"error","code":"PAGE_NOT_FOUND","message":"no such page s, or you don't have access to it","action":"did you mean t?"})j"},
    CodeCase{"PAGE_NOT_FOUND", R"({"owner": "o", "slug": "s", "suggested_slug": "t"})", 404,
             R"j({"level":"error","code":"PAGE_NOT_FOUND","message":"no such page o/s, or you don't have access to it","action":"did you mean o/t?","cmd":"zuvu-zuzi page view o/t"})j"},
    CodeCase{"RENAME_EXISTS", R"({"owner": "o"})", 409,
             R"j({"level":"error","code":"RENAME_EXISTS","message":"a page already exists at that slug","action":"choose a different target slug"})j"},
    CodeCase{"RENAME_EXISTS", R"({"owner": "o", "slug": 7})", 409,
             R"j({"level":"error","code":"RENAME_EXISTS","message":"a page already exists at o/7","action":"choose a different target slug"})j"},
    CodeCase{"AMBIGUOUS_SLUG", R"({"slug": "s", "owners": ["a", 1, "b"]})", 409,
             R"j({"level":"error","code":"AMBIGUOUS_SLUG","message":"'s' exists under multiple owners: a, b","action":"re-run owner-qualified, e.g. a/s","data":{"slug":"s","owners":["a","b"]}})j"},
    CodeCase{"AMBIGUOUS_SLUG", R"({"owners": "a"})", 409,
             R"j({"level":"error","code":"AMBIGUOUS_SLUG","message":"'<slug>' exists under multiple owners: ","action":"re-run with the owner-qualified form <owner>/<slug>","data":{"slug":"<slug>","owners":[]}})j"},
    CodeCase{"FORK_EXISTS", R"({"owner": "o", "slug": "s"})", 409,
             R"j({"level":"warn","code":"FORK_EXISTS","message":"you already have a fork at o/s","action":"edit it, or open it when ready: page visibility o/s public"})j"},
    CodeCase{"FORK_EXISTS", "", 409,
             R"j({"level":"warn","code":"FORK_EXISTS","message":"you already have a fork at <owner>/<slug>","action":"edit it, or open it when ready: page visibility <owner>/<slug> public"})j"},
    CodeCase{"FORK_SAME_OWNER", R"({"slug": "s"})", 409,
             R"j({"level":"warn","code":"FORK_SAME_OWNER","message":"you already own the source <owner>/s; no fork needed","action":"edit it directly, or open a PR with your change"})j"},
    CodeCase{"UNDELETE_NEEDS_CONFIRM", R"({"owner": "o", "slug": "s", "deleted_by": "ann", "deleted_at": "2024-05-01"})", 409,
             R"j({"level":"error","code":"UNDELETE_NEEDS_CONFIRM","message":"this page was soft-deleted by ann on 2024-05-01. A soft-delete is often a judgment someone already made: deleting it flagged the page as bloat or superseded. Restoring it puts that content back without any creation checkpoint running","action":"first check WHY it was deleted (ask the deleter, or look for a successor page). Re-run with --confirm-not-bloat only if you can assert this page genuinely should come back","cmd":"zuvu-zuzi repo undelete o/s --confirm-not-bloat"})j"},
    CodeCase{"UNDELETE_NEEDS_CONFIRM", R"({"owner": "o", "slug": ""})", 409,
             R"j({"level":"error","code":"UNDELETE_NEEDS_CONFIRM","message":"this page was soft-deleted by someone on an earlier date. A soft-delete is often a judgment someone already made: deleting it flagged the page as bloat or superseded. Restoring it puts that content back without any creation checkpoint running","action":"first check WHY it was deleted (ask the deleter, or look for a successor page). Re-run with --confirm-not-bloat only if you can assert this page genuinely should come back","cmd":"zuvu-zuzi repo undelete <owner>/<slug> --confirm-not-bloat"})j"},
    CodeCase{"HARD_DELETE_NEEDS_CONFIRM", "", 400,
             R"j({"level":"warn","code":"HARD_DELETE_NEEDS_CONFIRM","message":"a hard delete needs the exact page reference typed or pasted back; it is irreversible","action":"run it interactively and paste the reference at the prompt, or pass --confirm-hard for scripts","cmd":"zuvu-zuzi repo delete <owner>/<slug> --hard --confirm --confirm-hard <owner>/<slug>"})j"},
    CodeCase{"HARD_DELETE_NEEDS_CONFIRM", R"({"owner": "o", "slug": "s"})", 400,
             R"j({"level":"warn","code":"HARD_DELETE_NEEDS_CONFIRM","message":"a hard delete needs the exact page reference typed or pasted back; it is irreversible","action":"run it interactively and paste the reference at the prompt, or pass --confirm-hard for scripts","cmd":"zuvu-zuzi repo delete o/s --hard --confirm --confirm-hard o/s"})j"},
    CodeCase{"PAGE_JSON_PROTECTED", "", 400,
             R"j({"level":"error","code":"PAGE_JSON_PROTECTED","message":"page.json is the page manifest and cannot be deleted","action":"edit it instead of removing it","cmd":"zuvu-zuzi page edit <owner>/<slug>"})j"},
    CodeCase{"PAGE_JSON_INVALID", "", 409,
             R"j({"level":"error","code":"PAGE_JSON_INVALID","message":"the page's stored page.json does not parse","action":"the manifest on the page is corrupt, so retrying the same request will not help -- repair it with `page edit`"})j"},
    CodeCase{"PAGE_JSON_INVALID", "", 400,
             R"j({"level":"error","code":"PAGE_JSON_INVALID","message":"the page.json you pushed does not parse; nothing was committed","action":"fix the JSON and push again; the repo is untouched"})j"},
    CodeCase{"PAGE_JSON_INVALID", "", 422,
             R"j({"level":"error","code":"PAGE_JSON_INVALID","message":"the page.json you pushed does not parse; nothing was committed","action":"fix the JSON and push again; the repo is untouched"})j"},
    CodeCase{"NOTHING_TO_EDIT", "", 400,
             R"j({"level":"warn","code":"NOTHING_TO_EDIT","message":"no changes were provided, so nothing was updated","action":"pass at least one field to change"})j"}));

// Packages, releases and publishing.
INSTANTIATE_TEST_SUITE_P(Packages, ServerCode, ::testing::Values(
    CodeCase{"NO_SATISFYING_VERSION", R"({"slug": "o/x", "spec": "^2", "platform": "linux-x64"})", 404,
             R"j({"level":"error","code":"NO_SATISFYING_VERSION","message":"no published version of o/x satisfies ^2 for linux-x64","action":"check the page's releases and platforms; if the ref is a page-layer hardware/project page, its files come via the repo, not install"})j"},
    CodeCase{"NO_SATISFYING_VERSION", "", 404,
             R"j({"level":"error","code":"NO_SATISFYING_VERSION","message":"no published version of <ref> satisfies * for this platform","action":"check the page's releases and platforms; if the ref is a page-layer hardware/project page, its files come via the repo, not install"})j"},
    CodeCase{"NO_PLATFORM_BUILD", R"({"slug": "o/x", "spec": "^2", "platform": "linux-x64"})", 404,
             R"j({"level":"error","code":"NO_PLATFORM_BUILD","message":"o/x has published versions, but none with a build for linux-x64 (spec ^2)","action":"check the page's releases and platforms; if the ref is a page-layer hardware/project page, its files come via the repo, not install"})j"},
    CodeCase{"NO_PLATFORM_BUILD", "", 404,
             R"j({"level":"error","code":"NO_PLATFORM_BUILD","message":"<ref> has published versions, but none with a build for this platform (spec *)","action":"check the page's releases and platforms; if the ref is a page-layer hardware/project page, its files come via the repo, not install"})j"},
    CodeCase{"VERSION_NOT_FOUND", R"({"version": "1.2.3", "platforms": ["linux-x64", 5, "darwin-arm64"]})", 404,
             R"j({"level":"error","code":"VERSION_NOT_FOUND","message":"version 1.2.3 (or its build for this platform) does not exist","action":"builds that do exist: linux-x64, darwin-arm64","data":{"platforms":["linux-x64","darwin-arm64"]}})j"},
    CodeCase{"VERSION_NOT_FOUND", R"({"platforms": []})", 404,
             R"j({"level":"error","code":"VERSION_NOT_FOUND","message":"version that version (or its build for this platform) does not exist","action":"list what is published and pick from it","cmd":"zuvu-zuzi pkg info <owner>/<slug>"})j"},
    CodeCase{"VERSION_EXISTS", R"({"slug": "s", "version": "1.0.0"})", 409,
             R"j({"level":"error","code":"VERSION_EXISTS","message":"s@1.0.0 is already published","action":"bump the version, then re-publish","cmd":"zuvu-zuzi pkg version patch"})j"},
    CodeCase{"VERSION_EXISTS", "", 409,
             R"j({"level":"error","code":"VERSION_EXISTS","message":"<slug>@ is already published","action":"bump the version, then re-publish","cmd":"zuvu-zuzi pkg version patch"})j"},
    CodeCase{"VERSION_BELOW_LATEST", R"({"version": "1.0.0", "newest": "2.0.0"})", 409,
             R"j({"level":"error","code":"VERSION_BELOW_LATEST","message":"1.0.0 is below the public latest 2.0.0 (any)","action":"pick a version above the public latest and re-publish; if the intent was to point `latest` back at an older build rather than publish one, move the tag instead","cmd":"zuvu-zuzi pkg dist-tag"})j"},
    CodeCase{"VERSION_BELOW_LATEST", R"({"platform": "linux-x64"})", 409,
             R"j({"level":"error","code":"VERSION_BELOW_LATEST","message":" is below the public latest <latest> (linux-x64)","action":"pick a version above the public latest and re-publish; if the intent was to point `latest` back at an older build rather than publish one, move the tag instead","cmd":"zuvu-zuzi pkg dist-tag"})j"},
    CodeCase{"NOT_FOUND_OR_PRIVATE", R"({"slug": "o/x", "version": "1.0.0"})", 404,
             R"j({"level":"error","code":"NOT_FOUND_OR_PRIVATE","message":"o/x@1.0.0 was not found, or it is private and this request could not see it; the response proves nothing about which","action":"if it should exist, retry authenticated: inside an Vorl container the token is read from /var/run/vorl/api-key automatically; otherwise set one","cmd":"zuvu-zuzi auth token --set <TOKEN>"})j"},
    CodeCase{"NOT_FOUND_OR_PRIVATE", R"({"slug": "o/x"})", 404,
             R"j({"level":"error","code":"NOT_FOUND_OR_PRIVATE","message":"o/x was not found, or it is private and this request could not see it; the response proves nothing about which","action":"if it should exist, retry authenticated: inside an Vorl container the token is read from /var/run/vorl/api-key automatically; otherwise set one","cmd":"zuvu-zuzi auth token --set <TOKEN>"})j"},
    CodeCase{"NOT_FOUND_OR_PRIVATE", R"({"version": "1.0.0"})", 404,
             R"j({"level":"error","code":"NOT_FOUND_OR_PRIVATE","message":"that package was not found, or it is private and this request could not see it; the response proves nothing about which","action":"if it should exist, retry authenticated: inside an Vorl container the token is read from /var/run/vorl/api-key automatically; otherwise set one","cmd":"zuvu-zuzi auth token --set <TOKEN>"})j"},
    CodeCase{"DEP_NOT_QUALIFIED", R"({"ref": "left-pad"})", 400,
             R"j({"level":"error","code":"DEP_NOT_QUALIFIED","message":"dependency 'left-pad' must be owner-qualified","action":"write it as <owner>/left-pad (slugs are per-owner)"})j"},
    CodeCase{"DEP_NOT_QUALIFIED", "", 400,
             R"j({"level":"error","code":"DEP_NOT_QUALIFIED","message":"dependency '<dep>' must be owner-qualified","action":"write it as <owner>/<dep> (slugs are per-owner)"})j"},
    CodeCase{"DEPENDENCY_CONFLICT", R"({"conflicts": [{"slug": "o/x", "allSpecs": ["^1", 2, "^2"]}, {"slug": 5}, "junk", {"slug": "o/y", "allSpecs": "^3"}]})", 409,
             R"j({"level":"error","code":"DEPENDENCY_CONFLICT","message":"dependency version conflict: o/x (specs: ^1, ^2); o/y (specs: )","action":"one declared range excludes the version the others need; find the stale declarer (pkg verbs name it from installed-state) and widen/bump its range"})j"},
    CodeCase{"DEPENDENCY_CONFLICT", R"({"conflicts": [{"slug": null}]})", 409,
             R"j({"level":"error","code":"DEPENDENCY_CONFLICT","message":"dependency version conflict","action":"one declared range excludes the version the others need; find the stale declarer (pkg verbs name it from installed-state) and widen/bump its range"})j"},
    CodeCase{"HERO_REQUIRED", "", 400,
             R"j({"level":"error","code":"HERO_REQUIRED","message":"this package needs a hero (billboard headline + subhead + screenshot; headline/subhead >= 4 chars)","action":"declare a hero in package.json, or set it with `zuvu-zuzi page hero`"})j"},
    CodeCase{"NO_HERO", "", 404,
             R"j({"level":"warn","code":"NO_HERO","message":"no hero is set on this page","action":"set one: page hero <ref> --headline \"...\" --subhead \"...\" --screenshot docs/shot.png"})j"},
    CodeCase{"HERO_DECLARATION_DANGLING", R"({"declared": "docs/hero.png"})", 400,
             R"j({"level":"error","code":"HERO_DECLARATION_DANGLING","message":"the declared hero/screenshot 'docs/hero.png' is not in the publish tarball, so the page would render a grey billboard","action":"check the file exists on disk before publishing (a failed render step upstream is the usual cause), or drop the hero/screenshot field"})j"},
    CodeCase{"HERO_DECLARATION_DANGLING", "", 400,
             R"j({"level":"error","code":"HERO_DECLARATION_DANGLING","message":"the declared hero/screenshot '<path>' is not in the publish tarball, so the page would render a grey billboard","action":"check the file exists on disk before publishing (a failed render step upstream is the usual cause), or drop the hero/screenshot field"})j"},
    CodeCase{"DISCOVERY_REQUIRED", R"({"missing": ["discovery_pitch", "sample_prompts"]})", 400,
             R"j({"level":"error","code":"DISCOVERY_REQUIRED","message":"publishing this app/skill needs discovery metadata; missing: discovery_pitch, sample_prompts","action":"add to package.json: discovery_triggers (a few short user phrasings), discovery_pitch (one line), and sample_prompts ([{ label, prompt }]); run `zuvu-zuzi pkg lint` to check"})j"},
    CodeCase{"DISCOVERY_REQUIRED", R"({"missing": []})", 400,
             R"j({"level":"error","code":"DISCOVERY_REQUIRED","message":"publishing this app/skill needs discovery metadata","action":"add to package.json: discovery_triggers (a few short user phrasings), discovery_pitch (one line), and sample_prompts ([{ label, prompt }]); run `zuvu-zuzi pkg lint` to check"})j"},
    CodeCase{"BAD_VOUCH", "", 400,
             R"j({"level":"error","code":"BAD_VOUCH","message":"the build vouch sha256 must be 64 hex characters","action":"recompute the artifact's sha256 (lowercase hex digest) and retry"})j"},
    CodeCase{"BAD_SINCE", R"({"since": "one"})", 400,
             R"j({"level":"error","code":"BAD_SINCE","message":"'one' is not a valid semver for `since`","action":"pass a valid semver (e.g. --since 1.0.14); it need not be a published version, but it must parse"})j"},
    CodeCase{"BAD_SINCE", R"({"since": ""})", 400,
             R"j({"level":"error","code":"BAD_SINCE","message":"the `since` value is not a valid semver","action":"pass a valid semver (e.g. --since 1.0.14); it need not be a published version, but it must parse"})j"},
    CodeCase{"LBR_VALIDATE_FAILED", R"({"files": [{"file": "a.lbr", "errors": [{"rule": "R1", "message": "bad pin"}, {"rule": 3}, {"rule": "R2", "message": "x"}]}, {"errors": [{"message": 5}]}, {"file": "c.lbr"}]})", 400,
             R"j({"level":"error","code":"LBR_VALIDATE_FAILED","message":".lbr validation failed, nothing was stored: a.lbr [R1, R2]: bad pin; ? []: ; c.lbr []: ","action":"fix the library and republish; run `vorl-lbr validate <file.lbr>` locally to iterate without uploading"})j"},
    CodeCase{"LBR_VALIDATE_FAILED", R"({"files": []})", 400,
             R"j({"level":"error","code":"LBR_VALIDATE_FAILED","message":".lbr validation failed, nothing was stored: see server errors","action":"fix the library and republish; run `vorl-lbr validate <file.lbr>` locally to iterate without uploading"})j"},
    CodeCase{"RELEASE_NOT_FOUND", R"({"owner": "o", "slug": "s", "version": "1.0.0"})", 404,
             R"j({"level":"error","code":"RELEASE_NOT_FOUND","message":"no release 1.0.0 on o/s","action":"list the existing releases","cmd":"zuvu-zuzi release list o/s"})j"},
    CodeCase{"RELEASE_NOT_FOUND", "", 404,
             R"j({"level":"error","code":"RELEASE_NOT_FOUND","message":"no release that version on that page","action":"list the existing releases","cmd":"zuvu-zuzi release list that page"})j"}));

// Sharing, secrets, attachments, discovery, administration and limits.
INSTANTIATE_TEST_SUITE_P(Sharing, ServerCode, ::testing::Values(
    CodeCase{"GRANTEE_UNKNOWN", R"({"handle": "bob"})", 404,
             R"j({"level":"error","code":"GRANTEE_UNKNOWN","message":"no wiki account for @bob","action":"they need to sign in to the wiki once first; grants attach to accounts, not raw handles"})j"},
    CodeCase{"GRANT_NOT_FOUND", "", 404,
             R"j({"level":"error","code":"GRANT_NOT_FOUND","message":"@<handle> holds no read grant on this page","action":"list current grants with `zuvu-zuzi page shares <ref>`"})j"},
    CodeCase{"BAD_GRANTEE", "", 400,
             R"j({"level":"error","code":"BAD_GRANTEE","message":"that does not look like a wiki handle","action":"pass the user's handle (letters/digits/dashes; a leading @ is accepted), not a display name or email"})j"},
    CodeCase{"SECRETS_CAP", "", 409,
             R"j({"level":"warn","code":"SECRETS_CAP","message":"this page is at its secrets cap (100)","action":"remove a secret before adding another (secret rm <ref> <name>)"})j"},
    CodeCase{"SECRET_TOO_LARGE", "", 413,
             R"j({"level":"error","code":"SECRET_TOO_LARGE","message":"the secret value exceeds the 64KB limit","action":"store a smaller value or a reference to it"})j"},
    CodeCase{"SECRET_NOT_FOUND", R"({"name": "API_KEY"})", 404,
             R"j({"level":"error","code":"SECRET_NOT_FOUND","message":"no secret named 'API_KEY' on this page","action":"list the page's secrets: secret list <ref>"})j"},
    CodeCase{"SECRET_NOT_FOUND", R"({"name": ""})", 404,
             R"j({"level":"error","code":"SECRET_NOT_FOUND","message":"no secret by that name on this page","action":"list the page's secrets: secret list <ref>"})j"},
    CodeCase{"BAD_SECRET_NAME", "", 400,
             R"j({"level":"error","code":"BAD_SECRET_NAME","message":"secret name must match [A-Za-z_][A-Za-z0-9_]* and be at most 128 chars","action":"rename it (letters/digits/underscore, not starting with a digit)"})j"},
    CodeCase{"BAD_ATTACHMENT_TYPE", R"({"ext": "svg", "allowed": ["png", "jpg"]})", 400,
             R"j({"level":"error","code":"BAD_ATTACHMENT_TYPE","message":"'.svg' is not an allowed attachment","action":"attach one of: png, jpg (SVG is rejected as scriptable)"})j"},
    CodeCase{"BAD_ATTACHMENT_TYPE", R"({"ext": "", "allowed": [1, 2]})", 400,
             R"j({"level":"error","code":"BAD_ATTACHMENT_TYPE","message":"that file type is not an allowed attachment","action":"attach one of:  (SVG is rejected as scriptable)"})j"},
    CodeCase{"BAD_ATTACHMENT_TYPE", R"({"allowed": "png"})", 400,
             R"j({"level":"error","code":"BAD_ATTACHMENT_TYPE","message":"that file type is not an allowed attachment","action":"attach one of: png, jpg, jpeg, webp, gif (SVG is rejected as scriptable)"})j"},
    CodeCase{"VIDEO_USE_PRESIGN", R"({"max_bytes": 268435456})", 400,
             R"j({"level":"error","code":"VIDEO_USE_PRESIGN","message":"video attachments never go through multipart; they use the presigned direct-to-bucket flow (cap 256 MB)","action":"zuvu-zuzi >= 1.0.82 routes video extensions through presign -> PUT -> confirm automatically; update the CLI, or drive the three steps via `zuvu-zuzi api` (POST .../attachments/videos/presign with filename+bytes, PUT the raw file to upload_url with the returned Content-Type, POST .../confirm with token+filename)","cmd":"zuvu-zuzi self-update"})j"},
    CodeCase{"TRIGGERS_CAP", R"({"max": "50"})", 409,
             R"j({"level":"warn","code":"TRIGGERS_CAP","message":"this page is at its discovery-trigger cap (50)","action":"remove some triggers before adding more (discover triggers <ref> --remove <trigger>)"})j"},
    CodeCase{"TRIGGERS_CAP", R"({"max": true})", 409,
             R"j({"level":"warn","code":"TRIGGERS_CAP","message":"this page is at its discovery-trigger cap","action":"remove some triggers before adding more (discover triggers <ref> --remove <trigger>)"})j"},
    CodeCase{"BAD_FEATURE_ACTION", R"({"action": "zap"})", 400,
             R"j({"level":"error","code":"BAD_FEATURE_ACTION","message":"invalid feature action 'zap'","action":"use boost, suppress, or clear"})j"},
    CodeCase{"BAD_FEATURE_ACTION", "", 400,
             R"j({"level":"error","code":"BAD_FEATURE_ACTION","message":"invalid feature action ''","action":"use boost, suppress, or clear"})j"},
    CodeCase{"BAD_WEIGHT", R"({"key": "stars", "weight": "w"})", 400,
             R"j({"level":"error","code":"BAD_WEIGHT","message":"scoring weight 'stars' must be a number","action":"pass numeric weights, e.g. admin scoring --set stars=3 installs=5"})j"},
    CodeCase{"BAD_WEIGHT", R"({"key": null, "weight": "w"})", 400,
             R"j({"level":"error","code":"BAD_WEIGHT","message":"scoring weight 'w' must be a number","action":"pass numeric weights, e.g. admin scoring --set stars=3 installs=5"})j"},
    // A present empty key does not fall back to weight.
    CodeCase{"BAD_WEIGHT", R"({"key": "", "weight": "w"})", 400,
             R"j({"level":"error","code":"BAD_WEIGHT","message":"a scoring weight must be a number","action":"pass numeric weights, e.g. admin scoring --set stars=3 installs=5"})j"},
    CodeCase{"NOT_A_FAMILY_CHILD", R"({"child": "o/c"})", 400,
             R"j({"level":"error","code":"NOT_A_FAMILY_CHILD","message":"'o/c' is not a child of this family yet","action":"add it as a child before anchoring","cmd":"zuvu-zuzi family add-child <parent> <child>"})j"},
    CodeCase{"NOT_A_FAMILY_CHILD", "", 400,
             R"j({"level":"error","code":"NOT_A_FAMILY_CHILD","message":"the anchor must be a child of this family first","action":"add it as a child before anchoring","cmd":"zuvu-zuzi family add-child <parent> <child>"})j"},
    CodeCase{"RATE_LIMITED", R"({"retry_after": 30})", 429,
             R"j({"level":"warn","code":"RATE_LIMITED","message":"rate limit exceeded","action":"wait 30s and retry"})j"},
    CodeCase{"RATE_LIMITED", R"({"retry_after": "30"})", 429,
             R"j({"level":"warn","code":"RATE_LIMITED","message":"rate limit exceeded","action":"wait 30s and retry"})j"},
    CodeCase{"RATE_LIMITED", R"({"retry_after": true})", 429,
             R"j({"level":"warn","code":"RATE_LIMITED","message":"rate limit exceeded","action":"slow down and retry shortly"})j"}));

// Codes outside the tables: "not a valid ..." when the fields list what is allowed.
INSTANTIATE_TEST_SUITE_P(Fallback, ServerCode, ::testing::Values(
    CodeCase{"BAD_SORT_KEY", R"({"allowed": ["name", "date", 3]})", 400,
             R"j({"level":"error","code":"BAD_SORT_KEY","message":"not a valid sort key","action":"use one of: name, date"})j"},
    CodeCase{"BAD_SORT_KEY", R"({"allowed": []})", 400, ""},
    CodeCase{"BAD_SORT_KEY", R"({"allowed": [3]})", 400, ""},
    CodeCase{"BAD_SORT_KEY", R"({"allowed": ""})", 400, ""},
    CodeCase{"BAD_SORT_KEY", R"({"allowed": "name"})", 400, ""},
    CodeCase{"BAD_SORT_KEY", "", 400, ""},
    CodeCase{"BAD_", R"({"allowed": ["a"]})", 400,
             R"j({"level":"error","code":"BAD_","message":"not a valid ","action":"use one of: a"})j"},
    CodeCase{"BAD", R"({"allowed": ["a"]})", 400,
             R"j({"level":"error","code":"BAD","message":"not a valid bad","action":"use one of: a"})j"},
    CodeCase{"UNKNOWN_COLOUR", R"({"allowed": ["red"]})", 400,
             R"j({"level":"error","code":"UNKNOWN_COLOUR","message":"not a valid unknown colour","action":"use one of: red"})j"},
    // Codes are compared whole and case-sensitively.
    CodeCase{"bad_ref", "", 400, ""},
    CodeCase{"BAD_REF ", "", 400, ""},
    CodeCase{"bad_ref", R"({"allowed": ["x"]})", 400,
             R"j({"level":"error","code":"bad_ref","message":"not a valid bad ref","action":"use one of: x"})j"},
    // A known code keeps its own wording even with an allowed list.
    CodeCase{"BAD_VOUCH", R"({"allowed": ["x"]})", 400,
             R"j({"level":"error","code":"BAD_VOUCH","message":"the build vouch sha256 must be 64 hex characters","action":"recompute the artifact's sha256 (lowercase hex digest) and retry"})j"}));

// The cap is a byte count divided by 1048576 with the remainder dropped: 268435456 gives 256, one
// byte less gives 255, and 1000000 gives 0. A value that cannot be read as a whole, non-negative
// number leaves the default of 256, so most rows that expect 256 MB test that default and not the
// division.
TEST(ServerCode, VideoCapReadsWholeMebibytes) {
    // Digits in a text are accepted too, with a single plus sign in front: "+536870912" gives 512.
    // A leading space is not, so " 5" falls back, as do "+" alone and the empty text. The number
    // 99999999999999999999 does not fit in 64 bits and must fall back instead of wrapping round.
    // The row with 1048576.0 would read 1 MB if floating values were accepted, so its 256 shows
    // that they are not.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"max_bytes": 268435456})", "256 MB"}, {R"({"max_bytes": "268435456"})", "256 MB"},
        {R"({"max_bytes": 268435455})", "255 MB"}, {R"({"max_bytes": 1000000})", "0 MB"},
        {R"({"max_bytes": "+536870912"})", "512 MB"}, {R"({"max_bytes": "abc"})", "256 MB"},
        {R"({"max_bytes": -5})", "256 MB"},          {R"({"max_bytes": 2.5})", "256 MB"},
        {R"({"max_bytes": 1048576.0})", "256 MB"},    {R"({"max_bytes": "99999999999999999999"})", "256 MB"},
        {R"({"max_bytes": "+"})", "256 MB"},          {R"({"max_bytes": ""})", "256 MB"},
        {R"({"max_bytes": " 5"})", "256 MB"},         {"{}", "256 MB"},
    };
    for (const auto& [fields, cap] : cases) {
        const Json f = core::json::parse(fields);
        const auto hint = error_map::from_server_code("VIDEO_USE_PRESIGN", &f, 400);
        // Ends the test before the optional is read below. The fields are printed because the rows
        // of this table have no names.
        ASSERT_TRUE(hint) << fields;
        // Compares the whole sentence, so the number is checked in its place. Action and cmd are
        // left to the VIDEO_USE_PRESIGN row in the Sharing table.
        EXPECT_EQ(hint->message,
                  std::string("video attachments never go through multipart; they use the presigned direct-to-bucket flow (cap ") + cap + ")")
            << fields;
    }
}

// Agents run the suggested commands as given: a value from the registry that
// a shell would split or act on reaches the command as one quoted word.
TEST(ServerCode, CommandsKeepEachRegistryValueOneShellWord) {
    // Each value holds something a shell acts on: a semicolon and spaces, a lone space, a command
    // substitution, or backticks. The version is plain, because it appears in the message of
    // RELEASE_NOT_FOUND but not in its command. Quoting concerns cmd alone, so the messages are
    // not compared here.
    const Json f = core::json::parse(
        R"j({"pr_id": "1;rm -rf ~", "owner": "a b", "slug": "$(x)", "suggested_slug": "t`y`", "version": "1"})j");
    // Two styles of quoting appear. Three of the commands join owner and slug first and quote the
    // result, as in 'a b/$(x)'. HARD_DELETE_NEEDS_CONFIRM quotes the halves separately, as in 'a
    // b'/'$(x)'. A shell joins adjacent pieces into one word, so both forms deliver the same
    // argument, but the comparison is on the text, and switching from one style to the other fails
    // the test.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"PR_IS_DRAFT", "zuvu-zuzi pr ready '1;rm -rf ~'"},
        {"PAGE_NOT_FOUND", "zuvu-zuzi page view 'a b/t`y`'"},
        {"UNDELETE_NEEDS_CONFIRM", "zuvu-zuzi repo undelete 'a b/$(x)' --confirm-not-bloat"},
        {"HARD_DELETE_NEEDS_CONFIRM",
         "zuvu-zuzi repo delete 'a b'/'$(x)' --hard --confirm --confirm-hard 'a b'/'$(x)'"},
        {"RELEASE_NOT_FOUND", "zuvu-zuzi release list 'a b/$(x)'"},
    };
    for (const auto& [code, cmd] : cases) {
        // One status serves the five codes, because their commands do not change with it; the
        // tables above reach the same commands with 400, 404 and 409. The slug $(x) differs from
        // the suggested t`y`, so PAGE_NOT_FOUND also shows that its command uses the suggestion.
        const auto hint = error_map::from_server_code(code, &f, 409);
        ASSERT_TRUE(hint) << code;
        EXPECT_EQ(hint->cmd, cmd) << code;
    }
}

// No value and an empty text are kept apart, so a caller can tell a missing field from one that is
// present but empty. The BAD_WEIGHT rows show why this matters: a null key falls back to weight
// and names 'w', while an empty key does not and gives "a scoring weight must be a number".
TEST(FieldReaders, ScalarGivesStringsAndNumbersOnly) {
    const Json f = core::json::parse(
        R"({"s": "x", "e": "", "i": 20, "n": -3, "f": 1.5, "z": null, "b": true, "a": [1], "o": {}})");
    EXPECT_EQ(error_map::scalar(&f, "s"), "x");
    EXPECT_EQ(error_map::scalar(&f, "e"), "");
    // Numbers come back as they are written in JSON, with the sign kept and no padding or
    // rounding. This lets a numeric pr_id of 42 go straight into `pr ready 42`.
    EXPECT_EQ(error_map::scalar(&f, "i"), "20");
    EXPECT_EQ(error_map::scalar(&f, "n"), "-3");
    EXPECT_EQ(error_map::scalar(&f, "f"), "1.5");
    // Null, true, an array and an object count as absent, just like a key that is not there. The
    // RATE_LIMITED row with retry_after true shows the effect: it says "slow down and retry
    // shortly" and never "wait trues". The key goes into the failure text, since one line covers
    // five cases.
    for (const char* key : {"z", "b", "a", "o", "missing"}) EXPECT_EQ(error_map::scalar(&f, key), std::nullopt) << key;
    EXPECT_EQ(error_map::scalar(nullptr, "s"), std::nullopt);
    // An array that contains the text "s" must not pass for an object with a key s, so the reader
    // has to check the kind of container before it looks anything up.
    const Json not_object = core::json::parse(R"(["s"])");
    EXPECT_EQ(error_map::scalar(&not_object, "s"), std::nullopt);
}

// Text elements are joined with a comma and a space, and other kinds are skipped. An empty text is
// still an element, so ["", "b"] gives ", b". Emptiness is judged on the joined result and not on
// the number of elements, which is why [""] gives no value. A caller that gets a value therefore
// has at least one character to print.
TEST(FieldReaders, StringListJoinsStringElements) {
    const auto list = [](const char* text) {
        // The parsed value is a local, since string_list takes a pointer and a temporary has no
        // address to pass.
        const Json v = core::json::parse(text);
        return error_map::string_list(&v);
    };
    EXPECT_EQ(list(R"(["a", 1, null, "b"])"), "a, b");
    EXPECT_EQ(list(R"(["", "b"])"), ", b");
    EXPECT_EQ(list(R"([])"), std::nullopt);
    EXPECT_EQ(list(R"([""])"), std::nullopt);
    EXPECT_EQ(list(R"([1, 2])"), std::nullopt);
    // A single text is not treated as a list of one. The Fallback row with allowed "name" depends
    // on the same rule and gives no hint. BAD_ATTACHMENT_TYPE goes its own way: an allowed value
    // that is no array selects a built-in list of types, while [1, 2] is an array without texts
    // and leaves the list empty.
    EXPECT_EQ(list(R"("a")"), std::nullopt);
    EXPECT_EQ(error_map::string_list(nullptr), std::nullopt);

    // allowed_list applies the same join to the allowed field of the data object. It accepts a
    // null pointer, so a body without data needs no check before the call.
    const Json fields = core::json::parse(R"({"allowed": ["x", "y"]})");
    EXPECT_EQ(error_map::allowed_list(&fields), "x, y");
    EXPECT_EQ(error_map::allowed_list(nullptr), std::nullopt);
}

// One row for a whole response, where the body is JSON text of any kind, including null, a bare
// text or an array. Unlike CodeCase it has a name, because many rows share a status or a code and
// the body alone would be hard to recognise in a failure.
struct ResponseCase {
    const char* name;
    std::uint16_t status;
    const char* body;
    // Owns its text, because some rows build it at run time by putting brackets around
    // kNotFound404. A bare pointer into such a temporary would dangle before the tests run.
    std::string expected;  // compact JSON array of the hints
};

// Shows a row's name, such as "409 owners not array", in place of a dump of the struct. It has to
// stay in the namespace of ResponseCase to be found.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

// Stateless fixture for three tables: bodies without a usable code, bodies with one, and codes
// whose hint is built from more than the data fields. The plain tests named Response further down
// do not use it.
class Response : public ::testing::TestWithParam<ResponseCase> {};

// Compares the full list as one array text, so a hint too many, a missing one or a changed order
// fails just as a changed word does. A body that is no object is handled like one without fields,
// so the status alone decides: 404 with null, "oops" or an array gives the same NOT_FOUND hint.
TEST_P(Response, GivesHintsInOrder) {
    // Duplicate codes are removed among the server's own hints, but the status hint is added
    // without that check. In the 403 row the second EXTRA goes, while the server's FORBIDDEN with
    // "own" and the status hint FORBIDDEN with "denied" both stay. The final SERVER_HINT is left
    // out only if its text equals an action already given, character for character.
    const auto& c = GetParam();
    // For a 409 without a code the owners field decides between two hints. Texts and objects with
    // a textual owner are collected in order, so ["a", "b", {"owner": "c"}, 5, {"owner": 1}] gives
    // a, b, c. An empty array still counts as a list and gives AMBIGUOUS_BARE_SLUG with no names,
    // whereas a value that is no array leads to the plain CONFLICT hint. The key existing_owners
    // is read only when owners is absent.
    EXPECT_EQ(compact(error_map::from_response(c.status, core::json::parse(c.body))), c.expected);
}

// The hint for a 404 that offers no text of its own, expected by four rows of the next table. It
// is a single object, so those rows add the square brackets of the list themselves.
constexpr const char* kNotFound404 =
    R"j({"level":"warn","code":"NOT_FOUND","message":"the resource was not found","action":"verify the owner/slug, or search for it","cmd":"zuvu-zuzi discover search -q <term>"})j";

// Without a code the status picks the hint, and a textual error replaces the default message for
// 404 and 409; the 403 row with error 5 keeps the default. The rows for 500, 503 and 599 name the
// status and ignore the error text, while 600 is past that range and gives nothing. For 418 an
// error text alone gives REQUEST_REJECTED, but with a hint text beside it only SERVER_HINT
// remains, its outer spaces kept. A 404 keeps its own hint and puts the server's text after it.
INSTANTIATE_TEST_SUITE_P(StatusOnly, Response, ::testing::Values(
    ResponseCase{"404 error text", 404, R"({"error": "no such thing"})",
                 R"j([{"level":"warn","code":"NOT_FOUND","message":"no such thing","action":"verify the owner/slug, or search for it","cmd":"zuvu-zuzi discover search -q <term>"}])j"},
    ResponseCase{"401", 401, "{}",
                 R"j([{"level":"error","code":"NOT_AUTHENTICATED","message":"the registry rejected the request: no valid token","action":"inside an Vorl container the token is read from /var/run/vorl/api-key automatically; otherwise set one explicitly","cmd":"zuvu-zuzi auth token --set <TOKEN>"}])j"},
    ResponseCase{"403 fallback", 403, R"({"error": 5})",
                 R"j([{"level":"error","code":"FORBIDDEN","message":"you do not have permission for this resource","action":"check that your token's user owns or can manage the target, or is an org member"}])j"},
    ResponseCase{"409 no owners", 409, R"({"error": "stale"})",
                 R"j([{"level":"error","code":"CONFLICT","message":"stale"}])j"},
    ResponseCase{"409 fallback", 409, "{}",
                 R"j([{"level":"error","code":"CONFLICT","message":"the request conflicts with current state"}])j"},
    ResponseCase{"409 owners", 409, R"({"owners": ["a", "b", {"owner": "c"}, 5, {"owner": 1}], "existing_owners": ["z"]})",
                 R"j([{"level":"error","code":"AMBIGUOUS_BARE_SLUG","message":"the bare slug is owned by multiple owners: a, b, c","action":"re-run with the owner-qualified form <owner>/<slug>","data":{"owners":["a","b","c"]}}])j"},
    ResponseCase{"409 existing_owners", 409, R"({"existing_owners": [{"owner": "x"}]})",
                 R"j([{"level":"error","code":"AMBIGUOUS_BARE_SLUG","message":"the bare slug is owned by multiple owners: x","action":"re-run with the owner-qualified form <owner>/<slug>","data":{"owners":["x"]}}])j"},
    ResponseCase{"409 empty owners", 409, R"({"owners": []})",
                 R"j([{"level":"error","code":"AMBIGUOUS_BARE_SLUG","message":"the bare slug is owned by multiple owners: ","action":"re-run with the owner-qualified form <owner>/<slug>","data":{"owners":[]}}])j"},
    // "owners" that is no array hides "existing_owners".
    ResponseCase{"409 owners not array", 409, R"({"owners": "a", "existing_owners": ["b"]})",
                 R"j([{"level":"error","code":"CONFLICT","message":"the request conflicts with current state"}])j"},
    ResponseCase{"413", 413, "{}",
                 R"j([{"level":"error","code":"PAYLOAD_TOO_LARGE","message":"the upload exceeds the server size limit","action":"image attachments cap at 10 MB; shrink or re-encode the file"}])j"},
    ResponseCase{"429", 429, "{}",
                 R"j([{"level":"warn","code":"RATE_LIMITED","message":"rate limit exceeded","action":"slow down and retry shortly"}])j"},
    ResponseCase{"503 empty body", 503, "{}",
                 R"j([{"level":"error","code":"REGISTRY_UNAVAILABLE","message":"registry returned 503; it may be down or restarting","action":"retry in a moment"}])j"},
    ResponseCase{"500", 500, R"({"error": "x"})",
                 R"j([{"level":"error","code":"REGISTRY_UNAVAILABLE","message":"registry returned 500; it may be down or restarting","action":"retry in a moment"}])j"},
    ResponseCase{"599", 599, "null",
                 R"j([{"level":"error","code":"REGISTRY_UNAVAILABLE","message":"registry returned 599; it may be down or restarting","action":"retry in a moment"}])j"},
    ResponseCase{"600 nothing", 600, "{}", "[]"},
    ResponseCase{"400 nothing", 400, "{}", "[]"},
    ResponseCase{"418 error text", 418, R"({"error": "teapot"})",
                 R"j([{"level":"error","code":"REQUEST_REJECTED","message":"teapot"}])j"},
    ResponseCase{"418 error and hint", 418, R"({"error": "teapot", "hint": " brew coffee "})",
                 R"j([{"level":"info","code":"SERVER_HINT","message":" brew coffee "}])j"},
    ResponseCase{"404 with hint", 404, R"({"hint": "try search"})",
                 R"j([{"level":"warn","code":"NOT_FOUND","message":"the resource was not found","action":"verify the owner/slug, or search for it","cmd":"zuvu-zuzi discover search -q <term>"},{"level":"info","code":"SERVER_HINT","message":"try search"}])j"},
    // Without a code the body's own hints array is not read here.
    ResponseCase{"no code ignores hints array", 422, R"({"hints": [{"code": "X", "message": "m"}]})", "[]"},
    // A code of another type, or a body that is no object, counts as no code.
    ResponseCase{"code not a string", 404, R"({"code": 12})", "[" + std::string(kNotFound404) + "]"},
    ResponseCase{"null body", 404, "null", "[" + std::string(kNotFound404) + "]"},
    ResponseCase{"text body", 404, R"("oops")", "[" + std::string(kNotFound404) + "]"},
    ResponseCase{"array body", 404, R"([{"error": "x"}])", "[" + std::string(kNotFound404) + "]"}));

// An unknown code gives a generic error whose message is the error text or a fixed sentence. Its
// action is the body's hint, trimmed, and a blank one falls through to the data: " \t " with field
// f gives "check the value of f". A list of accepted values comes before field, and allowed [1]
// holds no text, so accepts supplies "a, b". A textual expected extends the field form to "name
// expects string". The boolean new_page true removes the cmd from CREST_KILN_REQUIRED; the text
// "true" does not.
INSTANTIATE_TEST_SUITE_P(WithCode, Response, ::testing::Values(
    // Only 401, 403 and 429 add a status hint after a code.
    ResponseCase{"unknown code 404", 404, R"({"code": "WEIRD_CODE", "error": "boom"})",
                 R"j([{"level":"error","code":"WEIRD_CODE","message":"boom"}])j"},
    ResponseCase{"unknown code 401", 401, R"({"code": "WEIRD_CODE", "error": "boom"})",
                 R"j([{"level":"error","code":"WEIRD_CODE","message":"boom"},{"level":"error","code":"NOT_AUTHENTICATED","message":"the registry rejected the request: no valid token","action":"inside an Vorl container the token is read from /var/run/vorl/api-key automatically; otherwise set one explicitly","cmd":"zuvu-zuzi auth token --set <TOKEN>"}])j"},
    ResponseCase{"unknown code 429 no text", 429, R"({"code": "SLOW"})",
                 R"j([{"level":"error","code":"SLOW","message":"the registry rejected the request"},{"level":"warn","code":"RATE_LIMITED","message":"rate limit exceeded","action":"slow down and retry shortly"}])j"},
    // A code the table knows ends the list, whatever the status or the "hint".
    ResponseCase{"known code with hint", 401, R"({"code": "PAGE_NOT_FOUND", "error": "gone", "hint": "look elsewhere"})",
                 R"j([{"level":"error","code":"PAGE_NOT_FOUND","message":"no such page that page, or you don't have access to it","action":"double-check the owner/slug; if it is private you may need manage access"}])j"},
    ResponseCase{"known code reads data", 409, R"({"code": "BRANCH_CAP", "data": {"max": 3}})",
                 R"j([{"level":"error","code":"BRANCH_CAP","message":"this repo is at its branch cap (3)","action":"delete stale branches (merged ones auto-delete; `branch list` shows the rest) before creating more","cmd":"zuvu-zuzi branch delete <owner>/<slug> <name>"}])j"},
    ResponseCase{"allowed fallback via data", 400, R"({"code": "BAD_SORT_KEY", "error": "bad sort", "data": {"allowed": ["name"]}})",
                 R"j([{"level":"error","code":"BAD_SORT_KEY","message":"not a valid sort key","action":"use one of: name"}])j"},
    // The server's own hint of the same code replaces the generic one.
    ResponseCase{"server hint replaces generic", 404, R"({"code": "WEIRD", "error": "e", "hints": [{"code": "WEIRD", "message": "from server", "level": "warn"}]})",
                 R"j([{"level":"warn","code":"WEIRD","message":"from server"}])j"},
    ResponseCase{"generic allowed wins over field", 422, R"({"code": "WEIRD", "data": {"allowed": [1], "accepts": ["a", "b"], "field": "f"}})",
                 R"j([{"level":"error","code":"WEIRD","message":"the registry rejected the request","action":"send at least one of: a, b"}])j"},
    ResponseCase{"generic field expects", 422, R"({"code": "WEIRD", "data": {"field": "name", "expected": "string"}})",
                 R"j([{"level":"error","code":"WEIRD","message":"the registry rejected the request","action":"name expects string"}])j"},
    ResponseCase{"generic field only", 422, R"({"code": "WEIRD", "data": {"field": "name", "expected": 3}})",
                 R"j([{"level":"error","code":"WEIRD","message":"the registry rejected the request","action":"check the value of name"}])j"},
    ResponseCase{"generic blank hint keeps data action", 422, R"({"code": "WEIRD", "hint": " \t ", "data": {"field": "f"}})",
                 R"j([{"level":"error","code":"WEIRD","message":"the registry rejected the request","action":"check the value of f"}])j"},
    ResponseCase{"generic hint trimmed", 422, R"({"code": "WEIRD", "hint": "  do this  ", "data": {"field": "f"}})",
                 R"j([{"level":"error","code":"WEIRD","message":"the registry rejected the request","action":"do this"}])j"},
    ResponseCase{"generic data not object", 422, R"({"code": "WEIRD", "data": ["allowed"]})",
                 R"j([{"level":"error","code":"WEIRD","message":"the registry rejected the request"}])j"},
    // Order: generic, the server's hints (each code once), status hint; the
    // "hint" already shown as an action is not repeated.
    ResponseCase{"order and de-duplication", 403, R"({"code": "NOPE", "error": "denied", "hint": "ask an admin", "hints": [{"code": "EXTRA", "message": "m1"}, {"code": "EXTRA", "message": "m2"}, {"code": "NOPE2"}, {"code": "FORBIDDEN", "message": "own"}]})",
                 R"j([{"level":"error","code":"NOPE","message":"denied","action":"ask an admin"},{"level":"info","code":"EXTRA","message":"m1"},{"level":"info","code":"NOPE2","message":""},{"level":"info","code":"FORBIDDEN","message":"own"},{"level":"error","code":"FORBIDDEN","message":"denied","action":"check that your token's user owns or can manage the target, or is an org member"}])j"},
    // The action holds the trimmed text, so the untrimmed one still comes as SERVER_HINT.
    ResponseCase{"untrimmed hint repeated", 403, R"({"code": "NOPE", "hint": " ask "})",
                 R"j([{"level":"error","code":"NOPE","message":"the registry rejected the request","action":"ask"},{"level":"error","code":"FORBIDDEN","message":"you do not have permission for this resource","action":"check that your token's user owns or can manage the target, or is an org member"},{"level":"info","code":"SERVER_HINT","message":" ask "}])j"},
    ResponseCase{"new page drops kiln command", 400, R"({"code": "X", "data": {"new_page": true}, "hints": [{"code": "CREST_KILN_REQUIRED", "message": "m", "cmd": "crest-kiln pose a/b"}]})",
                 R"j([{"level":"error","code":"X","message":"the registry rejected the request"},{"level":"info","code":"CREST_KILN_REQUIRED","message":"m"}])j"},
    ResponseCase{"new page as text keeps command", 400, R"({"code": "X", "data": {"new_page": "true"}, "hints": [{"code": "CREST_KILN_REQUIRED", "message": "m", "cmd": "crest-kiln pose a/b"}]})",
                 R"j([{"level":"error","code":"X","message":"the registry rejected the request"},{"level":"info","code":"CREST_KILN_REQUIRED","message":"m","cmd":"crest-kiln pose a/b"}])j"}));

// These codes end the list as well: REF_NOT_FOUND under 401 brings no login hint. HAS_DEPENDENTS
// prefers the top-level list over the one in data, so a and b appear and z does not, and 5 is
// dropped before counting. SECRET_DETECTED counts each entry, even the bare 3, which becomes
// "secret in ?". A line is shown if it is a non-negative integer or a text, so 7 and "12" appear
// while -1 does not. Hits that are no array count as 0 and leave null in the data.
INSTANTIATE_TEST_SUITE_P(HandledCodes, Response, ::testing::Values(
    ResponseCase{"ref with side", 401, R"({"code": "REF_NOT_FOUND", "error": "e", "data": {"ref": "feat", "side": "head"}})",
                 R"j([{"level":"error","code":"REF_NOT_FOUND","message":"no branch, tag, or sha named feat (the --head ref)","action":"branch names come from `branch list`; tags and shas from the history (`repo log`)","cmd":"zuvu-zuzi branch list <owner>/<slug>"}])j"},
    ResponseCase{"ref from error text", 404, R"({"code": "REF_NOT_FOUND", "error": "no ref x", "data": {"side": "base"}})",
                 R"j([{"level":"error","code":"REF_NOT_FOUND","message":"no ref x","action":"branch names come from `branch list`; tags and shas from the history (`repo log`)","cmd":"zuvu-zuzi branch list <owner>/<slug>"}])j"},
    ResponseCase{"ref fallback", 404, R"({"code": "REF_NOT_FOUND", "hint": "h"})",
                 R"j([{"level":"error","code":"REF_NOT_FOUND","message":"no such branch, tag, or sha","action":"branch names come from `branch list`; tags and shas from the history (`repo log`)","cmd":"zuvu-zuzi branch list <owner>/<slug>"}])j"},
    ResponseCase{"dependents", 409, R"({"code": "HAS_DEPENDENTS", "version": "1.2.0", "dependents": ["a", 5, "b"], "data": {"dependents": ["z"]}})",
                 R"j([{"level":"error","code":"HAS_DEPENDENTS","message":"cannot unpublish@1.2.0: 2 package(s) depend on it -- unpublishing would break them: a, b","action":"deprecate this version instead (keeps existing installs resolving), or re-run the delete with --force to unpublish anyway and break the dependents","data":{"dependents":["a","b"]}}])j"},
    ResponseCase{"dependents missing", 409, R"({"code": "HAS_DEPENDENTS"})",
                 R"j([{"level":"error","code":"HAS_DEPENDENTS","message":"cannot unpublish: 0 package(s) depend on it -- unpublishing would break them: ","action":"deprecate this version instead (keeps existing installs resolving), or re-run the delete with --force to unpublish anyway and break the dependents","data":{"dependents":[]}}])j"},
    ResponseCase{"secrets", 400, R"({"code": "SECRET_DETECTED", "data": {"hits": [{"name": "aws", "path": "a.js", "line": 7}, {"path": "b.js"}, {"name": "k", "path": "c", "line": -1}, {"name": "k", "line": 2.5}, {"name": "k", "path": "d", "line": "12"}, 3]}})",
                 R"j([{"level":"error","code":"SECRET_DETECTED","message":"publish blocked: 6 secret(s) detected in committed files: aws at a.js:7; secret in b.js; k in c; k in ?; k at d:12; secret in ?","action":"remove the secret(s) from the files. If it is a genuine false positive: add an `zuvu-zuzi-publish: allow-secret` comment in the file, or re-publish with --allow-secret","data":{"hits":[{"name":"aws","path":"a.js","line":7},{"path":"b.js"},{"name":"k","path":"c","line":-1},{"name":"k","line":2.5},{"name":"k","path":"d","line":"12"},3]}}])j"},
    ResponseCase{"secrets missing", 400, R"({"code": "SECRET_DETECTED", "data": {"hits": {}}})",
                 R"j([{"level":"error","code":"SECRET_DETECTED","message":"publish blocked: 0 secret(s) detected in committed files: ","action":"remove the secret(s) from the files. If it is a genuine false positive: add an `zuvu-zuzi-publish: allow-secret` comment in the file, or re-publish with --allow-secret","data":{"hits":null}}])j"}));

// The sentence names at most ten dependents and sums up the others, while the count in front of it
// and the data keep the full number. With d1 to d12 it ends in "d10 (+2 more)".
TEST(Response, DependentsListTenThenCount) {
    Json body = Json::object();
    body["code"] = "HAS_DEPENDENTS";
    Json deps = Json::array();
    for (int i = 1; i <= 12; ++i) deps.push_back("d" + std::to_string(i));
    body["dependents"] = deps;
    auto hints = error_map::from_response(409, body);
    // The list is indexed below, so its size has to be certain first. A size of one also shows
    // that status 409 adds no CONFLICT hint after this code.
    ASSERT_EQ(hints.size(), 1u);
    // Only the end is compared, because the start of the sentence is covered by the dependents
    // rows in the table above. The leading colon also proves that no version is named, since the
    // body has none.
    EXPECT_TRUE(hints[0].message.ends_with(": 12 package(s) depend on it -- unpublishing would break them: d1, d2, d3, d4, d5, d6, d7, d8, d9, d10 (+2 more)"))
        << hints[0].message;
    // The cut at ten applies to the sentence alone. A program that reads the JSON still gets the
    // twelve names.
    EXPECT_EQ(hints[0].data->at("dependents").size(), 12u);

    // Takes the first ten of the twelve elements; deps is unchanged, as the body holds its own
    // copy. A limit that is off by one would show up here as a suffix or as a missing d10.
    body["dependents"] = Json(std::vector<Json>(deps.begin(), deps.begin() + 10));  // exactly ten: no suffix
    hints = error_map::from_response(409, body);
    EXPECT_TRUE(hints[0].message.ends_with("d9, d10")) << hints[0].message;
}

TEST(Response, ApprovalRequiredNamesTheChangeAndThePage) {
    // The body sets both kind and widened, so the case also settles which one wins: clear_flag
    // names the clearing of the flag, and widened "audience" is not mentioned.
    auto hints = error_map::from_response(
        403, core::json::parse(
                 R"({"code": "APPROVAL_REQUIRED", "data": {"page": "o/s", "expires_at": "2030-01-01", "kind": "clear_flag", "widened": "audience"}})"));
    // There is one hint although the status is 403, which after an unknown code would add
    // FORBIDDEN. General advice about permissions would distract from the approval that is already
    // pending.
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].level, Level::warn);
    EXPECT_EQ(hints[0].message,
              "this page is flagged sensitive, so clearing this page's sensitive flag needs a human approval. The change was NOT applied; a pending approval request now exists (expires 2030-01-01)");
    // Ends the test if there is no action, since the checks below read through the optional, even
    // in their failure texts.
    ASSERT_TRUE(hints[0].action);
    // The action holds a full page address, but the test compares just its opening and what
    // follows the host. The host can therefore change without touching this test, while the path
    // /o/s from the page field may not.
    EXPECT_TRUE(hints[0].action->starts_with("a page manager must open https://")) << *hints[0].action;
    EXPECT_TRUE(hints[0].action->ends_with(
        "/o/s in a browser: the Visibility panel shows the review link. The link is deliberately not available to this CLI, so the caller that hit the gate cannot approve its own request. Do not retry; the request is already filed"))
        << *hints[0].action;
    // The hint offers no command, in line with its own advice not to retry, and it does not pass
    // the server's data on.
    EXPECT_FALSE(hints[0].cmd);
    EXPECT_FALSE(hints[0].data);

    // Without kind, the widened value "audience" picks the wording. The missing expiry becomes
    // "expires soon", and the missing page leaves the placeholder <owner>/<slug> at the end of the
    // address.
    hints = error_map::from_response(403, core::json::parse(R"({"code": "APPROVAL_REQUIRED", "data": {"widened": "audience"}})"));
    EXPECT_EQ(hints[0].message,
              "this page is flagged sensitive, so widening this page's audience needs a human approval. The change was NOT applied; a pending approval request now exists (expires soon)");
    EXPECT_TRUE(hints[0].action->ends_with("/<owner>/<slug> in a browser: the Visibility panel shows the review link. The link is deliberately not available to this CLI, so the caller that hit the gate cannot approve its own request. Do not retry; the request is already filed"));

    // With no data at all the sentence speaks of visibility in general. This is the last fallback,
    // after clear_flag and audience.
    hints = error_map::from_response(403, core::json::parse(R"({"code": "APPROVAL_REQUIRED"})"));
    EXPECT_EQ(hints[0].message,
              "this page is flagged sensitive, so widening this page's visibility needs a human approval. The change was NOT applied; a pending approval request now exists (expires soon)");
}

// The third argument is a page reference, which callers may leave out. With an unknown code and a
// 404 there is one generic hint to compare, and no status hint is added to it.
TEST(Response, ReferenceDoesNotChangeTheAdvice) {
    const Json body = core::json::parse(R"({"code": "WEIRD", "error": "e"})");
    // Compares two calls with each other and not with a fixed text, so this test stays valid when
    // the generic wording changes.
    EXPECT_EQ(compact(error_map::from_response(404, body, "o/s")), compact(error_map::from_response(404, body)));
}

// Row for matching on the message alone. The rows expect one hint or none, so a single code is
// enough, and the wording is checked in a separate test further down.
struct ErrorCase {
    const char* message;
    const char* code;  // "" when no hint
};

// The rules run in a fixed order: 401, then 429, then the network words. "returned 401 after
// connect" therefore gives NOT_AUTHENTICATED and "returned 429 timed out" gives RATE_LIMITED,
// although both also hold words that suggest a network failure. Reordering the rules would change
// what such mixed messages give.
TEST(FromError, RecognisesAuthRateLimitAndNetwork) {
    // The failure texts come in three shapes: the general sentence alone, the detailed one alone,
    // and both joined by a colon after the request line. The rule has to match in each of them.
    // Capitals matter, so "Returned 401" and "dns failure" give nothing. Nor does a 404 in the
    // text, since that status has no rule here, although from_response does answer it.
    const ErrorCase cases[] = {
        {"GET https://r.example/api/me returned 401: {\"error\":\"no\"}", "NOT_AUTHENTICATED"},
        {"POST https://r.example/api/x returned 429: slow", "RATE_LIMITED"},
        // The first rule that holds decides.
        {"returned 401 after connect", "NOT_AUTHENTICATED"},
        {"returned 429 timed out", "RATE_LIMITED"},
        {"DNS lookup failed", "NETWORK"},
        {"cannot reach it", "NETWORK"},
        // The HTTP library's texts for a failed transfer.
        {"GET https://nosuch.invalid/api/x: Couldn't resolve host name: Could not resolve host: nosuch.invalid", "NETWORK"},
        {"Couldn't resolve host name", "NETWORK"},
        {"Could not resolve host: nosuch.invalid", "NETWORK"},
        {"Couldn't resolve proxy name: Could not resolve proxy: proxy.invalid", "NETWORK"},
        {"GET http://127.0.0.1:1/x: Couldn't connect to server: Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused", "NETWORK"},
        {"Couldn't connect to server", "NETWORK"},
        {"Timeout was reached", "NETWORK"},
        {"Operation timed out after 30001 milliseconds with 0 bytes received", "NETWORK"},
        // Case-sensitive, and nothing else matches.
        {"dns failure", ""},
        {"Returned 401", ""},
        {"GET https://r.example/x returned 404: {}", ""},
        {"reading config.json: No such file or directory", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Each message as the words of a transport failure.
        const auto hints = error_map::from_error(c.message, c.message);
        // An empty code marks a row that must give no hint at all. It is handled apart because
        // there would be no first element to look at.
        if (*c.code == '\0') {
            EXPECT_TRUE(hints.empty()) << c.message;
            continue;
        }
        // Exactly one hint is expected even if several rules could match, so this also checks that
        // the first match ends the search. It guards the index on the next line as well.
        ASSERT_EQ(hints.size(), 1u) << c.message;
        EXPECT_EQ(hints[0].code, c.code) << c.message;
    }
}

// The network advice reads only the words a transport failure carried: an
// error of any other kind, or the context lines around a transport failure's
// words (a URL, a file name the user chose), never add it. The status rules
// read the whole message either way.
TEST(FromError, NetworkAdviceOnlyFromTheTransportsOwnWords) {
    // Adds the transport's own words as a separate column. ErrorCase has no such column, and its
    // test passes the message for both arguments. Here nullopt marks an error that did not come
    // from the transport, however much its text looks like one.
    struct Case {
        const char* message;
        std::optional<std::string_view> transport;
        const char* code;
    };
    // The names 'reachable' and connect.md resemble words of the network rule but come from the
    // user, so they must not trigger it. Even the library's own sentence gives nothing when no
    // transport words come with it. In the certificate row the tempting word sits in the URL, and
    // the transport's part speaks only of the certificate. The last row shows that a 401 is still
    // found in the message without any transport words.
    const Case cases[] = {
        {"unknown --kind 'reachable'", std::nullopt, ""},
        {"reading notes/connect.md: No such file or directory", std::nullopt, ""},
        {"Couldn't connect to server", std::nullopt, ""},
        {"GET https://r.example/api/pages/a/reachable: SSL certificate problem: self-signed certificate",
         "SSL certificate problem: self-signed certificate", ""},
        {"GET https://r.example/x: Couldn't connect to server: Connection refused",
         "Couldn't connect to server: Connection refused", "NETWORK"},
        {"GET https://r.example/x returned 401: connect", std::nullopt, "NOT_AUTHENTICATED"},
    };
    for (const auto& c : cases) {
        const auto hints = error_map::from_error(c.message, c.transport);
        // Joining the codes lets one comparison cover no hint, one hint and several. If both rules
        // fired for the last row, the result would be NOT_AUTHENTICATEDNETWORK and the test would
        // fail.
        std::string codes;
        for (const auto& h : hints) codes += h.code;
        EXPECT_EQ(codes, c.code) << c.message;
    }
}

// These texts are separate from the ones built from a response. From a message, NOT_AUTHENTICATED
// has a shorter sentence and no action, while a 401 response also explains where the token is read
// from. Changing one wording does not change the other, and each has its own test.
TEST(FromError, HintsCarryTheirWording) {
    EXPECT_EQ(
        compact(error_map::from_error("x returned 401: y", std::nullopt)),
        R"j([{"level":"error","code":"NOT_AUTHENTICATED","message":"no valid token for the registry","cmd":"zuvu-zuzi auth token --set <TOKEN>"}])j");
    // The words around the status, x and y, do not reach the hint. The advice to retry is part of
    // the message here, so there is no action, unlike in the hint for a 429 response.
    EXPECT_EQ(compact(error_map::from_error("x returned 429: y", std::nullopt)),
              R"j([{"level":"warn","code":"RATE_LIMITED","message":"rate limit exceeded; retry shortly"}])j");
    // The same text goes in twice, as the message and as the transport's words, because the
    // network rule depends on the second argument. With nullopt there this message would give an
    // empty list.
    EXPECT_EQ(
        compact(error_map::from_error("Couldn't connect to server", "Couldn't connect to server")),
        R"j([{"level":"error","code":"NETWORK","message":"could not reach the registry","action":"check connectivity and the VORL_DUVU_REGISTRY value","cmd":"zuvu-zuzi doctor"}])j");
}

// The error envelope's hints: the error map's, then the body's own array
// without the codes already present.
TEST(ErrorHints, AppendsTheBodysOwnHintsOnce) {
    // The body has no code, so the status 404 gives NOT_FOUND with "gone" as its message. The
    // first array element repeats that code and must go, while the second is new. It names no
    // level and so becomes info.
    const Json body = core::json::parse(
        R"({"error": "gone", "hints": [{"code": "NOT_FOUND", "message": "dup"}, {"code": "TRY_SEARCH", "message": "search", "cmd": "c"}]})");
    // The error map's version of a code wins over the server's, so "gone" stays and "dup"
    // disappears. As the row "no code ignores hints array" shows, from_response does not read the
    // array without a code, so TRY_SEARCH can only have been added by error_hints itself.
    EXPECT_EQ(compact(output::error_hints(404, body)),
              R"j([{"level":"warn","code":"NOT_FOUND","message":"gone","action":"verify the owner/slug, or search for it","cmd":"zuvu-zuzi discover search -q <term>"},{"level":"info","code":"TRY_SEARCH","message":"search","cmd":"c"}])j");

    // A known code returns early in the error map; the array still follows.
    const Json coded = core::json::parse(
        R"({"code": "NO_HERO", "hints": [{"code": "NO_HERO", "message": "dup"}, {"code": "HERO_HOWTO", "message": "see docs"}]})");
    // If error_hints relied on the error map to read the array, HERO_HOWTO would be lost here,
    // because from_response stops at a code it knows.
    const auto hints = output::error_hints(404, coded);
    // Two and not three, since the array's own NO_HERO repeats a code already present. The check
    // also guards the indices below.
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(hints[0].code, "NO_HERO");
    // The wording must be the table's and not "dup", which shows that the server's copy was
    // dropped and did not replace the first hint. This is the reverse of the unknown code WEIRD
    // above, where the server's hint takes the place of the generic one.
    EXPECT_EQ(hints[0].message, "no hero is set on this page");
    EXPECT_EQ(hints[1].code, "HERO_HOWTO");
}

}  // namespace
}  // namespace vorl_duvu::hints
