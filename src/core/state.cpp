#include "core/state.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <span>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/beneath.hpp"
#include "core/deliveries.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/file_systems.hpp"
#include "core/fs.hpp"
#include "core/interrupted.hpp"
#include "core/json_form.hpp"
#include "core/probe.hpp"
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

void create_dirs(const stdfs::path& dir, mode_t mode) {
    try {
        durable::make_folders(dir, folders_made(), mode);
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

namespace {

// What the file system of the folder nearest `at` that stands did with a
// small folder, file and link (fs::probe), asked once a run of each file
// system (by its device), where it may make its numbers up (a user-space
// driver, a network or foreign one): none elsewhere. `where` names that
// folder.
std::optional<fs::Probed> probed(const stdfs::path& at) {
    static std::mutex guard;
    static std::map<dev_t, std::optional<fs::Probed>> asked;
    std::error_code ec;
    stdfs::path folder = stdfs::absolute(at, ec);
    struct stat st;
    // Bounded by the path's length.
    while (::stat(folder.c_str(), &st) != 0 && folder.has_relative_path() && folder.has_parent_path())
        folder = folder.parent_path();
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || fs::keeps_change_facts(st.st_dev))
        return std::nullopt;
    const std::lock_guard held(guard);
    auto found = asked.find(st.st_dev);
    if (found == asked.end()) {
        std::optional<fs::Probed> seen;
        const fs::Fd open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (open.valid()) seen = fs::probe(open.get());
        found = asked.emplace(st.st_dev, std::move(seen)).first;
    }
    std::optional<fs::Probed> out = found->second;
    if (out) out->where = folder;
    return out;
}

// Refuses the file system at `at` as `require_file_system_holds` says,
// the words ending with `remedy`.
void refuse_unless_holds(const stdfs::path& at, bool links, std::string_view remedy) {
    const auto found = probed(at);
    if (!found) return;
    const auto refuse = [&](const std::string& why) {
        throw Error(fmt::format("{} is on a file system ({}) that {}; nothing was changed. {}", found->where.string(),
                                found->type.value_or("of a kind not named"), why, remedy));
    };
    if (found->numbers_move)
        refuse(
            "gives a file a new inode number when it is looked at again or renamed, so what this program "
            "makes there could not be known again after an interruption");
    if (found->loses_renamed) refuse("does not read back a file whose folder was renamed");
    if (links && !found->links_read_back)
        refuse("does not read back a symbolic link to an absolute path, so the link could not be known again");
    const auto& file = found->file;
    if (!not_own_state_file(file)) return;
    if (file.st_uid != ::geteuid())
        refuse(
            fmt::format("shows every file as owner uid {}, not as yours (uid {}), so the state files could "
                        "not be told for yours",
                        file.st_uid, ::geteuid()));
    refuse(
        fmt::format("shows every file as mode {:04o}, which this program cannot change there, so the state "
                    "files could not be told for yours",
                    file.st_mode & 07777));
}

constexpr std::string_view kPrefixRemedy =
    "Give the packages a prefix on a file system of this machine's with VORLPKG_PREFIX";

// The folders below the home a changing verb may write into: the home
// itself (managed files), each delivery folder the table names there (the
// skills), the folder of each file it names (the agent's settings, the
// region ledger: a file is written by a rename in its folder), and the
// program's configuration folder (the user's secret). None without a home.
std::vector<stdfs::path> home_places() {
    std::vector<stdfs::path> out;
    try {
        const stdfs::path home = deliveries::base_folder(deliveries::Base::home);
        out.push_back(home);
        for (const auto& row : deliveries::table())
            if (row.base == deliveries::Base::home)
                for (const auto where : row.where)
                    out.push_back(row.folder ? home / where : (home / where).parent_path());
    } catch (const Error&) {
        // Nothing is delivered without a home.
    }
    if (const auto config = fs::config_home()) out.push_back(*config / "zuvu-zuzi");
    return out;
}

}  // namespace

void require_file_system_holds(const stdfs::path& at, bool links) { refuse_unless_holds(at, links, kPrefixRemedy); }

void ensure_prefix() {
    const auto p = prefix();
    require_file_system_holds(p, false);
    // And every other file system a changing verb writes into, before its
    // first change: the home may be another mount than the prefix.
    for (const auto& place : home_places())
        refuse_unless_holds(place, false,
                            "The packages deliver their skills and files into the home folder: run with a home on "
                            "a file system of this machine's");
    if (p.has_parent_path() && p.parent_path() != p) create_dirs(p.parent_path(), 0777);
    create_dirs(p, kPrefixFolderMode);
    create_dirs(p / ".cache", kPrefixFolderMode);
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

namespace {
std::string read_opened(const fs::Fd& fd, const std::string& name, std::size_t limit, struct stat* opened);
}  // namespace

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
    return read_opened(fs::Fd(raw), name, limit, opened);
}

namespace {

// The bytes of the regular file open as `fd`, named `name` in messages, as
// read_regular_file reads them.
std::string read_opened(const fs::Fd& fd, const std::string& name, std::size_t limit, struct stat* opened) {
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
        const ssize_t n = fs::retry_interrupted([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0) throw_os_error(errno, "reading " + name);
        if (n == 0) break;
        // The size can grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) throw too_large();
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

// What a judge found: the fault and its words.
struct Doubt {
    enum class Fault { kind, owner, mode, names } fault;
    std::string words;
};

std::optional<Doubt> doubt(const struct stat& st, const Belief& belief) {
    using Fault = Doubt::Fault;
    if (belief.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return Doubt{Fault::kind, belief.folder ? "is not a folder" : "is not a regular file"};
    bool foreign = st.st_uid != belief.owner;
    const mode_t allowed = belief.group_write ? static_cast<mode_t>(S_IWGRP) : 0;
    bool writable = (st.st_mode & kOthersWriteBits & ~allowed) != 0;
    // Where every file shows the owner and mode chosen at mount, neither
    // says who wrote it: only the kind and the names are judged there.
    if ((foreign || writable) && !fs::keeps_owners_and_modes(st.st_dev)) foreign = writable = false;
    if (foreign) return Doubt{Fault::owner, fmt::format("belongs to another user (uid {})", st.st_uid)};
    if (writable)
        return Doubt{Fault::mode,
                     fmt::format("may be written by others than its owner (mode {:04o})", st.st_mode & 07777)};
    if (!belief.folder && !belief.second_name && st.st_nlink != 1)
        return Doubt{Fault::names, fmt::format("has {} names, so others may reach it", st.st_nlink)};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> not_believed(const struct stat& st, const Belief& belief) {
    if (auto found = doubt(st, belief)) return std::move(found->words);
    return std::nullopt;
}

std::optional<std::string> not_own_copy(const struct stat& st, bool folder, const struct stat* kept_of) {
    // A link stood at a delivered file's name and was kept as the link.
    const bool link = !folder && S_ISLNK(st.st_mode) && kept_of;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode) && !link)
        return folder ? "is not a folder" : "is not a regular file";
    // A folder kept whole and a link are judged by their owner alone.
    struct stat judged = st;
    if (folder || link) {
        judged.st_mode = S_IFREG | 0600;
        judged.st_nlink = 1;
    }
    const bool second_name_is_the_kept_file = st.st_nlink == 2 && kept_of && kept_of->st_dev == st.st_dev &&
                                              kept_of->st_ino == st.st_ino;
    const auto found = doubt(judged, {.owner = ::geteuid(), .second_name = second_name_is_the_kept_file});
    if (!found) return std::nullopt;
    switch (found->fault) {
        case Doubt::Fault::owner: return found->words + ", so this program did not make it";
        case Doubt::Fault::mode: return found->words + ", which this program never allows";
        default: return found->words;
    }
}

std::optional<std::string> not_own_state_file(const struct stat& st) {
    return not_believed(st, {.owner = ::geteuid(), .group_write = true, .second_name = true});
}

bool group_of_user_alone(gid_t gid, uid_t user) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || !found || pw.pw_gid != gid) return false;
    const std::string name = pw.pw_name;
    std::vector<char> gbuf(65536);
    struct group gr {};
    struct group* group = nullptr;
    if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &group) != 0 || !group || name != gr.gr_name) return false;
    for (char** member = gr.gr_mem; *member; ++member)
        if (name != *member) return false;
    // No other account has it as its first group. The walk is bounded: a
    // user database too large to read through says nothing.
    constexpr int kAccountsRead = 100000;
    bool alone = false;
    ::setpwent();
    for (int n = 0; n < kAccountsRead; ++n) {
        const struct passwd* other = ::getpwent();
        if (!other) {
            alone = true;
            break;
        }
        if (other->pw_gid == gid && other->pw_uid != user) break;
    }
    ::endpwent();
    return alone;
}

