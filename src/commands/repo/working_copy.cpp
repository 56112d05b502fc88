#include "commands/repo/working_copy.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "client/client.hpp"
#include "commands/common.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/exec_bits.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/process.hpp"

namespace vorl_duvu::commands::repo {

namespace jread = core::json::read;

namespace {

constexpr std::size_t kTail = 0x10800;  // the largest end record with its comment, and then some
constexpr char kEndSignature[] = {'P', 'K', 5, 6};

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool read_at(int fd, std::string& out, std::uint64_t offset, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The head check and the tail of the file; none when it cannot be read.
struct Tail {
    std::uint64_t size = 0;
    std::uint64_t start = 0;  // file offset of `bytes`
    std::string bytes;
};
std::optional<Tail> read_tail(const stdfs::path& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Tail t;
    t.size = static_cast<std::uint64_t>(st.st_size);
    if (t.size < 22) return std::nullopt;
    std::string head;
    if (!read_at(f.fd, head, 0, 2) || head != "PK") return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(t.size, kTail));
    t.start = t.size - n;
    if (!read_at(f.fd, t.bytes, t.start, n)) return std::nullopt;
    return t;
}

std::uint64_t le(std::string_view b, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Whether an end record's comment runs exactly to the end of the file across
// a later end record (a signature with room for a record after it): such an archive reads two ways (one reader takes
// the first record, another the last, which may claim an empty archive), so it counts as incomplete.
bool reads_two_ways(const Tail& tail) {
    const std::string& t = tail.bytes;
    const std::string_view signature(kEndSignature, 4);
    if (t.size() < 22) return false;
    const std::size_t last = t.rfind(signature, t.size() - 22);
    if (last == std::string::npos) return false;
    for (std::size_t at = t.find(signature); at < last; at = t.find(signature, at + 1))
        if (at + 22 <= t.size() && at + 22 + le(t, at + 20, 2) == t.size()) return true;
    return false;
}

// Where the end record starts in the tail: the last signature with room for
// a record after it; none without one, or when the archive reads two ways.
std::optional<std::size_t> end_record(const Tail& tail) {
    const std::string& t = tail.bytes;
    if (t.size() < 22 || reads_two_ways(tail)) return std::nullopt;
    const std::size_t last = t.rfind(std::string_view(kEndSignature, 4), t.size() - 22);
    if (last == std::string::npos) return std::nullopt;
    return last;
}

bool unsafe_zip_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return true;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return true;
    for (std::size_t start = 0;;) {
        const auto slash = name.find('/', start);
        if (name.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// A folder beside `dir` to unpack into (inside `dir` when its parent takes
// no new folder), removed with this object.
struct Staging {
    std::optional<core::fs::TempDir> dir;
    explicit Staging(const stdfs::path& target) {
        stdfs::path abs = stdfs::absolute(target).lexically_normal();
        if (abs.filename().empty()) abs = abs.parent_path();
        try {
            dir.emplace(abs.parent_path(), ".zuvu-zuzi-stage-");
        } catch (const Error&) {
            dir.emplace(abs, ".zuvu-zuzi-stage-");
        }
    }
};

// "./name" for a relative path, so no program reads it as an option.
std::string as_argument(const stdfs::path& path) {
    return path.is_absolute() ? path.string() : (stdfs::path(".") / path).string();
}

std::string outermost_line(const Error& e) { return e.chain().empty() ? e.message() : e.chain().front(); }

// Moves what `unzip` left in `staging` into `dir` through the confined
// writer; the first entry that could not be moved, or none.
std::optional<std::string> move_unpacked(const stdfs::path& staging, const stdfs::path& dir) {
    const Fd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (from.fd < 0) return std::string(".");
    return core::fs::Root(dir).merge(from.fd);
}

std::atomic<unsigned> temp_counter{0};  // names the flattening folder

}  // namespace

bool run_unzip(const std::string& flags, const stdfs::path& archive, const stdfs::path& dir) {
    try {
        core::process::Spec spec;
        spec.argv = {"unzip", flags, as_argument(archive), "-d", as_argument(dir)};
        spec.out = core::process::Stream::discard;
        spec.err = core::process::Stream::discard;
        spec.env = core::process::kWithoutApiTokens;
        return core::process::run(spec).success();
    } catch (const Error&) {
        return false;
    }
}

bool is_dir_entry(const Json& entry) {
    const auto type = jread::text(&entry, "type");
    return type && (*type == "dir" || *type == "tree" || *type == "directory");
}

std::string ref_query(const std::optional<std::string>& git_ref) {
    return git_ref ? "ref=" + common::percent_encode(*git_ref) : std::string();
}

std::string git_blob_sha1(std::string_view bytes) {
    core::integrity::Sha1 h;
    h.update(fmt::format("blob {}", bytes.size()));
    h.update(std::string_view("\0", 1));
    h.update(bytes);
    return h.hex();
}

bool zip_looks_complete(const stdfs::path& path) {
    const auto tail = read_tail(path);
    return tail && tail->bytes.find(std::string_view(kEndSignature, 4)) != std::string::npos && !reads_two_ways(*tail);
}

std::optional<ZipDirectory> read_zip_directory(const stdfs::path& path) {
    const auto tail = read_tail(path);
    if (!tail) return std::nullopt;
    const std::string& t = tail->bytes;
    const auto found = end_record(*tail);
    if (!found) return std::nullopt;
    const std::size_t at = *found;
    std::uint64_t end_pos = tail->start + at;
    std::uint64_t entries = le(t, at + 10, 2);
    std::uint64_t cd_size = le(t, at + 12, 4);
    std::uint64_t cd_offset = le(t, at + 16, 4);

    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) return std::nullopt;
    if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        // Zip64: the locator sits right before the end record.
        std::string loc, rec;
        if (end_pos < 20 || !read_at(f.fd, loc, end_pos - 20, 20) || loc.compare(0, 4, "PK\x06\x07") != 0)
            return std::nullopt;
        const std::uint64_t rec_pos = le(loc, 8, 8);
        if (rec_pos + 56 > end_pos || !read_at(f.fd, rec, rec_pos, 56) || rec.compare(0, 4, "PK\x06\x06") != 0)
            return std::nullopt;
        entries = le(rec, 32, 8);
        cd_size = le(rec, 40, 8);
        cd_offset = le(rec, 48, 8);
        end_pos = rec_pos;
    }
    if (cd_size > end_pos) return std::nullopt;
    // An archive with bytes in front of it (a self-extractor) states offsets
    // from its own start; the directory then ends where the end record begins.
    std::string sig;
    const std::uint64_t cd_start = cd_offset < end_pos && read_at(f.fd, sig, cd_offset, 4) && sig == "PK\x01\x02"
                                       ? cd_offset
                                       : end_pos - cd_size;
    // Everything from the directory's start to the end record is read, not
    // just the stated size and count: an end record that understates them
    // must not hide an entry from this check that `unzip` would still unpack.
    if (end_pos - cd_start > (std::uint64_t{1} << 30)) return std::nullopt;
    // A directory that does not end where the end record begins leaves
    // bytes that one reader takes for entries and another does not.
    if (cd_start + cd_size != end_pos) return std::nullopt;
    std::string cd;
    if (!read_at(f.fd, cd, cd_start, static_cast<std::size_t>(end_pos - cd_start))) return std::nullopt;
    ZipDirectory dir;
    std::size_t pos = 0;
    while (dir.entries < entries || (pos + 4 <= cd.size() && cd.compare(pos, 4, "PK\x01\x02") == 0)) {
        if (pos + 46 > cd.size() || cd.compare(pos, 4, "PK\x01\x02") != 0) return std::nullopt;
        const auto host = le(cd, pos + 5, 1);
        const auto name_len = static_cast<std::size_t>(le(cd, pos + 28, 2));
        const auto extra_len = static_cast<std::size_t>(le(cd, pos + 30, 2));
        const auto comment_len = static_cast<std::size_t>(le(cd, pos + 32, 2));
        const auto mode = static_cast<unsigned>(le(cd, pos + 38, 4) >> 16);
        if (pos + 46 + name_len > cd.size()) return std::nullopt;
        const std::string name = cd.substr(pos + 46, name_len);
        const bool link = host == 3 && (mode & S_IFMT) == S_IFLNK;
        if (!dir.unsafe && (link || unsafe_zip_name(name))) dir.unsafe = name;
        ++dir.entries;
        pos += 46 + name_len + extra_len + comment_len;
    }
    return dir;
}

void flatten_single_prefix(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return;
    std::vector<stdfs::path> entries;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        entries.push_back(it->path());
    }
    if (entries.size() != 1 || !stdfs::is_directory(stdfs::symlink_status(entries[0], ec))) return;
    // Out of the way first, so a child named like the folder can move up.
    const stdfs::path wrapper = dir / fmt::format(".zuvu-zuzi-flatten-{}-{}", ::getpid(), ++temp_counter);
    stdfs::rename(entries[0], wrapper, ec);
    if (ec) return;
    for (stdfs::directory_iterator child(wrapper, ec); !ec && child != end; child.increment(ec))
        stdfs::rename(child->path(), dir / child->path().filename(), ec), ec.clear();
    stdfs::remove(wrapper, ec);
    // A child that could not move keeps the folder; it goes back under its name.
    if (ec) stdfs::rename(wrapper, entries[0], ec);
}

std::uint64_t count_files(const stdfs::path& dir) {
    std::uint64_t n = 0;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (it->is_regular_file(e)) ++n;
    }
    return n;
}

