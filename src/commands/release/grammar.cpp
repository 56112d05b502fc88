// The grammar of the release verbs and their readers. The grammar only shapes
// the line: every value reaches the record as typed, and the verbs decide
// what a value means.

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/release/release.hpp"

namespace vorl_duvu::commands::release {

using cli::Arg;

namespace {

// Shared by the --platform option and the positional of the platform verb, so a change of wording
// shows in both.
constexpr std::string_view kPlatformHelp = "Coarse OS family: any | linux | macos | windows (never arch-specific)";
// Used by download and verify, where the value filters assets; upload has its own text because
// there the value is a tag to store.
constexpr std::string_view kFetchArchHelp = "Only assets for this CPU arch: x64 | arm64 | universal | any";

// The id "version" is what the readers below look up, so a rename here must be made in each of
// them too.
Arg version_arg() {
    return Arg::positional("version").value_name("VERSION").required().help(
        "Exact release version, its own positional (never <ref>@<ver>)");
}

// Leaves the option optional: no required() and no default. A caller that wants a default chains
// it on the result, as download does for "out".
Arg text_option(std::string id, std::string value_name, std::string help) {
    return Arg::option(std::move(id)).value_name(std::move(value_name)).help(std::move(help));
}

Arg platform_option() { return text_option("platform", "PLATFORM", std::string(kPlatformHelp)); }
Arg title_option() { return text_option("title", "TITLE", "Title text"); }
Arg changelog_option() { return text_option("changelog", "CHANGELOG", "Changelog text for this release"); }

// REFERENCE and VERSION, which open every verb but `list`.
cli::Command versioned(std::string name, std::string about) {
    return cli::Command(std::move(name)).about(std::move(about)).arg(args::page_reference()).arg(version_arg());
}

}  // namespace

// The title, changelog and binary path can all be left out; only the two positionals from
// versioned are demanded.
cli::Command Create::grammar() {
    return versioned("create", "Create a release for a page [gh release create]")
        .arg(title_option())
        .arg(changelog_option())
        .arg(text_option("binary_path", "BINARY_PATH",
                         "A committed repo-relative file to attach as the release binary"));
}
// Values are handed over by position, so their order must follow the record's. Neighbours of the
// same type, such as title and changelog, would swap without a compile error.
Create Create::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("version"), verb.get_text("title"), verb.get_text("changelog"),
            verb.get_text("binary_path")};
}

cli::Command Upload::grammar() {
    return versioned("upload", "Upload per-platform downloadable asset(s) [gh release upload]")
        .arg(Arg::positional("files").value_name("FILES").required().multiple_values().help(
            "One or more local files to upload as downloadable assets (binaries, installers); "
            "repeatable, all tagged with the same --platform/--arch. Files of 90 MiB and up go through "
            "the registry's chunked upload automatically (Cloudflare 413s any single request over "
            "100MB)"))
        .arg(platform_option())
        .arg(text_option("arch", "ARCH",
                         "CPU arch: x64 | arm64 | universal | any (raw uname -m is folded server-side; omitted -> "
                         "guessed from the filename)"));
}
// texts returns the whole list of files, while one platform and one arch apply to all of them.
Upload Upload::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("version"), verb.texts("files"), verb.get_text("platform"),
            verb.get_text("arch")};
}

// Both filters are optional. In the download code, `--platform linux` keeps assets tagged "linux"
// and also those tagged "any".
cli::Command Download::grammar() {
    return versioned("download", "Download release asset(s) [gh release download]")
        .arg(platform_option())
        .arg(text_option("arch", "ARCH", std::string(kFetchArchHelp)))
        .arg(text_option("out", "OUT", "Output path (default: a name derived from the asset/package)")
                 .default_value("."));
}
// "out" is read with text, not get_text, because its default means there is a value even when the
// option is not typed.
Download Download::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("version"), verb.get_text("platform"), verb.get_text("arch"),
            verb.text("out")};
}

