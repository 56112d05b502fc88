// The token verbs: show or store the API token, and clear it.

#include "commands/auth/auth.hpp"

#include "cli/parser.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::auth {

namespace text = core::text;
using hints::Hint;

namespace {

// Reports the effective token, which can come from somewhere other than the config file, and names
// that source. The token itself appears only in its masked form.
void show_token() {
    const auto cfg = config::Config::load();
    const auto token = cfg.effective_api_token();
    Json data = Json::object();
    // Having no token is a normal answer with a hint, not an error.
    if (!token) {
        data["token_present"] = false;
        data["token_source"] = "none";
        output::emit(std::move(data),
                     {Hint::warn("NO_TOKEN", "no API token found").with_cmd(std::string(kSetTokenCmd))});
        return;
    }
    data["token_present"] = true;
    data["token_source"] = cfg.token_source();
    data["token_masked"] = mask(*token);
    output::emit(std::move(data));
}

// Loads the whole configuration, changes the one field and saves it back, so the other loaded
// settings are carried along.
void set_token(const std::string& token) {
    auto cfg = config::Config::load();
    cfg.api_token = token;
    cfg.save();
    Json data = Json::object();
    data["token_present"] = true;
    data["token_source"] = "config";
    output::emit(std::move(data), {Hint::info("TOKEN_SAVED", "token saved to config")});
}

}  // namespace

cli::Command Token::grammar() {
    return cli::Command("token")
        .about("Show or set the API token")
        .arg(cli::Arg::option("set").help("Set the token (writes to config)"));
}
Token Token::from_matches(const cli::Matches& verb) { return {verb.get_text("set")}; }

cli::Command Logout::grammar() { return cli::Command("logout").about("Clear the stored token"); }
Logout Logout::from_matches(const cli::Matches&) { return {}; }

// The presence of --set alone decides between writing and showing.
void token(const Token& verb) {
    if (verb.set) return set_token(*verb.set);
    show_token();
}

void logout(const Logout&) {
    auto cfg = config::Config::load();
    // Read before the reset, because "cleared" tells whether there was a stored token to remove.
    // With none stored the verb still succeeds and reports false.
    const bool had_token = cfg.api_token.has_value();
    cfg.api_token.reset();
    cfg.save();
    Json data = Json::object();
    data["cleared"] = had_token;
    output::emit(std::move(data),
                 {Hint::info("TOKEN_CLEARED", "removed the token from config (env/container tokens are unaffected)")});
}

// Twelve characters "abcdefghijkl" become "abcd…ijkl". Five characters of two bytes each pass the
// byte test with 10 but fail the character test with 5, so they come out as ten stars.
std::string mask(std::string_view token) {
    // Counted in characters so a non-ASCII token is never cut inside one; a
    // token of eight characters or fewer would be shown whole by 4 + 4, so it
    // is starred like a short one.
    const std::u32string chars = text::decode(token);
    if (token.size() <= 8 || chars.size() <= 8) return std::string(token.size(), '*');
    const std::u32string_view all(chars);
    // The check above guarantees at least nine characters, so the two slices cannot overlap and
    // size() - 4 cannot wrap below zero.
    return text::encode(all.substr(0, 4)) + "\u2026" + text::encode(all.substr(all.size() - 4));
}

}  // namespace vorl_duvu::commands::auth
