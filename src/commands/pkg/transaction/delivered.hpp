#pragma once
// What the journal's two halves share: transaction.cpp (the record and its
// steps) and delivered.cpp (what a change delivers outside the prefix). Not
// for the verbs, which go through transaction.hpp.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/pkg/transaction/transaction.hpp"
#include "core/beneath.hpp"
#include "core/durable.hpp"
#include "core/fs.hpp"
#include "core/intent.hpp"

namespace vorl_duvu::commands::pkg::transaction {

namespace stdfs = std::filesystem;

// Gives every folder of a tree we made back u+rwx, never following a link:
// an install script may leave read-only folders, whose entries could not
// otherwise be deleted.
void make_deletable(const stdfs::path& path);
// Removes a path and everything below it, never following a link. False
// when something stayed. Only for what no identity was recorded of (a
// record of an earlier version).
bool remove_entry(const stdfs::path& path);
// The same through descriptors: every folder below the open folder
// `folder`, and itself, given u+rwx, each reached through the descriptor of
// the one above it (a name exchanged meanwhile is never followed out of
// the tree).
void make_deletable(int folder);
// The folder `name` of the open folder `dir`, opened without following a
// link, even where its mode lets no one read it (its owner gives it read
// permission through a descriptor that needs none); invalid when it cannot
// be, errno set. With `expected`, a folder that is not it by now (another
// exchanged it) is left as it is: invalid, errno ESTALE.
core::fs::Fd open_own_folder(int dir, const char* name, const core::fs::FileId* expected = nullptr);
// Removes `name` of the open folder `dir` only while it is `id`: a folder
// through its own descriptor (given write permission through it first when
// it cannot be emptied as it is), anything else through remove_proved.
// 0, ENOENT, ESTALE when the name holds something else (which stays as it
// is), or the errno of the failure (what could not be removed stays).
int remove_known(int dir, const char* name, core::fs::FileId id);

// The open folder that holds a delivered file, and its name there.
struct FileAt {
    std::shared_ptr<const core::fs::Fd> held;
    std::string name;
    stdfs::path shown;
    int folder() const { return held->get(); }
};

// What stands at a name: nothing, a regular file (with its SHA-1), or
// something else (a link, a folder, one that cannot be read).
// `blank`: a regular file of NUL bytes only (or none), told only when its
// digest is not `unless`.
struct Seen {
    enum class Kind { absent, file, other } kind = Kind::absent;
    std::string digest;
    bool blank = false;
    struct stat st {};
};

// The folders one step of the journal changed, held open and each flushed
// once at the end of the step, however many of its files changed there;
// and the folders it goes through, each opened once for the step (a base,
// and each folder below it that holds a file the step looks at), however
// many of its files lie there. A step takes milliseconds; each file in a
// folder is still judged where it stands.
class ChangedFolders {
public:
    // The open folder that holds `file` and its name there; none, errno
    // set, when it cannot be opened (`core::fs::nothing_there` when it, or
    // its base, is not there: gone, and all the change left in it).
    std::optional<FileAt> at(const DeliveredFile& file);
    // The folders opened at or below the folder `file` forgotten: another
    // was put at its name.
    void forget_below(const DeliveredFile& file);
    // How many of the folders `file` lies in, innermost first, do not stand
    // (a change that writes it makes them); each folder asked once.
    unsigned missing(const DeliveredFile& file);
    void add(int folder, const stdfs::path& shown) {
        struct stat st;
        if (::fstat(folder, &st) != 0) return fail(errno, shown);
        for (const auto& known : folders_)
            if (known.dev == st.st_dev && known.ino == st.st_ino) return;
        core::fs::Fd held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        if (!held.valid()) return fail(errno, shown);
        folders_.push_back({std::move(held), shown, st.st_dev, st.st_ino});
    }
    // The first failure, or none.
    std::optional<core::durable::Failure> flush() {
        for (const auto& known : folders_)
            if (const int err = core::fs::flush(known.fd.get())) fail(err, known.shown);
        folders_.clear();
        return std::exchange(failed_, std::nullopt);
    }
    void flush_or_throw() {
        if (const auto failed = flush()) throw_os_error(failed->err, "flushing " + failed->path.string());
    }

private:
    void fail(int err, const stdfs::path& shown) {
        if (!failed_) failed_ = core::durable::Failure{shown, err};
    }
    struct Folder {
        core::fs::Fd fd;
        stdfs::path shown;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Folder> folders_;
    std::optional<core::durable::Failure> failed_;
    // Each base's root, once opened (none when nothing stands there), the
    // folders opened below them and the count of those missing, by base
    // and path.
    std::optional<std::optional<core::fs::Root>> roots_[2];
    std::map<std::pair<int, std::string>, std::shared_ptr<const core::fs::Fd>> opened_;
    std::map<std::pair<int, std::string>, unsigned> missing_;
};

// How many of `folder` below `root` and the folders above it, innermost
// first, do not stand yet (a change that writes below it makes them).
unsigned folders_missing(const core::fs::Root& root, core::fs::RelPath folder);

// None when the path is not one below the root or its folder is not there
// (a link on the way counts as not there).
std::optional<FileAt> file_at(const core::fs::Root& root, const std::string& path);
// With `limit`, a file of more bytes is not read: a file whose bytes match
// no digest (an empty one).
Seen seen_at(int folder, const std::string& name, const std::optional<std::string>& unless = std::nullopt,
             std::optional<std::uint64_t> limit = std::nullopt);
// Gives back one delivered file: only when it still holds what the change
// left there does the kept copy go back over it (or, where nothing stood,
// the file go); a file someone changed since stays, and the kept copy goes.
// The folder it changed is recorded in `changed`, for the undo to flush once
// for all its files. False when what stands there stays because it is
// neither what the change left nor what stood before (someone changed it
// since), for the undo to tell.
bool give_back(const DeliveredFile& file, ChangedFolders& changed);
// The kept copy of a delivered file goes once its change is complete, its
// folder recorded in `changed` (flushed once for all of them). False when it
// stays.
bool drop_kept(const DeliveredFile& file, ChangedFolders& changed);
// Where the kept copy of `file` lies.
stdfs::path kept_path(const DeliveredFile& file);
// Every kept copy the record names, where it stands, checked to be one this
// program made before the first of them is put back or deleted: the record
// is refused otherwise, and nothing changes.
void check_kept_copies(const core::state::Intent& intent);
// The home opened as a root into `root`, and `path`'s place below it into
// `rel`, for what a record names by base "home". False when `path` is not
// below the home or the home cannot be opened.
bool open_below_home(const stdfs::path& path, std::optional<core::fs::Root>& root,
                     std::optional<core::fs::RelPath>& rel);

}  // namespace vorl_duvu::commands::pkg::transaction
