#include "commands/repo/working_copy.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <set>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "client/client.hpp"
#include "commands/common.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/exec_bits.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/interrupted.hpp"
#include "core/process.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::repo {

namespace jread = core::json::read;

namespace {

constexpr std::size_t kTail = 0x10800;  // the largest end record with its comment, and then some
constexpr char kEndSignature[] = {'P', 'K', 5, 6};

using core::fs::Fd;

bool read_at(int fd, std::string& out, std::uint64_t offset, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = core::fs::retry_interrupted(
            [&] { return ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done)); });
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
    if (!f.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Tail t;
    t.size = static_cast<std::uint64_t>(st.st_size);
    if (t.size < 22) return std::nullopt;
    std::string head;
    if (!read_at(f.get(), head, 0, 2) || head != "PK") return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(t.size, kTail));
    t.start = t.size - n;
    if (!read_at(f.get(), t.bytes, t.start, n)) return std::nullopt;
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

// The name `unzip` writes an entry under, read as it reads it: an entry
// flagged as named in UTF-8 (general purpose bit 11) keeps its raw name;
// else the Unicode path fields (0x7075) are read in order up to the first
// one of a version above 1 or whose CRC is not the raw name's (the raw
// name up to a NUL), the last good one naming the entry (its name up to a
// NUL; an empty one leaves the raw name). None when a field is too short
// to hold its version and CRC: `unzip` then reads past it, and what it
// writes cannot be known.
std::optional<std::string> written_name(std::string raw, std::string_view extra, bool utf8_flag) {
    if (utf8_flag) return raw;
    const std::string_view raw_text(raw.c_str());
    const auto raw_crc = ::crc32(0, reinterpret_cast<const Bytef*>(raw_text.data()),
                                 static_cast<uInt>(raw_text.size()));
    std::string field;
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const auto tag = le(extra, at, 2);
        const auto size = static_cast<std::size_t>(le(extra, at + 2, 2));
        if (at + 4 + size > extra.size()) break;
        if (tag == 0x7075) {
            if (size < 5) return std::nullopt;
            if (static_cast<unsigned char>(extra[at + 4]) > 1 || le(extra, at + 5, 4) != raw_crc) break;
            const std::string_view name = extra.substr(at + 9, size - 5);
            field = std::string(name.substr(0, name.find('\0')));
        }
        at += 4 + size;
    }
    return field.empty() ? raw : field;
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

// The names in the open folder `dir` ("." and ".." left out); none when it
// cannot be read.
std::vector<std::string> entry_names(int dir) {
    return core::fs::list_folder(dir).value_or(std::vector<std::string>{});
}

// A fresh folder inside `target` to unpack into, so the unpacked tree moves
// in with renames on the same file system: a temporary folder of the
// program's (".zuvu-zuzi-stage-{pid}-{6}"), unpacked into through its
// folder "tree", removed with this object (and when SIGINT or SIGTERM ends
// the program). The abandoned temporaries in `target` (staging folders and
// copies of killed runs) are removed first. Once made, the folder is used
// only through its open descriptor: whoever can write in `target` may swap
// its name for a link meanwhile, and nothing may then be unpacked, merged or
// removed through that link.
struct Staging {
    core::fs::Fd target;
    core::fs::TemporaryFolder dir;
    core::fs::Fd folder;

