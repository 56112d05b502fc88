#pragma once
// The engine behind `repo clone` and `repo pull`: the whole-repository
// archive (streamed, checked, unpacked beside the working copy and moved into
// place), and the file operations on a working copy that keep every write
// inside it. Nothing here prints.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "core/beneath.hpp"
#include "core/json.hpp"
#include "core/temporary.hpp"

namespace vorl_duvu::client {
class DuvuClient;
}

namespace vorl_duvu::commands::repo {

namespace stdfs = std::filesystem;

// The pieces of a repository path that may be written under a working copy
// (core::fs::RelPath).
inline std::optional<core::fs::RelPath> safe_repo_path(std::string_view path) { return core::fs::RelPath::parse(path); }

// "dir", "tree" or "directory" in a listing's "type".
bool is_dir_entry(const Json& entry);

// The ref query of file and listing routes: "ref={encoded}", empty without a ref.
std::string ref_query(const std::optional<std::string>& git_ref);

// Git's blob id of `bytes`: SHA-1 of "blob {length}\0" and the bytes, in hex.
std::string git_blob_sha1(std::string_view bytes);

// "PK" at the start and the end-of-central-directory signature within the
// last 67,584 bytes. Reads only the head and the tail.
bool zip_looks_complete(const stdfs::path& path);

// What the central directory of a complete-looking zip says.
struct ZipDirectory {
    std::uint64_t entries = 0;
    // Every entry's name as `unzip` writes it (its Unicode path field's
    // when that field's CRC is the raw name's and the entry is not flagged
    // as named in UTF-8), in the directory's order (folders end with "/").
    std::vector<std::string> names;
    // Whether a raw name is longer than `unzip` reads whole (it warns while
    // it reads it, even when a Unicode path field names the entry).
    bool long_raw_name = false;
    // The first entry that may not be unpacked: an absolute name, a ".."
    // component, a backslash or NUL, a symbolic link, or a Unicode path
    // field too short for `unzip` to read within it.
    std::optional<std::string> unsafe;
};
// None when the directory cannot be found or read.
std::optional<ZipDirectory> read_zip_directory(const stdfs::path& path);

// Runs `unzip {flags} archive -d .` inside the open folder `dir` (never
// named, so a swap of its name while `unzip` runs sends nothing elsewhere;
// the archive's path made absolute, its input /dev/null, its output
// discarded), leaving out the entries named in `left_out` (see
// `unzip_exclusion`). None when it exited 0, else what went wrong: "could
// not run `unzip`: {reason}" when it could not be started, "`unzip` failed
// ({status}): {its message}" when it ran and failed. Its warning that it
// cut a name too long to read is no failure when such a name was left out
// or, with `long_raw_name`, is a raw name whose Unicode path field `unzip`
// writes instead.
std::optional<std::string> run_unzip(const std::string& flags, const stdfs::path& archive, int dir,
                                     const std::vector<std::string>& left_out = {}, bool long_raw_name = false);

// The pattern by which `unzip -x` leaves out exactly the entry `name`: its
// wildcard characters and a leading "-" escaped with "\". A name longer
// than `unzip` reads whole is cut there, as `unzip` cuts it, and matched by
// that beginning.
std::string unzip_exclusion(std::string_view name);

// ENAMETOOLONG when an entry's name cannot be unpacked under its own name
// into a folder whose file system takes pieces of `name_max` bytes (its
// _PC_NAME_MAX): a piece longer than that, or a whole name longer than
// `unzip` keeps (it would cut it and write the file under the cut name);
// else 0.
int unzip_name_error(long name_max, std::string_view name);

// When the open folder `dir` holds exactly one entry and it is a folder (not
// a link), its children move up into `dir` and the folder goes. Failures are
// ignored; true when the folder went.
bool flatten_single_prefix(int dir);

// Regular files under `dir`, hidden ones too; folder links are not followed.
std::uint64_t count_files(const stdfs::path& dir);

// A working copy's folder, opened once as a confined root (core::fs::Root):
// no path below it follows a link, so nothing is ever read or written
// outside it. Its members may be called from several threads at once
// (the pull hashes the copy on a few threads and writes the fetched files on
// two).
class WorkingCopy {
public:
    // Throws Error (the OS text, context "opening {dir}").
    explicit WorkingCopy(const stdfs::path& dir);
    WorkingCopy(const WorkingCopy&) = delete;
    WorkingCopy& operator=(const WorkingCopy&) = delete;

