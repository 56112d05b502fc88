// `repo download`: the whole-repository zip streamed to a temporary file,
// checked, moved to its name and, on request, unpacked with `unzip`.

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/repo/repo.hpp"
#include "commands/repo/working_copy.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/shell.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "hints/error_map.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::repo {

using hints::Hint;

namespace {

// A name we made from user or registry text, made a plain file name of the
// working folder: no folder separators, no control characters, and no
// leading "." (a dotfile) or "-" (an option to the tools that see it).
std::string plain_file_name(std::string name) {
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\')
            c = '-';
        else if (u < 0x20 || u == 0x7f)
            c = '_';
    }
    if (!name.empty() && (name.front() == '.' || name.front() == '-')) name.front() = '_';
    return name;
}

// Moves the downloaded file `from` to `to` through the confined writer of
// `to`'s folder: renamed, or across file systems copied into a fresh sibling
// renamed into place (a link at `to` is replaced, never followed). The file
// ends with the mode a plain write gives: that of the regular file it
// replaces, else 0666 less the umask (not its private temporary 0600).
void move_file(core::fs::TempFile& from, const stdfs::path& to) {
    try {
        const core::fs::Root folder(to.has_parent_path() ? to.parent_path() : stdfs::path("."));
        struct stat st {};
        const bool replaces_file = ::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        const mode_t mode = replaces_file ? st.st_mode & 07777 : core::fs::default_file_mode();
        if (const int err = core::fs::set_new_file_mode(from.fd(), mode)) throw_os_error(err, "writing " + to.string());
        // A write the file system refuses only at close fails here, before
        // the zip takes a name and is reported saved.
        if (const int err = core::fs::close_error(from.fd())) throw_os_error(err, "writing " + from.path().string());
        // Closed before it moves: across file systems its name goes once
        // copied, and must not go while it is still open.
        from.close();
        folder.move_file_in(from.path(), core::fs::RelPath::checked(to.filename().string(), folder.path()));
    } catch (const Error& e) {
        throw Error(fmt::format("moving archive into {}: {}", to.string(), e.message()));
    }
}

}  // namespace

std::string default_archive_name(const std::string& reference, const std::optional<std::string>& git_ref) {
    const std::string slug = default_clone_dir(reference);
    return plain_file_name(git_ref ? fmt::format("{}-{}.zip", slug, *git_ref) : slug + ".zip");
}

std::optional<std::string> offered_archive_name(std::string_view content_disposition) {
    constexpr std::string_view kKey = "filename=";
    const auto start = content_disposition.find(kKey);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view rest = content_disposition.substr(start + kKey.size());
    rest = rest.substr(0, rest.find(kKey));
    const auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == ';'; };
    while (!rest.empty() && trimmed(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && trimmed(rest.back())) rest.remove_suffix(1);
    // Only a plain zip file name of the working folder is taken.
    if (rest.size() <= 4 || !core::text::iequals_ascii(rest.substr(rest.size() - 4), ".zip")) return std::nullopt;
    if (rest.front() == '.' || rest.front() == '-' || rest.find("..") != std::string_view::npos) return std::nullopt;
    for (char c : rest) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == '"' || c == ';' || u < 0x20 || u == 0x7f) return std::nullopt;
    }
    return std::string(rest);
}

std::string truncated_name(const std::string& destination) {
    stdfs::path kept(destination);
    kept.replace_extension("zip.truncated");
    return kept.string();
}

namespace {

using Saved = client::StreamOutcome::Saved;

// The archive streamed into `temp`; a refusal of the registry ends the verb.
Saved fetch_archive(const client::DuvuClient& client, const std::string& reference,
                    const std::optional<std::string>& git_ref, const core::fs::TempFile& temp) {
    const std::string segment = common::pkg_path_segment(reference);
    const std::string query = git_ref ? fmt::format("?{}", ref_query(git_ref)) : std::string();
    const auto outcome = client.download_into(fmt::format("/api/pages/{}/archive{}", segment, query), temp.fd());
    if (const auto* failure = outcome.failure()) {
        auto found = hints::error_map::from_response(failure->status, failure->body);
        if (failure->status == 429)
            found.push_back(
                Hint::warn("ARCHIVE_RATE_CAP",
                           "whole-repo archives are capped at 10/min on purpose: one request is the entire repo")
                    .with_action("back off (honor Retry-After); do not retry in a loop"));
        output::fail(Json{{"http_status", failure->status}, {"response", failure->body}}, std::move(found));
    }
    return *outcome.saved();
}

// The name asked for, else the one the registry offered, else one made from
// the reference.
std::string archive_destination(const Saved& saved, const std::string& reference,
                                const std::optional<std::string>& git_ref, const std::optional<std::string>& out) {
    if (out) return *out;
    if (const auto offered = saved.content_disposition ? offered_archive_name(*saved.content_disposition)
                                                       : std::nullopt)
        return *offered;
    return default_archive_name(reference, git_ref);
}

// A stream that ended early: the partial file is kept for inspection and the
// verb fails.
[[noreturn]] void fail_truncated(core::fs::TempFile& temp, const std::string& destination, const Saved& saved) {
    std::string kept = truncated_name(destination);
    try {
        move_file(temp, kept);
    } catch (const Error&) {
        // The partial file stays where it is, and that is where it is reported.
        kept = temp.path().string();
        temp.release();
    }
    output::fail(Json{{"kept", kept}, {"bytes", saved.bytes}},
                 {Hint::error("ARCHIVE_TRUNCATED",
                              "the stream ended without a valid zip end record; the repo may be corrupt server-side")
                      .with_action(fmt::format("the partial file is kept at {} for inspection; retry once, and "
                                               "report the page if it repeats",
                                               kept))});
}

// Part of the archive is in place: the zip is kept for the rest, beside what
// was extracted and never over it.
void emit_partly_extracted(core::fs::TempFile& temp, const std::string& destination, const std::string& extract,
                           const Unpacked& unpacked, hints::Hints collided, const Saved& saved,
                           const std::string& reference) {
    std::string kept = destination;
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0) {
        kept = temp.path().string();
        temp.release();
    } else {
        move_file(temp, destination);
    }
    Json refused = Json::array();
    std::vector<std::string> listed;
    for (const auto& entry : unpacked.refused) {
        refused.push_back(entry.path);
        listed.push_back(entry.reason.empty() ? entry.path : fmt::format("{}: {}", entry.path, entry.reason));
    }
    hints::Hints found{
        Hint::warn("EXTRACTION_INCOMPLETE",
                   fmt::format("{} file(s) extracted into {}; {} entr{} stayed out ({}): a link or a file where a "
                               "folder goes, or a name the file system refuses",
                               unpacked.files, extract, unpacked.refused.size(),
                               unpacked.refused.size() == 1 ? "y" : "ies", core::text::join(listed, ", ")))
            .with_action(fmt::format("the archive is kept at {}; move what stands in the way and "
                                     "extract those entries from it",
                                     kept))};
    found.insert(found.end(), collided.begin(), collided.end());
    output::emit(Json{{"extracted_to", extract},
                      {"files", unpacked.files},
                      {"refused", refused},
                      {"zip", kept},
                      {"bytes", saved.bytes},
                      {"reference", reference}},
                 std::move(found));
}

