#include "core/state.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/beneath.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::state {

namespace {

// Made absolute against the current folder as it is read (a relative
// variable or home): the prefix is handed to scripts that run in another
// folder, where a relative spelling would name a place under theirs.
stdfs::path absolute_prefix(const stdfs::path& spelled) {
    std::error_code ec;
    stdfs::path p = spelled.empty() ? stdfs::current_path(ec) : stdfs::absolute(spelled, ec);
    if (ec)
        throw Error(
            fmt::format("cannot resolve the package prefix \"{}\": {}", spelled.string(), os_error_text(ec.value())));
    return p;
}

std::optional<stdfs::path> prefix_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return stdfs::path(value);
}

stdfs::path spelled_prefix() {
    if (auto p = prefix_from_env("VORLPKG_PREFIX")) return *p;
    if (auto p = prefix_from_env("VORL_DUVU_PREFIX")) return *p;
    if (auto home = fs::home_dir()) return *home / "project" / "vorl_modules";
    return stdfs::path("project") / "vorl_modules";
}

// The folders that hold the folders ensure_prefix made.
durable::Set& folders_made() {
    static durable::Set made;
    return made;
}

void create_dirs(const stdfs::path& dir) {
    try {
        durable::make_folders(dir, folders_made());
    } catch (const Error& e) {
        throw Error(e.message());
    }
}

Clock& clock_cell() {
    static Clock clock;
    return clock;
}

bool any_json(const Json&) { return true; }

// Runs a state-file write; an error keeps its innermost message under the
// one context line the caller names.
template <class Fn>
void with_only_context(const std::string& context, Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        Error out(e.message());
        out.context(context);
        throw out;
    }
}

std::mutex lock_mutex;
// The open, locked .install.lock; kept open until the process exits.
std::optional<int> INSTALL_LOCK;

}  // namespace

stdfs::path prefix() { return absolute_prefix(spelled_prefix()); }

void ensure_prefix() {
    const auto p = prefix();
    create_dirs(p);
    create_dirs(p / ".cache");
}

void add_folders_made(durable::Set& with) { with.take(folders_made()); }

void require_safe_component(std::string_view what, std::string_view name) {
    if (!fs::is_safe_component(name))
        throw Error(fmt::format("refusing unsafe package {} \"{}\": it must be a single path component",
                                what, text::lossy_utf8(name)));
}

stdfs::path module_dir_for(const std::optional<std::string>& owner, std::string_view slug) {
    require_safe_component("slug", slug);
    if (!owner || owner->empty()) return prefix() / std::string(slug);
    require_safe_component("owner", *owner);
    return prefix() / *owner / std::string(slug);
}

stdfs::path cached_tarball_path(const std::optional<std::string>& owner, std::string_view slug,
                                std::string_view version) {
    require_safe_component("slug", slug);
    require_safe_component("version", version);
    if (!owner || owner->empty())
        return prefix() / ".cache" / fmt::format("{}-{}.tgz", slug, version);
    require_safe_component("owner", *owner);
    return prefix() / ".cache" / fmt::format("{}__{}-{}.tgz", *owner, slug, version);
}