std::string user_name(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return "no name";
    return text::lossy_utf8(pw.pw_name);
}

namespace {

// The words for a state file of the prefix that is another user's.
std::string kept_by(uid_t uid) {
    return fmt::format("this prefix's state belongs to uid {} ({}), and a prefix is kept by one user", uid,
                       user_name(uid));
}

// Whether `path` is a state file of the prefix (not one in the home).
bool in_prefix(const stdfs::path& path) {
    try {
        return fs::lies_inside(path, prefix());
    } catch (const Error&) {
        return false;
    }
}

// Refuses the state file `path`, whose status is `st`, for `why`.
[[noreturn]] void refuse_state_file(const stdfs::path& path, const struct stat& st, const std::string& why) {
    if (auto theirs = kept_by_another_user(path, st)) throw Error(std::move(*theirs));
    throw Error(fmt::format("{} {}, so it is not acted on; nothing was changed. {}", path.string(), why,
                            st.st_uid == ::geteuid()
                                ? "Once you have checked what it says, take others' write bit away (chmod o-w)"
                                : "Move it away if you did not write it"));
}

}  // namespace

std::optional<std::string> kept_by_another_user(const stdfs::path& path, const struct stat& st) {
    if (st.st_uid == ::geteuid() || !fs::keeps_owners_and_modes(st.st_dev) || !in_prefix(path)) return std::nullopt;
    return fmt::format(
        "{}: {}, so nothing in it is acted on; nothing was changed. Run this as that user, "
        "or give yourself a prefix of your own with VORLPKG_PREFIX",
        path.string(), kept_by(st.st_uid));
}