// Nothing was unpacked: the zip is saved under its name, with how to go on.
void emit_not_extracted(core::fs::TempFile& temp, const std::string& destination, const std::string& extract,
                        const Unpacked& unpacked, const Saved& saved, const std::string& reference) {
    move_file(temp, destination);
    // Quoted so the line can be pasted whatever name the registry offered.
    const std::string manual = fmt::format("unzip {} -d {}", core::shell::quote(destination),
                                           core::shell::quote(extract));
    Hint hint =
        unpacked.unzip_missing
            ? Hint::warn("UNZIP_UNAVAILABLE", "could not run `unzip`, so the archive is kept as a zip")
                  .with_action("extract it manually: " + manual)
        : unpacked.failed->starts_with("`unzip` failed")
            ? Hint::warn("UNZIP_UNAVAILABLE", fmt::format("{}, so the archive is kept as a zip", *unpacked.failed))
                  .with_action("extract it with a program that reads this archive's compression; `unzip` cannot")
            : Hint::warn("UNZIP_UNAVAILABLE",
                         fmt::format("the archive was not extracted ({}), so it is kept as a zip", *unpacked.failed))
                  .with_action(
                      "inspect the zip before extracting it by hand: what it holds could reach "
                      "outside the folder");
    output::emit(Json{{"zip", destination}, {"bytes", saved.bytes}, {"reference", reference}}, {std::move(hint)});
}

// Unpacks the checked archive into `extract` and tells what became of it.
void extract_archive(core::fs::TempFile& temp, const std::string& destination, const std::string& extract,
                     const Saved& saved, const std::string& reference) {
    std::error_code ec;
    stdfs::create_directories(extract, ec);
    if (ec) {
        move_file(temp, destination);
        throw_os_error(ec.value(), "creating " + extract);
    }
    // Unpacked from the temporary file, which goes by its own name: a file
    // of the archive named like the destination stays. Checked like a
    // clone's archive, unpacked inside the folder and moved in without
    // following any link the folder already holds.
    const auto unpacked = unpack_zip(temp.path(), extract, false);
    auto collided = hints::catalog::collided_paths(unpacked.collisions);
    if (unpacked.failed) {
        emit_not_extracted(temp, destination, extract, unpacked, saved, reference);
        return;
    }
    if (!unpacked.refused.empty()) {
        emit_partly_extracted(temp, destination, extract, unpacked, std::move(collided), saved, reference);
        return;
    }
    hints::Hints found{Hint::info("ONE_SHOT_EXTRACTION",
                                  "files extracted; this is the get-out-and-go verb. For an edit-and-push working "
                                  "copy use repo clone")};
    found.insert(found.end(), collided.begin(), collided.end());
    output::emit(Json{{"extracted_to", extract}, {"bytes", saved.bytes}, {"reference", reference}}, std::move(found));
}

}  // namespace

void download_archive(const client::DuvuClient& client, const std::string& reference,
                      const std::optional<std::string>& git_ref, const std::optional<std::string>& out,
                      const std::optional<std::string>& extract) {
    // Created exclusively under a fresh name, never through a planted link,
    // and removed on every way out unless it was moved away.
    core::fs::TempFile temp(archive_temp_prefix("archive"), ".part");
    const Saved saved = fetch_archive(client, reference, git_ref, temp);
    const std::string destination = archive_destination(saved, reference, git_ref, out);
    if (!zip_looks_complete(temp.path())) fail_truncated(temp, destination, saved);
    if (extract) {
        extract_archive(temp, destination, *extract, saved, reference);
        return;
    }
    move_file(temp, destination);
    output::emit(Json{{"zip", destination}, {"bytes", saved.bytes}, {"reference", reference}},
                 {Hint::info("ONE_SHOT_EXTRACTION",
                             "archive saved; this is the get-out-and-go verb. For an edit-and-push working copy "
                             "use repo clone")});
}

}  // namespace vorl_duvu::commands::repo