    explicit Staging(const stdfs::path& target_path)
        : target(::open(target_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        const std::string context = "creating a staging folder in " + target_path.string();
        if (!target.valid()) throw_os_error(errno, "opening " + target_path.string());
        core::fs::sweep_temporaries(target.get());
        const std::string head = fmt::format(".zuvu-zuzi-stage-{}-", ::getpid());
        if (const int err = dir.make_fresh(target.get(), [&] { return core::fs::random_name(head, ""); }))
            throw_os_error(err, context);
        if (::mkdirat(dir.fd(), "tree", 0700) != 0) throw_os_error(errno, context);
        folder = core::fs::Fd(::openat(dir.fd(), "tree", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) throw_os_error(errno, context);
    }
};

// What `unzip` documents for its exit statuses ("" for the others).
std::string_view unzip_status_meaning(std::optional<int> status) {
    switch (status.value_or(-1)) {
        case 1: return "it warned about some entries";
        case 2: return "the zip file is damaged";
        case 3: return "the zip file is badly damaged";
        case 50: return "the disk became full";
        case 51: return "the zip file ended early";
        case 81: return "one or more entries use a compression method or an encryption it does not support";
        case 82: return "no entry could be decrypted";
        default: return "";
    }
}

// "./name" for a relative path, so no program reads it as an option.
std::string as_argument(const stdfs::path& path) {
    return path.is_absolute() ? path.string() : (stdfs::path(".") / path).string();
}

std::string outermost_line(const Error& e) { return e.chain().empty() ? e.message() : e.chain().front(); }

std::atomic<unsigned> temp_counter{0};  // names the flattening folder

// The longest name `unzip` keeps whole: it cuts a longer one to this length
// and writes the file under the cut name, silently up to the length of its
// name buffer and with a warning beyond.
constexpr std::size_t kUnzipNameMax = PATH_MAX - 3;
// The warning `unzip` gives, and exits 1 for, when it reads a name longer
// than its buffer.
constexpr std::string_view kUnzipCutWarning = "warning:  filename too long--truncating.";
// The same for a Unicode path field's name.
constexpr std::string_view kUnzipCutUnicodeWarning = "warning:  Converted Unicode filename too long--truncating.";

// Whether `unzip`'s messages are nothing but warnings that it cut names.
bool only_cut_warnings(std::string_view said) {
    bool any = false;
    for (std::size_t start = 0; start < said.size();) {
        const auto end = std::min(said.find('\n', start), said.size());
        const auto line = core::text::trim(said.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (line != kUnzipCutWarning && line != kUnzipCutUnicodeWarning) return false;
        any = true;
    }
    return any;
}

}  // namespace

std::string unzip_exclusion(std::string_view name) {
    const bool cut = name.size() > kUnzipNameMax;
    if (cut) name = name.substr(0, kUnzipNameMax);
    std::string pattern;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '*' || c == '?' || c == '[' || c == '\\' || (i == 0 && c == '-')) pattern += '\\';
        pattern += c;
    }
    // The rest of a cut name: at least one more character, so an entry
    // whose whole name is that beginning is still unpacked.
    if (cut) pattern += "?*";
    return pattern;
}

int unzip_name_error(long name_max, std::string_view name) {
    if (name.size() > kUnzipNameMax) return ENAMETOOLONG;
    if (name_max <= 0) return 0;
    // File systems that store names as UTF-16 (FAT, exFAT) answer with the
    // bytes 255 characters could take in any character set, 1530; their
    // limit is 255 UTF-16 units, which a name of fewer bytes can pass.
    const auto utf16_units = [](std::string_view piece) {
        std::size_t units = 0;
        for (unsigned char c : piece) {
            if ((c & 0xC0) != 0x80) ++units;  // a lead or single byte
            if (c >= 0xF0) ++units;           // four bytes: a surrogate pair
        }
        return units;
    };
    for (std::size_t start = 0; start <= name.size();) {
        const auto slash = name.find('/', start);
        const auto end = slash == std::string_view::npos ? name.size() : slash;
        const auto piece = name.substr(start, end - start);
        if (piece.size() > static_cast<std::size_t>(name_max)) return ENAMETOOLONG;
        if (name_max > 255 && utf16_units(piece) > 255) return ENAMETOOLONG;
        start = end + 1;
    }
    return 0;
}

