// The `library` verbs' grammar builders and readers.

#include "cli/parser.hpp"
#include "commands/library/library.hpp"

namespace vorl_duvu::commands::library {

using cli::Arg;

namespace {

// Declares the command line of the `library` verbs and reads parsed matches back into their
// records. The two directions meet only through argument ids: the id given to an Arg in grammar()
// is the one from_matches() must ask for, and the group lists repeat it. Records are filled by
// position, so the order of values in from_matches() has to follow the field order in the header.
// Nothing here checks what a value means; the records carry the texts on to the verbs.
Arg reference_arg() {
    return Arg::positional("reference")
        .value_name("REFERENCE")
        .required()
        .help("Library reference: lib_ id, or an exact unique library name");
}

// The default is why Install and Export hold `format` as a plain string and read it with text():
// leaving the option out yields "kicad".
Arg format_arg() { return Arg::option("format").value_name("FORMAT").default_value("kicad").help("Export format"); }

// `id` is the key for groups and from_matches, `long_name` is what the user types; they differ for
// "library_name" and "library-name". No default or required mark is set, so readers use get_text
// and keep absence as nullopt.
Arg text_option(std::string id, std::string long_name, std::string value_name, std::string help) {
    return Arg::option(std::move(id))
        .long_name(std::move(long_name))
        .value_name(std::move(value_name))
        .help(std::move(help));
}

// Each verb's arguments also form a group named after its variant; it
// constrains nothing.
cli::ArgGroup group(std::string name, std::vector<std::string> ids) { return {std::move(name), std::move(ids)}; }

// For verbs whose record holds a reference and nothing else. The group lists only that id, so a
// verb that gains an option needs its own builder.
cli::Command reference_only(std::string name, std::string about, std::string group_name) {
    return cli::Command(std::move(name))
        .about(std::move(about))
        .arg(reference_arg())
        .group(group(std::move(group_name), {"reference"}));
}

}  // namespace

cli::Command List::grammar() {
    return cli::Command("list").about("Your Cloud Libraries (ref, name, active marker, items, updated)");
}
// The matches go unread because the verb takes no arguments; the parameter keeps the signature the
// other records have.
List List::from_matches(const cli::Matches&) { return {}; }

cli::Command Create::grammar() {
    return cli::Command("create")
        .about("Create a library (your first one becomes the active add-target)")
        .arg(Arg::positional("name").value_name("NAME").required().help("Library name"))
        .arg(text_option("accent", "accent", "ACCENT", "Accent color, hex (e.g. \"#e87a1e\")"))
        .arg(text_option("description", "description", "DESCRIPTION", "One-line description"))
        .group(group("Create", {"name", "accent", "description"}));
}
// Accent and description have the same type, so swapping them would still compile. `create Parts
// --accent "#e87a1e"` gives {"Parts", "#e87a1e", nullopt}.
Create Create::from_matches(const cli::Matches& verb) {
    return {verb.text("name"), verb.get_text("accent"), verb.get_text("description")};
}

cli::Command Show::grammar() {
    return reference_only("show", "A library's detail: items with resolved title/MPN/manufacturer", "Show");
}
Show Show::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

// Unlike the reference, `pages` is not marked required here. It takes several values, hence the
// read through texts() into a vector.
cli::Command Add::grammar() {
    return cli::Command("add")
        .about("Add component pages to a library (idempotent; boards expand at export)")
        .arg(reference_arg())
        .arg(Arg::positional("pages").value_name("PAGES").multiple_values().help(
            "Page reference(s): <owner>/<slug>, a bare unambiguous slug, or a pg_ public id (rename-proof; shown as "
            "\"Permanent link\" on the page)"))
        .group(group("Add", {"reference", "pages"}));
}
Add Add::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.texts("pages")}; }

