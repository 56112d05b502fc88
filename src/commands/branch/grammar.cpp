// The `branch` verbs' grammar builders and readers.

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/branch/branch.hpp"

namespace vorl_duvu::commands::branch {

using cli::Arg;

namespace {

// Shared by the verbs that act on one named branch, so they differ only in the help text. Being
// required, it lets the readers take "name" as plain text.
Arg name_arg(std::string help) { return Arg::positional("name").value_name("NAME").required().help(std::move(help)); }

}  // namespace

cli::Command List::grammar() {
    return cli::Command("list")
        .about("List a page repo's branches (default first; ahead/behind vs the default) [git branch -a]")
        .arg(args::page_reference());
}
// The key "reference" has to match the argument that page_reference() declares.
List List::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

// The two positionals are taken in the order they are added here: the page first, then the branch
// name.
cli::Command Create::grammar() {
    return cli::Command("create")
        .about("Create a branch off a ref (default: HEAD of the default branch) [git branch <name> <from>]")
        .arg(args::page_reference())
        .arg(name_arg("The new branch name"))
        .arg(Arg::option("from").value_name("FROM").help(
            "Ref to branch off: a branch, tag, or sha (default: the default branch's HEAD)"));
}
// Required arguments are read with text(), while the optional --from goes through get_text(),
// which keeps "not given" apart from a value.
Create Create::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("name"), verb.get_text("from")};
}

// The refusal to delete the default branch is only announced here; delete_branch sends the request
// without checking the name itself.
cli::Command Delete::grammar() {
    return cli::Command("delete")
        .about("Delete a branch (the default branch is refused) [git branch -D]")
        .arg(args::page_reference())
        .arg(name_arg("The branch to delete"));
}
Delete Delete::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("name")}; }

// With no --onto the choice of target is left to the server, which is why the default appears only
// in the help text and is not set on the argument.
cli::Command Rebase::grammar() {
    return cli::Command("rebase")
        .about("Rebase a branch onto another (default: onto the default branch) [git rebase]")
        .arg(args::page_reference())
        .arg(name_arg("The branch to rebase"))
        .arg(Arg::option("onto").value_name("ONTO").help("Ref to rebase onto (default: the default branch)"));
}
// The brace order follows the fields of Rebase: reference, name, onto.
Rebase Rebase::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("name"), verb.get_text("onto")};
}

// The head is an option yet required, since both refs are named by flags and only the base has a
// default to fall back on.
cli::Command Compare::grammar() {
    return cli::Command("compare")
        .about("Live diff between two refs, three-dot (merge-base..head), like a PR diff [git diff base...head]")
        .arg(args::page_reference())
        .arg(Arg::option("head").value_name("HEAD").required().help("The head ref (branch, tag, or sha)"))
        .arg(Arg::option("base").value_name("BASE").help("The base ref (default: the default branch)"))
        .arg(Arg::flag("stat").help("Print just the diff stat, not the full patch"));
}
// An absent --base stays unset and is passed on that way to the query builder; --stat reads as
// false when it is not given.
Compare Compare::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("head"), verb.get_text("base"), verb.flag("stat")};
}

}  // namespace vorl_duvu::commands::branch