std::optional<std::string> run_unzip(const std::string& flags, const stdfs::path& archive, int dir,
                                     const std::vector<std::string>& left_out, bool long_raw_name) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(archive, ec);
    core::process::Spec spec;
    spec.argv = {"unzip", flags, as_argument(ec ? archive : absolute)};
    if (!left_out.empty()) {
        spec.argv.emplace_back("-x");
        // Each pattern once: two cut names with one beginning make one
        // pattern, and `unzip` fails on a pattern that matched nothing
        // left for it.
        std::set<std::string> given;
        for (const auto& name : left_out)
            if (auto pattern = unzip_exclusion(name); given.insert(pattern).second)
                spec.argv.push_back(std::move(pattern));
    }
    spec.argv.insert(spec.argv.end(), {"-d", "."});
    spec.cwd_fd = dir;
    spec.ended_on_signal = true;
    spec.out = core::process::Stream::discard;
    spec.err = core::process::Stream::capture;
    spec.env = core::process::kWithoutApiTokens;
    core::process::Result result;
    try {
        result = core::process::run(spec);
    } catch (const Error& e) {
        return "could not run `unzip`: " + e.message();
    }
    if (result.success()) return std::nullopt;
    // A name too long for its buffer makes it warn even when that entry is
    // left out; everything else was unpacked.
    const bool cut_left_out = std::any_of(left_out.begin(), left_out.end(),
                                          [](const std::string& name) { return name.size() > kUnzipNameMax; });
    if ((cut_left_out || long_raw_name) && result.exit_code == 1 && only_cut_warnings(result.err)) return std::nullopt;
    // Its own words, on one line and of a bounded length; quiet, it often
    // says nothing, and its exit status tells what went wrong.
    std::string said = result.err.empty() ? std::string(unzip_status_meaning(result.exit_code)) : result.err;
    for (char& c : said)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!said.empty() && said.back() == ' ') said.pop_back();
    if (said.size() > 400) said = said.substr(0, 400) + "…";
    return said.empty() ? fmt::format("`unzip` failed ({})", result.status_text())
                        : fmt::format("`unzip` failed ({}): {}", result.status_text(), said);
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
    if (!f.valid()) return std::nullopt;
    if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        // Zip64: the locator sits right before the end record.
        std::string loc, rec;
        if (end_pos < 20 || !read_at(f.get(), loc, end_pos - 20, 20) || loc.compare(0, 4, "PK\x06\x07") != 0)
            return std::nullopt;
        const std::uint64_t rec_pos = le(loc, 8, 8);
        if (rec_pos + 56 > end_pos || !read_at(f.get(), rec, rec_pos, 56) || rec.compare(0, 4, "PK\x06\x06") != 0)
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
    const std::uint64_t cd_start = cd_offset < end_pos && read_at(f.get(), sig, cd_offset, 4) && sig == "PK\x01\x02"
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
    if (!read_at(f.get(), cd, cd_start, static_cast<std::size_t>(end_pos - cd_start))) return std::nullopt;
    ZipDirectory dir;
    std::size_t pos = 0;
    while (dir.entries < entries || (pos + 4 <= cd.size() && cd.compare(pos, 4, "PK\x01\x02") == 0)) {
        if (pos + 46 > cd.size() || cd.compare(pos, 4, "PK\x01\x02") != 0) return std::nullopt;
        const auto name_len = static_cast<std::size_t>(le(cd, pos + 28, 2));
        const auto extra_len = static_cast<std::size_t>(le(cd, pos + 30, 2));
        const auto comment_len = static_cast<std::size_t>(le(cd, pos + 32, 2));
        const auto mode = static_cast<unsigned>(le(cd, pos + 38, 4) >> 16);
        if (pos + 46 + name_len + extra_len > cd.size()) return std::nullopt;
        const std::string raw = cd.substr(pos + 46, name_len);
        if (raw.size() > kUnzipNameMax) dir.long_raw_name = true;
        const bool utf8_flag = (le(cd, pos + 8, 2) & 0x800) != 0;
        const auto written = written_name(raw, std::string_view(cd).substr(pos + 46 + name_len, extra_len), utf8_flag);
        const std::string name = written.value_or(raw);
        // `unzip` makes a link of a link mode whatever host made the entry
        // (Unix, VMS, Atari, BeOS, AtheOS ...), so every host's counts.
        const bool link = (mode & S_IFMT) == S_IFLNK;
        if (!dir.unsafe && (link || !written || unsafe_zip_name(name))) dir.unsafe = name;
        dir.names.push_back(name);
        ++dir.entries;
        pos += 46 + name_len + extra_len + comment_len;
    }
    return dir;
}