// Both forms of `item` arrive as the same text; the grammar does not tell an item id from a page
// reference.
cli::Command Remove::grammar() {
    return cli::Command("remove")
        .about("Remove an item (by item id or page ref); the page itself is untouched")
        .arg(reference_arg())
        .arg(Arg::positional("item").value_name("ITEM").required().help(
            "Item id (from `library show`), or the page's ref / pg_ id"))
        .group(group("Remove", {"reference", "item"}));
}
Remove Remove::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("item")}; }

// Every option may be left out, and `set lib_x` alone reads as three nullopts with `active` false.
cli::Command Set::grammar() {
    return cli::Command("set")
        .about("Update name/accent/description, or make this the active library")
        .arg(reference_arg())
        .arg(text_option("name", "name", "NAME", "New name"))
        .arg(text_option("accent", "accent", "ACCENT", "New accent color, hex"))
        .arg(text_option("description", "description", "DESCRIPTION", "New description"))
        .arg(Arg::flag("active").help("Make this the active library (the exclusive one-click add target)"))
        .group(group("Set", {"reference", "name", "accent", "description", "active"}));
}
// nullopt means the option was not given, which keeps an untouched field apart from a new value.
// `active` has no such third state: false only says the flag was absent, not that the library
// should stop being active.
Set Set::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.get_text("name"), verb.get_text("accent"), verb.get_text("description"),
            verb.flag("active")};
}

// Parses into its own Activate record, not into a Set with `active` true, so it is a separate
// alternative of LibraryCommand.
cli::Command Activate::grammar() {
    return reference_only("activate", "Make a library the active add-target [sugar for set --active]", "Activate");
}
Activate Activate::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command Duplicate::grammar() { return reference_only("duplicate", "Copy a library with its items", "Duplicate"); }
Duplicate Duplicate::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

// `confirm` is a flag without the parser's required mark, despite its help text: `delete lib_x`
// parses and yields `confirm` false, leaving the decision to whoever receives the record.
cli::Command Delete::grammar() {
    return cli::Command("delete")
        .about("Delete a library (items removed; the wiki pages in it are untouched)")
        .arg(reference_arg())
        .arg(Arg::flag("confirm").help("Required: deletion is immediate (parts on the wiki stay untouched)"))
        .group(group("Delete", {"reference", "confirm"}));
}
Delete Delete::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.flag("confirm")}; }

cli::Command Availability::grammar() {
    return reference_only("availability", "Per-part availability matrix across kicad/fusion/altium, with reasons",
                          "Availability");
}
Availability Availability::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

// `target` and `library_name` get no default because theirs are known only at run time: install()
// asks the bridge for the single desktop and takes the library name from the export.
cli::Command Install::grammar() {
    return cli::Command("install")
        .about("Export + stage to your desktop + install into KiCad via Vorl Bridge")
        .arg(reference_arg())
        .arg(text_option("target", "target", "TARGET", "Bridge target (default: the single connected desktop)"))
        .arg(format_arg())
        .arg(text_option("library_name", "library-name", "LIBRARY_NAME",
                         "KiCad library name (default: the export's libName)"))
        .arg(Arg::flag("no_capture").long_name("no-capture").help("Skip the background Symbol Editor capture proof"))
        .group(group("Install", {"reference", "target", "format", "library_name", "no_capture"}));
}
// Ids are read with underscores although the user types dashes. `no_capture` stays negative here
// and is inverted when install() builds the bridge arguments.
Install Install::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.get_text("target"), verb.text("format"), verb.get_text("library_name"),
            verb.flag("no_capture")};
}

// `out` has no parser default since the default file name comes from the registry's export answer,
// which does not exist yet at parse time.
cli::Command Export::grammar() {
    return cli::Command("export")
        .about("Export as a native EDA library: prints the report, downloads the bundle")
        .arg(reference_arg())
        .arg(format_arg())
        .arg(text_option("out", "out", "OUT", "Output file (default ./<LibName>.zip)").short_name('o'))
        .group(group("Export", {"reference", "format", "out"}));
}
Export Export::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("format"), verb.get_text("out")};
}

}  // namespace vorl_duvu::commands::library
