// The `issue` verbs' grammar builders and readers, and the value types of
// --category and --status.

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/issue/issue.hpp"

namespace vorl_duvu::commands::issue {

using cli::Arg;

namespace {

// Describes the command line of the issue verbs and reads a parsed line back into their records.
// For each verb, grammar() declares the arguments and from_matches() fetches them by the same
// names, so a name changed in one has to change in the other. The two choice tables serve three
// uses at once: the values offered, the reading of the option into an enum, and the word sent to
// the registry. Arguments shared by several verbs come from the small builders, mostly with the
// help text left to the caller.
constexpr args::Choices<DiscussionCategory, 5> kCategories = {{
    {DiscussionCategory::BugReport, "bug-report"},
    {DiscussionCategory::FeatureRequest, "feature-request"},
    {DiscussionCategory::QAndA, "q-and-a"},
    {DiscussionCategory::General, "general"},
    {DiscussionCategory::ShowAndTell, "show-and-tell"},
}};
// The order here is the order in which issue_status_value_names, and through it the --status
// option, lists the words.
constexpr args::Choices<DiscussionStatus, 2> kStatuses = {{
    {DiscussionStatus::Open, "open"},
    {DiscussionStatus::Closed, "closed"},
}};

// The accepted values are built from kCategories, so a new table entry is offered without a change
// here. Only q-and-a gets a note; the others get an empty one.
Arg category_arg(std::string help) {
    std::vector<cli::PossibleValue> values;
    for (const auto& [value, text] : kCategories)
        values.push_back(
            {std::string(text), value == DiscussionCategory::QAndA ? "Shown as \"question\" in the UI" : ""});
    return Arg::option("category").value_name("CATEGORY").possible_values(std::move(values)).help(std::move(help));
}

// The names come back as a fresh vector that lives until the loop ends, so each string can be
// moved out instead of copied.
Arg status_arg(std::string help) {
    std::vector<cli::PossibleValue> values;
    for (auto& name : issue_status_value_names()) values.push_back({std::move(name)});
    return Arg::option("status").value_name("STATUS").possible_values(std::move(values)).help(std::move(help));
}

// The parser takes any text here. Refusing a bare number is left to resolve_issue_id when the verb
// runs, since `view` may pair this argument with a separate number.
Arg id_arg() {
    return Arg::positional("id").value_name("ID").required().help(
        "Issue address: <owner>/<slug>#<n> or a pasted issue URL. Bare numbers are REFUSED: they are per-page "
        "ordinals, not global ids");
}

// Any text parses; the verbs pass it through require_route_element before they put it into a
// route.
Arg reply_id_arg(std::string help) {
    return Arg::positional("reply_id").value_name("REPLY_ID").required().help(std::move(help));
}

// The argument is stored as "images" but typed as --image, once per picture. Readers and
// required_unless lists must use the stored name.
Arg images_arg(std::string help) {
    return Arg::option("images").long_name("image").value_name("IMAGES").repeatable().help(std::move(help));
}

// Stored as "files" and typed as --file, in the same way as images_arg.
Arg files_arg(std::string help) {
    return Arg::option("files").long_name("file").value_name("FILES").repeatable().help(std::move(help));
}

// Only comment and edit take this option, and they look at it only when something is attached.
// create needs none because its reference already names the page.
Arg page_arg(std::string help) { return Arg::option("page").value_name("PAGE").help(std::move(help)); }

// These shared texts are views, while the argument builders take a std::string, hence the explicit
// conversion at each use.
constexpr std::string_view kBodyFileHelp = "Read the body from a file (long or multi-line bodies)";
constexpr std::string_view kImagesHelp = "Attach an image (repeatable): uploads and embeds each URL in flag order";
constexpr std::string_view kFilesHelp =
    "Attach any-type files (repeatable): logs, patches, CAD, archives...; embeds a [name](url) link per file, in "
    "flag order (after images)";
constexpr std::string_view kReplyIdHelp = "Reply id (from `issue view <id>`)";

}  // namespace

// The word goes into create's request and list's query, so renaming a table entry changes the
// requests as well as the command line.
std::string_view category_text(DiscussionCategory category) { return args::choice_word(kCategories, category); }

// list and triage send this word. close and reopen write "closed" and "open" out themselves, so a
// change to kStatuses does not reach them.
std::string_view status_text(DiscussionStatus status) { return args::choice_word(kStatuses, status); }

std::vector<std::string> issue_status_value_names() { return args::choice_words(kStatuses); }

// The body is not required, unlike in comment: an issue may consist of a title alone, and create()
// then sends no "body" field.
cli::Command Create::grammar() {
    return cli::Command("create")
        .about("Open an issue on a page [gh issue create]")
        .arg(args::page_reference())
        .arg(Arg::option("title").value_name("TITLE").required().help("Title text"))
        .arg(args::inline_body())
        .arg(args::body_file(std::string(kBodyFileHelp)))
        .arg(category_arg("Omit to let the server default it to general"))
        .arg(images_arg(std::string(kImagesHelp)))
        .arg(files_arg(std::string(kFilesHelp)));
}
// The braces fill the fields by position, in the order issue.hpp declares them. body and body_file
// have the same type, as do images and files, so swapping such a pair would still compile and mix
// up the options. text() reads the required arguments, get_text() those that may be absent.
Create Create::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"),
            verb.text("title"),
            verb.get_text("body"),
            verb.get_text("body_file"),
            args::read_choice(verb, "category", kCategories),
            verb.texts("images"),
            verb.texts("files")};
}