WorkingCopy::WorkingCopy(const stdfs::path& dir) : root_(dir) {}

WorkingCopy::~WorkingCopy() {
    for (const auto& [path, fd] : folders_) ::close(fd);
}

int WorkingCopy::open_parent(const std::vector<std::string>& parts, bool create) const {
    const std::span<const std::string> folder = std::span(parts).first(parts.empty() ? 0 : parts.size() - 1);
    std::lock_guard lock(folders_mutex_);
    // The deepest folder opened before, then the confined walk for the rest.
    std::string key;
    for (const auto& part : folder) key += part + '/';
    if (const auto found = folders_.find(key); found != folders_.end()) return found->second;
    const int fd = root_.open_folder(folder, create);
    if (fd >= 0) folders_.emplace(key, fd);
    return fd;
}

WorkingCopy::Write WorkingCopy::write(const std::vector<std::string>& parts, std::string_view bytes,
                                      std::optional<mode_t> exact_mode) const {
    auto blocked_or_throw = [&](int err) {
        if (err == ELOOP || err == ENOTDIR || err == EISDIR || err == ENOTEMPTY || err == EEXIST || err == EXDEV)
            return Write::blocked;
        throw_os_error(err, "writing " + root_.shown(parts).string());
    };
    const int parent = open_parent(parts, true);
    if (parent < 0) return blocked_or_throw(errno);
    if (const int err = core::fs::replace_in(parent, parts.back(), bytes, exact_mode)) return blocked_or_throw(err);
    return Write::written;
}

