#pragma once
// `zuvu-zuzi release`: one version of a page's package with its downloadable
// per-platform assets. Page routes ("/api/pages/{page}/releases") hold the
// release record; package routes ("/api/packages/{owner}/{slug}/...") hold
// the assets, notes, platform tags and the deletion of a whole release.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "commands/forward.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::release {

struct Create {
    std::string reference;
    std::string version;
    std::optional<std::string> title;
    std::optional<std::string> changelog;
    std::optional<std::string> binary_path;
    static cli::Command grammar();
    static Create from_matches(const cli::Matches& verb);
};
struct Upload {
    std::string reference;
    std::string version;
    std::vector<std::string> files;
    std::optional<std::string> platform;
    std::optional<std::string> arch;
    static cli::Command grammar();
    static Upload from_matches(const cli::Matches& verb);
};
struct Download {
    std::string reference;
    std::string version;
    std::optional<std::string> platform;
    std::optional<std::string> arch;
    std::string out;
    static cli::Command grammar();
    static Download from_matches(const cli::Matches& verb);
};
struct List {
    std::string reference;
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
};
struct View {
    std::string reference;
    std::string version;
    static cli::Command grammar();
    static View from_matches(const cli::Matches& verb);
};
struct Assets {
    std::string reference;
    std::string version;
    static cli::Command grammar();
    static Assets from_matches(const cli::Matches& verb);
};
struct Notes {
    std::string reference;
    std::string version;
    std::optional<std::string> message;
    std::optional<std::string> file;
    static cli::Command grammar();
    static Notes from_matches(const cli::Matches& verb);
};
struct Platform {
    std::string reference;
    std::string version;
    std::string platform;
    std::string from;
    static cli::Command grammar();
    static Platform from_matches(const cli::Matches& verb);
};
struct Verify {
    std::string reference;
    std::string version;
    std::optional<std::string> platform;
    std::optional<std::string> arch;
    static cli::Command grammar();
    static Verify from_matches(const cli::Matches& verb);
};
struct Edit {
    std::string reference;
    std::string version;
    std::optional<std::string> title;
    std::optional<std::string> changelog;
    std::optional<std::filesystem::path> changelog_file;
    static cli::Command grammar();
    static Edit from_matches(const cli::Matches& verb);
};
struct DeleteAsset {
    std::string reference;
    std::string version;
    std::string filename;
    static cli::Command grammar();
    static DeleteAsset from_matches(const cli::Matches& verb);
};
struct Delete {
    std::string reference;
    std::string version;
    bool confirm = false;
    bool force = false;
    static cli::Command grammar();
    static Delete from_matches(const cli::Matches& verb);
};
using ReleaseCommand =
    std::variant<Create, Upload, Download, List, View, Assets, Notes, Platform, Verify, Edit, DeleteAsset, Delete>;

void run(const client::DuvuClient& client, ReleaseCommand command);

void create(const client::DuvuClient& client, const Create& verb);
void upload(const client::DuvuClient& client, const Upload& verb);
void list(const client::DuvuClient& client, const List& verb);
void view(const client::DuvuClient& client, const View& verb);
void assets(const client::DuvuClient& client, const Assets& verb);
void notes(const client::DuvuClient& client, const Notes& verb);
void platform(const client::DuvuClient& client, const Platform& verb);
void edit(const client::DuvuClient& client, const Edit& verb);
void delete_asset(const client::DuvuClient& client, const DeleteAsset& verb);
void delete_release(const client::DuvuClient& client, const Delete& verb);

// Download and verify: the assets of a version that fit the platform and
// arch, written under `out` (download) or only checked against their
// published digests (verify).
struct DownloadRequest {
    std::string reference;
    std::string version;
    std::optional<std::string> platform;
    std::optional<std::string> arch;
    std::filesystem::path out;
    bool verify = false;
};
void download(const client::DuvuClient& client, const DownloadRequest& request);

// Platform and architecture names. Each throws Error with the message that
// lists the accepted values.
std::string normalize_arch(std::string_view text);
std::pair<std::string, std::optional<std::string>> split_platform(std::string_view text);
std::string normalize_platform(std::string_view text);

// The package part of a route for an owner-qualified reference; a bare slug
// throws the error naming `release {verb}`.
std::string pkg_seg_owned(std::string_view reference, std::string_view verb);

// A local file's whole bytes; a failure is the system's error text alone,
// without the path (the callers word their own context, or none).
std::string read_local_file(const std::filesystem::path& path);

// "{n} bytes", "{x.y} MiB" or "{x.y} GiB".
std::string human_size(std::uint64_t bytes);

// Prints an upload's merged answer: the error envelope for a non-2xx status,
// else the "ok" envelope with the client hints (ARCH_UNSET dropped when the
// registry sent an ARCH_ hint of its own) before the registry's hints.
void finish_with(std::uint16_t status, Json body, hints::Hints client_hints);

// Merges a later 2xx upload answer into the merged one: its status, its
// "assets" appended, and "owner", "slug" and "version" where still missing.
void merge_upload_answer(client::Response& merged, const client::Response& next);

// Where an asset named by the registry is written under `out`: every
// "/"-separated part of the name must be a safe component (no absolute name,
// no "..", ".", empty part, backslash or NUL) that does not begin with ".".
// None when it is not.
std::optional<std::filesystem::path> asset_target(const std::filesystem::path& out, std::string_view filename);

// Groups small files (sizes in command-line order) into multipart requests
// whose file bytes together stay below `limit`; a file is never split and
// one that alone reaches the limit travels alone. Gives index ranges.
std::vector<std::vector<std::size_t>> plan_batches(const std::vector<std::uint64_t>& sizes, std::uint64_t limit);

}  // namespace vorl_duvu::commands::release