bool flatten_single_prefix(int dir) {
    const auto entries = entry_names(dir);
    struct stat st {};
    if (entries.size() != 1 || ::fstatat(dir, entries[0].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
        return false;
    // Out of the way first, so a child named like the folder can move up.
    const std::string wrapper = fmt::format(".zuvu-zuzi-flatten-{}-{}", ::getpid(), ++temp_counter);
    if (::renameat(dir, entries[0].c_str(), dir, wrapper.c_str()) != 0) return false;
    const core::fs::Fd inner(::openat(dir, wrapper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.valid())
        for (const auto& child : entry_names(inner.get())) ::renameat(inner.get(), child.c_str(), dir, child.c_str());
    // A child that could not move keeps the folder; it goes back under its name.
    if (::unlinkat(dir, wrapper.c_str(), AT_REMOVEDIR) == 0) return true;
    ::renameat(dir, wrapper.c_str(), dir, entries[0].c_str());
    return false;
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

WorkingCopy::Write WorkingCopy::write(const core::fs::RelPath& path, std::string_view bytes,
                                      std::optional<mode_t> exact_mode) const {
    const int err = root_.try_write(path, bytes, exact_mode);
    if (err == 0) return Write::written;
    // What stands in this one file's way; anything else (a full disk, no
    // permission) is the command's failure.
    if (err == ELOOP || err == ENOTDIR || err == EISDIR || err == ENOTEMPTY || err == EEXIST || err == EXDEV ||
        err == ENAMETOOLONG)
        return Write::blocked;
    throw_os_error(err, "writing " + root_.shown(path).string());
}

std::optional<std::string> WorkingCopy::blob_id(const core::fs::RelPath& path) const {
    if (path.is_root()) return std::nullopt;
    // Through a link at the name itself: a copy whose file was replaced by
    // a link still compares by content.
    const Fd f = root_.open_file_at_name(path);
    struct stat st {};
    if (!f.valid() || ::fstat(f.get(), &st) != 0) return std::nullopt;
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
        const ssize_t n = core::fs::retry_interrupted([&] { return ::read(f.get(), buffer.get(), want); });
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
        const auto path = core::fs::RelPath::parse(target);
        if (!path) continue;
        const core::fs::Fd f = root_.open_file(*path);
        struct stat st {};
        if (!f.valid() || ::fstat(f.get(), &st) != 0 || (st.st_mode & 0111) != 0) continue;
        if (::fchmod(f.get(), (st.st_mode & 07777) | 0755) == 0) changed.push_back(target);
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

Unpacked unpack_zip(const stdfs::path& archive, const stdfs::path& dir, bool flatten) {
    Unpacked out;
    const auto listing = read_zip_directory(archive);
    if (!listing) {
        out.failed = "unreadable zip directory";
        return out;
    }
    if (listing->unsafe) {
        out.failed = fmt::format("unsafe archive entry {}", core::json::quote(*listing->unsafe));
        return out;
    }
    // `unzip` refuses an archive without entries; there is nothing to unpack.
    if (listing->entries == 0) return out;
    try {
        Staging staging(dir);
        // A name the file system cannot hold fails that one entry, as a link
        // in its way does: `unzip` leaves it out and unpacks the rest.
        std::vector<std::string> left_out;
        const long name_max = ::fpathconf(staging.folder.get(), _PC_NAME_MAX);
        for (const auto& name : listing->names) {
            std::string_view plain = name;
            if (plain.ends_with('/')) plain.remove_suffix(1);
            if (const int err = unzip_name_error(name_max, plain)) {
                left_out.push_back(name);
                out.refused.push_back({std::string(plain), os_error_text(err)});
            }
        }
        // Nothing left to unpack: `unzip` would say it found no match.
        if (left_out.size() == listing->names.size()) return out;
        if (auto failed = run_unzip("-oq", archive, staging.folder.get(), left_out, listing->long_raw_name)) {
            out.unzip_missing = failed->starts_with("could not run");
            out.failed = std::move(*failed);
            out.refused.clear();
            return out;
        }
        const bool flattened = flatten && flatten_single_prefix(staging.folder.get());
        const core::fs::Root root(dir);
        auto moved = root.merge(staging.folder);
        out.files = moved.moved;
        for (auto& path : moved.refused) out.refused.push_back({std::move(path), {}});
        // The archive's files where they were unpacked to, in its order
        // (the order `unzip` wrote them in, so the last of a colliding group
        // is the one whose bytes stayed).
        std::vector<core::fs::RelPath> files;
        files.reserve(listing->names.size());
        for (const auto& name : listing->names) {
            if (name.ends_with('/') || std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
            std::string_view placed = name;
            // Flattened, every file sat in the one wrapper folder that went.
            if (const auto slash = placed.find('/'); flattened && slash != std::string_view::npos)
                placed.remove_prefix(slash + 1);
            if (auto path = core::fs::RelPath::parse(placed)) files.push_back(std::move(*path));
        }
        out.collisions = root.collisions(files);
        // Every file the directory lists must have arrived: one that did
        // not, with none refused and none the file system took for
        // another, was lost on the way (a listing that did not see it), and
        // such an unpack is no complete one.
        std::set<std::string> distinct;
        for (const auto& file : files) distinct.insert(file.str());
        std::uint64_t merged_away = 0;
        for (const auto& collision : out.collisions) merged_away += collision.paths.size() - 1;
        if (out.refused.empty() && out.files + merged_away < distinct.size()) {
            out.failed = fmt::format("only {} of the {} files the archive lists reached their place", out.files,
                                     distinct.size() - merged_away);
            out.refused.clear();
        }
    } catch (const Error& e) {
        out.failed = "staging folder: " + e.message();
    }
    return out;
}

std::string archive_temp_prefix(std::string_view kind) {
    const stdfs::path dir = core::fs::temp_dir();
    if (const core::fs::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.valid())
        core::fs::sweep_temporaries(folder.get());
    return fmt::format("zuvu-zuzi-{}-{}-", kind, ::getpid());
}

ArchiveOutcome clone_via_archive(const client::DuvuClient& client, const std::string& segment,
                                 const std::optional<std::string>& git_ref, const stdfs::path& dir) {
    const std::string query = git_ref ? "?" + ref_query(git_ref) : std::string();
    std::optional<core::fs::TempFile> archive;
    try {
        archive.emplace(archive_temp_prefix("clone"), ".part");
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
    auto unpacked = unpack_zip(archive->path(), dir, true);
    if (unpacked.failed) return std::move(*unpacked.failed);
    if (!unpacked.refused.empty()) {
        const Refused& first = unpacked.refused.front();
        return first.reason.empty() ? fmt::format("could not move the unpacked file {} into place", first.path)
                                    : fmt::format("could not unpack {}: {}", first.path, first.reason);
    }
    return ArchiveClone{count_files(dir), std::move(unpacked.collisions)};
}

}  // namespace vorl_duvu::commands::repo
