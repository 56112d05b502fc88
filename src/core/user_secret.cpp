#include "core/user_secret.hpp"

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/temporary.hpp"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// The user's secret: made once in the configuration folder, believed only
// as this user's private file, and the digests keyed with it.

namespace vorl_duvu::core::fs {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr const char* kKeyName = "temporaries.key";

// Whether the open folder `fd` is a folder of this user's.
bool own_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The folder `name` of the open folder `parent`, never followed, when it
// is this user's; with `make`, made (mode 0700) when missing.
Fd own_folder_in(int parent, const char* name, bool make) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd dir(::openat(parent, name, kFlags));
    if (!dir.valid() && errno == ENOENT && make && ::mkdirat(parent, name, 0700) == 0) {
        dir = Fd(::openat(parent, name, kFlags));
        // Made once: on disk with the key it will hold (see `make_proof_key`).
        flush(parent);
    }
    if (dir.valid() && !own_folder(dir.get())) return Fd();
    return dir;
}

// The folder the key lives in, "{config}/zuvu-zuzi", open, when it is this
// user's, as is the configuration folder above it; with `make`, each made
// when missing, but only inside a folder of this user's. Under sudo with
// HOME kept, the configuration folder is the user's and not root's:
// nothing is made there, which would leave the user a folder of root's
// that their own configuration could no longer be written into; no key
// then, and no temporary folder is ever proved (none swept later).
Fd key_folder(stdfs::path config, bool make) {
    if (config.filename().empty()) config = config.parent_path();
    // The configuration folder itself may be reached through links its
    // user made (a shared dotfiles folder); what is inside, never.
    Fd at(::open(config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) {
        if (errno != ENOENT || !make || config.filename().empty() || !config.is_absolute()) return Fd();
        const Fd above(::open(config.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!above.valid() || !own_folder(above.get())) return Fd();
        at = own_folder_in(above.get(), config.filename().c_str(), true);
    }
    if (!at.valid() || !own_folder(at.get())) return Fd();
    return own_folder_in(at.get(), "zuvu-zuzi", make);
}

// The key in the open folder `folder` when it can be believed: a regular
// file of this user's with one name, no bit for group or others, of
// `kKeyBytes` bytes. Looked at through what was opened, never followed.
std::optional<std::string> read_proof_key(int folder) {
    const Fd fd(::openat(folder, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeyBytes))
        return std::nullopt;
    std::string key(kKeyBytes, '\0');
    if (::pread(fd.get(), key.data(), kKeyBytes, 0) != static_cast<ssize_t>(kKeyBytes)) return std::nullopt;
    return key;
}

// Whether this thread is reading or making the key (`proof_key`), which
// it then cannot ask for.
thread_local bool key_busy = false;

// Removes the copies of the key a run killed while it made them left in
// the open folder `folder` (".temporaries.key.tmp-{6}", judged as every
// temporary is).
void sweep_key_copies(int folder) {
    for (const auto& name : list_folder(folder).value_or(std::vector<std::string>{}))
        if (is_temporary_copy_of(name, kKeyName)) remove_abandoned_temporary(folder, name);
}

// Makes the key in the open folder `folder` once: random bytes written
// whole into a file of its own (mode 0600), then that file, through its
// descriptor, linked to the key's name, which only succeeds while nothing
// stands there (a run making it at the same moment keeps its own). The
// file has no name of its own (O_TMPFILE) where the file system and /proc
// allow, so a kill leaves nothing; elsewhere it is one of the program's
// temporaries (".temporaries.key.tmp-{6}", locked by its writer), which
// the next run that reads the key sweeps (see `sweep_key_copies`).
// 0, or the errno of the flush that was to make the key's name durable:
// the key made is then taken away again, before any proof is made with it.
int make_proof_key(int folder) {
    std::string key(kKeyBytes, '\0');
    if (::getrandom(key.data(), kKeyBytes, 0) != static_cast<ssize_t>(kKeyBytes)) return 0;
    const bool by_descriptor = ::faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0;
    const SignalsHeld held;
    // The key this run named, open, while it is not known to be on disk.
    Fd ours;
    // Unnamed first; named where the file system makes no unnamed file or
    // refuses the link that names it (one that refuses hard links).
    for (const bool unnamed : {true, false}) {
        if (unnamed && !by_descriptor) continue;
        std::string part;
        RemovedOnSignal on_signal;
        Fd fd;
        if (unnamed) {
            fd = Fd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        } else {
            part = random_name("." + std::string(kKeyName) + ".tmp-", "");
            fd = Fd(create_temporary(folder, part.c_str(), O_WRONLY, 0600, on_signal));
        }
        if (!fd.valid()) continue;
        bool named = false;
        if (::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), key) == 0 && flush(fd.get()) == 0) {
            // The file written, whatever its name holds by now.
            const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
            if (unnamed) {
                named = ::linkat(AT_FDCWD, self.c_str(), folder, kKeyName, AT_SYMLINK_FOLLOW) == 0;
                if (named) ours = std::move(fd);
                named = named || errno == EEXIST;
            } else if (rename_noreplace(folder, part.c_str(), folder, kKeyName) == 0) {
                part.clear();  // one name at every instant: a key with two is never believed
                named = true;
                ours = std::move(fd);
            }
        }
        // The temporary name, if any, goes while the file is still locked
        // and before it is closed.
        if (!part.empty()) ::unlinkat(folder, part.c_str(), 0);
        on_signal.keep();
        if (named || !unnamed) break;
    }
    // The key's name on disk before any proof made with it is: a key a
    // power cut took would leave every folder proved with it unprovable,
    // for no sweep ever to take. Once per user, the first time. One whose
    // name could not be made durable goes again, while its name is still
    // the file this run made.
    const int err = flush(folder);
    struct stat made {};
    if (err != 0 && ours.valid() && ::fstat(ours.get(), &made) == 0 && name_holds(folder, kKeyName, made))
        ::unlinkat(folder, kKeyName, 0);
    return err;
}

