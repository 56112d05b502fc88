#pragma once
// What a module tree's files showed when the tree was last judged sound,
// kept beside its sum in the user's own record ("module_facts"), so that a
// later judgement reads again only the files a change has touched. For
// each file: its inode number, size, modification and change times and
// mode, with the digest its bytes summed to; for the tree, its device. Only
// a change to a file moves them, and its change time comes from the clock
// when the change is made: its owner may set the modification time back,
// never the change time. A file whose facts all still show is the one that
// was summed; any other is read again.
//
// A file changed within a tick of the clock before the facts were taken
// could change again and keep its change time: its facts are not kept, and
// it is read at the next judgement; unless, for a tree just installed, they
// are settled once the tick has passed (`settle`): they still show, and the
// file still sums to its digest. Nor are they kept on a file system that
// makes them up (core/file_systems), nor for a file on another device than
// the tree's folder.
//
// The record is a JSON object: {"device": "MAJOR:MINOR", "files": ["INODE
// SIZE MTIME CTIME MODE DIGEST PATH", ...]}, times in nanoseconds, the mode
// in octal, the path last (it may hold blanks), in the order the tree is
// walked.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::pkg::install {

class ModuleFacts {
public:
    // A recorded line, read in place: the whole line as kept, its digest
    // and its path.
    struct Fact {
        std::string_view line;
        std::string_view digest;
        std::string_view path;
    };

    // Facts taken from now on of the tree whose folder's status is `root`;
    // `recorded`: those a record the user alone could write kept (none:
    // nothing is believed unread), read in place: it outlives these facts.
    // Call before the first entry is looked at.
    ModuleFacts(const struct stat& root, const Json* recorded);
    // The facts recalled are read in place, from the recorded document.
    ModuleFacts(const ModuleFacts&) = delete;
    ModuleFacts& operator=(const ModuleFacts&) = delete;

    // The fact recorded of the file at `path` (spelled as the walk spells
    // it), when `st`, its status now, shows all of it and it was settled
    // before this judgement began; else none, and the file is to be read.
    const Fact* unchanged(const std::string& path, const struct stat& st) const;
    // Notes the file `unchanged` found showing `fact`: its line is kept as
    // recorded, copied only if the facts are taken.
    void note(const Fact& fact) { lines_.push_back({fact.line, {}}); }
    // Makes room at once for the lines of `files` files (an archive's).
    void expect(std::size_t files) { lines_.reserve(files); }
    // Whether any file's facts are recalled: else none is unchanged.
    bool recalls_any() const { return !recorded_.empty(); }
    // How many lines the record kept: the files the tree held when judged.
    std::size_t recorded_lines() const { return recorded_count_; }
    // Whether the status `st` of a file of the tree, read in this
    // judgement, shows facts a later change would move: kept by the file
    // system, and a tick of the clock old when the judgement began.
    bool lasting(const struct stat& st) const {
        return believed_ && S_ISREG(st.st_mode) && st.st_dev == device_ && st.st_ino != 0 && settled(st);
    }
    // Notes the file at `path` with its status `st` and digest, for the
    // facts to keep. `folder` and `name`: where it stands, to hold it by a
    // descriptor while it is too recent; `read`: whether the digest came
    // from reading it (then read again as it is settled) or from elsewhere
    // (its facts settle it). `held`: the descriptor `st` and the digest
    // came from, taken over while the file is held rather than opened again.
    void note(const std::string& path, const struct stat& st, std::string_view digest, int folder,
              const std::string& name, bool read, core::fs::Fd* held = nullptr);
    // Keeps the facts of the files held as too recent once a tick of the
    // clock has passed since they changed (waiting at most that long), when
    // they still show the facts and, where they were read, `digest_of`
    // (their bytes, from the descriptor's start) gives their digest again.
    void settle(const std::function<std::string(int file)>& digest_of);

    // The facts to keep of the tree walked, taken out: none where the file
    // system keeps no such facts.
    std::optional<Json> take();
    // Whether they differ from those recorded (a file read again, gone or
    // new, or trusted since): the record is then to keep the new ones.
    bool moved() const;

private:
    // The recorded fact of the file at `path`; none when none was kept.
    const Fact* recalled(std::string_view path) const;
    struct Recent {
        core::fs::Fd file;
        std::string line;
        std::string digest;
        std::string path;
        struct stat st {};
        bool read = false;
    };
    // The moment after which a change to a file of status `st` may show its
    // present change time.
    static std::int64_t settled_before(std::int64_t now, const struct stat& st);
    bool settled(const struct stat& st) const;
    void keep(std::string line, const std::string& path);
    bool believed_ = false;
    dev_t device_ = 0;
    std::int64_t started_ = 0;  // ns, before the first status was read
    std::vector<Recent> recent_;
    // The recorded facts by path: read once per judgement of a tree of
    // thousands of files.
    std::vector<Fact> recorded_;
    std::size_t recorded_count_ = 0;
    // Where the next file walked is looked for first: the walk meets the
    // files in the order they were recorded in.
    mutable std::size_t next_ = 0;
    // A line to keep: as recorded (`kept`, read in place), or made now
    // (`made`), written once and moved into the record.
    struct Line {
        std::string_view kept;
        std::string made;
    };
    // The lines to keep, in walk order.
    std::vector<Line> lines_;
    bool moved_ = false;
};

}  // namespace vorl_duvu::commands::pkg::install
