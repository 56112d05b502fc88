/*
 * Turns the command line shared by install and add into an InstallArgs, and that into the Opts the
 * pipeline reads. augment declares the arguments and from_matches fetches them by the same names,
 * so the two change together. from_args then lets environment switches turn on three of the flags.
 */
#include "commands/pkg/install/args.hpp"

#include <cstdlib>
#include <string_view>

#include "cli/parser.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

// "1" exactly: true, yes, 01 or "1 " leave the switch off.
bool env_is_one(const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable, and a string_view must not be built from null, so
    // the null test has to come first.
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

void InstallArgs::augment(cli::Command& verb) {
    verb.arg(cli::Arg::positional("refs").multiple_values().help(
                 "Packages to install (owner/slug[@spec]); empty reinstalls from .installed.json"))
        .arg(cli::Arg::option("org").help("Resolve bare slugs under this org's namespace first, by HANDLE"))
        .arg(cli::Arg::flag("dev").short_name('D').help("Include root packages' devDependencies"))
        .arg(cli::Arg::flag("allow_unsigned").help("Install even when integrity/signature can't be verified"))
        .arg(cli::Arg::flag("allow_sudo").help("Permit a package's install script to run as root"))
        .arg(cli::Arg::flag("ignore_scripts").help("Skip running install/postinstall scripts"))
        .arg(cli::Arg::option("platform").help("Resolve for a specific platform (windows|macos|linux|any)"));
}

InstallArgs InstallArgs::from_matches(const cli::Matches& verb) {
    // Filled by position: the four flags are all bool, so two swapped ones would still compile.
    return {verb.texts("refs"),      verb.get_text("org"),        verb.flag("dev"),         verb.flag("allow_unsigned"),
            verb.flag("allow_sudo"), verb.flag("ignore_scripts"), verb.get_text("platform")};
}

Opts Opts::from_args(const InstallArgs& args) {
    // pkg ci passes a default InstallArgs, so there only the environment can turn a switch on.
    return {
        .org = args.org,
        .platform = args.platform,
        .dev = args.dev,
        .allow_unsigned = args.allow_unsigned || env_is_one("VORLPKG_ALLOW_UNSIGNED"),
        .allow_sudo = args.allow_sudo || env_is_one("VORLPKG_ALLOW_SUDO") || env_is_one("VORL_DUVU_ALLOW_SUDO"),
        .ignore_scripts = args.ignore_scripts || env_is_one("VORLPKG_IGNORE_SCRIPTS"),
    };
}

}  // namespace vorl_duvu::commands::pkg::install
