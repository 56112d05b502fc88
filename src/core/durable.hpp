#pragma once
// What one operation wrote, made durable before a record names it. Each
// file's writeback starts as soon as it is written, so by the time the
// record is saved most of it is on disk already; `flush` then waits for
// exactly those files and the folders whose entries changed, and never for
// what other processes left unwritten on the same file system (a sync of
// the whole file system would).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorl_duvu::core::fs {
class Root;
class RelPath;
}  // namespace vorl_duvu::core::fs

namespace vorl_duvu::core::durable {

namespace stdfs = std::filesystem;

// A flush that failed: the path, and the errno.
struct Failure {
    stdfs::path path;
    int err = 0;
};

class Set {
public:
    // A file just written through `fd`: its writeback starts now, and the
    // flush waits for the file found at `path` then.
    void started(int fd, const stdfs::path& path);
    // A folder whose entries changed (made, renamed, removed).
    void folder(const stdfs::path& path);
    // A tree another program wrote (an unpacked archive): the writeback of
    // every file below starts now; the flush waits for every file and folder
    // of the tree. No link is followed.
    void tree(const stdfs::path& path);
    // What was recorded at or below `from` now lies below `to` (a rename).
    void moved(const stdfs::path& from, const stdfs::path& to);

    bool empty() const { return files_.empty() && folders_.empty() && trees_.empty(); }

    // Flushes everything recorded (files and trees before folders) and
    // forgets it. What is no longer there (a change undone meanwhile) has
    // nothing to flush. The first failure, or none.
    std::optional<Failure> flush();
    // `flush`, throwing Error (OS text, context "flushing {path}").
    void flush_or_throw();
    // Forgets everything recorded without flushing it.
    void clear();

private:
    std::vector<stdfs::path> files_;
    std::vector<stdfs::path> folders_;
    std::vector<stdfs::path> trees_;
};

// What this process wrote that is not yet flushed: the one set every road
// writing under a package operation adds to and the operation flushes
// before its state files name what was written.
Set& pending();

// Moves `from` to `to` as `fs::move_entry` does, and records the move and
// both folders in `pending()`. Throws Error as `move_entry`.
void move(const stdfs::path& from, const stdfs::path& to);

// Records in `pending()` what writing `rel` below `root` changed: the file
// standing there (its writeback started now) and every folder from its own
// up to the root, since missing ones were made on the way.
void written_below(const fs::Root& root, const fs::RelPath& rel);

}  // namespace vorl_duvu::core::durable
