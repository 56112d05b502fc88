#pragma once
// The one belief the deliveries place in a module folder: it holds what the
// user's own record says was verified. When the signed tarball is unpacked,
// the tree it left (every entry's path and kind, each file's bytes and
// execute bit, each link's target) is summed into one digest kept in the
// package's installed record; each file's bytes as the signed archive holds
// them where every file it names stands under its name as tar left it, and
// no script of the package ran since, else as read back. A folder is delivered from only through a
// descriptor held on it once its tree was read again, by descriptor and
// without following a link, and found to sum to that digest, with nothing in
// it another user could change afterwards; whatever stands at the folder's
// name later is never read. Anything else is no verified folder at all: the
// caller installs the release again from its tarball, or leaves alone what
// only that folder could vouch for.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/pkg/install/module_facts.hpp"
#include "core/archive_safety.hpp"
#include "core/beneath.hpp"
#include "core/deliveries.hpp"
#include "core/durable.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/package_state.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace stdfs = std::filesystem;

// What a module folder's tree sums to.
struct ModuleTree {
    // "sha256-" and the hex digits of the tree's canonical listing.
    std::string digest;
    // Every entry is the running user's and none but a link lets the group
    // or others write: no one else can change it once read (judged where
    // the file system keeps owners and modes).
    bool sound = true;
    // What its files and folders take, for the flush that makes it durable.
    core::durable::TreeSize size;
    // What its files showed as they were summed, for the record to keep
    // (module_facts).
    std::shared_ptr<ModuleFacts> facts;
    // The bytes its regular files hold.
    std::uint64_t bytes = 0;
    // Each regular file by its path, with the size and digest of the bytes
    // summed: what a delivery of it must copy.
    std::shared_ptr<const core::fs::JudgedFiles> files;
};

// Reads the tree below the open folder `folder` (`shown` names it in
// messages), never following a link, a bounded number of entries and
// levels deep. Throws Error when an entry cannot be read or the bounds are
// passed. With `unpacked`, what the verified archive the folder was just
// unpacked from says of its files: when each stands under its own name
// with the size the archive gives, they are summed by the archive's
// bytes, not read back; else the tree is read again whole. With `limit`,
// what is known decides before anything is read: a tree whose files hold
// more bytes is not the one known, and is read no further once the sizes
// tell (Error "… holds more than … bytes"). With `recorded`, the facts a
// record the user alone could write kept of the tree when it was last
// summed (module_facts): a file that still shows all of them is summed by
// the digest kept with them, not read; the tree's facts view the lines
// of `recorded`, which must outlive them until they are taken.
ModuleTree module_tree(int folder, const stdfs::path& shown, const core::archive_safety::Contents* unpacked = nullptr,
                       std::optional<std::uint64_t> limit = std::nullopt, const Json* recorded = nullptr);

// The facts of `tree`'s files to keep in the record of the release just
// installed: those of files changed too recently to be believed when the
// tree was summed are settled first (ModuleFacts::settle), a tick of the
// clock later. None where the file system keeps no such facts.
std::optional<Json> facts_to_keep(const ModuleTree& tree);

// A module folder held open, proved to hold the verified release.
class VerifiedModule {
public:
    // Holds `folder` (already open) as the module shown as `shown`, whose
    // files held `files` when its tree was summed; `facts`: what its files
    // showed as it was judged, when the record is to keep them.
    VerifiedModule(core::fs::Fd folder, stdfs::path shown, std::shared_ptr<const core::fs::JudgedFiles> files = {},
                   std::optional<Json> facts = std::nullopt);
    // The name every delivery reads through: the held folder itself, by
    // its descriptor, whatever another has since put at `shown`'s name
    // (the name only where the system shows no descriptors as paths).
    const stdfs::path& path() const { return via_; }
    // Where the folder lay when it was opened, for messages.
    const stdfs::path& shown() const { return shown_; }
    int fd() const { return fd_.get(); }
    // The folder's package.json, read through the held descriptor.
    std::optional<Json> manifest() const;
    // What its files held when its tree was summed (none for a private
    // folder no one else could have changed since it was unpacked).
    const core::fs::JudgedFiles* files() const { return files_.get(); }

