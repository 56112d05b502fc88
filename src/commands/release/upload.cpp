// `release upload`: small files in multipart requests whose file bytes stay
// below 90 MiB together, each file of 90 MiB or more through its own chunked
// session, the answers merged into one, and hints that explain the asset
// model and check the tags the registry stored.

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "client/multipart.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/release/chunked.hpp"
#include "commands/release/release.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::release {

namespace stdfs = std::filesystem;
namespace read = core::json::read;
using hints::Hint;

namespace {

// Milliseconds per second of chunk back-off, for tests against a loopback
// registry; any other registry always gets the real waits.
constexpr const char* kBackoffTestEnv = "ZUVU_TEST_BACKOFF_MS_PER_S";

// One file to send, used for large files as well as small ones. `path` opens the file, `name` is
// what the registry is told, and `size`, measured once while sorting, decides how the file
// travels.
struct SmallFile {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
};

// An empty member means the user made no claim, and the field is then left out of the form. That
// differs from "any", which is a value that gets sent and later checked.
struct Tag {
    std::optional<std::string> os;
    std::optional<std::string> arch;
};

// Folds --platform and --arch into one tag. The arch may come from either flag, and both may name
// it as long as they agree.
Tag resolve_tag(const Upload& verb) {
    Tag tag;
    if (verb.platform) {
        auto [os, suffix] = split_platform(*verb.platform);
        tag.os = std::move(os);
        if (verb.arch) {
            std::string given = normalize_arch(*verb.arch);
            // Both sides are already canonical, so "linux-aarch64" agrees with --arch arm64, while
            // "linux-x64" with --arch arm64 throws before anything is sent.
            if (suffix && *suffix != given)
                throw Error(fmt::format(
                    "conflicting arch: --platform says '{}' but --arch says '{}' -- pass one or make them agree",
                    *suffix, given));
            tag.arch = std::move(given);
        } else {
            // The suffix may be empty here; the arch then stays unset, which later allows the
            // ARCH_UNSET warning.
            tag.arch = std::move(suffix);
        }
    } else if (verb.arch) {
        // With --arch alone the platform stays unset, and no platform field is sent.
        tag.arch = normalize_arch(*verb.arch);
    }
    return tag;
}

// Directories are dropped, so "a/app.zip" and "b/app.zip" are both sent as "app.zip".
std::string file_name_of(const std::string& path) {
    return core::text::lossy_utf8(stdfs::path(path).filename().string());
}

// Gives the real time that stands for one second of back-off. With the variable set to 5 on a
// loopback registry, a 3-second wait lasts 15 ms.
std::chrono::milliseconds per_backoff_second(const client::DuvuClient& client) {
    const char* seam = std::getenv(kBackoffTestEnv);
    // The variable counts only when it is non-empty and the host is loopback. Text without leading
    // digits parses as 0, which removes the waits.
    if (seam && *seam && client::is_loopback_host(client::url_host(client.base_url())))
        return std::chrono::milliseconds(std::strtoul(seam, nullptr, 10));
    return std::chrono::seconds(1);
}

// Sends one planned batch as a single form. Its files are read whole into memory, so the batch
// limit also bounds how much file data one form carries.
client::Response post_batch(const client::DuvuClient& client, const std::string& route, const Tag& tag,
                            const std::vector<SmallFile>& files, const std::vector<std::size_t>& batch) {
    client::MultipartForm form;
    if (tag.os) form.text("platform", *tag.os);
    if (tag.arch) form.text("arch", *tag.arch);
    // `batch` holds positions in the full `files` list, so that list must be the one the plan was
    // computed from.
    for (std::size_t index : batch) {
        const SmallFile& f = files[index];
        form.file("files", f.name, read_local_file(f.path));
    }
    return client.post_multipart(route, form);
}

// What a session that ended the upload answered, and for which file.
Json session_failure(const ChunkedOutcome& outcome, const std::string& file_name) {
    Json data = Json::object();
    data["http_status"] = outcome.answer.status;
    data["response"] = outcome.answer.body;
    data["filename"] = file_name;
    return data;
}

// Lists stored assets that make no arch claim: the member is missing, is not a string, or is
// "any". An asset without a filename is passed over because the hint could not name it.
std::vector<std::string> arch_unset_names(const Json& body) {
    std::vector<std::string> names;
    const Json* list = read::array(&body, "assets");
    if (!list) return names;
    for (const auto& asset : *list) {
        const Json* arch = read::member(asset, "arch");
        const bool unset = !arch || !arch->is_string() || arch->get<std::string>() == "any";
        if (auto name = read::text(&asset, "filename"); unset && name) names.push_back(*name);
    }
    return names;
}

// Compares what the registry stored with what was asked, on the requested axes only. Asking for
// linux/arm64 and getting linux/any reports "app.zip (stored linux/any)".
std::vector<std::string> tag_mismatches(const Json& body, const Tag& tag) {
    std::vector<std::string> found;
    const Json* list = read::array(&body, "assets");
    if (!list) return found;
    for (const auto& asset : *list) {
        const auto platform = read::text(&asset, "platform");
        const auto arch = read::text(&asset, "arch");
        // Both sides are optionals, so a tag missing from the answer compares unequal to a
        // requested one and counts as a mismatch.
        const bool wrong = (tag.os && platform != tag.os) || (tag.arch && arch != tag.arch);
        if (wrong)
            found.push_back(fmt::format("{} (stored {}/{})", read::text(&asset, "filename").value_or("?"),
                                        platform.value_or("none"), arch.value_or("none")));
    }
    return found;
}

}  // namespace

