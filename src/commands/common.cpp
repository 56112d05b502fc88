/*
 * Supplies the text handling that command verbs share. One group builds routes and queries, with
 * percent_encode underneath all of it. Another collects free text from an argument, a file or
 * standard input, and checks that the bytes read are valid UTF-8 before returning them. Inline
 * bodies pass a guard that looks at the file system, to catch a file name given where literal text
 * was meant. The remaining functions turn an answer or a posted body into a hint for the user.
 * Nothing is stored between calls.
 */
#include "commands/common.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <sys/stat.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::common {

namespace text = core::text;

std::string percent_encode(std::string_view input) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(input.size());
    for (char ch : input) {
        // The unsigned copy matters for bytes above 0x7F: where char is signed, shifting a
        // negative value would index outside hex. Byte 0xC3 gives hex[12] and hex[3], so "%C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string encode_repo_path(std::string_view path) {
    std::string out;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        // With no slash left, the length is npos and substr takes the remainder. "a b//c" yields
        // the pieces "a b", "" and "c", and so "a%20b//c"; a trailing slash is kept in the same
        // way.
        out += percent_encode(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

RefParts split_ref(std::string_view reference) {
    const auto slash = reference.find('/');
    // No slash means no owner, which differs from "/x", where the owner is present but empty.
    // "a/b/c" gives owner "a" and rest "b/c".
    if (slash == std::string_view::npos) return {std::nullopt, std::string(reference)};
    return {std::string(reference.substr(0, slash)), std::string(reference.substr(slash + 1))};
}

std::string pkg_path_segment(std::string_view reference) {
    auto parts = split_ref(reference);
    // Only the first slash survives as a separator: "a/b/c" becomes "a/b%2Fc". encode_repo_path,
    // by contrast, keeps every slash.
    if (!parts.owner) return percent_encode(reference);
    return percent_encode(*parts.owner) + "/" + percent_encode(parts.rest);
}

SlugSpec parse_slug_spec(std::string_view spec) {
    const auto at = spec.rfind('@');
    if (at == std::string_view::npos || at == 0) return {std::string(spec), "latest"};
    std::string version(spec.substr(at + 1));
    if (version.empty()) version = "latest";
    return {std::string(spec.substr(0, at)), std::move(version)};
}

std::string build_query(const std::vector<QueryPair>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!value) continue;
        // Tests the output rather than the pair's position, because leading pairs may have been
        // skipped: an absent "a" followed by b = "x y" gives "?b=x%20y". Keys are inserted without
        // encoding, so callers pass names that need none.
        out += out.empty() ? '?' : '&';
        out += fmt::format("{}={}", key, percent_encode(*value));
    }
    return out;
}

std::optional<hints::Hint> web_url_hint(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    const Json* found = nullptr;
    // A top-level "url" wins even if it is not a string; in that case the result is none and the
    // nested places are not tried.
    if (body.contains("url")) {
        found = &body["url"];
    } else {
        // Searched in this order; the first one that is an object with a "url" ends the search.
        for (const char* place : {"pr", "discussion", "data"}) {
            auto it = body.find(place);
            if (it != body.end() && it->is_object() && it->contains("url")) {
                found = &(*it)["url"];
                break;
            }
        }
    }
    if (!found || !found->is_string()) return std::nullopt;
    return hints::Hint::info("WEB_URL", found->get<std::string>());
}

// Counts and cuts by characters rather than bytes. Newlines become spaces to keep the preview on
// one line. A body of exactly 160 characters is shown whole; from 161 on, "..." marks the cut.
hints::Hint body_posted_hint(std::string_view body) {
    const std::size_t n = text::char_count(body);
    std::string preview(text::take_chars(body, 160));
    for (char& c : preview)
        if (c == '\n') c = ' ';
    return hints::Hint::info("BODY_POSTED",
                             fmt::format("body posted ({} chars): {}{}", n, preview, n >= 161 ? "..." : ""));
}