    enum class Write { written, blocked };
    // Writes `bytes` at `path` (missing folders created, mode 0777 before the
    // umask) through a temporary sibling renamed into place: an existing link
    // there is replaced, never followed. An existing file's mode is kept, a
    // new file gets 0666 before the umask, `exact_mode` overrides both.
    // `blocked` when a folder on the way is a link or no folder, a folder
    // stands where the file goes, or the name is longer than the file system
    // takes; other failures throw Error.
    Write write(const core::fs::RelPath& path, std::string_view bytes,
                std::optional<mode_t> exact_mode = std::nullopt) const;
    // The paths of `written` (in the order written) that the file system
    // took for one file (core::fs::collisions).
    std::vector<core::fs::Collision> collisions(std::span<const core::fs::RelPath> written) const {
        return root_.collisions(written);
    }
    // The git blob id of the local file, none when it cannot be read.
    std::optional<std::string> blob_id(const core::fs::RelPath& path) const;
    // `restore_exec_bits` below, through this folder.
    std::vector<std::string> restore_exec_bits(const Json& manifest) const;

private:
    core::fs::Root root_;
};

// For every file the manifest mandates as executable (core::lint's list),
// when it is a regular file inside `dir` (no link on the way) with no execute
// bit: adds 0755. The paths changed, in order; failures are skipped.
std::vector<std::string> restore_exec_bits(const stdfs::path& dir, const Json& manifest);
// The same with `dir`/package.json as the manifest; nothing when it is
// missing or not JSON.
std::vector<std::string> restore_exec_bits_from_manifest(const stdfs::path& dir);

// An entry of an archive that stayed out of the folder it was unpacked into.
struct Refused {
    // Relative to the unpacked tree.
    std::string path;
    // The operating system's text, when the entry never reached the file
    // system (a name it cannot hold); empty when the move into place
    // refused it (a link or a file where a folder goes).
    std::string reason;
};

// What `unpack_zip` did.
struct Unpacked {
    // Set when nothing was unpacked: why.
    std::optional<std::string> failed;
    // `failed` because `unzip` could not be started at all.
    bool unzip_missing = false;
    // Files moved into place.
    std::uint64_t files = 0;
    // Entries that stayed out (a link or a file where a folder goes, a
    // name the file system refuses): those left out of `unzip` first, then
    // those the move refused.
    std::vector<Refused> refused;
    // Files of the archive that the file system took for one (one that
    // ignores case), as they were unpacked.
    std::vector<core::fs::Collision> collisions;
};

// Unpacks the zip `archive` into `dir` when its whole directory is safe (no
// links, no absolute or ".." names): `unzip` fills a fresh staging folder
// inside `dir` (so the move stays on one file system; one wrapper folder
// removed there when `flatten`), whose entries then move into `dir` through
// the confined writer, keeping the modes `unzip` set; an entry that cannot
// be renamed (a mount point below `dir`) is copied. A link already in `dir`
// where a folder goes refuses that entry; one where a file goes is
// replaced; an entry whose name the file system cannot hold is left out of
// `unzip` and refused alone. The abandoned temporaries of `dir` (staging
// folders of runs that were killed) are removed first; a refused archive
// leaves `dir` as it was.
Unpacked unpack_zip(const stdfs::path& archive, const stdfs::path& dir, bool flatten);

// The prefix of a downloaded archive's temporary file ("zuvu-zuzi-{kind}-
// {pid}-", to which TempFile adds six characters and ".part"). The
// abandoned temporaries of the temporary directory (such files of runs
// killed before they could remove them) are removed first.
std::string archive_temp_prefix(std::string_view kind);

// What an archive clone wrote.
struct ArchiveClone {
    // Regular files in the folder afterwards.
    std::uint64_t files = 0;
    std::vector<core::fs::Collision> collisions;
};
// What an archive clone wrote, or the reason it failed.
using ArchiveOutcome = std::variant<ArchiveClone, std::string>;
// Streams the page's archive to a fresh temporary file, checks it, unpacks it
// with `unzip` into a staging folder beside `dir`, flattens a single wrapper
// folder there and moves the files into `dir`. The temporary file and the
// staging folder are removed on every path.
ArchiveOutcome clone_via_archive(const client::DuvuClient& client, const std::string& segment,
                                 const std::optional<std::string>& git_ref, const stdfs::path& dir);

}  // namespace vorl_duvu::commands::repo