cli::Command List::grammar() {
    return cli::Command("list")
        .about("List a page's issues [gh issue list]")
        .arg(args::page_reference())
        .arg(status_arg("Filter by status (a typo'd filter used to return the wrong rows)"))
        .arg(category_arg("Filter by category (a typo'd filter would silently match nothing)"));
}
// The two filters have different enum types, so unlike the strings in Create they cannot be
// swapped unnoticed.
List List::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), args::read_choice(verb, "status", kStatuses),
            args::read_choice(verb, "category", kCategories)};
}

// With the second positional, `view <owner>/<slug> 12` takes the first one as the page and 12 as
// the number on it; without it the first must be a full issue address.
cli::Command View::grammar() {
    return cli::Command("view")
        .about("View an issue + replies [gh issue view]")
        .arg(id_arg())
        .arg(Arg::positional("number").value_name("NUMBER").help("Per-page issue number when `id` is <owner>/<slug>"));
}
View View::from_matches(const cli::Matches& verb) { return {verb.text("id"), verb.get_text("number")}; }

// Only a body file lifts the need for a body. Attachments do not, in contrast to edit, because a
// new reply has no earlier text to append them to.
cli::Command Comment::grammar() {
    return cli::Command("comment")
        .about("Reply to an issue [gh issue comment]")
        .arg(id_arg())
        .arg(args::inline_body().required_unless({"body_file"}))
        .arg(args::body_file("Read the reply body from a file (long or multi-line bodies)"))
        .arg(Arg::option("parent_reply_id")
                 .long_name("parent")
                 .value_name("PARENT_REPLY_ID")
                 .help("Reply id to respond under (threads one level deep)"))
        .arg(images_arg(std::string(kImagesHelp)))
        .arg(files_arg(std::string(kFilesHelp)))
        .arg(page_arg(
            "Override the page <owner>/<slug> for the attachment (auto-resolved from the discussion otherwise)"));
}
// body, body_file and parent_reply_id stand side by side with one type, and page comes last with
// that type too, so the order must follow the struct.
Comment Comment::from_matches(const cli::Matches& verb) {
    return {verb.text("id"),      verb.get_text("body"), verb.get_text("body_file"), verb.get_text("parent_reply_id"),
            verb.texts("images"), verb.texts("files"),   verb.get_text("page")};
}

cli::Command Answer::grammar() {
    return cli::Command("answer")
        .about("Mark a reply as the answer")
        .arg(id_arg())
        .arg(reply_id_arg("Reply id, from `issue view <address>`"));
}
Answer Answer::from_matches(const cli::Matches& verb) { return {verb.text("id"), verb.text("reply_id")}; }

// Pin and lock each have two flags so that giving neither can be told from asking for false;
// triage_body then leaves the field out.
cli::Command Triage::grammar() {
    return cli::Command("triage")
        .about("Pin / lock / set status / set labels (triage)")
        .arg(id_arg())
        .arg(status_arg("Set status: open | closed"))
        .arg(Arg::flag("pin").help("Pin the issue to the top of the list"))
        .arg(Arg::flag("unpin").help("Unpin the issue"))
        .arg(Arg::flag("lock").help("Lock the thread (no new replies)"))
        .arg(Arg::flag("unlock").help("Unlock the thread"))
        .arg(Arg::option("labels").long_name("label").value_name("LABELS").repeatable().help(
            "Replace the label set (comma-separated)"));
}
// Four bools in a row: only their order ties each flag to its field. Labels are passed on unsplit,
// since triage_body does the splitting at commas.
Triage Triage::from_matches(const cli::Matches& verb) {
    return {verb.text("id"),     args::read_choice(verb, "status", kStatuses),
            verb.flag("pin"),    verb.flag("unpin"),
            verb.flag("lock"),   verb.flag("unlock"),
            verb.texts("labels")};
}