// Fills batches greedily in the given order, without reordering for a tighter fit. With limit 90,
// sizes 40, 40, 20, 95, 10 give [0,1], [2], [3], [4]: 80 + 20 reaches the limit, 95 exceeds it
// alone, and 10 cannot join it.
std::vector<std::vector<std::size_t>> plan_batches(const std::vector<std::uint64_t>& sizes, std::uint64_t limit) {
    std::vector<std::vector<std::size_t>> batches;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The empty() test comes first because back() on an empty vector is undefined. Reaching
        // the limit exactly also opens a new batch, so 50 and 40 are split at limit 90.
        if (batches.empty() || (!batches.back().empty() && (sizes[i] >= limit || total + sizes[i] >= limit))) {
            batches.emplace_back();
            total = 0;
        }
        batches.back().push_back(i);
        total += sizes[i];
    }
    return batches;
}

void merge_upload_answer(client::Response& merged, const client::Response& next) {
    // The latest answer's status wins, so callers must check each answer for success before
    // merging it.
    merged.status = next.status;
    if (merged.body.is_null()) merged.body = Json::object();
    // A body that is not an object, such as a list or a string, is kept under "response", because
    // the members below can be added only to an object.
    if (!merged.body.is_object()) {
        Json wrapped = Json::object();
        wrapped["response"] = std::move(merged.body);
        merged.body = std::move(wrapped);
    }
    const Json* added = read::array(&next.body, "assets");
    // Indexing creates the member when it is absent, and the next line turns anything but an array
    // into an empty one. "assets" is thus an array afterwards even if neither answer had one.
    Json& assets = merged.body["assets"];
    if (!assets.is_array()) assets = Json::array();
    if (added)
        for (const auto& asset : *added) assets.push_back(asset);
    // Values already present stay, so the earliest answer that carried a key decides it.
    for (const char* key : {"owner", "slug", "version"})
        if (!merged.body.contains(key) && next.body.is_object() && next.body.contains(key))
            merged.body[key] = next.body[key];
}

// The status is checked first, so hints are gathered only for a successful answer.
void finish_with(std::uint16_t status, Json body, hints::Hints client_hints) {
    require_success(status, body);
    hints::Hints server = hints::catalog::from_success_body_with(body);
    // The whole registry list is scanned before the client's hints are filtered, since its ARCH_
    // hint may stand anywhere in it.
    bool server_arch = false;
    for (const auto& h : server) server_arch = server_arch || h.code.starts_with("ARCH_");
    hints::Hints all;
    for (auto& h : client_hints)
        if (!(server_arch && h.code == "ARCH_UNSET")) all.push_back(std::move(h));
    for (auto& h : server) all.push_back(std::move(h));
    // The body is moved last because the registry's hints were read from it above.
    output::emit(std::move(body), std::move(all));
}

