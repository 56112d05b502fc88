#include "core/fs.hpp"

#include "core/error.hpp"
#include "core/file_systems.hpp"
#include "core/interrupted.hpp"
#include "core/test_hooks.hpp"
#include "core/tree_walk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace vorl_duvu::core::fs {

namespace {

std::string read_all(int fd, const std::string& context) {
    std::string out;
    read_in_pieces(fd, context, [&](std::string_view piece) { out.append(piece); });
    return out;
}

// Absent only on ENOENT when `allow_absent`.
std::optional<std::string> read_impl(const stdfs::path& path, bool allow_absent) {
    const std::string context = "reading " + path.string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (allow_absent && errno == ENOENT) return std::nullopt;
        throw_os_error(errno, context);
    }
    Fd owner(fd);
    return read_all(fd, context);
}

// Follows symbolic links at `path` itself (not its parents) to the file that
// is really replaced, so a link in place of a state file stays a link.
stdfs::path final_target(const stdfs::path& path, const std::string& context) {
    stdfs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        // The link is held, judged and read through one descriptor: another
        // user who can write the folder may exchange the name meanwhile,
        // and a link of theirs would aim the write at any file of the
        // user's.
        const Fd held(::open(current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!held.valid() || ::fstat(held.get(), &st) != 0) {
            if (errno == ENOENT) return current;
            throw_os_error(errno, context);
        }
        if (!S_ISLNK(st.st_mode)) return current;
        // Followed only when it is the user's own or the system's, as the
        // kernel follows links in a shared folder only for their owner.
        if (st.st_uid != ::geteuid() && st.st_uid != 0 && keeps_owners_and_modes(st.st_dev))
            throw Error(context + ": " + current.string() +
                        " is a link another user made; it is not followed, and nothing was written");
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t n = ::readlinkat(held.get(), "", buf.data(), buf.size());
        if (n < 0) throw_os_error(errno, context);
        if (static_cast<std::size_t>(n) >= buf.size()) throw_os_error(ENAMETOOLONG, context);
        const stdfs::path link(std::string(buf.data(), static_cast<std::size_t>(n)));
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    throw_os_error(ELOOP, context);
}

}  // namespace

