#include "core/archive_safety.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::archive_safety {

namespace {

constexpr std::size_t kMaxProblems = 5;

// Separators in tar's long listing between a link's name and its target:
// " -> " for symbolic links, " link to " for GNU tar's hard links.
constexpr std::string_view kSymlinkArrow = " -> ";
constexpr std::string_view kHardlinkWords = " link to ";

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    const std::string textual = text::lossy_utf8(out);
    std::size_t start = 0;
    while (start <= textual.size()) {
        auto nl = textual.find('\n', start);
        if (nl == std::string::npos) nl = textual.size();
        if (nl > start) lines.push_back(textual.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

process::Result list(const std::filesystem::path& archive, std::vector<std::string> args) {
    process::Spec spec;
    spec.argv = {"tar"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.argv.push_back(archive.string());
    spec.err = process::Stream::discard;
    spec.env = process::WITHOUT_API_TOKENS;
    return with_context(fmt::format("cannot inspect tarball {}", archive.string()),
                        [&] { return process::run(spec); });
}

[[noreturn]] void cannot_inspect(const std::filesystem::path& archive) {
    throw Error(fmt::format("cannot inspect tarball {}", archive.string()));
}

// The member name of a long-listing line: what follows the mode, owner,
// size, date and time fields. The whole line when it has fewer fields.
std::string_view listed_name(std::string_view line) {
    std::size_t i = 0;
    for (int field = 0; field < 5; ++field) {
        while (i < line.size() && line[i] != ' ') ++i;
        if (i == line.size()) return line;
        if (field < 4)
            while (i < line.size() && line[i] == ' ') ++i;
    }
    return line.substr(i + 1);
}

// Problems of one long-listing line, appended in this order: link target,
// member type, setuid/setgid bits.
void check_long_line(std::string_view line, std::vector<std::string>& problems) {
    const char type = line.front();
    if (type == 'l' || type == 'h') {
        // Member names holding a separator are refused on the name listing,
        // so the first separator here ends the name. Owners are listed as
        // numbers, so no owner name can hold one either.
        auto sep = line.find(kSymlinkArrow);
        std::size_t sep_len = kSymlinkArrow.size();
        if (type == 'h') {
            if (auto words = line.find(kHardlinkWords); words != std::string_view::npos && words < sep) {
                sep = words;
                sep_len = kHardlinkWords.size();
            }
        }
        if (sep == std::string_view::npos) {
            problems.push_back(fmt::format("cannot read the link target of: {}", line));
        } else {
            const auto target = text::trim(line.substr(sep + sep_len));
            if (is_unsafe_archive_path(target))
                problems.push_back(fmt::format("{} target escapes package dir: {}",
                                               type == 'l' ? "symlink" : "hardlink", target));
        }
    } else if (type != '-' && type != 'd') {
        problems.push_back(fmt::format("member is not a file, folder or link: {}", listed_name(line)));
    }
    // The mode string follows the type: rwx for owner, group, others.
    if (line.size() >= 10 && (line[3] == 's' || line[3] == 'S' || line[6] == 's' || line[6] == 'S'))
        problems.push_back(fmt::format("member has setuid or setgid bits: {}", listed_name(line)));
}

}  // namespace

bool is_unsafe_archive_path(std::string_view path) {
    if (path.empty()) return false;
    if (path.find('\0') != std::string_view::npos) return true;
    if (path.front() == '/' || path.front() == '~') return true;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (piece == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

void assert_safe_archive(const std::filesystem::path& archive) {
    std::vector<std::string> problems;

    const auto names = list(archive, {"tzf"});
    if (!names.success()) cannot_inspect(archive);
    for (const auto& line : lines_of(names.out)) {
        std::string_view tested = line;
        if (tested.size() >= 2 && text::starts_with(tested, "./")) tested.remove_prefix(2);
        if (is_unsafe_archive_path(tested))
            problems.push_back(fmt::format("member escapes package dir: {}", line));
        // A name holding a link separator makes the long listing ambiguous:
        // a symlink named "x -> y" would hide its real target.
        for (auto sep : {kSymlinkArrow, kHardlinkWords})
            if (line.find(sep) != std::string::npos)
                problems.push_back(fmt::format("member name contains \"{}\": {}", sep, line));
    }

    // Numeric owners keep a crafted owner name from posing as a separator.
    // GNU tar shortens hard-link targets such as "/etc/x" or "../../x" when it
    // lists them; -P (absolute names) shows them as stored. The long listing is
    // required: without it links and special members would go unchecked.
    const auto details = list(archive, {"--numeric-owner", "-P", "-tzvf"});
    if (!details.success()) cannot_inspect(archive);
    for (const auto& line : lines_of(details.out)) check_long_line(line, problems);

    if (problems.empty()) return;
    if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
    throw Error(fmt::format("refusing to install unsafe tarball (path traversal / escaping link):\n  {}",
                            text::join(problems, "\n  ")));
}

}  // namespace vorl_duvu::core::archive_safety