std::optional<std::string> read_regular_file(const stdfs::path& path, std::size_t limit, FollowLink follow,
                                             struct stat* opened) {
    const std::string name = path.empty() ? std::string(".") : path.string();
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow == FollowLink::no ? O_NOFOLLOW : 0);
    const int raw = ::open(name.c_str(), flags);
    if (raw < 0) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        struct stat st;
        if (err == ELOOP && follow == FollowLink::no && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw Error(fmt::format("{} is a symbolic link, not a regular file", name));
        throw_os_error(err, "reading " + name);
    }
    fs::Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, "reading " + name);
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a regular file", name));
    if (opened) *opened = st;
    const auto too_large = [&] {
        return Error(fmt::format("{} is larger than {} bytes, more than the program ever writes there", name, limit));
    };
    if (static_cast<std::uint64_t>(st.st_size) > limit) throw too_large();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_os_error(errno, "reading " + name);
        if (n == 0) break;
        // The size can grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) throw too_large();
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::optional<std::string> not_own_copy(const struct stat& st, bool folder, const struct stat* kept_of) {
    // A link stood at a delivered file's name and was kept as the link.
    const bool link = !folder && S_ISLNK(st.st_mode) && kept_of;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode) && !link)
        return folder ? "is not a folder" : "is not a regular file";
    bool foreign = st.st_uid != ::geteuid();
    bool writable = !folder && !link && (st.st_mode & kOthersWriteBits) != 0;
    // Where every file shows the owner and mode chosen at mount, neither
    // says who wrote it: only the kind and the names are judged there.
    if ((foreign || writable) && !fs::keeps_owners_and_modes(st.st_dev)) foreign = writable = false;
    if (foreign) return fmt::format("belongs to another user (uid {}), so this program did not make it", st.st_uid);
    if (folder || link) return std::nullopt;
    if (writable)
        return fmt::format("may be written by others than its owner (mode {:04o}), which this program never allows",
                           st.st_mode & 07777);
    const bool second_name_is_the_kept_file = st.st_nlink == 2 && kept_of && kept_of->st_dev == st.st_dev &&
                                              kept_of->st_ino == st.st_ino;
    if (st.st_nlink != 1 && !second_name_is_the_kept_file)
        return fmt::format("has {} names, so others may reach it", st.st_nlink);
    return std::nullopt;
}

std::optional<std::string> not_own_state_file(const struct stat& st) {
    struct stat judged = st;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        judged.st_mode &= ~static_cast<mode_t>(S_IWGRP);
        judged.st_nlink = 1;
    }
    return not_own_copy(judged);
}

namespace {

// `yours`: the user's own file, refused for who else may write it.
[[noreturn]] void refuse_state_file(const stdfs::path& path, const std::string& why, bool yours = false) {
    throw Error(fmt::format("{} {}, so it is not acted on; nothing was changed. {}", path.string(), why,
                            yours ? "Once you have checked what it says, take others' write bit away (chmod o-w)"
                                  : "Move it away if you did not write it"));
}

}  // namespace

std::optional<std::string> read_own_state_file(const stdfs::path& path) {
    struct stat at;
    if (::lstat(path.c_str(), &at) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_os_error(errno, "reading " + path.string());
    }
    // A link at the name is judged as a link a record keeps is: by its
    // owner alone; the file it leads to is judged below.
    const bool link = S_ISLNK(at.st_mode);
    if (link)
        if (const auto why = not_own_copy(at, false, &at)) refuse_state_file(path, "is a symbolic link that " + *why);
    // Judged by the very file read: a name swapped in between proves nothing.
    struct stat st;
    auto bytes = read_regular_file(path, kStateFileLimit, FollowLink::yes, &st);
    if (!bytes) return std::nullopt;
    if (const auto why = not_own_state_file(st))
        refuse_state_file(path, (link ? "leads to a file that " : "") + *why, st.st_uid == ::geteuid());
    return bytes;
}

std::optional<Json> read_state_json(const stdfs::path& path) {
    const auto bytes = read_own_state_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return json::try_parse(*bytes);
}

