/*
 * Declares the nested dist-tag verbs on a command level and turns a parsed level into a
 * DistTagCommand. Each verb pairs a grammar, which names its arguments, with a from_matches that
 * looks them up by the same names; one table drives both declaring and reading.
 */
#include "commands/pkg/manage/dist_tag.hpp"

#include "commands/arguments.hpp"
#include "commands/verbs.hpp"

namespace vorl_duvu::commands::pkg::manage {

namespace {

cli::Arg tag_arg() { return cli::Arg::positional("tag").required().help("Dist-tag name (e.g. latest, beta)"); }

// Its verbs are the same three types as the alternatives of DistTagCommand, so a new verb needs
// both lists changed.
constexpr auto kDistTagVerbs = verb_table<DistTagCommand, DistTagAdd, DistTagRm, DistTagLs>();

}  // namespace

cli::Command DistTagAdd::grammar() {
    return cli::Command("add")
        .about("Tag a version: <owner>/<slug>@<version> <tag>")
        .arg(args::page_reference())
        .arg(tag_arg());
}
// The braces fill the members in declaration order, and both are strings, so reordering the struct
// would swap them without an error.
DistTagAdd DistTagAdd::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("tag")}; }

cli::Command DistTagRm::grammar() {
    return cli::Command("rm").about("Remove a tag: <owner>/<slug> <tag>").arg(args::page_reference()).arg(tag_arg());
}
DistTagRm DistTagRm::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("tag")}; }

cli::Command DistTagLs::grammar() {
    return cli::Command("ls").about("List dist-tags: <owner>/<slug>").arg(args::page_reference());
}
DistTagLs DistTagLs::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

void declare_dist_tag_verbs(cli::Command& level) {
    declare_verbs(level, kDistTagVerbs);
    level.verb_required();
}

DistTagCommand read_dist_tag(const cli::Matches& level) { return read_verb(level, kDistTagVerbs); }

}  // namespace vorl_duvu::commands::pkg::manage