int write_all(int fd, std::string_view bytes) noexcept {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = retry_interrupted([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string read_file(const stdfs::path& path) { return *read_impl(path, false); }

std::optional<std::string> read_file_if_exists(const stdfs::path& path) { return read_impl(path, true); }

std::string read_open_file(int fd, const stdfs::path& shown) {
    std::string bytes;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = retry_interrupted([&] { return ::pread(fd, buf, sizeof buf, at); });
        if (n < 0) throw_os_error(errno, "reading " + shown.string());
        if (n == 0) return bytes;
        bytes.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

namespace {

// `call` on `fd`, made again while a signal interrupts it (a bounded
// number of times): 0 or its errno.
int flushed(int (*call)(int), int fd) noexcept {
    return retry_interrupted([&] { return call(fd); }) == 0 ? 0 : errno;
}

}  // namespace

int flush(int fd) noexcept { return flushed(::fsync, fd); }

int flush_file_system(int fd) noexcept { return flushed(::syncfs, fd); }

int flush_data(int fd) noexcept { return flushed(::fdatasync, fd); }

int flush_folder(const stdfs::path& dir) noexcept {
    const Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return flush(fd.get());
}

void sync_folder(const stdfs::path& dir) {
    if (const int err = flush_folder(dir)) throw_os_error(err, "flushing " + (dir.empty() ? "." : dir.string()));
}

bool exists_no_follow(const stdfs::path& path) noexcept {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// The process's umask, read without changing it (umask(2) would, and another
// thread may be creating files meanwhile).
mode_t current_umask() {
    const auto status = read_file_if_exists("/proc/self/status");
    if (status) {
        const auto at = status->find("\nUmask:");
        if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status->c_str() + at + 8, nullptr, 8));
    }
    return 022;
}

}  // namespace

std::optional<std::string> read_file_quietly(const stdfs::path& path) {
    // A missing file, the usual case for the optional files read this way,
    // costs no exception.
    try {
        return read_file_if_exists(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

void read_in_pieces(int fd, const std::string& context, const std::function<void(std::string_view)>& piece) {
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = retry_interrupted([&] { return ::read(fd, buf, sizeof buf); });
        if (n < 0) throw_os_error(errno, context);
        if (n == 0) return;
        piece(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

void read_in_pieces(const stdfs::path& path, const std::function<void(std::string_view)>& piece) {
    const std::string context = "reading " + path.string();
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw_os_error(errno, context);
    read_in_pieces(file.get(), context, piece);
}

void write_file(const stdfs::path& path, std::string_view bytes) {
    const std::string context = "writing " + path.string();
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) throw_os_error(errno, context);
    if (const int err = write_all(file.get(), bytes)) throw_os_error(err, context);
    if (file.close() != 0) throw_os_error(errno, context);
}

stdfs::path link_target(const stdfs::path& path, const std::string& context) {
    return final_target(path, context.empty() ? "resolving " + path.string() : context);
}

std::optional<mode_t> existing_mode(const stdfs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 0777;
}

mode_t default_file_mode() { return 0666 & ~current_umask(); }

mode_t default_folder_mode() { return 0777 & ~current_umask(); }

int set_new_file_mode(int fd, mode_t mode) noexcept {
    if (::fchmod(fd, mode & 07777) == 0) return 0;
    const int err = errno;
    if (err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP) return 0;
    if (err == EPERM) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) return 0;
    }
    return err;
}

namespace {

int copy_entry_unchecked(int from_dir, const char* name, int to_dir, const char* to_name) noexcept;

}  // namespace

int copy_bytes(int in, int out) noexcept {
    char buf[128 * 1024];
    for (;;) {
        const ssize_t n = retry_interrupted([&] { return ::read(in, buf, sizeof buf); });
        if (n == 0) return 0;
        if (n < 0) return errno;
        if (const int err = write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    }
}

namespace {

int copy_folder_entries(int from, int to) {
    const auto names = list_folder(from);
    if (!names) return errno;
    for (const auto& name : *names)
        if (const int err = copy_entry_unchecked(from, name.c_str(), to, name.c_str())) return err;
    return 0;
}

int copy_entry_unchecked(int from_dir, const char* name, int to_dir, const char* to_name) noexcept {
    try {
        struct stat st {};
        if (::fstatat(from_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            const ssize_t n = ::readlinkat(from_dir, name, buf.data(), buf.size());
            if (n < 0) return errno;
            if (static_cast<std::size_t>(n) >= buf.size()) return ENAMETOOLONG;
            buf[static_cast<std::size_t>(n)] = '\0';
            return ::symlinkat(buf.data(), to_dir, to_name) == 0 ? 0 : errno;
        }
        if (S_ISREG(st.st_mode)) {
            const Fd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (in.get() < 0) return errno;
            Fd out(::openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.get() < 0) return errno;
            if (const int err = copy_bytes(in.get(), out.get())) return err;
            if (const int err = set_new_file_mode(out.get(), st.st_mode)) return err;
            return out.close() == 0 ? 0 : errno;
        }
        if (!S_ISDIR(st.st_mode)) return EOPNOTSUPP;
        const Fd in(::openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (in.get() < 0) return errno;
        return copy_folder_at(in.get(), to_dir, to_name);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace

int copy_folder_at(int from_folder, int to_dir, const char* to_name) noexcept {
    if (!is_one_entry(to_name)) return EINVAL;
    try {
        struct stat st {};
        if (::fstat(from_folder, &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        // Made private to this user while it fills, then given the source's
        // bits: a read-only source folder still receives its entries.
        if (::mkdirat(to_dir, to_name, 0700) != 0) return errno;
        const Fd out(::openat(to_dir, to_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (out.get() < 0) return errno;
        if (const int err = copy_folder_entries(from_folder, out.get())) return err;
        return set_new_file_mode(out.get(), st.st_mode);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

namespace {

// Hands `each` every name but "." and ".." among the `n` bytes getdents64
// read into `buf`, with the entry's type (a DT_ value) where `each` takes it.
template <class Each>
void names_in(const char* buf, long n, Each& each) {
    for (long at = 0; at < n;) {
        struct Entry {
            ino64_t ino;
            off64_t off;
            unsigned short reclen;
            unsigned char type;
            char name[1];
        };
        const auto* e = reinterpret_cast<const Entry*>(buf + at);
        at += e->reclen;
        const char* child = e->name;
        if (child[0] == '.' && (child[1] == '\0' || (child[1] == '.' && child[2] == '\0'))) continue;
        if constexpr (std::is_invocable_v<Each&, const char*, unsigned char>)
            each(child, e->type);
        else
            each(child);
    }
}

// Hands `each` the names of the open folder `folder` from where its
// position stands, read straight into a buffer of `Size` bytes (no stream
// of the C library, which asks the descriptor's status and flags first).
// 0, or the errno of a read that failed.
template <std::size_t Size, class Each>
int read_names(int folder, Each each) {
    alignas(8) char buf[Size];
    for (;;) {
        const long n = retry_interrupted([&] { return ::syscall(SYS_getdents64, folder, buf, sizeof buf); });
        if (n == 0) return 0;
        if (n < 0) return errno;
        names_in(buf, n, each);
    }
}

// Hands `each` the names of the open folder `folder` ("." and ".." left
// out), read from the top of a descriptor of their own. A descriptor read
// once lists, after a rewind, nothing on some file systems (sshfs without
// its cache of folders) and only the entries it first met on others
// (btrfs): every listing comes through a fresh open of the folder, through
// "." or, for a folder that may be read but not searched, through the name
// /proc gives its descriptor. Only when none can be had (no descriptor
// left, no /proc) is `folder` itself rewound and read, which its caller's
// first listing of a descriptor just opened survives. 0 or errno.
// Async-signal-safe when `each` is.
template <std::size_t Size, class Each>
int read_listing(int folder, Each each) noexcept {
    int fresh = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fresh < 0 && errno == EACCES) {
        char self[40];
        numbered_name(self, sizeof self, "/proc/self/fd/", static_cast<unsigned long>(folder));
        fresh = ::open(self, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fresh >= 0) {
        const int err = read_names<Size>(fresh, each);
        ::close(fresh);
        return err;
    }
    if (errno != EACCES && errno != EMFILE && errno != ENFILE && errno != ENOENT) return errno;
    if (::lseek(folder, 0, SEEK_SET) < 0) return errno;
    return read_names<Size>(folder, each);
}

// Hands `each` the name of every entry of the open folder `folder` but "."
// and ".." (`read_listing`). Async-signal-safe when `each` is.
template <class Each>
void each_entry(int folder, Each each) noexcept {
    read_listing<4096>(folder, each);
}

// Removes the file, link or empty folder `name` of `dir`. 0, ENOTEMPTY for
// a folder that holds something, or the errno of the failure.
int remove_flat(int dir, const char* name) noexcept {
    if (::unlinkat(dir, name, 0) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return 0;
    return errno == EEXIST ? ENOTEMPTY : errno;
}

// Names the folders `empty_and_close` lifts; unique within the process.
std::atomic<unsigned> lifted{0};

// Moves the folder `name` of `from` into `to` under a fresh name. 0 or errno.
int lift(int from, const char* name, int to) noexcept {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char up[48];
        numbered_name(up, sizeof up, ".zuvu-zuzi-up-", lifted.fetch_add(1));
        const int err = rename_noreplace(from, name, to, up);
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

}  // namespace

int count_entries(int folder) noexcept {
    int count = 0;
    each_entry(folder, [&](const char*) { ++count; });
    return count;
}

namespace {

// Hands `each` at most as many names of the open folder `folder` as it
// held when this began (async-signal-safe when `each` is): a file system
// that answers the removal of an open file with a new hidden name (FUSE's
// ".fuse_hiddenNNNN") would otherwise keep one reading going for ever.
// How many it held then.
template <class Each>
int each_entry_once(int folder, Each each) noexcept {
    const int held = count_entries(folder);
    int left = held;
    // The tests' stand-in for a driver whose listing passes over entries
    // while they are removed: every second name is left out.
    const bool skips = test_switch("listing-skips");
    bool skip = false;
    each_entry(folder, [&](const char* name) {
        if (skips && !(skip = !skip)) return;
        if (left > 0) {
            --left;
            each(name);
        }
    });
    return held;
}

// Removes everything below the open folder `inner`, which it closes. 0 or
// the errno of the first failure. Async-signal-safe. However deep the
// tree, no call goes deeper and at most two folders are open: the files of
// a folder inside go where they are, and the folders below it are lifted
// into `inner` (under fresh names), each then emptied in its turn. A
// recursion, a frame and a descriptor for each level, would end the
// process (in a signal handler, too) on a tree thousands of levels deep.
// Bounded: a pass makes progress only when `inner` holds fewer entries
// after it than before, the folders lifted into it aside, or a folder
// below it does (a driver whose listing passes over entries while they
// are removed leaves some for the next pass); one whose removals all came
// back under other names (FUSE keeps a removed file that is still open as
// a hidden one), in `inner` and in every folder below, ends with EBUSY.
// Each pass that makes progress takes an entry out of the tree or one
// level up, which a finite tree allows only so often.
int empty_and_close(int inner) noexcept {
    int first_error = 0;
    const auto failed = [&](int err) {
        if (first_error == 0) first_error = err;
    };
    for (int before = count_entries(inner); before > 0;) {
        int lifted_now = 0;
        bool shrank_below = false;
        each_entry_once(inner, [&](const char* child) {
            const int err = remove_flat(inner, child);
            if (err == 0) return;
            if (err != ENOTEMPTY) return failed(err);
            const int sub = ::openat(inner, child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return failed(errno);
            const int held = each_entry_once(sub, [&](const char* below) {
                int gone = remove_flat(sub, below);
                if (gone == ENOTEMPTY && (gone = lift(sub, below, inner)) == 0) ++lifted_now;
                if (gone != 0) failed(gone);
            });
            // What was lifted out of it counts here: it left this folder.
            if (count_entries(sub) < held) shrank_below = true;
            ::close(sub);
            if (::unlinkat(inner, child, AT_REMOVEDIR) != 0 && errno != ENOTEMPTY) failed(errno);
        });
        const int after = count_entries(inner);
        if (after >= before + lifted_now && !shrank_below) {
            failed(EBUSY);
            break;
        }
        before = after;
    }
    ::close(inner);
    return first_error;
}

// `remove_tree_at` without the one-entry check. Async-signal-safe.
int remove_tree_unchecked(int dir, const char* name) noexcept {
    const int err = remove_flat(dir, name);
    if (err != ENOTEMPTY) return err;
    int first_error = 0;
    // An rmdir that finds the folder not empty after all (a listing that
    // passed over entries) lists it once more, through a fresh open.
    for (int pass = 0; pass < 2; ++pass) {
        const int inner = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) return first_error != 0 ? first_error : errno;
        const int emptied = empty_and_close(inner);
        if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return 0;
        first_error = emptied != 0 ? emptied : errno;
        if (errno != ENOTEMPTY && errno != EEXIST) break;
    }
    return first_error;
}

}  // namespace

int copy_entry_at(int from_dir, const char* name, int to_dir, const char* to_name) noexcept {
    if (!is_one_entry(name) || !is_one_entry(to_name)) return EINVAL;
    return copy_entry_unchecked(from_dir, name, to_dir, to_name);
}

bool is_one_entry(const char* name) noexcept {
    if (name[0] == '\0' || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) return false;
    for (const char* c = name; *c != '\0'; ++c)
        if (*c == '/') return false;
    return true;
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that rename: only while nothing stands at `to`
    // (a look that fails for another reason proves nothing free).
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

int rename_over(int from_dir, const char* from, int to_dir, const char* to, Over over) noexcept {
    if (over == Over::nothing) return rename_noreplace(from_dir, from, to_dir, to);
    return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

void numbered_name(char* out, std::size_t size, const char* head, unsigned long number) noexcept {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    std::size_t at = 0;
    for (; head[at] != '\0' && at + 1 < size; ++at) out[at] = head[at];
    while (count > 0 && at + 1 < size) out[at++] = digits[--count];
    out[at] = '\0';
}

bool folder_is_empty(int folder) noexcept {
    // Where no second descriptor can be had (one left below the limit),
    // read through `folder` itself: its callers hold one of their own, just
    // opened, which a first listing reads whole; a folder that could not be
    // read never passes for an empty one.
    bool empty = true;
    return read_listing<4096>(folder, [&](const char*) { empty = false; }) == 0 && empty;
}

int empty_folder(int folder) noexcept {
    // A descriptor of its own: the position of `folder` is left alone.
    const int inner = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (inner < 0) return errno;
    return empty_and_close(inner);
}

int remove_tree_at(int dir, const char* name) noexcept {
    if (!is_one_entry(name)) return EINVAL;
    return remove_tree_unchecked(dir, name);
}

namespace {

// Hands `each` the entries of a fresh open of `folder` (see list_folder).
// 0 or errno.
template <class Each>
int read_fresh(int folder, Each each) {
    return read_listing<32768>(folder, each);
}

}  // namespace

std::optional<std::vector<std::string>> list_folder(int folder) {
    return list_folder(
        folder, [](std::string_view) { return true; }, SIZE_MAX);
}

std::optional<std::vector<std::string>> list_folder(int folder, const std::function<bool(std::string_view)>& keep,
                                                    std::size_t most) {
    std::vector<std::string> names;
    if (const int err = read_fresh(folder, [&](const char* name) {
            if (names.size() < most && keep(name)) names.emplace_back(name);
        })) {
        errno = err;
        return std::nullopt;
    }
    return names;
}

std::optional<std::vector<FolderEntry>> list_folder_entries(int folder) {
    std::vector<FolderEntry> entries;
    if (const int err = read_fresh(folder, [&](const char* name, unsigned char type) {
            entries.push_back({std::string(name), type});
        })) {
        errno = err;
        return std::nullopt;
    }
    return entries;
}

namespace {

// The regular files and folders below a folder, each opened without
// following a link and handed to the flush's visit (a folder after what it
// holds).
class ToFlush : public TreeVisitor {
public:
    ToFlush(const stdfs::path& shown, const FlushVisit& visit) : shown_(shown), visit_(visit) {}
    int entry(const TreeEntry& entry, Fd& below) override {
        // A link's own entry goes with its folder.
        if (entry.type == DT_LNK) return 0;
        Fd fd(::openat(entry.folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ELOOP || errno == ENOENT) return 0;  // a link, or gone
            return errno == EACCES ? visit_(Fd(), entry.folder, shown_ / entry.path) : errno;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) {
            below = std::move(fd);
            return 0;
        }
        return S_ISREG(st.st_mode) ? visit_(std::move(fd), entry.folder, shown_ / entry.path) : 0;
    }
    int leave(const TreeEntry& entry, Fd folder) override {
        return visit_(std::move(folder), entry.folder, shown_ / entry.path);
    }

private:
    const stdfs::path& shown_;
    const FlushVisit& visit_;
};

}  // namespace

int walk_to_flush(int dir, const char* name, const stdfs::path& shown, const FlushVisit& visit) noexcept {
    try {
        Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ELOOP || errno == ENOENT) return 0;  // a link, or gone
            return errno == EACCES ? visit(Fd(), dir, shown) : errno;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) {
            ToFlush to_flush(shown, visit);
            if (const auto end = walk_tree(fd.get(), to_flush); end.err != 0) return end.err;
        } else if (!S_ISREG(st.st_mode)) {
            return 0;
        }
        return visit(std::move(fd), dir, shown);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

bool is_safe_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool lies_inside(const stdfs::path& inner, const stdfs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

stdfs::path safe_join(const stdfs::path& root, const stdfs::path& rel) {
    if (rel.is_absolute() || rel.has_root_directory())
        throw Error("refusing absolute path " + rel.string() + " under " + root.string());
    stdfs::path out = root;
    for (const auto& part : rel) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == "..") throw Error("refusing path with \"..\" " + rel.string() + " under " + root.string());
        out /= part;
    }
    return out;
}

stdfs::path temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) return stdfs::path(tmp);
    return stdfs::path("/tmp");
}

void remove_quietly(const stdfs::path& path) {
    std::error_code ec;
    stdfs::remove_all(path, ec);
}

std::optional<stdfs::path> config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && stdfs::path(xdg).is_absolute()) return stdfs::path(xdg);
    if (auto home = home_dir()) return *home / ".config";
    return std::nullopt;
}

std::optional<stdfs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return stdfs::path(home);

    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        struct passwd pw;
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
        return stdfs::path(found->pw_dir);
    }
}

namespace {

// A field of a mountinfo line, its escapes (\\040 for a space and the like)
// undone.
std::string unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::optional<unsigned> device_number(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
    std::vector<Mount> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // "id parent major:minor root mount-point options [optional...] - type source super-options"
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at < line.size();) {
            const auto next = line.find(' ', at);
            fields.push_back(line.substr(at, next - at));
            if (next == std::string_view::npos) break;
            at = next + 1;
        }
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || dash == fields.end() || std::next(dash) == fields.end()) continue;
        const std::string_view numbers = fields[2];
        const auto colon = numbers.find(':');
        if (colon == std::string_view::npos) continue;
        const auto major_number = device_number(numbers.substr(0, colon));
        const auto minor_number = device_number(numbers.substr(colon + 1));
        if (!major_number || !minor_number) continue;
        out.push_back({makedev(*major_number, *minor_number), unescaped(fields[4]), std::string(*std::next(dash))});
    }
    return out;
}

namespace {

// What the program may believe of a file system, by its type in the mount
// table: a type no row names keeps all of it.
struct FileSystemRow {
    std::string_view type;
    // The owner and mode each file is given (else every file shows those
    // chosen at mount).
    bool owners_and_modes = true;
    // One inode number for all the names of one file (else each name gets
    // its own, and a hard link cannot be told from a copy).
    bool one_inode_per_file = true;
    // Each file's inode number, size and times as only a change to it moves
    // them, the change time by this machine's clock (else a driver makes
    // them up, or another machine's clock or a server's cache gives them,
    // and they say nothing of whether the bytes are the same).
    bool change_facts = true;
};

// drvfs: a Windows drive under the first Linux under Windows; vboxsf: a
// host folder shared into a virtual machine; sshfs numbers each name it is
// asked for, so a second name of a file shows another inode.
constexpr FileSystemRow kFileSystems[] = {
    {"vfat", false},       {"msdos", false},       {"exfat", false}, {"ntfs", false},   {"ntfs3", false},
    {"cifs", false},       {"smb3", false},        {"smbfs", false}, {"9p", false},     {"drvfs", false},
    {"vboxsf", false},     {"fuseblk", false},     {"fuse.exfat", false}, {"fuse.fusefat", false},
    {"fuse.sshfs", true, false},
};

// Network and cluster file systems: a file's times come from a server or
// another machine's clock.
constexpr std::string_view kTimesFromElsewhere[] = {"nfs", "nfs4", "ceph",  "virtiofs",
                                                    "afs", "gfs2", "ocfs2", "lustre"};

FileSystemRow row_of_type(std::string_view type) {
    FileSystemRow found{type};
    for (const auto& row : kFileSystems)
        if (row.type == type) found = row;
    // A user-space file system served from a block device.
    if (type.starts_with("fuseblk.")) found.owners_and_modes = false;
    // A user-space driver answers whatever it is asked with numbers of its
    // own; one without owners keeps no change time its owner cannot set
    // (FAT has none: it shows the modification time, which anyone may set).
    if (type == "fuse" || type.starts_with("fuse.") || !found.owners_and_modes ||
        std::ranges::find(kTimesFromElsewhere, type) != std::end(kTimesFromElsewhere))
        found.change_facts = false;
    return found;
}

// The row of the file system of the device `dev`, by this process's mount
// table; a device the table does not name keeps all.
FileSystemRow row_of_device(dev_t dev) {
    const auto type = mounted_type(dev);
    return type ? row_of_type(*type) : FileSystemRow{};
}

}  // namespace

std::optional<std::string> mounted_type(dev_t dev) {
    // Read once a run: mounts made meanwhile are not the program's records'
    // concern, and the table is short enough to walk for each file judged.
    static std::once_flag read;
    static std::vector<Mount> table;
    std::call_once(read, [] {
        if (const auto text = read_file_quietly("/proc/self/mountinfo")) table = parse_mountinfo(*text);
    });
    // The last line for a device is the mount on top.
    for (auto m = table.rbegin(); m != table.rend(); ++m)
        if (m->dev == dev) return m->type;
    return std::nullopt;
}

namespace {

// The devices this run saw give one file two inode numbers.
constexpr std::size_t kMovingSlots = 16;
std::atomic<dev_t> moving_numbers[kMovingSlots];

bool seen_moving(dev_t dev) noexcept {
    for (const auto& slot : moving_numbers)
        if (slot.load() == dev) return true;
    return false;
}

// Reads `fd` from `at` until `out` is full or the file ends: the count,
// or -1. Async-signal-safe.
ssize_t fill_at(int fd, char* out, std::size_t size, off_t at) noexcept {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = retry_interrupted([&] { return ::pread(fd, out + got, size - got, at + got); });
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Whether `a` and `b` hold the same bytes, read no further than one block
// past `size` (what `a` shows). Async-signal-safe.
bool same_bytes(int a, int b, off_t size) noexcept {
    char left[4096];
    char right[4096];
    for (off_t at = 0; at <= size;) {
        const ssize_t got = fill_at(a, left, sizeof left, at);
        if (got < 0 || got != fill_at(b, right, sizeof right, at)) return false;
        if (std::memcmp(left, right, static_cast<std::size_t>(got)) != 0) return false;
        if (got == 0) return true;
        at += got;
    }
    return false;
}

}  // namespace

void numbers_seen_moving(dev_t dev) noexcept {
    if (seen_moving(dev)) return;
    for (auto& slot : moving_numbers) {
        dev_t none = 0;
        if (slot.compare_exchange_strong(none, dev)) return;
    }
}

bool inode_numbers_stay(dev_t dev) noexcept { return !seen_moving(dev) && mounted_numbers_stay(dev); }

bool mounted_numbers_stay(dev_t dev) noexcept {
    const auto type = mounted_type(dev);
    return !type || !(*type == "fuse" || type->starts_with("fuse."));
}

bool holds_made(int folder, const char* name, const struct stat& named, FileId what, int held) noexcept {
    if (named.st_dev == what.dev && named.st_ino == what.ino) return true;
    if (held < 0 || named.st_dev != what.dev) return false;
    struct stat now {};
    if (::fstat(held, &now) != 0 || (now.st_mode & S_IFMT) != (named.st_mode & S_IFMT)) return false;
    // Two looks at one descriptor that disagree, or a descriptor that no
    // longer shows the number it was made with: the numbers move.
    if (now.st_ino != what.ino) numbers_seen_moving(what.dev);
    if (inode_numbers_stay(what.dev)) return false;
    if (S_ISDIR(named.st_mode)) return folder_is_empty(held) && named.st_nlink <= 2;
    if (!S_ISREG(named.st_mode) || now.st_size != named.st_size) return false;
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // One opened for writing only is read through a reading descriptor of
    // the same open file, by its entry in /proc.
    int reading = -1;
    if ((::fcntl(held, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        char via[40] = "/proc/self/fd/";
        std::to_chars(via + 14, via + sizeof via - 1, held);
        reading = ::open(via, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    const bool same = same_bytes(reading >= 0 ? reading : held, fd, now.st_size);
    if (reading >= 0) ::close(reading);
    ::close(fd);
    return same;
}

bool keeps_owners_and_modes(dev_t dev) { return row_of_device(dev).owners_and_modes; }

bool type_keeps_owners_and_modes(std::string_view type) { return row_of_type(type).owners_and_modes; }

bool one_inode_per_file(dev_t dev) { return row_of_device(dev).one_inode_per_file; }

bool type_has_one_inode_per_file(std::string_view type) { return row_of_type(type).one_inode_per_file; }

bool keeps_change_facts(dev_t dev) { return row_of_device(dev).change_facts; }

bool type_keeps_change_facts(std::string_view type) { return row_of_type(type).change_facts; }

}  // namespace vorl_duvu::core::fs