// Without --default the verb sends the state "subscribed", with it "default".
cli::Command Subscribe::grammar() {
    return cli::Command("subscribe")
        .about("Subscribe to an issue's notifications [gh issue subscribe]")
        .arg(id_arg())
        .arg(Arg::flag("default").help(
            "Reset to the default instead (participating if you've participated, else none)"));
}
Subscribe Subscribe::from_matches(const cli::Matches& verb) { return {verb.text("id"), verb.flag("default")}; }

cli::Command Mute::grammar() { return cli::Command("mute").about("Mute an issue's notifications").arg(id_arg()); }
Mute Mute::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

// The comment is optional; when it is absent, close() sends only the status change.
cli::Command Close::grammar() {
    return cli::Command("close")
        .about("Close an issue (triage status=closed) [gh issue close]")
        .arg(id_arg())
        .arg(Arg::option("comment").short_name('c').value_name("COMMENT").help(
            "Post a closing comment first, then close (like `gh issue close`)"));
}
Close Close::from_matches(const cli::Matches& verb) { return {verb.text("id"), verb.get_text("comment")}; }

cli::Command Reopen::grammar() {
    return cli::Command("reopen").about("Reopen a closed issue (triage status=open) [gh issue reopen]").arg(id_arg());
}
Reopen Reopen::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

// A note is accepted with --remove too, and react() sends it in either case.
cli::Command React::grammar() {
    return cli::Command("react")
        .about("React (high-five) to an issue")
        .arg(id_arg())
        .arg(Arg::flag("remove").help("Remove/undo instead of add"))
        .arg(Arg::option("note").value_name("NOTE").help("Optional short note attached to the reaction"));
}
React React::from_matches(const cli::Matches& verb) {
    return {verb.text("id"), verb.flag("remove"), verb.get_text("note")};
}

// Any one of a body file, an image or a file lifts the need for a body. With attachments alone,
// edit() fetches the present text and appends to it, so the issue keeps what it said.
cli::Command Edit::grammar() {
    return cli::Command("edit")
        .about("Edit an issue body; --image appends (rewrite images via --body) [gh issue edit]")
        .arg(id_arg())
        .arg(args::inline_body().required_unless({"body_file", "images", "files"}))
        .arg(args::body_file(std::string(kBodyFileHelp)))
        .arg(images_arg("Attach an image (repeatable): APPENDS to the body being written; to replace images, pass "
                        "the corrected full body via --body/--body-file"))
        .arg(files_arg(
            "Attach any-type files (repeatable): APPENDS a [name](url) link per file, after any --image embeds"))
        .arg(page_arg("Page override for the attachment (auto-resolved from the issue otherwise)"));
}
Edit Edit::from_matches(const cli::Matches& verb) {
    return {verb.text("id"),      verb.get_text("body"), verb.get_text("body_file"),
            verb.texts("images"), verb.texts("files"),   verb.get_text("page")};
}

// A reply edit takes no attachments, so the new text must come from the body or the body file.
cli::Command EditComment::grammar() {
    return cli::Command("edit-comment")
        .about("Edit one of an issue's replies [gh issue comment --edit]")
        .arg(id_arg())
        .arg(reply_id_arg(std::string(kReplyIdHelp)))
        .arg(args::inline_body().required_unless({"body_file"}))
        .arg(args::body_file(std::string(kBodyFileHelp)));
}
EditComment EditComment::from_matches(const cli::Matches& verb) {
    return {verb.text("id"), verb.text("reply_id"), verb.get_text("body"), verb.get_text("body_file")};
}

cli::Command DeleteComment::grammar() {
    return cli::Command("delete-comment")
        .about("Delete one of an issue's replies, leaving a tombstone [gh issue comment --delete]")
        .arg(id_arg())
        .arg(reply_id_arg(std::string(kReplyIdHelp)));
}
// Both values are plain strings, so their order alone keeps the reply id from being resolved as
// the issue address.
DeleteComment DeleteComment::from_matches(const cli::Matches& verb) { return {verb.text("id"), verb.text("reply_id")}; }

// The parser does not demand --confirm. delete_issue checks it, so that the refusal can name the
// issue and say what would be lost.
cli::Command Delete::grammar() {
    return cli::Command("delete")
        .about("Delete a whole issue (--confirm) [gh issue delete]")
        .arg(id_arg())
        .arg(Arg::flag("confirm").help("Deleting an issue removes it and every reply for everyone"));
}
Delete Delete::from_matches(const cli::Matches& verb) { return {verb.text("id"), verb.flag("confirm")}; }

}  // namespace vorl_duvu::commands::issue
