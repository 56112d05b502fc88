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

}  // namespace vorl_duvu::commands::args