std::optional<std::string> read_own_state_file(const stdfs::path& path, struct stat* opened) {
    struct stat at;
    if (::lstat(path.c_str(), &at) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_os_error(errno, "reading " + path.string());
    }
    // A link at the name is judged as a link a record keeps is: by its
    // owner alone; the file it leads to is judged below.
    const bool link = S_ISLNK(at.st_mode);
    if (link)
        if (const auto why = not_own_copy(at, false, &at))
            refuse_state_file(path, at, "is a symbolic link that " + *why);
    // Judged by the very file read: a name swapped in between proves nothing.
    struct stat st;
    auto bytes = read_regular_file(path, kStateFileLimit, FollowLink::yes, &st);
    if (!bytes) return std::nullopt;
    if (const auto why = not_own_state_file(st))
        refuse_state_file(path, st, (link ? "leads to a file that " : "") + *why);
    if (opened) *opened = st;
    return bytes;
}

namespace {

// The fix for the configuration's `fault` at `path`, a folder or a file.
std::string users_fix(const Doubt& found, const stdfs::path& path, bool folder, uid_t owner) {
    using Fault = Doubt::Fault;
    switch (found.fault) {
        case Fault::kind:
            return folder ? fmt::format("Make {} a folder of yours", path.string())
                          : fmt::format("Put a file of your own there in place of what stands at {}", path.string());
        case Fault::owner:
            if (owner == 0)
                return fmt::format(
                    "Run as root, only root's configuration is read, or that of the user who ran sudo (SUDO_UID) "
                    "in that user's home. If you wrote it, make it root's (chown root {0}); if you did not, move it "
                    "away and check what it says",
                    path.string());
            return fmt::format(
                "If you wrote it, make it yours (sudo chown {} {}); if you did not, move it away and check what it says",
                user_name(owner), path.string());
        case Fault::mode:
            return fmt::format("Once you have checked what it says, chmod {} {}", folder ? "700" : "600",
                               path.string());
        case Fault::names:
            return fmt::format("Replace it by a copy of one name (cp {0} {0}.own && mv {0}.own {0})", path.string());
    }
    return {};
}

[[noreturn]] void refuse_users_file(const stdfs::path& path, const Doubt& found, bool folder, uid_t owner) {
    throw Error(fmt::format("{} {}, so it is not read and nothing was sent. {}", path.string(), found.words,
                            users_fix(found, path, folder, owner)));
}

// The belief for the user's file or folder whose status is `st`.
Belief users_belief(const struct stat& st, uid_t owner, bool folder) {
    const bool group_write = (st.st_mode & S_IWGRP) != 0 && group_of_user_alone(st.st_gid, owner);
    return {.owner = owner, .group_write = group_write, .folder = folder};
}

// The folder `folder_path` open (links on the way followed: the user may
// keep it in a dotfiles folder), or none when it is missing.
fs::Fd open_users_folder(const stdfs::path& folder_path, const std::string& context) {
    const int raw = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) return fs::Fd();
        throw_os_error(errno, context);
    }
    return fs::Fd(raw);
}