// The per-user secret folder proofs are keyed with (see `folder_proof`),
// "{config}/zuvu-zuzi/temporaries.key", made the first time it is needed;
// none when there is no configuration folder of this user's or the file
// there cannot be believed (then no folder is ever proved, and none swept).
// None too, for the rest of the run, once the flush of a new key failed;
// `failed` (when given) then holds that failure's errno and the folder.
struct KeyFailure {
    int err = 0;
    stdfs::path folder;
};
std::optional<std::string> proof_key(bool make, KeyFailure* failed = nullptr) {
    const auto config = config_home();
    if (!config) return std::nullopt;
    static std::mutex mutex;
    static std::optional<std::pair<stdfs::path, std::optional<std::string>>> known;
    const std::lock_guard lock(mutex);
    // The removals of the sweep below name what they remove without a proof.
    const struct Busy {
        Busy() { key_busy = true; }
        ~Busy() { key_busy = false; }
    } busy;
    static KeyFailure unflushed;
    if (unflushed.err != 0) {
        if (failed) *failed = unflushed;
        return std::nullopt;
    }
    if (known && known->first == *config && (known->second || !make)) return known->second;
    std::optional<std::string> key;
    if (const Fd folder = key_folder(*config, make); folder.valid()) {
        // Once a process, where the key is made or was to be.
        if (make) sweep_key_copies(folder.get());
        key = read_proof_key(folder.get());
        struct stat st {};
        if (!key && make && ::fstatat(folder.get(), kKeyName, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            if (const int err = make_proof_key(folder.get())) {
                unflushed = {err, (config->filename().empty() ? config->parent_path() : *config) / "zuvu-zuzi"};
                if (failed) *failed = unflushed;
                return std::nullopt;
            }
            key = read_proof_key(folder.get());
        }
    }
    known.emplace(*config, key);
    return key;
}

// The HMAC-SHA256 (hex) of `text` under `key`; none without a key or a
// digest (libcrypto missing): nothing proved.
std::optional<std::string> digest_under(const std::optional<std::string>& key, std::string_view text) {
    if (!key) return std::nullopt;
    try {
        return integrity::hmac_sha256_hex(*key, text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> keyed_digest(std::string_view text, bool make) {
    KeyFailure failed;
    const auto key = proof_key(make, &failed);
    // As every other flush: a key a power cut could take fails the change
    // that was to be marked with it.
    if (make && failed.err != 0) throw_os_error(failed.err, "flushing " + failed.folder.string());
    return digest_under(key, text);
}

std::optional<std::string> proof_digest(std::string_view text, bool make) {
    if (key_busy) return std::nullopt;
    return digest_under(proof_key(make), text);
}

namespace {

// The temporaries' proofs are keyed with this secret; this file makes it as
// one of those temporaries, so it hands them its digest rather than be
// included by them.
const bool keying_installed = (use_proof_keying(&proof_digest), true);

}  // namespace

}  // namespace vorl_duvu::core::fs