namespace {

// The given paths sorted by how they travel: small files in batched forms,
// large ones through chunked sessions; what is not a file is skipped.
struct Sorted {
    std::vector<SmallFile> small;
    std::vector<SmallFile> large;
    std::vector<std::string> skipped;
};

// Keeps the command-line order within each list. No request is made here, so a bad set of paths
// fails before anything is uploaded.
Sorted sort_files(const std::vector<std::string>& paths) {
    Sorted out;
    for (const std::string& path : paths) {
        std::error_code ec;
        // The error_code overload reports a missing path as false instead of throwing, so missing
        // paths and directories are both skipped with a note.
        if (!stdfs::is_regular_file(path, ec)) {
            output::note(fmt::format("skip (not a file): {}", path));
            out.skipped.push_back(path);
            continue;
        }
        const std::uint64_t size = stdfs::file_size(path, ec);
        // Unlike a skipped path, a regular file whose size cannot be read ends the command.
        if (ec) throw Error(ec.message());
        (size >= kChunkedThreshold ? out.large : out.small).push_back({path, file_name_of(path), size});
    }
    // Also catches an empty path list. Past this point at least one file is to be sent.
    if (out.small.empty() && out.large.empty()) throw Error("no files uploaded (none of the given paths were files)");
    return out;
}

// The small files in forms that each stay under the limit, their answers
// merged into one.
client::Response upload_small(const client::DuvuClient& client, const std::string& route, const Tag& tag,
                              const std::vector<SmallFile>& small) {
    // Empty until the first answer arrives, which is taken over whole; later ones are merged into
    // it.
    std::optional<client::Response> merged;
    std::vector<std::uint64_t> sizes;
    // Sizes are pushed in the order of `small`, so the planned indexes are valid positions in it.
    for (const auto& f : small) sizes.push_back(f.size);
    // The limit is the same threshold that sorted the files, so each file here is below it and
    // every batch stays below it too.
    for (const auto& batch : plan_batches(sizes, kChunkedThreshold)) {
        client::Response answer = post_batch(client, route, tag, small, batch);
        // Each batch is checked before the next is posted. A failure stops the upload, though
        // earlier batches have already been accepted.
        require_success(answer);
        if (merged)
            merge_upload_answer(*merged, answer);
        else
            merged = std::move(answer);
    }
    // With no small files there was no request. This stand-alone success body gives the large
    // files an "assets" array to append to, and their answers replace the 201.
    if (!merged) merged = client::Response{201, Json{{"ok", true}, {"assets", Json::array()}}};
    return std::move(*merged);
}

// A chunked session that did not end in an answer ends the command.
void fail_unless_answered(const ChunkedOutcome& outcome, const SmallFile& f) {
    switch (outcome.kind) {
        case ChunkedOutcome::Kind::Unavailable: {
            // The registry's own answer travels in the data beside the hint, so the raw status and
            // body stay visible.
            Json data = session_failure(outcome, f.name);
            data["size"] = f.size;
            output::fail(std::move(data),
                         {Hint::error("CHUNKED_UPLOAD_UNAVAILABLE",
                                      fmt::format("{} is {} and this registry does not serve chunked uploads (POST "
                                                  ".../assets/upload-init is a route-miss); a single request that "
                                                  "size is rejected by Cloudflare (413) before it reaches the wiki",
                                                  f.name, human_size(f.size)))
                              .with_action("upgrade the registry (the release that added chunked asset uploads "
                                           "shipped the endpoints) or split the artifact below 90 MiB")});
        }
        case ChunkedOutcome::Kind::Rejected: {
            Json data = session_failure(outcome, f.name);
            // The data holds the zero-based index while the message adds one: index 0 of 3 reads
            // "chunk 1/3".
            data["chunk"] = outcome.chunk;
            data["chunk_count"] = outcome.chunk_count;
            output::fail(
                std::move(data),
                {Hint::error("UPLOAD_ABORTED",
                             fmt::format("chunk {}/{} of {} was rejected (HTTP {}); the upload session was "
                                         "aborted server-side, nothing partial remains",
                                         outcome.chunk + 1, outcome.chunk_count, f.name, outcome.answer.status))
                     .with_action("re-run the same command; each run starts a fresh session")});
        }
        // The cases above have no break, so the switch relies on output::fail not returning.
        case ChunkedOutcome::Kind::Answered: break;
    }
}

// Each large file through its own chunked session, merged into `merged`;
// one CHUNKED_UPLOAD hint per file sent.
void upload_large(const client::DuvuClient& client, const std::string& pkg, const Upload& verb, const Tag& tag,
                  const std::vector<SmallFile>& large, client::Response& merged, hints::Hints& client_hints) {
    // Worked out once, so all sessions of this command wait by the same scale.
    const auto unit = per_backoff_second(client);
    // The uploader asks for waits in whole seconds and the hook scales them: 3 seconds times a
    // 1000 ms unit sleeps 3000 ms. `unit` is captured by value, so the hook does not depend on a
    // local reference.
    const ChunkedHooks hooks{[](std::string_view line) { output::note(line); },
                             [unit](std::chrono::seconds s) { std::this_thread::sleep_for(unit * s.count()); }};
    // Files go one after another, and the first failure ends the command with the remaining files
    // unsent.
    for (const SmallFile& f : large) {
        const ChunkedOutcome outcome = upload_chunked(
            client, {pkg, verb.version, f.path, f.name, f.size, tag.os, tag.arch}, kChunkSize, hooks);
        // The order matters: first make sure the session ended in an answer, then that the answer
        // is a success, and only then merge it.
        fail_unless_answered(outcome, f);
        require_success(outcome.answer);
        merge_upload_answer(merged, outcome.answer);
        // The shift by 20 turns the chunk size from bytes into MiB for the message.
        client_hints.push_back(Hint::info(
            "CHUNKED_UPLOAD",
            fmt::format("{} ({}) was sent as {} chunk(s) of up to {} MiB through the registry's chunked upload (the "
                        "registry's chunked asset upload endpoints: Cloudflare 413s any single request over 100MB), "
                        "reassembled and sha256-verified server-side",
                        f.name, human_size(f.size), outcome.chunk_count, kChunkSize >> 20)));
    }
}

// What the client says of the stored assets: their model, a missing arch, a
// tag the registry did not apply, the skipped paths.
void add_closing_hints(const Upload& verb, const Tag& tag, const Json& body, const std::vector<std::string>& skipped,
                       hints::Hints& client_hints) {
    client_hints.push_back(Hint::info(
        "RELEASE_ASSET_MODEL",
        fmt::format("uploaded a downloadable asset tagged '{}'. Release assets are anonymously downloadable but are "
                    "NOT pulled into `pkg install` (install fetches only the consumer-platform package: manifest + "
                    "scripts + bundled skills). Tag each binary's platform so e.g. a windows installer is never "
                    "dragged onto a linux install.",
                    tag.os.value_or("any"))));
    // Only a missing arch request leads here, so an explicit --arch any is taken as intended. If
    // the registry stored a specific arch by itself, the name list is empty and no warning
    // appears.
    if (!tag.arch) {
        if (auto names = arch_unset_names(body); !names.empty())
            client_hints.push_back(
                Hint::warn("ARCH_UNSET",
                           fmt::format("stored with arch 'any': {} -- no --arch was given and the filename carried no "
                                       "arch, so the asset makes no arch claim",
                                       core::text::join(names, ", ")))
                    .with_action("if it is a compiled binary, tag it: --arch x64 | arm64 | universal (raw uname -m is "
                                 "folded). An 'any' binary is served to every arch, so an arm64 host can be handed the "
                                 "x64 build. If it genuinely is arch-agnostic (a script), 'any' is correct -- ignore "
                                 "this."));
    }
    // Without a requested tag there is nothing to compare. The suggested command leaves the
    // platform as a placeholder for the user to fill in.
    if (tag.os || tag.arch) {
        if (auto wrong = tag_mismatches(body, tag); !wrong.empty())
            client_hints.push_back(
                Hint::warn("ASSET_TAG_NOT_APPLIED",
                           fmt::format("asked for {}/{} but the registry stored: {}", tag.os.value_or("(unset)"),
                                       tag.arch.value_or("(unset)"), core::text::join(wrong, ", ")))
                    .with_action("the tag you passed was not applied, so this asset may be served to the wrong hosts "
                                 "-- re-tag it, then confirm with `release assets`")
                    .with_cmd(fmt::format("zuvu-zuzi release platform {} {} <platform> --from any", verb.reference,
                                          verb.version)));
    }
    if (!skipped.empty())
        client_hints.push_back(Hint::warn(
            "UPLOAD_PATHS_SKIPPED",
            fmt::format("skipped {} path(s) that are not files: {}", skipped.size(), core::text::join(skipped, ", "))));
}

}  // namespace

// The reference, tags and paths are checked first, so mistakes in them surface before any request.
// Small files go next and produce the merged answer that the large files are appended to.
void upload(const client::DuvuClient& client, const Upload& verb) {
    const std::string pkg = pkg_seg_owned(verb.reference, "upload");
    const Tag tag = resolve_tag(verb);
    const Sorted files = sort_files(verb.files);
    const std::string route = fmt::format("/api/packages/{}/{}/assets", pkg, common::percent_encode(verb.version));
    client::Response merged = upload_small(client, route, tag, files.small);
    hints::Hints client_hints;
    upload_large(client, pkg, verb, tag, files.large, merged, client_hints);
    // Must come before the next line, which moves the body these hints are read from.
    add_closing_hints(verb, tag, merged.body, files.skipped, client_hints);
    finish_with(merged.status, std::move(merged.body), std::move(client_hints));
}

}  // namespace vorl_duvu::commands::release
