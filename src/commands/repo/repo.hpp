#pragma once
// `zuvu-zuzi repo`: git-style operations on the repository every page owns,
// over the registry's HTTP API (no git transport). The record has one
// alternative per verb in help order; clone and pull keep a files-only
// working copy through the engine in working_copy.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/forward.hpp"
#include "core/json.hpp"

namespace vorl_duvu::client {
struct Response;
}

namespace vorl_duvu::commands::repo {

struct Clone {
    std::string reference;
    std::optional<std::string> dir, git_ref;
    static cli::Command grammar();
    static Clone from_matches(const cli::Matches& verb);
    bool operator==(const Clone&) const = default;
};
struct Download {
    std::string reference;
    std::optional<std::string> git_ref, out, extract;
    static cli::Command grammar();
    static Download from_matches(const cli::Matches& verb);
    bool operator==(const Download&) const = default;
};
struct Pull {
    std::string reference;
    std::string dir;
    std::optional<std::string> git_ref;
    static cli::Command grammar();
    static Pull from_matches(const cli::Matches& verb);
    bool operator==(const Pull&) const = default;
};
struct Push {
    std::optional<std::string> reference;
    std::vector<std::string> files;
    std::optional<std::string> message, branch;
    static cli::Command grammar();
    static Push from_matches(const cli::Matches& verb);
    bool operator==(const Push&) const = default;
};
struct Show {
    std::string reference;
    std::string path;
    std::optional<std::string> git_ref;
    static cli::Command grammar();
    static Show from_matches(const cli::Matches& verb);
    bool operator==(const Show&) const = default;
};
struct Log {
    std::string reference;
    std::optional<std::uint64_t> limit;
    static cli::Command grammar();
    static Log from_matches(const cli::Matches& verb);
    bool operator==(const Log&) const = default;
};
struct Status {
    std::string reference;
    static cli::Command grammar();
    static Status from_matches(const cli::Matches& verb);
    bool operator==(const Status&) const = default;
};
struct Contributors {
    std::string reference;
    static cli::Command grammar();
    static Contributors from_matches(const cli::Matches& verb);
    bool operator==(const Contributors&) const = default;
};
struct Rm {
    std::string reference;
    std::string path;
    static cli::Command grammar();
    static Rm from_matches(const cli::Matches& verb);
    bool operator==(const Rm&) const = default;
};
struct Delete {
    std::string reference;
    bool confirm = false;
    bool hard = false;
    std::optional<std::string> confirm_hard;
    static cli::Command grammar();
    static Delete from_matches(const cli::Matches& verb);
    bool operator==(const Delete&) const = default;
};
struct Undelete {
    std::string reference;
    bool confirm_not_bloat = false;
    static cli::Command grammar();
    static Undelete from_matches(const cli::Matches& verb);
    bool operator==(const Undelete&) const = default;
};
struct Transfer {
    std::string reference;
    std::optional<std::string> to_org, to_user;
    static cli::Command grammar();
    static Transfer from_matches(const cli::Matches& verb);
    bool operator==(const Transfer&) const = default;
};
struct Reindex {
    std::string reference;
    static cli::Command grammar();
    static Reindex from_matches(const cli::Matches& verb);
    bool operator==(const Reindex&) const = default;
};
struct Rename {
    std::string from;
    std::string to;
    static cli::Command grammar();
    static Rename from_matches(const cli::Matches& verb);
    bool operator==(const Rename&) const = default;
};
struct Fork {
    std::string reference;
    std::optional<std::string> org;
    static cli::Command grammar();
    static Fork from_matches(const cli::Matches& verb);
    bool operator==(const Fork&) const = default;
};

using RepoCommand = std::variant<Clone, Download, Pull, Push, Show, Log, Status, Contributors, Rm, Delete, Undelete,
                                 Transfer, Reindex, Rename, Fork>;

// The `repo` level's verbs, and the parsed verb read into the record.
void declare(cli::Command& entry);
RepoCommand read(const cli::Matches& level);
void run(const client::DuvuClient& client, RepoCommand command);

// The working-copy verbs. Each prints its own envelope.
void clone_into(const client::DuvuClient& client, const std::string& reference, const std::string& dir,
                const std::optional<std::string>& git_ref);
void pull_into(const client::DuvuClient& client, const std::string& reference, const std::string& dir,
               const std::optional<std::string>& git_ref);

// The folder a clone writes into without --dir: the text after the last "/"
// of the reference (all of it without one).
std::string default_clone_dir(const std::string& reference);

// `repo download`: the archive saved under its name, and unpacked on request.
void download_archive(const client::DuvuClient& client, const std::string& reference,
                      const std::optional<std::string>& git_ref, const std::optional<std::string>& out,
                      const std::optional<std::string>& extract);
// The name a download is saved under without --out: "{slug}.zip" or
// "{slug}-{ref}.zip", made a plain file name of the working folder.
std::string default_archive_name(const std::string& reference, const std::optional<std::string>& git_ref);
// The file name a Content-Disposition header offers, when it is a plain
// "*.zip" name of the working folder (no separator, "..", leading "." or "-").
std::optional<std::string> offered_archive_name(std::string_view content_disposition);
// Where an incomplete archive is kept: the last extension replaced by
// "zip.truncated".
std::string truncated_name(const std::string& destination);

// One file of a push: its name in the repository and its bytes.
struct UploadEntry {
    std::string repo_path;
    std::string bytes;
};
// The push request (message, branch, modes when not empty, one "files" part
// per entry) to the page `segment` (already encoded). No status check.
client::Response upload_files_with(const client::DuvuClient& client, const std::string& segment,
                                   const std::vector<UploadEntry>& files, const std::string& message,
                                   const std::optional<std::string>& branch, const Json* modes);
// The same for a page reference.
client::Response upload_files_to(const client::DuvuClient& client, const std::string& reference,
                                 const std::vector<UploadEntry>& files, const std::string& message,
                                 const std::optional<std::string>& branch, const Json* modes);
// Whether a --files word names a page (owner/slug with no "." and nothing on
// disk there) rather than a local path.
bool looks_like_ref(const std::string& word);
// The files below `dir` a push takes (dotfiles, node_modules and *.tgz left
// out), in listing order; links are followed only while they stay inside
// `dir`, and each folder is walked once.
void walk_dir(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);
// The name a local file gets in the repository: an absolute path's last
// component, a relative one with leading "./" removed and "\" as "/".
std::string repo_path_of(const std::filesystem::path& local);

// The verbs.
void push(const client::DuvuClient& client, const Push& verb);
void show(const client::DuvuClient& client, const Show& verb);
void log(const client::DuvuClient& client, const Log& verb);
void status(const client::DuvuClient& client, const Status& verb);
void contributors(const client::DuvuClient& client, const Contributors& verb);
void rm(const client::DuvuClient& client, const Rm& verb);
void delete_page(const client::DuvuClient& client, const Delete& verb);
void undelete(const client::DuvuClient& client, const Undelete& verb);
void transfer(const client::DuvuClient& client, const Transfer& verb);
void reindex(const client::DuvuClient& client, const Reindex& verb);
void rename(const client::DuvuClient& client, const Rename& verb);
void fork(const client::DuvuClient& client, const Fork& verb);

}  // namespace vorl_duvu::commands::repo