// The uid SUDO_UID names (sudo's word for who ran it); none when it names none.
std::optional<uid_t> sudo_uid() {
    const char* value = std::getenv("SUDO_UID");
    if (!value || !*value) return std::nullopt;
    std::uint64_t uid = 0;
    for (const char* c = value; *c; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        uid = uid * 10 + static_cast<std::uint64_t>(*c - '0');
        if (uid >= static_cast<uid_t>(-1)) return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

// Whether the open folder `folder` is the home the user database gives
// `uid`, or lies below it. Its parents are walked by descriptor (what a
// link or a name on the way says proves nothing), a bounded number of
// levels up.
bool in_home_of(const fs::Fd& folder, uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
        return false;
    const fs::Fd home(::open(pw.pw_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat at_home {};
    if (!home.valid() || ::fstat(home.get(), &at_home) != 0) return false;
    constexpr int kLevels = 256;
    fs::Fd current(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (!current.valid() || ::fstat(current.get(), &st) != 0) return false;
    for (int level = 0; level < kLevels; ++level) {
        if (st.st_dev == at_home.st_dev && st.st_ino == at_home.st_ino) return true;
        fs::Fd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up.valid() || ::fstat(up.get(), &above) != 0) return false;
        // The top: its parent is itself.
        if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return false;
        current = std::move(up);
        st = above;
    }
    return false;
}

// The status of the open folder `folder`, and whose it and what is in it
// must be: the running user's. Run as root, root's own, or, under sudo
// keeping the home, the invoking user's (SUDO_UID) when that user owns the
// folder and it lies in that user's home: whoever else owns the folder is
// no one root takes the word of on where its token goes, so the folder is
// judged as root's and refused.
std::pair<struct stat, uid_t> users_folder_status(const fs::Fd& folder, const stdfs::path& folder_path) {
    struct stat st;
    if (::fstat(folder.get(), &st) != 0) throw_os_error(errno, "reading " + folder_path.string());
    const uid_t self = ::geteuid();
    if (self != 0 || st.st_uid == 0) return {st, self};
    const auto invoker = sudo_uid();
    if (invoker && *invoker == st.st_uid && in_home_of(folder, *invoker)) return {st, *invoker};
    return {st, self};
}

void judge_users_folder(const struct stat& st, uid_t owner, const stdfs::path& folder_path) {
    if (const auto found = doubt(st, users_belief(st, owner, true)))
        refuse_users_file(folder_path, *found, true, owner);
}

}  // namespace

void require_users_folder(const stdfs::path& folder_path) {
    const fs::Fd folder = open_users_folder(folder_path, "reading " + folder_path.string());
    if (!folder.valid()) return;
    const auto [st, owner] = users_folder_status(folder, folder_path);
    judge_users_folder(st, owner, folder_path);
}

std::optional<std::string> read_users_file(const stdfs::path& path, std::size_t limit) {
    const stdfs::path folder_path = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    const std::string context = "reading " + path.string();
    const fs::Fd folder = open_users_folder(folder_path, context);
    if (!folder.valid()) return std::nullopt;
    const auto [folder_st, owner] = users_folder_status(folder, folder_path);
    const std::string name = path.filename().string();
    // What stands at the name is never followed.
    const int raw = ::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    const int err = raw < 0 ? errno : 0;
    const fs::Fd fd(raw);
    if (err == ELOOP) {
        struct stat at;
        if (::fstatat(folder.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(at.st_mode))
            refuse_users_file(path, Doubt{Doubt::Fault::kind, "is not a regular file but a symbolic link"}, false,
                              owner);
    }
    if (err != 0 && err != ENOENT) throw_os_error(err, context);
    if (err == 0) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, context);
        if (const auto found = doubt(st, users_belief(st, owner, false))) refuse_users_file(path, *found, false, owner);
    }
    // The folder too, and even when the file is missing: the next write
    // puts the user's file in it, where others could exchange it.
    judge_users_folder(folder_st, owner, folder_path);
    if (err == ENOENT) return std::nullopt;
    return read_opened(fd, path.string(), limit, nullptr);
}

namespace {

// read_state_json, keeping the arrays at `keep` as read (try_parse_keeping).
std::optional<Json> read_state_json_keeping(const stdfs::path& path, struct stat* opened,
                                            std::optional<std::string>* read, std::span<const std::string_view> keep) {
    if (read) read->reset();
    auto bytes = read_own_state_file(path, opened);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    auto value = json::try_parse_keeping(*bytes, keep);
    if (value && read) *read = std::move(bytes);
    return value;
}

}  // namespace

std::optional<Json> read_state_json(const stdfs::path& path, struct stat* opened, std::optional<std::string>* read) {
    return read_state_json_keeping(path, opened, read, {});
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
        fs::atomic_write(
            path, [&](const auto& piece) { json::write_pretty(value, piece); }, 0644, kOthersWriteBits);
    });
}

