#pragma once
// Arguments that many verbs declare alike, built in one place so their ids,
// value names and help texts never drift apart.

#include "cli/parser.hpp"

namespace vorl_duvu::commands::args {

// `<REFERENCE>`: the required positional page reference, id "reference"
// (a verb where it is optional adds `.required(false)`).
cli::Arg page_reference();

}  // namespace vorl_duvu::commands::args
