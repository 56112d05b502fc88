/*
 * Implements the config verbs in one place: declare describes them to the parser, read turns the
 * parsed words into a ConfigCommand, and run hands that to the matching handler. The setters share
 * one path: load the configuration, change a single field, save, then print the result with a
 * CONFIG_SAVED hint. The two other verbs only report. Registration at the bottom of the unnamed
 * namespace connects declare and run_matches to the word "config".
 */
#include "commands/config_cmd.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/registry.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::config_cmd {

namespace {

hints::Hints saved(std::string message) { return {hints::Hint::info("CONFIG_SAVED", std::move(message))}; }

void show() {
    // The values printed come from the Config accessors, not from its raw fields, so they are the
    // resolved settings.
    const config::Config cfg = config::Config::load();
    Json data = Json::object();
    data["registry"] = cfg.registry_base_url();
    // Only the presence of a token is printed, never its value.
    data["token_present"] = cfg.effective_api_token().has_value();
    data["token_source"] = cfg.token_source();
    data["insecure_tls"] = cfg.effective_insecure();
    data["config_path"] = config::Config::path().string();
    output::emit(std::move(data));
}

void set_registry(const SetRegistry& verb) {
    // Loading first means the other settings are written back as they were loaded; saving a fresh
    // Config would lose them.
    config::Config cfg = config::Config::load();
    cfg.registry_url = verb.url;
    cfg.save();
    Json data = Json::object();
    // Asks the config for the base URL, as show does, while the hint repeats the argument.
    data["registry"] = cfg.registry_base_url();
    output::emit(std::move(data), saved(fmt::format("registry set to {}", verb.url)));
}

void set_token(const SetToken& verb) {
    config::Config cfg = config::Config::load();
    cfg.api_token = verb.token;
    cfg.save();
    // The token is never echoed; the source names where it was written.
    Json data = Json::object();
    data["token_present"] = true;
    data["token_source"] = "config";
    output::emit(std::move(data), saved("token saved to config"));
}

void set_insecure(const SetInsecure& verb) {
    config::Config cfg = config::Config::load();
    cfg.insecure = verb.value;
    cfg.save();
    Json data = Json::object();
    // Reports the value just written, whereas show prints effective_insecure().
    data["insecure_tls"] = verb.value;
    output::emit(std::move(data), saved(fmt::format("insecure TLS set to {}", verb.value ? "true" : "false")));
}

// Neither reads nor needs the file, so it works when the file is broken.
void path() {
    // Calls only Config::path(), not load(); keep it that way, so that a user can still find a
    // file that does not parse.
    Json data = Json::object();
    data["config_path"] = config::Config::path().string();
    output::emit(std::move(data));
}

// Adapts run to the handler shape that register_command takes. The client pointer is ignored,
// since no config verb sends a request.
void run_matches(const cli::Matches& m, client::DuvuClient*) { run(read(m)); }

// Initialized for its side effect of registering the command; the constant itself is not read
// here.
const bool registered = register_command("config", {declare, run_matches});

}  // namespace

void declare(cli::Command& entry) {
    using cli::Arg;
    // read depends on this: it calls required_verb() without checking first whether a verb was
    // given.
    entry.verb_required();
    entry.verb(cli::Command("show").about("Show the resolved configuration"));
    entry.verb(cli::Command("set-registry")
                   .about("Set the registry base URL")
                   .arg(Arg::positional("url").required().help(
                       "e.g. https://vorl.dev or https://staging.vorl.dev")));
    entry.verb(cli::Command("set-token")
                   .about("Set the API token")
                   .arg(Arg::positional("token").required().help(
                       "The bearer token value (stored in the CLI config file)")));
    entry.verb(cli::Command("set-insecure")
                   .about("Accept self-signed TLS certs (for the staging registry): true | false")
                   .arg(Arg::positional("value")
                            .required()
                            .possible_values({{"true"}, {"false"}})
                            .help("true | false (given explicitly; this is not a flag)")));
    entry.verb(cli::Command("path").about("Print the config file path"));
}

// The names compared here must match those in declare. A verb declared but not handled here ends
// in the unrecognized-verb error.
ConfigCommand read(const cli::Matches& m) {
    const cli::Matches* verb = &m.required_verb();
    const std::string& name = verb->name();
    if (name == "show") return Show{};
    if (name == "set-registry") return SetRegistry{verb->text("url")};
    if (name == "set-token") return SetToken{verb->text("token")};
    // Any word other than "true" would read as false; the possible_values list in declare is what
    // limits the input to the two words.
    if (name == "set-insecure") return SetInsecure{verb->text("value") == "true"};
    if (name == "path") return Path{};
    throw cli::unrecognized_verb(name);
}

void run(const ConfigCommand& command) {
    std::visit(
        [](const auto& verb) {
            using T = std::decay_t<decltype(verb)>;
            // The final else stands for Show. A type added to ConfigCommand needs its own branch
            // above it, or it would compile and run show().
            if constexpr (std::is_same_v<T, SetRegistry>)
                set_registry(verb);
            else if constexpr (std::is_same_v<T, SetToken>)
                set_token(verb);
            else if constexpr (std::is_same_v<T, SetInsecure>)
                set_insecure(verb);
            else if constexpr (std::is_same_v<T, Path>)
                path();
            else
                show();
        },
        command);
}

}  // namespace vorl_duvu::commands::config_cmd
