#pragma once
// `zuvu-zuzi repo`: git-style operations on the repository every page owns,
// over the registry's HTTP API (no git transport). The record has one
// alternative per verb in help order; clone and pull keep a files-only
// working copy through the engine in working_copy.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/forward.hpp"

namespace vorl_duvu::commands::repo {

// Declares a verb alternative's grammar builder, reader and comparison.
#define ZUVU_REPO_VERB(Type)                            \
    static cli::Command grammar();                      \
    static Type from_matches(const cli::Matches& verb); \
    bool operator==(const Type&) const = default

struct Clone {
    std::string reference;
    std::optional<std::string> dir, git_ref;
    ZUVU_REPO_VERB(Clone);
};
struct Download {
    std::string reference;
    std::optional<std::string> git_ref, out, extract;
    ZUVU_REPO_VERB(Download);
};
struct Pull {
    std::string reference;
    std::string dir;
    std::optional<std::string> git_ref;
    ZUVU_REPO_VERB(Pull);
};
struct Push {
    std::optional<std::string> reference;
    std::vector<std::string> files;
    std::optional<std::string> message, branch;
    ZUVU_REPO_VERB(Push);
};
struct Show {
    std::string reference;
    std::string path;
    std::optional<std::string> git_ref;
    ZUVU_REPO_VERB(Show);
};
struct Log {
    std::string reference;
    std::optional<std::uint64_t> limit;
    ZUVU_REPO_VERB(Log);
};
struct Status {
    std::string reference;
    ZUVU_REPO_VERB(Status);
};
struct Contributors {
    std::string reference;
    ZUVU_REPO_VERB(Contributors);
};
struct Rm {
    std::string reference;
    std::string path;
    ZUVU_REPO_VERB(Rm);
};
struct Delete {
    std::string reference;
    bool confirm = false;
    bool hard = false;
    std::optional<std::string> confirm_hard;
    ZUVU_REPO_VERB(Delete);
};
struct Undelete {
    std::string reference;
    bool confirm_not_bloat = false;
    ZUVU_REPO_VERB(Undelete);
};
struct Transfer {
    std::string reference;
    std::optional<std::string> to_org, to_user;
    ZUVU_REPO_VERB(Transfer);
};
struct Reindex {
    std::string reference;
    ZUVU_REPO_VERB(Reindex);
};
struct Rename {
    std::string from;
    std::string to;
    ZUVU_REPO_VERB(Rename);
};
struct Fork {
    std::string reference;
    std::optional<std::string> org;
    ZUVU_REPO_VERB(Fork);
};

#undef ZUVU_REPO_VERB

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

// The verbs whose bodies are not part of this build yet (pending.cpp).
void download(const client::DuvuClient& client, const Download& verb);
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
