// The `repo` verbs' grammar builders and readers, in help order.

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/repo/repo.hpp"

namespace vorl_duvu::commands::repo {

using cli::Arg;
using cli::Command;

namespace {

// The HEAD in this text is wording only: no default value is set on the option, so a missing ref
// reaches the verbs as an empty optional and the request simply carries no ref.
constexpr const char* kRefHelp = "Git ref: branch, tag, or commit (default: HEAD)";
constexpr const char* kPathHelp = "Repo-relative file path (e.g. docs/hero.png)";

// The id is "git_ref" while the user types --ref, so each reader must ask for "git_ref"; asking
// for "ref" would miss the value. A verb whose default is worded differently passes its own help
// text, as download does.
Arg ref_option(const char* help = kRefHelp) { return Arg::option("git_ref").long_name("ref").help(help); }
// Shared by show and rm. Being required, it is read with text() and not get_text(), so those two
// verbs hold a plain string for the path.
Arg repo_path() { return Arg::positional("path").required().help(kPathHelp); }

}  // namespace

// The directory gets no default here because it depends on the reference. It stays an empty
// optional, and the dispatcher fills in the slug through default_clone_dir.
Command Clone::grammar() {
    return Command("clone")
        .about(
            "Copy a page's files into a local directory (files-only working copy: no .git, no history -- the wiki "
            "exposes no git wire protocol by design; pair with `repo push` for the edit loop) [git clone]")
        .arg(args::page_reference())
        .arg(Arg::option("dir").help("Target directory (default: the slug)"))
        .arg(ref_option());
}
// Values are handed over by position, here and in the readers below, so their order must follow
// the struct. dir and git_ref are both optional strings: swapping them would still compile and
// would clone into a directory named after the ref.
Clone Clone::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.get_text("dir"), verb.get_text("git_ref")};
}

// Takes the shared ref option but replaces its help text. --out and --extract are independent in
// this grammar: nothing here stops a user giving both, so the choice between them falls to
// download_archive.
Command Download::grammar() {
    return Command("download")
        .about(
            "One-shot whole-repo ZIP: get the files OUT and go (streamed, any size; for the edit-and-push loop use "
            "`repo clone` instead) [git archive]")
        .arg(args::page_reference())
        .arg(ref_option("Branch, tag, or sha (default branch otherwise)"))
        .arg(Arg::option("out").short_name('o').help(
            "Output zip path (default: the server's filename, <slug>.zip or <slug>-<ref>.zip)"))
        .arg(Arg::option("extract").help("Unpack into this directory and discard the zip"));
}
// git_ref, out and extract are three optional strings in a row, which makes their order here the
// one thing the compiler cannot check.
Download Download::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.get_text("git_ref"), verb.get_text("out"), verb.get_text("extract")};
}

// Unlike clone, the directory has a default, ".", so pull without --dir works on the current
// directory and the reader can take a plain string.
Command Pull::grammar() {
    return Command("pull")
        .about(
            "Refresh a working copy: fetches only files whose blob hash changed; a fresh/empty dir takes one "
            "streamed whole-repo archive [git pull]")
        .arg(args::page_reference())
        .arg(Arg::option("dir").default_value(".").help("Working-copy directory (default: the current one)"))
        .arg(ref_option());
}
// dir is read with text() because the default value guarantees one; ref has no default and stays
// optional.
Pull Pull::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("dir"), verb.get_text("git_ref")};
}

// The page reference is made optional here, the only verb in this table to do so, which is why its
// reader uses get_text() for it. `repo commit` reaches the same verb through the visible alias.
Command Push::grammar() {
    return Command("push")
        .about("Commit + push files to a page's repo [git commit/push]")
        .visible_alias("commit")
        .arg(args::page_reference().required(false))
        .arg(Arg::option("files").required().multiple_values().repeatable().help(
            "Specific files to include (repeatable); default: everything changed"))
        .arg(Arg::option("message").short_name('m').help(
            "Commit message (page edits reuse it as the changelog, verbatim)"))
        .arg(Arg::option("branch").help(
            "Commit onto this branch instead of the default. The branch must exist (`branch create` first). Nothing "
            "on the live page changes until a PR merges it into the default branch"));
}
// files is read with texts(), which gathers the values of a repeated --files and of several values
// after one --files into a single list.
Push Push::from_matches(const cli::Matches& verb) {
    return {verb.get_text("reference"), verb.texts("files"), verb.get_text("message"), verb.get_text("branch")};
}