std::optional<std::string> WorkingCopy::blob_id(const std::vector<std::string>& parts) const {
    const int parent = open_parent(parts, false);
    if (parent < 0) return std::nullopt;
    // Through a link at the name itself: a copy whose file was replaced by
    // a link still compares by content.
    Fd f(::openat(parent, parts.back().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    core::integrity::Sha1 h;
    h.update(fmt::format("blob {}", st.st_size));
    h.update(std::string_view("\0", 1));
    // One buffer per thread, never cleared: a pull hashes thousands of
    // small files, and filling 64 KiB with zeros for each cost more than
    // reading it. Made on first use: a buffer in the thread's own storage
    // would be zeroed at every start of every command.
    constexpr std::size_t kPiece = 64 * 1024;
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    // Each read asks for one byte more than the size still expected: a
    // short answer at the expected size is the end of the file, without one
    // more read to see it, and a file that grew meanwhile shows at once.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - total + 1));
        const ssize_t n = ::read(f.fd, buffer.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // A file that changed size while it was read has no one id.
        if (total > size) return std::nullopt;
        h.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        if (total == size && static_cast<std::size_t>(n) < want) break;
    }
    if (total != size) return std::nullopt;
    return h.hex();
}

std::vector<std::string> WorkingCopy::restore_exec_bits(const Json& manifest) const {
    std::vector<std::string> changed;
    for (const auto& target : core::lint::exec_bit_targets(root_.path(), manifest)) {
        const auto parts = core::fs::beneath_parts(target);
        if (!parts) continue;
        Fd f(root_.open_file(*parts));
        struct stat st {};
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || (st.st_mode & 0111) != 0) continue;
        if (::fchmod(f.fd, (st.st_mode & 07777) | 0755) == 0) changed.push_back(target);
    }
    return changed;
}

std::vector<std::string> restore_exec_bits(const stdfs::path& dir, const Json& manifest) {
    try {
        return WorkingCopy(dir).restore_exec_bits(manifest);
    } catch (const Error&) {
        return {};
    }
}

std::vector<std::string> restore_exec_bits_from_manifest(const stdfs::path& dir) {
    try {
        const auto text = core::fs::read_file_if_exists(dir / "package.json");
        if (!text) return {};
        const auto manifest = core::json::try_parse(*text);
        if (!manifest) return {};
        return restore_exec_bits(dir, *manifest);
    } catch (const Error&) {
        return {};
    }
}

std::optional<std::string> unpack_zip(const stdfs::path& archive, const stdfs::path& dir, bool flatten) {
    const auto listing = read_zip_directory(archive);
    if (!listing) return std::string("unreadable zip directory");
    if (listing->unsafe) return fmt::format("unsafe archive entry {}", core::json::quote(*listing->unsafe));
    // `unzip` refuses an archive without entries; there is nothing to unpack.
    if (listing->entries == 0) return std::nullopt;
    try {
        Staging staging(dir);
        if (!run_unzip("-oq", archive, staging.dir->path())) return std::string(kUnzipFailed);
        if (flatten) flatten_single_prefix(staging.dir->path());
        if (auto failed = move_unpacked(staging.dir->path(), dir))
            return fmt::format("could not move the unpacked file {} into place", *failed);
    } catch (const Error& e) {
        return "staging folder: " + e.message();
    }
    return std::nullopt;
}

ArchiveOutcome clone_via_archive(const client::DuvuClient& client, const std::string& segment,
                                 const std::optional<std::string>& git_ref, const stdfs::path& dir) {
    const std::string query = git_ref ? "?" + ref_query(git_ref) : std::string();
    std::optional<core::fs::TempFile> archive;
    try {
        archive.emplace(fmt::format("zuvu-zuzi-clone-{}-", ::getpid()), ".part");
    } catch (const Error& e) {
        return "temporary archive: " + e.message();
    }
    std::optional<client::StreamOutcome> outcome;
    try {
        outcome = client.download_into(fmt::format("/api/pages/{}/archive{}", segment, query), archive->fd());
    } catch (const Error& e) {
        return "transport: " + outermost_line(e);
    }
    if (const auto* failure = outcome->failure()) return fmt::format("archive endpoint returned {}", failure->status);
    if (!zip_looks_complete(archive->path())) return std::string("truncated archive stream");
    if (auto refused = unpack_zip(archive->path(), dir, true)) return std::move(*refused);
    return count_files(dir);
}

}  // namespace vorl_duvu::commands::repo
