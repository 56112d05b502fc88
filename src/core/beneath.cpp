#include "core/beneath.hpp"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "core/error.hpp"

namespace vorl_duvu::core::fs {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::atomic<unsigned> temp_counter{0};

// openat2 confined to `dirfd`: no link of any kind is followed and nothing
// outside it is reached. -1 with errno (ENOSYS where the kernel lacks it).
int open_beneath(int dirfd, const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// Closes `fd` keeping errno as it was.
void close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

std::string joined(std::span<const std::string> parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// A fresh file in `folder` under a name no one else holds; -1 with errno.
int create_temp(int folder, std::string& name) {
    for (int attempt = 0;; ++attempt) {
        name = fmt::format(".zuvu-zuzi-{}-{}.part", ::getpid(), ++temp_counter);
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST || attempt > 100) return fd;
    }
}

int write_all(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::optional<mode_t> regular_mode_at(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_mode & 07777;
}

std::optional<std::string> merge_into(int from, int to, const std::string& prefix) {
    const std::string self = prefix.empty() ? "." : prefix;
    const int dup = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return self;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return self;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::optional<std::string> failed;
    for (const auto& name : names) {
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat src {};
        if (::fstatat(from, name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) {
            failed = failed.value_or(rel);
            continue;
        }
        if (S_ISREG(src.st_mode)) {
            // A file or a link at the name is replaced; a folder refuses it.
            if (::renameat(from, name.c_str(), to, name.c_str()) != 0) failed = failed.value_or(rel);
            continue;
        }
        if (!S_ISDIR(src.st_mode)) {
            failed = failed.value_or(rel);
            continue;
        }
        struct stat dst {};
        if (::fstatat(to, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || ::renameat(from, name.c_str(), to, name.c_str()) != 0) failed = failed.value_or(rel);
            continue;
        }
        // Only a real folder takes the entries; a link there is not followed.
        const Fd inner_from(::openat(from, name.c_str(), kFolderFlags | O_NOFOLLOW));
        const Fd inner_to(::openat(to, name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (inner_from.get() < 0 || inner_to.get() < 0) {
            failed = failed.value_or(rel);
            continue;
        }
        if (auto f = merge_into(inner_from.get(), inner_to.get(), rel)) failed = failed.value_or(*f);
    }
    return failed;
}

std::vector<std::string> checked_parts(std::string_view rel, const stdfs::path& dir) {
    auto parts = beneath_parts(rel);
    if (!parts) throw Error(fmt::format("{} is not a relative path inside {}", rel, dir.string()));
    return std::move(*parts);
}

}  // namespace

Resolve default_resolve() {
    static const Resolve chosen = [] {
        const int fd = open_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Resolve::walk;
        ::close(fd);
        return Resolve::openat2;
    }();
    return chosen;
}

std::optional<std::vector<std::string>> beneath_parts(std::string_view rel) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto slash = rel.find('/', start);
        const auto piece = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!is_safe_component(piece)) return std::nullopt;
        parts.emplace_back(piece);
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

Root::Root(const stdfs::path& dir, std::optional<Resolve> resolve)
    : dir_(dir), resolve_(resolve.value_or(default_resolve())) {
    fd_ = ::open(dir.c_str(), kFolderFlags);
    if (fd_ < 0) throw_os_error(errno, "opening " + dir.string());
}

Root::~Root() {
    if (fd_ >= 0) ::close(fd_);
}

stdfs::path Root::shown(std::span<const std::string> parts) const {
    return parts.empty() ? dir_ : dir_ / joined(parts);
}

int Root::open_folder(std::span<const std::string> parts, bool create) const noexcept {
    if (parts.empty()) return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    bool beneath = resolve_ == Resolve::openat2;
    if (beneath) {
        // The whole path in one call; only a folder still to be made needs
        // the walk below.
        const int fd = open_beneath(fd_, joined(parts).c_str(), kFolderFlags);
        if (fd >= 0) return fd;
        // A kernel without the call, or a sandbox that forbids it: the walk
        // is as confined, one folder at a time.
        if (errno == ENOSYS || errno == EPERM)
            beneath = false;
        else if (errno != ENOENT || !create)
            return -1;
    }
    const auto step = [&](int at, const char* name) {
        return beneath ? open_beneath(at, name, kFolderFlags) : ::openat(at, name, kFolderFlags | O_NOFOLLOW);
    };
    int current = fd_;
    for (const auto& part : parts) {
        int next = step(current, part.c_str());
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) {
                if (current != fd_) close_keeping_errno(current);
                return -1;
            }
            next = step(current, part.c_str());
        }
        if (current != fd_) close_keeping_errno(current);
        if (next < 0) return -1;
        current = next;
    }
    return current;
}

Fd Root::folder(std::string_view rel, bool create) const {
    const auto parts = rel.empty() ? std::vector<std::string>{} : checked_parts(rel, dir_);
    const int fd = open_folder(parts, create);
    if (fd < 0) throw_os_error(errno, fmt::format("{} {}", create ? "creating" : "opening", shown(parts).string()));
    return Fd(fd);
}

// `sibling`, made afresh in `folder`: a file or link left there (by a crash
// or by someone else) is removed, never written through; a folder there
// stays and fails the creation. -1 with errno.
int create_named(int folder, const std::string& sibling) {
    struct stat st {};
    if (::fstatat(folder, sibling.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(folder, sibling.c_str(), 0) != 0)
        return -1;
    return ::openat(folder, sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int replace_in(int folder, const std::string& name, std::string_view bytes, std::optional<mode_t> mode,
               const ReplaceHow& how) noexcept {
    std::string temp = how.sibling;
    const int out = temp.empty() ? create_temp(folder, temp) : create_named(folder, temp);
    if (out < 0) return errno;
    auto fail = [&](int err) {
        ::close(out);
        ::unlinkat(folder, temp.c_str(), 0);
        return err;
    };
    if (const int err = write_all(out, bytes)) return fail(err);
    const auto existing = regular_mode_at(folder, name);
    if (mode)
        ::fchmod(out, *mode);
    else if (existing)
        ::fchmod(out, *existing);
    // Renaming over a file makes some file systems (ext4) start writing the
    // new data out first, inside the rename, while the folder stays locked
    // for every other write into it. Starting it here does the same work
    // outside that lock. Only a hint: a failure changes nothing.
    if (how.sync) {
        if (::fsync(out) != 0) return fail(errno);
    } else if (existing && !bytes.empty()) {
        ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    if (::close(out) != 0) {
        const int err = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        return err;
    }
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        return err;
    }
    return 0;
}

void Root::write(std::string_view rel, std::string_view bytes, std::optional<mode_t> mode,
                 const std::string& sibling) const {
    const auto parts = checked_parts(rel, dir_);
    const std::string context = "writing " + shown(parts).string();
    if (!sibling.empty() && (!is_safe_component(sibling) || sibling == parts.back()))
        throw Error(fmt::format("{} cannot be written beside itself as {}", rel, sibling));
    const Fd parent(open_folder(std::span(parts).first(parts.size() - 1), true));
    if (parent.get() < 0) throw_os_error(errno, context);
    if (const int err = replace_in(parent.get(), parts.back(), bytes, mode, {.sync = true, .sibling = sibling}))
        throw_os_error(err, context);
}

void Root::move_file_in(const stdfs::path& from, std::string_view rel) const {
    const auto parts = checked_parts(rel, dir_);
    const std::string context = "writing " + shown(parts).string();
    {
        const Fd parent(open_folder(std::span(parts).first(parts.size() - 1), true));
        if (parent.get() < 0) throw_os_error(errno, context);
        if (::renameat(AT_FDCWD, from.c_str(), parent.get(), parts.back().c_str()) == 0) return;
        if (errno != EXDEV) throw_os_error(errno, context);
    }
    Sibling sibling(*this, rel);
    read_in_pieces(from, [&](std::string_view piece) {
        if (const int err = write_all(sibling.fd(), piece)) throw_os_error(err, context);
    });
    // The copy keeps the file's mode, as the rename would have.
    sibling.commit(existing_mode(from).value_or(default_file_mode()));
    ::unlink(from.c_str());
}

std::optional<std::string> Root::merge(int from, std::string_view rel) const {
    const Fd to = folder(rel, true);
    return merge_into(from, to.get(), "");
}

int Root::open_file(std::span<const std::string> parts) const noexcept {
    if (parts.empty()) {
        errno = EISDIR;
        return -1;
    }
    const int parent = open_folder(parts.first(parts.size() - 1), false);
    if (parent < 0) return -1;
    const int fd = ::openat(parent, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close_keeping_errno(parent);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

Root::Sibling::Sibling(const Root& root, std::string_view rel) {
    const auto parts = checked_parts(rel, root.path());
    const auto parent = std::span(parts).first(parts.size() - 1);
    context_ = "writing " + root.shown(parts).string();
    name_ = parts.back();
    folder_ = root.open_folder(parent, true);
    if (folder_ < 0) throw_os_error(errno, context_);
    file_ = create_temp(folder_, temp_);
    if (file_ < 0) {
        temp_.clear();
        const int err = errno;
        ::close(folder_);
        throw_os_error(err, context_);
    }
    // The open folder's own entry in /proc leads to that folder whatever
    // happens to the names above it; without /proc, its name has to do.
    const stdfs::path via_proc = fmt::format("/proc/self/fd/{}", folder_);
    path_ = (::faccessat(AT_FDCWD, via_proc.c_str(), X_OK, 0) == 0 ? via_proc : root.shown(parent)) / temp_;
}

Root::Sibling::~Sibling() {
    if (file_ >= 0) ::close(file_);
    if (!temp_.empty()) ::unlinkat(folder_, temp_.c_str(), 0);
    if (folder_ >= 0) ::close(folder_);
}

std::optional<mode_t> Root::Sibling::existing_mode() const { return regular_mode_at(folder_, name_); }

void Root::Sibling::commit(mode_t mode) {
    if (::fchmod(file_, mode) != 0) throw_os_error(errno, context_);
    // The rename goes by name: only while the name still holds the file
    // written through the descriptor (not a hard link put in its place).
    struct stat ours {};
    struct stat named {};
    if (::fstat(file_, &ours) != 0) throw_os_error(errno, context_);
    if (::fstatat(folder_, temp_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != ours.st_ino ||
        named.st_dev != ours.st_dev) {
        Error replaced(fmt::format("the temporary file {} was replaced while it was written", temp_));
        replaced.context(context_);
        throw replaced;
    }
    const int rc = ::close(std::exchange(file_, -1));
    if (rc != 0) throw_os_error(errno, context_);
    if (::renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) throw_os_error(errno, context_);
    temp_.clear();
}

}  // namespace vorl_duvu::core::fs