// Built without versioned, since a listing covers the page's releases and takes no VERSION.
cli::Command List::grammar() {
    return cli::Command("list").about("List releases [gh release list]").arg(args::page_reference());
}
// The id "reference" comes from args::page_reference, so each reader in this file depends on the
// name used there.
List List::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command View::grammar() { return versioned("view", "View a release [gh release view]"); }
View View::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("version")}; }

// Same shape as view: the two positionals and no options, so only the verb name tells the two
// lines apart.
cli::Command Assets::grammar() { return versioned("assets", "List a version's downloadable assets"); }
Assets Assets::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("version")}; }

// Neither source of the text is required here, and nothing at this level stops both from being
// given.
cli::Command Notes::grammar() {
    return versioned("notes", "Set release notes / changelog")
        .arg(text_option("message", "MESSAGE", "Commit message (page edits reuse it as the changelog, verbatim)")
                 .short_name('m'))
        .arg(text_option("file", "FILE", "Read the text from a file instead of the flag/stdin"));
}
// Message and file stay separate optionals, so the verb can still tell which of them was typed.
Notes Notes::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("version"), verb.get_text("message"), verb.get_text("file")};
}

// The new tag is positional and the old one an option: `platform owner/tool 1.2.0 linux` asks to
// turn "any" into "linux", while an asset tagged otherwise needs --from.
cli::Command Platform::grammar() {
    return versioned("platform", "Re-tag an asset's platform")
        .arg(Arg::positional("platform").value_name("PLATFORM").required().help(std::string(kPlatformHelp)))
        .arg(text_option("from", "FROM", "The platform tag the asset carries now").default_value("any"));
}
// The new tag comes before the old one; both are plain strings, so swapping them would compile and
// reverse the change.
Platform Platform::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("version"), verb.text("platform"), verb.text("from")};
}

// Takes the same filters as download but no output option, because verify keeps no file.
cli::Command Verify::grammar() {
    return versioned("verify", "Verify a version's assets against their published sha256")
        .arg(platform_option())
        .arg(text_option("arch", "ARCH", std::string(kFetchArchHelp)));
}
Verify Verify::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("version"), verb.get_text("platform"), verb.get_text("arch")};
}

// Every field to edit is optional, so an edit can name the title alone and leave the changelog
// unset.
cli::Command Edit::grammar() {
    return versioned("edit", "Edit a release's title/changelog")
        .arg(title_option())
        .arg(changelog_option())
        .arg(text_option("changelog_file", "CHANGELOG_FILE", "Read the changelog from a file (overrides --changelog)")
                 .raw());
}
// An absent option leaves the path empty instead of making a path from "". The file is not opened
// here, and both changelog sources are passed on, so precedence is settled by the verb.
Edit Edit::from_matches(const cli::Matches& verb) {
    std::optional<std::filesystem::path> file;
    if (auto text = verb.get_text("changelog_file")) file = std::filesystem::path(*text);
    return {verb.text("reference"), verb.text("version"), verb.get_text("title"), verb.get_text("changelog"),
            std::move(file)};
}

// The asset is picked by file name alone, with no platform or arch option to narrow it.
cli::Command DeleteAsset::grammar() {
    return versioned("delete-asset", "Delete a single asset from a version")
        .arg(Arg::positional("filename")
                 .value_name("FILENAME")
                 .required()
                 .help("Asset filename exactly as `release assets` lists it"));
}
// The name is passed on exactly as typed, without trimming or change of case.
DeleteAsset DeleteAsset::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("version"), verb.text("filename")};
}

// Confirmation and force are separate switches: one agrees to the deletion, the other accepts
// breaking dependent packages.
cli::Command Delete::grammar() {
    return versioned("delete",
                     "Delete a whole release: every platform's tarball + assets + tag (requires --confirm) [gh "
                     "release delete]")
        .arg(args::confirm_switch())
        .arg(Arg::flag("force").help("Unpublish even if other packages depend on this version (breaks them)"));
}
// Both switches reach the record as they were given; --force does not imply --confirm here. Keep
// their order, since two swapped booleans would still compile.
Delete Delete::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("version"), verb.flag("confirm"), verb.flag("force")};
}

}  // namespace vorl_duvu::commands::release