Command Show::grammar() {
    return Command("show")
        .about("Print a file at a ref [git show]")
        .arg(args::page_reference())
        .arg(repo_path())
        .arg(ref_option());
}
Show Show::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("path"), verb.get_text("git_ref")};
}

// The limit is declared as an unsigned 64-bit number, and the reader must use the matching
// get_u64(). Without the option no limit is sent.
Command Log::grammar() {
    return Command("log")
        .about("Commit history [git log]")
        .arg(args::page_reference())
        .arg(Arg::option("limit").u64().help("Maximum rows to return"));
}
Log Log::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.get_u64("limit")}; }

Command Status::grammar() {
    return Command("status").about("Page status / detail [git status]").arg(args::page_reference());
}
Status Status::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

Command Contributors::grammar() {
    return Command("contributors").about("List contributors [git shortlog]").arg(args::page_reference());
}
Contributors Contributors::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

Command Rm::grammar() {
    return Command("rm").about("Remove a file from the repo [git rm]").arg(args::page_reference()).arg(repo_path());
}
Rm Rm::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("path")}; }

// The grammar only offers the switches. The refusal without --confirm sits in delete_page, and the
// typed reference for --hard is checked by the hard delete helper, so loosening or tightening
// either rule is not done here.
Command Delete::grammar() {
    return Command("delete")
        .about("Soft-delete a page (--hard permanently: prompts for the exact reference) [gh repo delete]")
        .arg(args::page_reference())
        .arg(args::confirm_switch())
        .arg(Arg::flag("hard").help(
            "HARD delete: unrecoverable, repos and tarballs are not in backups; prefer the soft delete or repo "
            "transfer. Prompts for the exact <owner>/<slug> (type, paste, or pipe it)"))
        .arg(args::confirm_hard_with_hard());
}
// "confirm" and "confirm_hard" are the ids of the arguments built by the shared helpers in args;
// renaming them there breaks this reader.
Delete Delete::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.flag("confirm"), verb.flag("hard"), verb.get_text("confirm_hard")};
}

// The flag is not required, so a plain undelete is still sent. It is then the server that refuses,
// with the details named in the help text.
Command Undelete::grammar() {
    return Command("undelete")
        .about("Restore a soft-deleted page")
        .arg(args::page_reference())
        .arg(Arg::flag("confirm_not_bloat")
                 .help("Assert the page is NOT resurrected bloat: a soft-delete is often a judgment someone already "
                       "made. Without this the server discloses who deleted it and when, and refuses "
                       "(UNDELETE_NEEDS_CONFIRM)"));
}
Undelete Undelete::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.flag("confirm_not_bloat")};
}

// Neither destination is marked required and the two are not declared exclusive. The verb itself
// throws when both are missing, and takes the org when both are given.
Command Transfer::grammar() {
    return Command("transfer")
        .about("Transfer a page to an org or user [gh repo transfer]")
        .arg(args::page_reference())
        .arg(Arg::option("to_org").help("Destination org, by HANDLE (e.g. vorl), never display name"))
        .arg(Arg::option("to_user").help("Destination user, by HANDLE, never display name"));
}
Transfer Transfer::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.get_text("to_org"), verb.get_text("to_user")};
}

Command Reindex::grammar() {
    return Command("reindex").about("Rebuild a page's index from its repo (admin)").arg(args::page_reference());
}
Reindex Reindex::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

// Uses two positionals of its own, not the shared page reference: the first word is the current
// slug and the second the new one, so their order of declaration is part of the command line.
Command Rename::grammar() {
    return Command("rename")
        .about("Rename a page slug; the old slug 301s everywhere afterward [gh repo rename]")
        .arg(Arg::positional("from").required().help("Current slug: <owner>/<slug>"))
        .arg(Arg::positional("to").required().help("New slug (same owner; old URLs 301 on reads)"));
}
Rename Rename::from_matches(const cli::Matches& verb) { return {verb.text("from"), verb.text("to")}; }

// Without --org the owner is left out of the request, and the page goes to the caller's own
// handle.
Command Fork::grammar() {
    return Command("fork")
        .about("Fork a page (source-only) under your own owner, or into an org")
        .arg(args::page_reference())
        .arg(Arg::option("org").help("Fork into an org you belong to (default: your own handle)"));
}
Fork Fork::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.get_text("org")}; }

}  // namespace vorl_duvu::commands::repo