std::optional<Json> read_json_file(const stdfs::path& path) {
    try {
        const auto bytes = read_regular_file(path, kStateFileLimit, FollowLink::yes);
        if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
        return json::try_parse(*bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<stdfs::path> set_aside_unusable(const stdfs::path& path,
                                              bool (*usable)(const Json&), std::ostream& err) {
    if (!usable) usable = any_json;
    std::error_code ec;
    const auto st = stdfs::symlink_status(path, ec);
    if (ec || !stdfs::exists(st)) return std::nullopt;
    // A file that cannot be read is not known to be unusable: it stays, and
    // the write that wanted to replace it fails. A folder is moved aside
    // whole, so nothing in it is lost.
    if (!stdfs::is_directory(st))
        if (auto value = read_state_json(path); value && usable(*value)) return std::nullopt;

    std::string stamp = now_iso8601();
    std::erase(stamp, '-');
    std::erase(stamp, ':');
    stdfs::path aside;
    for (int n = 0;; ++n) {
        aside = path;
        aside += ".corrupt-" + stamp + (n ? fmt::format("-{}", n) : "");
        if (!stdfs::exists(stdfs::symlink_status(aside, ec))) break;
    }
    if (::rename(path.c_str(), aside.c_str()) != 0)
        throw_os_error(errno, fmt::format("moving the unreadable {} aside", path.string()));
    err << fmt::format("warning: {} could not be parsed; moved it aside to {}\n", path.string(),
                       aside.string());
    err.flush();
    return aside;
}

void write_json_file(const stdfs::path& path, const Json& value, const std::string& context,
                     bool (*usable)(const Json&)) {
    with_only_context(context, [&] {
        set_aside_unusable(path, usable, std::cerr);
        fs::atomic_write(path, json::to_pretty(value), 0644, kOthersWriteBits);
    });
}

Json load_installed() {
    if (auto v = read_state_json(prefix() / ".installed.json")) return std::move(*v);
    return Json::object();
}

void save_installed(const Json& value) {
    ensure_prefix();
    write_json_file(prefix() / ".installed.json", value, "writing .installed.json");
}

std::optional<Json> load_lock() { return read_state_json(prefix() / ".lock.json"); }

void save_lock(const Json& value) {
    ensure_prefix();
    write_json_file(prefix() / ".lock.json", value, "writing .lock.json");
}

namespace detail {

int lock_file(const stdfs::path& lock_path, std::ostream& err) {
    // Close-on-exec: an install script that leaves a daemon behind must not
    // keep holding the lock after we exit.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        err << fmt::format(
            "warning: could not open the install lock ({}): {}. Continuing without it; concurrent "
            "installs may interleave.\n",
            lock_path.string(), os_error_text(errno));
        err.flush();
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EWOULDBLOCK) {
        err << "waiting for another zuvu-zuzi install to finish...\n";
        err.flush();
        int rc;
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc == 0) return fd;
        err << fmt::format(
            "warning: could not take the install lock: {}. Continuing without it; concurrent "
            "installs may interleave.\n",
            os_error_text(errno));
    } else {
        err << fmt::format(
            "warning: this filesystem cannot lock ({}). Continuing without the install lock; "
            "concurrent installs may interleave.\n",
            os_error_text(errno));
    }
    err.flush();
    ::close(fd);
    return -1;
}

}  // namespace detail

void acquire_install_lock() {
    {
        std::lock_guard guard(lock_mutex);
        if (INSTALL_LOCK) return;
    }
    ensure_prefix();
    const int fd = detail::lock_file(prefix() / ".install.lock", std::cerr);
    if (fd < 0) return;
    std::lock_guard guard(lock_mutex);
    if (INSTALL_LOCK)
        ::close(fd);
    else
        INSTALL_LOCK = fd;
}

bool install_lock_held() {
    std::lock_guard guard(lock_mutex);
    return INSTALL_LOCK.has_value();
}

std::optional<bool> install_lock_busy() {
    if (install_lock_held()) return false;
    // Read-only and never created: asking must not change the prefix.
    const int raw = ::open((prefix() / ".install.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (raw < 0) return std::nullopt;
    fs::Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // released when fd closes
    if (errno == EWOULDBLOCK) return true;
    return std::nullopt;
}

void set_clock(Clock clock) { clock_cell() = std::move(clock); }

std::string iso8601(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    const auto ms = since.count() < 0 ? milliseconds(0) : duration_cast<milliseconds>(since);
    const auto day = floor<days>(ms);
    const year_month_day ymd{sys_days(day)};
    const hh_mm_ss hms{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::string now_iso8601() {
    const auto& clock = clock_cell();
    return iso8601(clock ? clock() : std::chrono::system_clock::now());
}

}  // namespace vorl_duvu::core::state