    // The release a record an earlier version wrote names, taken from the
    // tarball it was installed from: the cached one whose bytes have the
    // digest the record keeps, checked as an install checks it and unpacked
    // into a private temporary folder that goes with this object. None when
    // there is no such tarball, when the file at its name is not the
    // user's own as a state file is (core::state::users_own_file), or when
    // the record was read from a state file others could write (its digest
    // is then no one's word). Never throws.
    static std::optional<VerifiedModule> from_cached_tarball(const core::state::RecordView& record);

    // The facts of its files the record is to keep from now on (see
    // module_facts): none when those it was judged by still hold.
    const std::optional<Json>& facts_to_keep() const { return facts_; }
    // The bytes of its files the user's own record is to keep from now on:
    // learned from the verified cached tarball for a record that kept a sum
    // and no size (verified_module), so that no later judgement unpacks it
    // again. None otherwise.
    const std::optional<std::uint64_t>& bytes_to_keep() const { return bytes_; }

private:
    friend std::optional<VerifiedModule> verified_module(const stdfs::path& folder,
                                                         const core::state::RecordView& record);
    struct Scratch;
    core::fs::Fd fd_;
    stdfs::path shown_;
    stdfs::path via_;
    std::optional<Json> facts_;
    std::shared_ptr<Scratch> scratch_;
    std::shared_ptr<const core::fs::JudgedFiles> files_;
    std::optional<std::uint64_t> bytes_;
};

// The folder at `folder` (no link followed at its name), held, when its tree
// sums to the digest `record` keeps and is sound; none otherwise, and for a
// record an earlier version wrote (no digest): the caller takes what it needs
// from the verified tarball. The files the record's facts say are unchanged
// are not read, unless others could have written the record. A record that
// keeps a digest and no size for it (an earlier version's) takes the size
// of the verified tarball's tree when that tree sums to the same digest;
// without one, the folder is unknown (the release is installed again from
// a verified tarball). Never throws.
std::optional<VerifiedModule> verified_module(const stdfs::path& folder, const core::state::RecordView& record);
// The same against `digest`, of a tree whose files held `bytes` (when
// known): a larger tree is not read to its end; with the facts `facts` of a
// record the user alone could write.
std::optional<VerifiedModule> verified_module(const stdfs::path& folder, const std::string& digest,
                                              std::optional<std::uint64_t> bytes = std::nullopt,
                                              const Json* facts = nullptr);
// The folder at `folder` (no link followed at its name) held as it stands,
// for a record an earlier version wrote (no sum) when nothing but its own
// record, which the user alone could have written, vouches for it: only
// while its tree is sound (every entry the user's, no one else may write
// it), judged by the entries' statuses alone: no size is known to read its
// files against, and none of their bytes is needed. None otherwise, and
// where the file system keeps no owners. Never throws.
std::optional<VerifiedModule> module_as_it_stands(const stdfs::path& folder);

// What an installed package's deliveries may be judged by: the module
// folders among `folders` (where its version's folder lies now, set aside
// or not) that hold what `record` says was verified, held, and their
// manifests, named through the held folders. For a linked record, the links
// among them that are the user's own (a checkout is the user's own source);
// for a record an earlier version wrote, its cached verified tarball
// (from_cached_tarball), else its folders as they stand while the record is
// the user's alone (module_as_it_stands), else nothing. Whatever decides
// what is removed or taken over as the package's reads these manifests,
// never a folder's name.
struct VerifiedFacts {
    std::vector<VerifiedModule> held;
    core::deliveries::Manifests manifests;
    // The folders the manifests came from, as the deliveries read them.
    std::vector<stdfs::path> folders() const;
};
VerifiedFacts verified_facts(const core::state::RecordView& record, const std::vector<stdfs::path>& folders);

}  // namespace vorl_duvu::commands::pkg::install
