/*
 * Holds the grammar, the reading of arguments and the action of each config verb. A verb's
 * grammar() names its arguments, from_matches() fetches them by those same names, and the free
 * function does the work. Setters load the configuration, replace one field and save before they
 * print, so success is reported only after save has returned. The remaining verbs change nothing.
 */
#include "commands/config_cmd/config_cmd.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::config_cmd {

using cli::Arg;

namespace {

hints::Hints saved(std::string message) { return {hints::Hint::info("CONFIG_SAVED", std::move(message))}; }

}  // namespace

cli::Command Show::grammar() { return cli::Command("show").about("Show the resolved configuration"); }
// Show has no arguments, so the matches go unused; the parameter keeps the signature all verbs
// share.
Show Show::from_matches(const cli::Matches&) { return {}; }

cli::Command SetRegistry::grammar() {
    return cli::Command("set-registry")
        .about("Set the registry base URL")
        .arg(Arg::positional("url").required().help("e.g. https://vorl.dev or https://staging.vorl.dev"));
}
SetRegistry SetRegistry::from_matches(const cli::Matches& verb) { return {verb.text("url")}; }

cli::Command SetToken::grammar() {
    return cli::Command("set-token")
        .about("Set the API token")
        .arg(Arg::positional("token").required().help("The bearer token value (stored in the CLI config file)"));
}
SetToken SetToken::from_matches(const cli::Matches& verb) { return {verb.text("token")}; }

cli::Command SetInsecure::grammar() {
    return cli::Command("set-insecure")
        .about("Accept self-signed TLS certs (for the staging registry): true | false")
        .arg(Arg::positional("value")
                 .required()
                 .possible_values({{"true"}, {"false"}})
                 .help("true | false (given explicitly; this is not a flag)"));
}
// Compares with "true" alone, so "false" gives false. Other words are left to the possible_values
// list in the grammar.
SetInsecure SetInsecure::from_matches(const cli::Matches& verb) { return {verb.text("value") == "true"}; }

cli::Command Path::grammar() { return cli::Command("path").about("Print the config file path"); }
Path Path::from_matches(const cli::Matches&) { return {}; }

void show(const Show&) {
    const config::Config cfg = config::Config::load();
    Json data = Json::object();
    data["registry"] = cfg.registry_base_url();
    // Tells whether a token is in effect without printing it; token_source says where it comes
    // from.
    data["token_present"] = cfg.effective_api_token().has_value();
    data["token_source"] = cfg.token_source();
    data["insecure_tls"] = cfg.effective_insecure();
    data["config_path"] = config::Config::path().string();
    output::emit(std::move(data));
}

void set_registry(const SetRegistry& verb) {
    // Starts from the loaded configuration so that only registry_url differs when it is saved.
    config::Config cfg = config::Config::load();
    cfg.registry_url = verb.url;
    cfg.save();
    Json data = Json::object();
    data["registry"] = cfg.registry_base_url();
    // The message shows the URL after without_userinfo, while the field saved above keeps it as
    // typed.
    output::emit(std::move(data), saved(fmt::format("registry set to {}", core::text::without_userinfo(verb.url))));
}

void set_token(const SetToken& verb) {
    config::Config cfg = config::Config::load();
    cfg.api_token = verb.token;
    cfg.save();
    // The token is never echoed; the source names where it was written.
    Json data = Json::object();
    // Fixed values that describe the write just made; show instead asks the config which token is
    // in effect.
    data["token_present"] = true;
    data["token_source"] = "config";
    output::emit(std::move(data), saved("token saved to config"));
}

void set_insecure(const SetInsecure& verb) {
    config::Config cfg = config::Config::load();
    // Stored as a plain bool, so setting "false" writes an explicit choice rather than removing
    // the setting.
    cfg.insecure = verb.value;
    cfg.save();
    Json data = Json::object();
    data["insecure_tls"] = verb.value;
    output::emit(std::move(data), saved(fmt::format("insecure TLS set to {}", verb.value ? "true" : "false")));
}

// Must not call Config::load(): locating the file has to work even when its contents cannot be
// read.
void path(const Path&) {
    Json data = Json::object();
    data["config_path"] = config::Config::path().string();
    output::emit(std::move(data));
}

}  // namespace vorl_duvu::commands::config_cmd
