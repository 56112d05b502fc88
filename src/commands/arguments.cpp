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

cli::Arg inline_body() {
    return cli::Arg::option("body")
        .short_name('b')
        .value_name("BODY")
        .conflicts_with("body_file")
        .help(
            "Inline LITERAL body text (gh's @file shorthand does NOT expand here); use --body-file for file contents, "
            "multi-line bodies, or anything with backticks/$()");
}

cli::Arg body_file(std::string help) {
    return cli::Arg::option("body_file").value_name("BODY_FILE").help(std::move(help));
}

}  // namespace vorl_duvu::commands::args
