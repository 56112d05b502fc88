// The `pr` verbs' grammar builders and readers, and the list verb's status
// filter.

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/pr/pr.hpp"

namespace vorl_duvu::commands::pr {

using cli::Arg;

namespace {

// Declares what each `pr` verb accepts on the command line and turns the parsed matches into that
// verb's record. Every verb has a pair: grammar() names its arguments, and from_matches() reads
// the same ids back and fills the struct by position, so an id changed on one side must change on
// the other. The builders shared by several verbs come first. The status table serves the list
// verb three ways: the words offered, the choice read back and the text of a filter value.
constexpr args::Choices<PrStatusFilter, 3> kStatuses = {{
    {PrStatusFilter::Open, "open"},
    {PrStatusFilter::Merged, "merged"},
    {PrStatusFilter::Closed, "closed"},
}};

// Stored under "id", which the readers of these verbs look up. The address stays plain text here,
// because telling its forms apart can take a request; merge and the review verbs pass it to
// resolve_pr_id when they run.
Arg id_arg() {
    return Arg::positional("id").value_name("ID").required().help(
        "PR address: <owner>/<slug>#<n> where <n> is the PR's per-page number (what the page and your inbox show), a "
        "pasted PR URL, or a bare global id");
}

Arg body_file_arg() { return args::body_file("Read the body from a file (multi-line, backticks, $() all safe)"); }

// For the verbs that take nothing but the address: view, close, diff, revert, ready and reopen. A
// verb that needs another argument builds its own command, as merge does.
cli::Command by_id(std::string name, std::string about) {
    return cli::Command(std::move(name)).about(std::move(about)).arg(id_arg());
}

}  // namespace

std::string_view status_text(PrStatusFilter status) { return args::choice_word(kStatuses, status); }

std::vector<std::string> pr_status_value_names() { return args::choice_words(kStatuses); }

cli::Command Create::grammar() {
    // The rules on the arguments leave exactly one source for the change: --files is required
    // unless --from is given, and --from conflicts with --files. --base needs --from, so `--files
    // a.md --base main` is refused. The rules refer to argument ids, not flags: --from is known to
    // them as "source_branch".
    return cli::Command("create")
        .about("Propose changes: from a branch (--from) or as a file set (--files) [gh pr create]")
        .arg(args::page_reference())
        .arg(Arg::option("title").value_name("TITLE").required().help("Title text"))
        .arg(args::inline_body())
        .arg(body_file_arg())
        .arg(Arg::flag("draft").help("Open as a draft (merge is blocked until `pr ready`)"))
        .arg(Arg::option("source_branch")
                 .long_name("from")
                 .value_name("SOURCE_BRANCH")
                 .conflicts_with("files")
                 .help("Branch PR: the source branch (must exist and differ from base). Merges as a true 2-parent "
                       "merge commit; the branch auto-deletes on a clean merge"))
        .arg(Arg::option("base_branch")
                 .long_name("base")
                 .value_name("BASE_BRANCH")
                 .requires_arg("source_branch")
                 .help("Branch PR: the base branch to merge into (default: the repo's default branch)"))
        .arg(Arg::option("files")
                 .value_name("FILES")
                 .multiple_values()
                 .repeatable()
                 .required_unless({"source_branch"})
                 .help("File-set PR: local files whose contents become the proposed change"));
}
Create Create::from_matches(const cli::Matches& verb) {
    // Filled by position in the order of the struct's fields. Several neighbours share a type,
    // such as body and body_file, so two swapped values would still compile and end up in the
    // wrong field.
    return {verb.text("reference"),       verb.text("title"), verb.get_text("body"),
            verb.get_text("body_file"),   verb.flag("draft"), verb.get_text("source_branch"),
            verb.get_text("base_branch"), verb.texts("files")};
}

cli::Command List::grammar() {
    std::vector<cli::PossibleValue> values;
    // The offered words come from kStatuses, the table from_matches also reads with, so a status
    // added there is both accepted and understood.
    for (auto& name : pr_status_value_names()) values.push_back({std::move(name)});
    return cli::Command("list")
        .about("List pull requests [gh pr list]")
        .arg(args::page_reference())
        .arg(Arg::option("status")
                 .value_name("STATUS")
                 .possible_values(std::move(values))
                 .help("Filter by state (a typo'd filter used to return the wrong rows)"));
}
List List::from_matches(const cli::Matches& verb) {
    // The filter is optional: `--status merged` gives PrStatusFilter::Merged, and without the flag
    // the field holds no value.
    return {verb.text("reference"), args::read_choice(verb, "status", kStatuses)};
}

cli::Command View::grammar() { return by_id("view", "View a pull request [gh pr view]"); }
View View::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

cli::Command Comment::grammar() {
    // The inline body is required unless body_file is given; images or files alone do not lift
    // that rule.
    return cli::Command("comment")
        .about("Comment on a pull request [gh pr comment]")
        .arg(id_arg())
        .arg(args::inline_body().required_unless({"body_file"}))
        .arg(body_file_arg())
        .arg(Arg::option("images").long_name("image").value_name("IMAGES").repeatable().help(
            "Attach an image (repeatable): uploads and embeds each URL in flag order"))
        .arg(Arg::option("files").long_name("file").value_name("FILES").repeatable().help(
            "Attach any-type files (repeatable): embeds a [name](url) link per file, in flag order (after images)"))
        .arg(Arg::option("page").value_name("PAGE").help(
            "Override the page <owner>/<slug> for the attachment (auto-resolved from the PR otherwise)"));
}
Comment Comment::from_matches(const cli::Matches& verb) {
    // Images and files are read by their plural ids, although the flags are --image and --file.
    // They stay two separate lists, so the order between an image and a file on the command line
    // is not kept.
    return {verb.text("id"),      verb.get_text("body"), verb.get_text("body_file"),
            verb.texts("images"), verb.texts("files"),   verb.get_text("page")};
}

cli::Command Merge::grammar() {
    return cli::Command("merge")
        .about("Merge a pull request; a branch PR lands as a true 2-parent merge commit [gh pr merge]")
        .arg(id_arg())
        .arg(Arg::flag("keep_branch")
                 .help("Branch PR: keep the source branch after a clean merge (default: auto-delete it)"));
}
Merge Merge::from_matches(const cli::Matches& verb) { return {verb.text("id"), verb.flag("keep_branch")}; }

cli::Command Close::grammar() { return by_id("close", "Close a pull request [gh pr close]"); }
Close Close::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

cli::Command Diff::grammar() { return by_id("diff", "Show a pull request diff [gh pr diff]"); }
Diff Diff::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

cli::Command Review::grammar() {
    // Neither flag is required and neither excludes the other at this level. review() refuses a
    // call with neither and sends "request-changes" when both are set.
    return cli::Command("review")
        .about("Approve / request changes [gh pr review]")
        .arg(id_arg())
        .arg(Arg::flag("approve").help("Submit as an approval"))
        .arg(Arg::flag("request_changes").help("Submit as request-changes"))
        .arg(args::inline_body())
        .arg(body_file_arg());
}
Review Review::from_matches(const cli::Matches& verb) {
    return {verb.text("id"), verb.flag("approve"), verb.flag("request_changes"), verb.get_text("body"),
            verb.get_text("body_file")};
}

cli::Command Revert::grammar() { return by_id("revert", "Revert a merged pull request"); }
Revert Revert::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

cli::Command Ready::grammar() { return by_id("ready", "Mark a draft ready [gh pr ready]"); }
Ready Ready::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

cli::Command Reopen::grammar() { return by_id("reopen", "Reopen a closed pull request [gh pr reopen]"); }
Reopen Reopen::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

}  // namespace vorl_duvu::commands::pr
