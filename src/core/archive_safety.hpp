#pragma once
// Refusing package tarballs that could write outside the folder they are
// unpacked into. The check reads the gzip stream and the tar headers in
// process (zlib and `tar_reader`), so it can run while a download arrives and
// costs tar no extra pass over the archive.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/integrity.hpp"

namespace vorl_duvu::core::archive_safety {

// True for a member name or link target that is absolute, starts with "~",
// contains a ".." piece or a NUL byte. The empty text is safe.
bool is_unsafe_archive_path(std::string_view path);

// What the files of a tarball hold, read from the bytes the checks read,
// which are the bytes tar is given: once those passed the integrity and
// signature checks, so does each file's digest, with no need to read what
// tar wrote back from the disk.
class Contents {
public:
    struct File {
        std::uint64_t size = 0;
        // The sum of its bytes: 32 bytes held per file of an archive of
        // thousands, spelled out only where a digest is written or compared
        // as text.
        integrity::Sum256 sum;
        // "sha256-" and the hex digits of its bytes.
        std::string digest() const { return sum.integrity(); }
    };
    // The plain file the archive names `path` below the folder tar unpacks
    // into, spelled as a walk of that folder spells it ("a/b"); none for a
    // link, a folder, or where nothing is known: an archive that names a
    // path twice, holds a member of another kind than a file, folder or
    // link, or passes the bounds.
    //
    // Tar may still write one member's bytes under another's name, through
    // a link it made earlier or a name the file system takes for another
    // (FAT and exFAT ignore case, vfat drops a trailing dot): the member
    // whose name was taken then stands nowhere under its own. A walk that
    // finds each of the `files()` standing under its own name, and so no
    // name taken, may believe them all.
    //
    // A walk of the folder asks for its files in nearly the order they
    // sort in: the file after the one last found is looked at first.
    const File* file(std::string_view path) const;
    std::size_t files() const;

    enum class Kind { file, folder, link, other };
    // Counts the member `name` in; a file's `size` bytes come through `data`.
    void member(std::string_view name, Kind kind, std::uint64_t size);
    void data(std::string_view piece);
    // Once the stream ended: nothing is known before.
    void finish();

private:
    void end_file();
    void forget();

    // One per member, in archive order until `finish` sorts them by path
    // once (a name given twice is found then): an archive of thousands of
    // files costs no node of a map each.
    struct Entry {
        std::string path;
        Kind kind = Kind::file;
        File file;
    };
    std::vector<Entry> entries_;
    std::size_t files_ = 0;
    std::size_t name_bytes_ = 0;
    bool known_ = true;
    bool finished_ = false;
    // The entry of the file whose bytes are arriving (none between files),
    // and their sum so far: one sum started over for each file, which costs
    // less than a new one.
    std::optional<std::size_t> open_;
    std::unique_ptr<integrity::Sha256> hash_;
    // Where `file` looks first.
    mutable std::size_t next_ = 0;
};

// What the check found in one gzip-compressed tarball.
struct Findings {
    // False when the bytes are not gzip, do not inflate cleanly to their end
    // (checksums included, only more gzip members or zero bytes after one),
    // or hold tar headers that tar might read otherwise (see tar_reader).
    bool readable = false;
    // At most five, in the order they are reported: member names first, in
    // archive order, then links, types and modes in archive order.
    std::vector<std::string> problems;
    Contents contents;
    // Whether a member stands at the top of the folder tar unpacks into
    // under the name of the mark this program writes into a folder it
    // makes (state::kMadeMark), or below a folder of that name.
    bool ships_made_mark = false;
};

// Checks a gzip-compressed tarball piece by piece as its bytes arrive. Pure:
// no files, no programs; memory stays bounded whatever the input.
class Inspection {
public:
    Inspection();
    ~Inspection();
    Inspection(const Inspection&) = delete;
    Inspection& operator=(const Inspection&) = delete;

    // The next bytes of the file. Never throws; bytes after a verdict of
    // unreadable are not looked at.
    void feed(std::string_view piece);
    // The verdict once every byte was fed.
    Findings finish();
    // Whether the verdict is unreadable already, whatever follows: a reader
    // of a file others could have put there need read no more of it.
    bool unreadable() const;
    // How many bytes followed the tarball's end: NUL bytes after the last
    // gzip member (the padding gzip -d skips), and every byte read or
    // inflated once the tar stream passed its end-of-archive blocks (tar
    // reads nothing after them; a maker pads the last record with zeros).
    // No part of the tarball, so a reader that knows no size of its own may
    // stop once they pass what any maker pads, however many gzip members
    // the rest is cut into.
    std::uint64_t padding() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The whole check over a tarball held in memory.
Findings inspect(std::string_view tgz);

// Throws Error "cannot inspect tarball {archive}" for an unreadable tarball,
// and the refusal listing the problems when there are any.
void assert_safe(const Findings& findings, const std::filesystem::path& archive);

// Reads the gzip tarball at `archive` once and throws as `assert_safe` when a
// member or a link could reach outside the extraction folder, or when a
// member is a device, FIFO, socket or sparse file or carries setuid/setgid
// bits. Writes nothing and runs no program.
void assert_safe_archive(const std::filesystem::path& archive);

}  // namespace vorl_duvu::core::archive_safety
