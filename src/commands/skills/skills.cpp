#include "commands/skills/skills.hpp"

#include <fmt/format.h>
#include <system_error>

#include "cli/parser.hpp"
#include "client/client.hpp"
#include "client/plain_http.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::skills {

namespace stdfs = std::filesystem;

namespace {

// The repository that ships the skills folder, and the contents API it is
// read through.
constexpr std::string_view kApiBase = "https://api.github.com";
constexpr std::string_view kRepoOwner = "vorl";
constexpr std::string_view kRepoName = "zuvu-zuzi-cli";
// Test seam: the end-to-end tests point the contents API at a fake on the
// loopback address. Honoured only for loopback hosts, so it can never send
// the token anywhere else.
constexpr const char* kApiBaseTestEnv = "ZUVU_TEST_CONTENTS_API_BASE";

constexpr std::string_view kInstalledDir = "~/.claude/skills/zuvu-zuzi-cli";

bool loopback_url(std::string_view url) { return client::is_loopback_host(client::url_host(url)); }

// `gh auth token`, trimmed; none when gh is missing, fails or prints
// something that is not UTF-8.
std::optional<std::string> gh_token() {
    core::process::Spec spec;
    spec.argv = {"gh", "auth", "token"};
    spec.err = core::process::Stream::discard;
    // gh has no use for the registry's token.
    spec.env = core::process::kWithoutApiTokens;
    core::process::Result result;
    try {
        result = core::process::run(spec);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!result.success() || !core::text::is_valid_utf8(result.out)) return std::nullopt;
    return std::string(core::text::trim(result.out));
}

// A skill's text is UTF-8 wherever it came from; `source` names where, in
// the error's context line.
std::string checked_text(std::string bytes, const std::string& source) {
    if (!core::text::is_valid_utf8(bytes)) {
        Error e("stream did not contain valid UTF-8");
        e.context(source);
        throw e;
    }
    return bytes;
}

// A skill's text: the local checkout's copy when there is one, else fetched.
std::string skill_text(const std::string& name) {
    if (auto local = find_local_skill(name))
        // read_file names the file in its errors already.
        return checked_text(core::fs::read_file(*local), "reading " + local->string());
    return fetch_skill(name);
}

void os_check(const std::error_code& ec) {
    if (ec) throw Error(ec.message());
}

// Writes <root>/<name>/SKILL.md, creating the folders; below `root` nothing
// is written through a link (one at SKILL.md is replaced). Errors are the
// operating system's text.
void write_skill(const stdfs::path& root, const std::string& name, const std::string& text) {
    std::error_code ec;
    stdfs::create_directories(root, ec);
    os_check(ec);
    try {
        core::fs::Root(root).write(name + "/SKILL.md", text);
    } catch (const Error& e) {
        throw Error(e.message());
    }
}

}  // namespace

cli::Command Install::grammar() {
    return cli::Command("install")
        .about("Install skills (all, or specific names)")
        .arg(cli::Arg::positional("names").value_name("NAMES").multiple_values().help(
            "Skill names as `skills list` prints them; empty = all bundled skills"));
}
Install Install::from_matches(const cli::Matches& verb) { return {verb.texts("names")}; }

cli::Command Remove::grammar() {
    return cli::Command("remove")
        .about("Remove installed skills (all, or specific names)")
        .arg(cli::Arg::positional("names").value_name("NAMES").multiple_values().help(
            "Skill names as `skills list` prints them; empty = all installed"));
}
Remove Remove::from_matches(const cli::Matches& verb) { return {verb.texts("names")}; }

cli::Command List::grammar() { return cli::Command("list").about("List available + installed skills"); }
List List::from_matches(const cli::Matches&) { return {}; }

void install(const Install& install) {
    const std::vector<std::string> names = resolve_names(install.names);
    const stdfs::path root = skills_dir();
    Json installed = Json::array();
    for (const auto& name : names) {
        const std::string text = skill_text(name);
        write_skill(root, name, text);
        // The mirror is a courtesy to the second agent: its failures never
        // fail the install.
        try {
            write_skill(codex_skills_dir(), name, text);
        } catch (const Error&) {
        }
        installed.push_back(name);
    }
    Json data = Json::object();
    data["installed"] = std::move(installed);
    data["dir"] = kInstalledDir;
    output::emit(std::move(data));
}

void remove(const Remove& remove) {
    const stdfs::path root = skills_dir();
    const std::vector<std::string> names = resolve_names(remove.names);
    Json removed = Json::array();
    for (const auto& name : names) {
        std::error_code ec;
        const stdfs::path folder = root / name;
        if (stdfs::exists(folder, ec)) {
            stdfs::remove_all(folder, ec);
            os_check(ec);
            removed.push_back(name);
        }
        try {
            std::error_code ignored;
            stdfs::remove_all(codex_skills_dir() / name, ignored);
        } catch (const Error&) {
        }
    }
    std::error_code ec;
    if (stdfs::exists(root, ec)) {
        stdfs::directory_iterator entries(root, ec);
        os_check(ec);
        if (entries == stdfs::directory_iterator()) stdfs::remove(root, ec);
    }
    Json data = Json::object();
    data["removed"] = std::move(removed);
    output::emit(std::move(data));
}

void list(const List&) {
    Json data = Json::object();
    data["skills"] = listing();
    output::emit(std::move(data));
}

std::string contents_api_base() {
    if (const char* seam = std::getenv(kApiBaseTestEnv); seam && *seam && loopback_url(seam)) {
        std::string base(seam);
        while (base.ends_with('/')) base.pop_back();
        return base;
    }
    return std::string(kApiBase);
}

std::string skill_url(std::string_view api_base, std::string_view name) {
    return fmt::format("{}/repos/{}/{}/contents/skills/{}/SKILL.md", api_base, kRepoOwner, kRepoName, name);
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

std::string fetch_skill(std::string_view name) {
    const std::optional<std::string> token = gh_token();
    const std::string url = skill_url(contents_api_base(), name);
    client::HeaderList headers = {{"Accept", "application/vnd.github.raw+json"}, {"User-Agent", "zuvu-zuzi-cli"}};
    // A token that would break the header line is not sent.
    if (token && token->find_first_of("\r\n") == std::string::npos)
        headers.emplace_back("Authorization", "Bearer " + *token);
    const client::PlainAnswer fetched = with_context("fetching " + url,
                                                     [&] { return client::plain_get(url, headers); });
    if (fetched.status < 200 || fetched.status > 299) {
        const std::string_view phrase = reason_phrase(fetched.status);
        const std::string status = phrase.empty() ? std::to_string(fetched.status)
                                                  : fmt::format("{} {}", fetched.status, phrase);
        throw Error(fmt::format("failed to download skill '{}': HTTP {}", name, status));
    }
    return checked_text(fetched.body, "fetching " + url);
}

}  // namespace vorl_duvu::commands::skills