namespace {

// stat follows symbolic links, so a link to a regular file counts. A directory, a missing path or
// any stat failure gives false.
bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_shaped(std::string_view t) {
    if (t.empty()) return false;
    if (t[0] == '/' || t[0] == '@') return true;
    if (t.starts_with("~/")) return true;
    // Matches a drive prefix such as "C:/" or "C:\"; the size test keeps the index reads in range.
    return t.size() >= 3 && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

}  // namespace

void guard_inline_body(std::string_view body) {
    const std::string_view t = text::trim(body);
    // Text that is empty, contains inner white space or exceeds 199 characters is taken as prose,
    // and the file system is not touched.
    if (t.empty() || text::contains_white_space(t) || text::char_count(t) > 199) return;

    std::string_view candidate = t;
    if (candidate.starts_with('@')) candidate.remove_prefix(1);
    std::optional<std::string> tested;
    if (candidate.size() >= 2 && candidate.starts_with("~/")) {
        // The shell leaves "~" alone in "@~/notes.md", so it is expanded here once the "@" is
        // gone. Without a known home directory, tested stays empty and the file check is skipped.
        if (auto home = core::fs::home_dir()) tested = (*home / std::string(candidate.substr(2))).string();
    } else if (!candidate.empty()) {
        tested = std::string(candidate);
    }
    if (tested && is_regular_file(*tested)) {
        Json data = Json::object();
        data["body_given"] = t;
        data["resolves_to_file"] = candidate;
        auto hint = hints::Hint::error(
                        "BODY_LOOKS_LIKE_FILE_REFERENCE",
                        fmt::format("--body takes LITERAL text, and '{}' is a local file: posting would publish "
                                    "the path string, not the file's contents. The @file shorthand is gh's, not "
                                    "zuvu-zuzi's; a 40-line spec was lost to exactly this",
                                    t))
                        .with_action("re-run with --body-file to post the file's contents")
                        .with_cmd("--body-file " + core::shell::quote(candidate));
        output::fail(std::move(data), {std::move(hint)});
    }

    // Looks at t with its "@" still on, so "@name" is flagged even when no such file exists. This
    // branch only prints a note, and the body is still accepted.
    if (path_shaped(t)) {
        auto hint = hints::Hint::warn("BODY_LOOKS_LIKE_PATH",
                                      fmt::format("the body is the single path-shaped token '{}'; it will be "
                                                  "published literally. If you meant a file's contents, use "
                                                  "--body-file",
                                                  t))
                        .with_action("posting anyway; re-post with --body-file <path> if this was a mistake");
        output::note(hint.render_human());
    }
}

std::optional<std::string> body_from(const std::optional<std::string>& body,
                                     const std::optional<std::string>& body_file) {
    // Presence decides, not content: an empty --body is still returned, and --body-file is
    // ignored.
    if (body) {
        guard_inline_body(*body);
        return body;
    }
    if (!body_file) return std::nullopt;
    std::string contents;
    try {
        contents = core::fs::read_file(*body_file);
    } catch (const Error& e) {
        throw Error(fmt::format("cannot read --body-file {}: {}", *body_file, e.message()));
    }
    if (!text::is_valid_utf8(contents))
        throw Error(fmt::format("cannot read --body-file {}: stream did not contain valid UTF-8", *body_file));
    return contents;
}

std::string read_stdin_text() {
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
        bytes.append(buffer, n);
        // A short count means end of input or an error, and ferror tells them apart. Input of
        // exactly 8192 bytes takes a second read that returns 0.
        if (n < sizeof buffer) {
            if (std::ferror(stdin)) throw_os_error(errno, "reading standard input");
            break;
        }
    }
    // Checked once over all the bytes, since a multi-byte character can straddle two buffer fills.
    if (!text::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
}

Error notes_file_error(std::string_view path, std::string_view reason) {
    return Error(fmt::format("reading {}: {}", path, reason));
}

std::string read_notes_file(const std::string& path) {
    std::string contents;
    try {
        contents = core::fs::read_file(path);
    } catch (const Error& e) {
        throw notes_file_error(path, e.message());
    }
    if (!text::is_valid_utf8(contents)) throw notes_file_error(path, "stream did not contain valid UTF-8");
    return contents;
}

std::string notes_text(const std::optional<std::string>& file, const std::optional<std::string>& message) {
    if (file) return read_notes_file(*file);
    if (message) return *message;
    throw Error("provide --message \"...\" or --file notes.md");
}

}  // namespace vorl_duvu::commands::common
