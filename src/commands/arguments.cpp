/*
 * Builds argument definitions that a command can add to its grammar, so that the same argument
 * keeps the same name and help text wherever it is used. Some refer to other arguments by name,
 * and those names have to match the ones the command declares.
 */
#include "commands/arguments.hpp"

namespace vorl_duvu::commands::args {

cli::Arg page_reference() {
    return cli::Arg::positional("reference")
        .value_name("REFERENCE")
        .required()
        .help(
            "Page reference: <owner>/<slug>, a bare unambiguous slug, or a pg_ public id (rename-proof; shown as "
            "\"Permanent link\" on the page)");
}

cli::Arg confirm_switch() {
    return cli::Arg::flag("confirm").help(
        "Required for this destructive action; re-run with --confirm once you are sure");
}

cli::Arg confirm_hard_with_hard() {
    return cli::Arg::option("confirm_hard")
        .value_name("OWNER/SLUG")
        .requires_arg("hard")
        .help(
            "Skip the --hard prompt by passing the exact <owner>/<slug> (or the page URL) here; for scripts and "
            "--json");
}

cli::Arg inline_body() {
    return cli::Arg::option("body")
        .short_name('b')
        .value_name("BODY")
        .conflicts_with("body_file")
        .help(
            "Inline LITERAL body text (gh's @file shorthand does NOT expand here); use --body-file for file contents, "
            "multi-line bodies, or anything with backticks/$()");
}

// The caller supplies the help text, unlike in the other functions here; it is taken by value and
// moved into the argument.
cli::Arg body_file(std::string help) {
    return cli::Arg::option("body_file").value_name("BODY_FILE").help(std::move(help));
}

}  // namespace vorl_duvu::commands::args
