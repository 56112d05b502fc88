#pragma once
// Refusing package tarballs that could write outside the folder they are
// unpacked into. The check reads the gzip stream and the tar headers in
// process (zlib and `tar_reader`), so it can run while a download arrives and
// costs tar no extra pass over the archive.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorl_duvu::core::archive_safety {

// True for a member name or link target that is absolute, starts with "~",
// contains a ".." piece or a NUL byte. The empty text is safe.
bool is_unsafe_archive_path(std::string_view path);

// What the check found in one gzip-compressed tarball.
struct Findings {
    // False when the bytes are not gzip, do not inflate cleanly to their end
    // (checksums included, only more gzip members or zero bytes after one),
    // or hold tar headers that tar might read otherwise (see tar_reader).
    bool readable = false;
    // At most five, in the order they are reported: member names first, in
    // archive order, then links, types and modes in archive order.
    std::vector<std::string> problems;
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