bool others_could_write(const struct stat& st) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || !fs::keeps_owners_and_modes(st.st_dev)) return false;
    // A group that is its owner's alone (umask 002 on a per-user group)
    // lets no one else write: the allowance the configuration has.
    return (st.st_mode & S_IWOTH) != 0 || !group_of_user_alone(st.st_gid, st.st_uid);
}

bool users_own_file(const struct stat& st) { return !not_own_state_file(st) && !others_could_write(st); }

Json load_installed(bool* open_to_others, std::optional<std::string>* read) {
    const stdfs::path path = prefix() / ".installed.json";
    struct stat st {};
    // The lines each record keeps of its module's files, thousands of them,
    // are read as the text they are until a judgement of the tree looks
    // into them, and written back as they were.
    static constexpr std::string_view kept[] = {"*", "module_facts", "files"};
    auto v = read_state_json_keeping(path, &st, read, kept);
    if (open_to_others) *open_to_others = v && others_could_write(st);
    if (v) return std::move(*v);
    return Json::object();
}

Json load_installed_to_show(std::optional<std::string>& kept_by_another) {
    kept_by_another.reset();
    const stdfs::path path = prefix() / ".installed.json";
    try {
        return load_installed();
    } catch (const Error&) {
        // Another user's state is shown as it stands, and nothing acted on.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) throw;
        auto bytes = read_regular_file(path, kStateFileLimit, FollowLink::yes, &st);
        if (!bytes || st.st_uid == ::geteuid()) throw;
        kept_by_another = fmt::format(
            "{}: {}; its packages are shown as they stand, and the verbs that change "
            "the prefix refuse it. Run those as that user, or give yourself a prefix of "
            "your own with VORLPKG_PREFIX",
            path.string(), kept_by(st.st_uid));
        auto value = text::is_valid_utf8(*bytes) ? json::try_parse(*bytes) : std::nullopt;
        return value ? std::move(*value) : Json::object();
    }
}

void save_installed(const Json& value) {
    ensure_prefix();
    write_json_file(prefix() / ".installed.json", value, "writing .installed.json");
}

std::optional<Json> load_lock(bool* open_to_others, std::optional<std::string>* read) {
    struct stat st {};
    auto v = read_state_json(prefix() / ".lock.json", &st, read);
    if (open_to_others) *open_to_others = v && others_could_write(st);
    return v;
}

void save_lock(const Json& value) {
    ensure_prefix();
    write_json_file(prefix() / ".lock.json", value, "writing .lock.json");
}

namespace detail {

int lock_file(const stdfs::path& lock_path, std::ostream& err) {
    // Close-on-exec: an install script that leaves a daemon behind must not
    // keep holding the lock after we exit.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kPrefixFileMode);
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
        if (fs::retry_interrupted([&] { return ::flock(fd, LOCK_EX); }) == 0) return fd;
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
