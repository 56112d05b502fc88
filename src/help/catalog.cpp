// The fixed help catalogue: thirteen pillars with their verbs and the meta
// pillar of stand-alone commands. Generated text; edit with care, every
// character is shown to users and pinned by the help tests.

#include "help/model.hpp"

#include <array>

namespace vorl_duvu::help::model {

// Builds the whole table anew on each call and returns it by value, so a caller may sort or change
// its copy without touching what the next call gives. References into it last only as long as the
// returned vector: keep that in a variable before holding on to a pillar or one of its verbs. The
// meta pillar is not among these; code that wants the whole catalogue has to ask meta() as well.
// Where the names alone are enough, pillar_names() gives them without building any of this.
std::vector<Pillar> pillars() {
    // The texts are told apart by position alone: a pillar is its name, its description, its
    // counterpart and then its verbs; a verb is its name, its description, its counterpart and its
    // availability. Two texts swapped by mistake would still be two texts in a row, so check the
    // order when adding a row. "—" stands where there is no counterpart, for a verb ("undelete")
    // as for a pillar ("shortcut"); it is one character but three bytes in UTF-8, which matters
    // wherever columns are padded. Rows keep the order written here, which is not alphabetical:
    // "page" starts with "delete".
    return {
        {"repo", "git-style operations on a page's repo", "git", {
            {"clone", "files-only working copy of a page (no .git)", "git clone", Avail::Live},
            {"download", "one-shot whole-repo ZIP, streamed", "git archive", Avail::Live},
            {"commit", "commit staged file changes", "git commit", Avail::Live},
            {"push", "push committed files to the page", "git push", Avail::Live},
            {"pull", "pull the latest page files", "git pull", Avail::Live},
            {"show", "print a file at a ref", "git show", Avail::Live},
            {"log", "commit history", "git log", Avail::Live},
            {"status", "working state of a page repo", "git status", Avail::Live},
            {"rename", "rename a page slug", "git mv", Avail::Live},
            {"rm", "remove a file from the repo", "git rm", Avail::Live},
            {"delete", "soft-delete a page (--hard prompts for the reference)", "gh repo delete", Avail::Live},
            {"undelete", "restore a soft-deleted page", "—", Avail::Live},
            {"contributors", "list contributors", "git shortlog", Avail::Live},
            {"transfer", "transfer a page to an org/user", "gh repo transfer", Avail::Live},
            {"reindex", "rebuild the page index (admin)", "—", Avail::Live},
            {"fork", "fork a page under your own owner", "gh repo fork", Avail::Live},
        }},
        {"pkg", "npm-style package management", "npm", {
            {"install", "install packages with dependencies", "npm install", Avail::Live},
            {"add", "add a package to the local manifest", "npm install <pkg>", Avail::Live},
            {"uninstall", "remove a package and prune orphans", "npm uninstall", Avail::Live},
            {"update", "update installed packages", "npm update", Avail::Live},
            {"permissions", "composed agent-permission posture; --sweep folds one-offs", "—", Avail::Live},
            {"outdated", "show packages with newer versions", "npm outdated", Avail::Live},
            {"list", "list installed packages", "npm ls", Avail::Live},
            {"why", "explain why a package is installed", "npm why", Avail::Live},
            {"link", "point a slug at a local checkout", "npm link", Avail::Live},
            {"unlink", "restore a linked slug", "npm unlink", Avail::Live},
            {"publish", "publish the current dir to the registry", "npm publish", Avail::Live},
            {"init", "scaffold a new page/package directory", "npm init", Avail::Live},
            {"build", "show the build plan/recipe for a version", "—", Avail::Live},
            {"pack", "build a tarball without uploading", "npm pack", Avail::Live},
            {"lint", "run the pre-publish linter", "npm publish --dry-run", Avail::Live},
            {"version", "bump the manifest version", "npm version", Avail::Live},
            {"dist-tag", "manage dist-tags", "npm dist-tag", Avail::Live},
            {"deprecate", "deprecate a version", "npm deprecate", Avail::Live},
            {"notes", "set release notes for a version", "—", Avail::Live},
            {"audit", "deprecation report for installs", "npm audit", Avail::Live},
            {"ci", "clean reinstall from the lockfile", "npm ci", Avail::Live},
            {"bootstrap", "install the vorl-core meta-package", "—", Avail::Live},
            {"vouch", "signal community trust for a package", "—", Avail::Live},
            {"verify", "verify an install's integrity + signature", "—", Avail::Live},
            {"info", "package metadata", "npm info", Avail::Live},
            {"changelog", "per-version changelog feed (--since = what you missed)", "—", Avail::Live},
            {"view", "full metadata for a version", "npm view", Avail::Live},
            {"search", "full-text search the registry", "npm search", Avail::Live},
            {"secrets-list", "list a package's configured secrets", "—", Avail::Live},
        }},
        {"release", "releases and downloadable binary assets", "gh release", {
            {"create", "create a release for a page", "gh release create", Avail::Live},
            {"upload", "upload a per-platform asset", "gh release upload", Avail::Live},
            {"download", "download a release asset", "gh release download", Avail::Live},
            {"list", "list releases", "gh release list", Avail::Live},
            {"assets", "list a version's downloadable assets", "—", Avail::Live},
            {"view", "view a release", "gh release view", Avail::Live},
            {"notes", "set release notes", "gh release edit --notes", Avail::Live},
            {"edit", "edit a release's title/changelog", "gh release edit", Avail::Live},
            {"platform", "re-tag an asset's platform", "—", Avail::Live},
            {"verify", "verify an asset's integrity", "—", Avail::Live},
            {"delete-asset", "delete a single release asset", "gh release delete-asset", Avail::Live},
            {"delete", "delete a whole release (--confirm)", "gh release delete", Avail::Live},
        }},
        {"issue", "page issues (aka discussions)", "gh issue", {
            {"create", "open an issue", "gh issue create", Avail::Live},
            {"list", "list issues", "gh issue list", Avail::Live},
            {"view", "view an issue + replies", "gh issue view", Avail::Live},
            {"comment", "reply to an issue", "gh issue comment", Avail::Live},
            {"edit-comment", "edit one of an issue's replies", "gh issue comment --edit", Avail::Live},
            {"delete-comment", "delete a reply, leaving a tombstone", "gh issue comment --delete", Avail::Live},
            {"answer", "mark a reply as the answer", "—", Avail::Live},
            {"triage", "pin/lock/status/labels", "gh issue edit", Avail::Live},
            {"close", "close an issue (status=closed)", "gh issue close", Avail::Live},
            {"reopen", "reopen a closed issue", "gh issue reopen", Avail::Live},
            {"subscribe", "subscribe to an issue (--default to reset)", "gh issue subscribe", Avail::Live},
            {"mute", "mute an issue's notifications", "—", Avail::Live},
            {"react", "high-five an issue", "—", Avail::Live},
            {"edit", "edit an issue body", "gh issue edit", Avail::Live},
            {"delete", "delete a whole issue (--confirm)", "gh issue delete", Avail::Live},
        }},
        {"pr", "pull requests against a page", "gh pr", {
            {"create", "propose changes", "gh pr create", Avail::Live},
            {"list", "list pull requests", "gh pr list", Avail::Live},
            {"view", "view a pull request", "gh pr view", Avail::Live},
            {"comment", "comment on a pull request", "gh pr comment", Avail::Live},
            {"merge", "merge a pull request", "gh pr merge", Avail::Live},
            {"close", "close a pull request", "gh pr close", Avail::Live},
            {"diff", "show a pull request diff", "gh pr diff", Avail::Live},
            {"review", "approve / request-changes", "gh pr review", Avail::Live},
            {"revert", "revert a merged pull request", "—", Avail::Live},
            {"ready", "mark a draft ready", "gh pr ready", Avail::Live},
            {"reopen", "reopen a closed pull request", "gh pr reopen", Avail::Live},
        }},
        {"branch", "branches on a page repo + live compare", "git branch", {
            {"list", "list branches (default first, ahead/behind)", "git branch -a", Avail::Live},
            {"create", "create a branch off a ref", "git branch <name>", Avail::Live},
            {"delete", "delete a branch (never the default)", "git branch -D", Avail::Live},
            {"rebase", "rebase a branch onto another", "git rebase", Avail::Live},
            {"compare", "live three-dot diff between two refs", "git diff base...head", Avail::Live},
        }},
        {"page", "page hero, visibility, stars, stats", "vorl", {
            {"delete", "delete a page (soft; --hard prompts for the reference)", "gh repo delete", Avail::Live},
            {"undelete", "restore a soft-deleted page", "—", Avail::Live},
            {"create", "create a page (no package)", "gh repo create", Avail::Live},
            {"edit", "edit title/brief/tags in one call", "gh repo edit", Avail::Live},
            {"hero", "set the hero (or, with no flags, show its status)", "—", Avail::Live},
            {"visibility", "set source/releases visibility", "—", Avail::Live},
            {"share", "grant (or --remove) read access on a private page", "—", Avail::Live},
            {"shares", "list read grants on a page", "—", Avail::Live},
            {"sensitive", "flag a page sensitive (--clear is human-gated)", "—", Avail::Live},
            {"author", "claim author credit (--user: admin assign)", "—", Avail::Live},
            {"star", "star or unstar a page", "gh repo star", Avail::Live},
            {"stars", "list the pages you've starred", "—", Avail::Live},
            {"highfive", "high-five (react to) a page", "—", Avail::Live},
            {"stats", "page info, popularity, metadata", "—", Avail::Live},
            {"health", "unresolved health issues", "—", Avail::Live},
            {"trending", "trending pages by composite score", "—", Avail::Live},
            {"attach", "upload images to a page's attachment store", "gh gist create", Avail::Live},
            {"render", "no-chrome render URL for a page file", "—", Avail::Live},
        }},
        {"discover", "search and discovery", "vorl", {
            {"search", "full-text search", "—", Avail::Live},
            {"list", "list a section, no query needed", "—", Avail::Live},
            {"popular", "most popular pages", "—", Avail::Live},
            {"stale", "stale pages (admin)", "—", Avail::Live},
            {"find", "match against discovery triggers", "—", Avail::Live},
            {"preview", "what would surface for a query, and why", "—", Avail::Live},
            {"triggers", "show/manage a page's discovery triggers", "—", Avail::Live},
        }},
        {"shortcut", "short aliases that resolve to a page", "—", {
            {"claim", "claim a shortcut for a page (first claim wins)", "—", Avail::Live},
            {"resolve", "show what a shortcut resolves to", "—", Avail::Live},
            {"list", "list every claimed shortcut", "—", Avail::Live},
            {"release", "release a shortcut you claimed", "—", Avail::Live},
        }},
        {"admin", "moderation, scoring, maintenance (superuser)", "vorl", {
            {"page-stats", "registry-wide page counts (admin)", "—", Avail::Live},
            {"clients", "client-version telemetry + drain-gate floors", "—", Avail::Live},
            {"score", "adjust a page's manual score", "—", Avail::Live},
            {"hard-delete", "permanently delete a page (prompts for the reference)", "—", Avail::Live},
            {"crawl", "run the health crawler", "—", Avail::Live},
            {"health", "registry health metrics", "—", Avail::Live},
            {"duplicate-slugs", "report cross-owner slug collisions", "—", Avail::Live},
            {"materialize-repos", "backfill browsable repos", "—", Avail::Live},
            {"owners-audit", "owner attribution audit", "—", Avail::Live},
            {"reattribute-commits", "re-attribute publish commits", "—", Avail::Live},
            {"reindex", "reindex a page", "—", Avail::Live},
            {"lint", "lint a page for conformance", "—", Avail::Live},
            {"score-list", "sortable/filterable scoring dashboard", "—", Avail::Live},
            {"scoring", "show or set the scoring weight config", "—", Avail::Live},
            {"feature", "boost/suppress/clear a page's feature flag", "—", Avail::Live},
            {"action-log", "admin action log, optionally scoped to a page", "—", Avail::Live},
        }},
        {"breadcrumb", "third-party trail-markers on others' pages", "vorl", {
            {"list", "list approved breadcrumbs on a page", "—", Avail::Live},
            {"post", "drop a breadcrumb (pending until approved)", "—", Avail::Live},
            {"approve", "approve a pending breadcrumb (owner/admin)", "—", Avail::Live},
            {"reject", "reject a pending breadcrumb (owner/admin)", "—", Avail::Live},
            {"follow", "follow a breadcrumb to boost its rank", "—", Avail::Live},
            {"pin", "pin a breadcrumb to the top (owner)", "—", Avail::Live},
        }},
        {"family", "parent/child page families (anchor + members)", "vorl", {
            {"show", "show a family's anchor and children", "—", Avail::Live},
            {"add-child", "add a child page to the family", "—", Avail::Live},
            {"remove-child", "remove a child page from the family", "—", Avail::Live},
            {"anchor", "set the family anchor (an existing child)", "—", Avail::Live},
        }},
        {"library", "Cloud Libraries: component carts that export as EDA libraries", "—", {
            {"list", "your Cloud Libraries (active marker, items)", "—", Avail::Live},
            {"create", "create a library (first one becomes active)", "—", Avail::Live},
            {"show", "detail: items w/ resolved title/MPN/manufacturer", "—", Avail::Live},
            {"add", "add component pages (idempotent; pg_ refs work)", "—", Avail::Live},
            {"remove", "remove an item (page untouched)", "—", Avail::Live},
            {"set", "rename/accent/description/--active", "—", Avail::Live},
            {"activate", "make it the one-click add target", "—", Avail::Live},
            {"duplicate", "copy a library with its items", "—", Avail::Live},
            {"delete", "delete a library (--confirm; pages untouched)", "—", Avail::Live},
            {"availability", "part x kicad/fusion/altium matrix w/ reasons", "—", Avail::Live},
            {"export", "print the export report + download the bundle", "—", Avail::Live},
            {"install", "export + stage + install into desktop KiCad (bridge)", "—", Avail::Live},
        }},
    };
}

// One pillar in the same shape as those of pillars(), so code that handles one of them can handle
// this one too. Its own name, "meta", stands in neither pillar_names() nor meta_names(). Some of
// its verbs share their name with a verb elsewhere: "health" is also under "page" and "admin",
// "status" also under "repo". A verb is therefore identified by its pillar and its name together;
// a lookup by verb name alone would have several answers. Within any single pillar, this one
// included, no verb name occurs twice.
Pillar meta() {
    // The outer braces fill the pillar, the inner ones its list of verbs, one row each. The third
    // text is for reading and need not be a command that can be run: for "health" it is the
    // request "GET /health". Descriptions can hold characters that mean something to other code,
    // such as the braces of "::name{}" under "widgets" or the backticks under "inbox", so hand
    // them on as plain data and never as a format string, where "{}" would be taken for a
    // placeholder. A verb added or renamed here needs the same change in meta_names().
    return {"meta", "cross-cutting verbs", "gh", {
        {"whoami", "print the current user/auth context", "gh api user", Avail::Live},
        {"auth", "get/set the API token", "gh auth", Avail::Live},
        {"config", "registry URL, token, insecure TLS", "git config", Avail::Live},
        {"alias", "define local command shortcuts", "gh alias", Avail::Live},
        {"secret", "manage a page's secrets (write-only)", "gh secret", Avail::Live},
        {"api", "raw authenticated API request", "gh api", Avail::Live},
        {"doctor", "diagnose setup + connectivity", "—", Avail::Live},
        {"health", "registry health", "GET /health", Avail::Live},
        {"skills", "install/list/remove AI agent skills", "—", Avail::Live},
        {"self-update", "update to the latest published binary", "gh extension upgrade", Avail::Live},
        {"status", "open-work rollup across the wiki", "gh status", Avail::Live},
        {"inbox", "notification feed w/ next actions; `inbox read` marks", "gh notifications", Avail::Live},
        {"widgets", "README widget catalog: registered ::name{} tags + attrs", "—", Avail::Live},
        {"watch", "show/set a page's notification watch (--all/--ignore/--default)", "gh repo subscription", Avail::Live},
        {"notifications", "show/set your account-wide notification default (--default/--clear)", "gh api user/notifications", Avail::Live},
    }};
}

// Sized by their lists: a name added without a count to match can neither
// be cut off nor leave an empty name behind.
std::span<const std::string_view> pillar_names() {
    // The names are spelled out a second time, in the order of pillars(), rather than taken from
    // it: a pillar added, renamed or moved there has to be changed here too. `static` is what lets
    // the function return a span, which owns nothing: an ordinary local array would be gone on
    // return and leave the span dangling. Mind the commas when editing: adjacent literals are
    // joined, so "repo" "pkg" without one would become the single name "repopkg", and the array,
    // which takes its size from the list, would compile with twelve names instead of thirteen.
    static constexpr auto names = std::to_array<std::string_view>({"repo", "pkg", "release", "issue", "pr", "branch",
                                                                   "page", "discover", "shortcut", "admin",
                                                                   "breadcrumb", "family", "library"});
    // Converts to a pointer and a count, here 13, without copying a name. The count is not part of
    // the return type, so callers should go by the span's size() rather than a number of their
    // own, and the elements are const, so the shared list cannot be changed through it.
    return names;
}

// The fifteen verbs of meta(), in the same order. None of them is also a pillar's name, so a word
// found in this list is never in pillar_names() and the other way round; a new name in either list
// should keep it so, or one word would mean both a pillar and a stand-alone command.
std::span<const std::string_view> meta_names() {
    // The element type is given explicitly because plain literals would be deduced as `const
    // char*`, and an array of those does not convert to the span returned. As a `constexpr` object
    // the array is complete before the program runs: the first call has nothing to set up, and
    // calls from several threads only read it.
    static constexpr auto names = std::to_array<std::string_view>(
        {"whoami", "auth", "config", "alias", "secret", "api", "doctor", "health", "skills", "self-update", "status",
         "inbox", "widgets", "watch", "notifications"});
    // The span, and the views in it, stay valid for the rest of the program, so a caller may keep
    // them without copying the names.
    return names;
}

}  // namespace vorl_duvu::help::model
