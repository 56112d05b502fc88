#pragma once
// Reading what a package's folder holds, to deliver it elsewhere (a skill,
// a placed file, a managed file). Whoever may write into that folder (a
// second member of a shared project's group, a module an earlier version
// left group-writable) may put there a link to a file of the user's, or a
// FIFO that would hold the run forever. So every file is reached from the
// folder opened once, without following a link at any step below it, is
// opened without blocking, and must be a regular file: a link, FIFO,
// device, socket or folder where the package names a file (or anything but
// a folder where it names a folder) stops the delivery, named.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace vorl_duvu::core::fs {

// An entry of a package's folder that is not what the package names there.
class NotASource : public Error {
public:
    using Error::Error;
};

// Not for use from two threads at once: the folder last read is held for
// the next call.
class SourceTree {
public:
    // Opens `dir` (a link naming `dir` itself is followed: a checkout the
    // user linked). Throws Error (OS text, context "opening {dir}").
    explicit SourceTree(const stdfs::path& dir);

    const stdfs::path& path() const { return root_.path(); }
    // `dir` joined with the pieces, for messages.
    stdfs::path shown(const RelPath& rel) const { return root_.shown(rel); }

    // The regular file at `rel`, open for reading. Throws NotASource
    // naming the entry that stands in the way (at `rel` or on the way to
    // it); a closed Fd with errno set when nothing is there or it cannot
    // be opened for another reason.
    Fd file(const RelPath& rel) const;
    // The same, with the status it was judged by in `st`.
    Fd file(const RelPath& rel, struct stat& st) const;
    // The type (the S_IFMT bits) of what stands at `rel` itself, never
    // followed; none when nothing does. Throws NotASource for anything
    // but a folder on the way.
    std::optional<mode_t> type(const RelPath& rel) const;
    // The names in the folder at `rel`; none when nothing stands there or
    // it cannot be read. Throws NotASource when anything but a folder
    // stands at `rel` or on the way.
    std::optional<std::vector<std::string>> names(const RelPath& rel) const;
    // The same with the type each entry has in the listing (see
    // list_folder_entries): a hint only an open or a status confirms.
    std::optional<std::vector<FolderEntry>> entries(const RelPath& rel) const;
    // `rel` and `name` as one path below the folder; Error when `name` is
    // not one safe component.
    RelPath below(const RelPath& rel, const std::string& name) const;

private:
    // Throws NotASource for the first entry on the way to `rel` that is
    // not a folder, or for `rel` itself when it is not of the kind wanted;
    // returns when every entry looked at is what it should be.
    void refuse_in_the_way(const RelPath& rel, bool file_wanted) const;
    // The folder at `rel`, open (see Root::open_folder), or -1 with errno
    // set. Held until another is asked for: a package's files are read a
    // folder after another, and each open of a folder beneath the root
    // costs a call to open it and one to close it.
    int folder(const RelPath& rel) const;
    // The folder at `rel` opened afresh to be listed; closed with errno set
    // when it cannot be. Throws NotASource as `names`.
    Fd listed_folder(const RelPath& rel) const;

    Root root_;
    mutable std::string held_rel_;
    mutable Fd held_;
};

}  // namespace vorl_duvu::core::fs
