#include "core/temporary_proof.hpp"

#include "core/file_systems.hpp"
#include "core/temporary_names.hpp"

#include <atomic>
#include <cstddef>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The keyed proofs: what a temporary folder's lock file holds, and the names
// a removal gives its entry, which only this user's processes could write.

namespace vorl_duvu::core::fs {

namespace {

std::atomic<ProofKeying> keying{nullptr};

// The digest of `text` under the user's secret, as installed (none before).
std::optional<std::string> keyed(std::string_view text, bool make) {
    const ProofKeying digest = keying.load();
    if (!digest) return std::nullopt;
    return digest(text, make);
}

// statfs(2) f_type of FAT (msdos, vfat) and of the kernel's exFAT.
constexpr decltype(statfs::f_type) kFatMagic = 0x4d44;
constexpr decltype(statfs::f_type) kExfatMagic = 0x2011BAB0;

// Whether the file system of the open file, folder or link `fd` (`st` its
// status) makes an inode number up whenever the kernel forgets a name and
// at each mount, as FAT and exFAT do. Known by the mount table, which asks
// nothing of the file system; only a device the table does not name is
// asked, and never through a link: a user-space file system answers that
// of the link's target, which may lead back into itself while its one
// server thread waits for the answer (and FAT holds no links).
bool numbers_made_up(int fd, const struct statx& st) {
    if (const auto type = mounted_type(makedev(st.stx_dev_major, st.stx_dev_minor)))
        return *type == "vfat" || *type == "msdos" || *type == "exfat";
    if (S_ISLNK(st.stx_mode)) return false;
    struct statfs on {};
    return ::fstatfs(fd, &on) != 0 || on.f_type == kFatMagic || on.f_type == kExfatMagic;
}

// The status `keyed_folder_proof` and `birth_time` take of `fd`; none
// where it lacks its type or inode number, or the file system makes its
// numbers up (nothing there can prove a folder later).
std::optional<struct statx> lasting_numbers(int fd) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 ||
        (st.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO) || numbers_made_up(fd, st))
        return std::nullopt;
    return st;
}

std::string born_text(const struct statx& st) {
    return std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
}

std::optional<std::string> keyed_folder_proof(int folder, bool make_key, bool with_device = false) {
    const auto numbers = lasting_numbers(folder);
    if (!numbers) return std::nullopt;
    const struct statx& st = *numbers;
    // Not the device: its number is given at each boot or mount (a loop
    // device, device-mapper, disks found in another order), and a folder a
    // power cut left must still prove itself once the machine is back.
    std::string identity = "folder ";
    if (with_device) identity += std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) + " ";
    identity += std::to_string(st.stx_ino);
    // Where the file system keeps it, the moment the folder was made, to
    // the nanosecond: no one can set it, nor guess it as a fresh inode
    // number may be guessed on some file systems.
    if ((st.stx_mask & STATX_BTIME) != 0) identity += " born " + born_text(st);
    // Anyone who may look at the folder can read those numbers: the proof
    // is their digest under a secret only this user's processes can read.
    const auto digest = keyed(identity, make_key);
    if (!digest) return std::nullopt;
    return "proof " + *digest + "\n";
}

}  // namespace

void use_proof_keying(ProofKeying digest) noexcept { keying.store(digest); }

std::optional<std::string> folder_proof(int folder, bool make_key) { return keyed_folder_proof(folder, make_key); }

std::optional<std::string> birth_time(int fd) {
    const auto numbers = lasting_numbers(fd);
    if (!numbers || (numbers->stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return born_text(*numbers);
}

namespace {

// The names an entry being removed may take in the private folder `place`
// of its removal, each kept across a reboot and a remount: where the file
// system keeps the place's birth time, "entry-born-", that time and the
// entry's inode number, which proves it with or without the user's secret
// (a lost key must not keep it for good), as a folder lock file's birth
// time does; "entry-" and the digest, under that secret, of the place's
// proof and the entry's inode number. Only this user's processes, which
// alone write into a private folder of the user's, could name an entry so
// knowing when the place was made; a folder unpacked from an archive or a
// clone is made afresh, at a moment its maker could not know.
std::optional<std::string> born_removal_name(int place, ino_t entry) {
    const auto born = birth_time(place);
    if (!born) return std::nullopt;
    return "entry-born-" + *born + "-" + std::to_string(entry);
}

std::optional<std::string> keyed_removal_name(int place, ino_t entry, bool make_key) {
    const auto proof = keyed_folder_proof(place, make_key);
    const auto digest = proof ? keyed(*proof + "entry " + std::to_string(entry), false) : std::nullopt;
    if (!digest) return std::nullopt;
    return "entry-" + *digest;
}

}  // namespace

// The name a removal gives its entry: by the birth time where it is kept,
// else keyed; none where neither can be given (see `folder_proof`).
std::optional<std::string> removal_proof(int place, ino_t entry, bool make_key) {
    if (auto born = born_removal_name(place, entry)) return born;
    return keyed_removal_name(place, entry, make_key);
}

// Whether `inner`, the one entry of the private folder `place`, is named as
// its removal names what it removes (either way above: an earlier run's
// keyed name too), `entry` being its inode number.
bool names_removed_entry(int place, ino_t entry, std::string_view inner) {
    return born_removal_name(place, entry) == inner || keyed_removal_name(place, entry, false) == inner;
}

namespace {

// Whether the inode numbers of the file system of the open folder `dir`
// outlast a mount and each look, by the mount table alone (see
// `mounted_numbers_stay`): the writer of a lock file and its later judge
// decide it alike. A user-space driver numbers each name, or each mount,
// afresh: a proof over the folder's number would fail there once the
// driver forgets it, and the folder would stay for good.
bool numbers_outlast(int dir) {
    struct stat st {};
    return ::fstat(dir, &st) != 0 || mounted_numbers_stay(st.st_dev);
}

// The proof of a lock file that holds the random token `token` (see
// `folder_lock_text`), made with the user's secret when `make`.
std::optional<std::string> token_proof(std::string_view token, bool make) {
    const auto digest = keyed("folder token " + std::string(token), make);
    if (!digest) return std::nullopt;
    return "proof " + *digest + "\n";
}

}  // namespace

// Whether the lock file `lock` holds the proof of the open folder `dir`
// (`folder_proof`), read once its writer's lock is taken: what an archive,
// a clone or another user put there cannot. Judging a proof never makes
// the user's key. The proof an earlier version wrote, which named the
// device too, is taken while the folder's file system has that device
// number. The lock file holds what `folder_lock_text` wrote and nothing
// else: a proof, a birth time, or both; or, where inode numbers do not
// stay, a proof and the token it was made over. The birth time, where the
// file system keeps one, proves the folder with or without the secret (one
// lost since): only a process of this user's that saw the folder made could
// write it; a birth time that is not the folder's proves it is not. A token
// proves the folder only where numbers do not stay: elsewhere its numbers
// prove it, which a copy of its lock file put into another folder never
// carries.
bool holds_proof(int lock, int dir) {
    char held[256];
    const ssize_t n = ::pread(lock, held, sizeof held, 0);
    if (n <= 0) return false;
    std::string_view read(held, static_cast<std::size_t>(n));
    const auto line_from = [&](std::string_view head) {
        const auto end = read.find('\n');
        if (!read.starts_with(head) || end == std::string_view::npos) return std::string_view();
        const std::string_view line = read.substr(0, end + 1);
        read.remove_prefix(end + 1);
        return line;
    };
    const std::string_view proof = line_from("proof ");
    const std::string_view token = line_from("token ");
    const std::string_view born = line_from("born ");
    if (!read.empty() || (proof.empty() && born.empty())) return false;
    if (!token.empty()) {
        const std::string_view digits = token.substr(6, token.size() - 7);
        return born.empty() && is_random_token(digits) && !numbers_outlast(dir) && token_proof(digits, false) == proof;
    }
    if (!born.empty())
        if (const auto now = birth_time(dir)) return born == "born " + *now + "\n";
    for (const bool with_device : {false, true})
        if (const auto made = keyed_folder_proof(dir, false, with_device); made && !proof.empty() && proof == *made)
            return true;
    return false;
}

// What a temporary folder's lock file holds of the open folder `dir`: its
// proof (`folder_proof`), and its birth time ("born {seconds}.{nano
// seconds}") where the file system keeps one, which knows the folder again
// when the secret is lost since: an archive or a clone writes a lock file
// before its folder is given a birth time, and another user makes no
// folder of this user's. Where the file system's inode numbers do not stay,
// a fresh random token ("token {digits}") and the proof made over it in
// their place: only the folder's maker, which alone writes into it, puts
// them there, and they say the same after any remount. None where neither
// can be given.
std::optional<std::string> folder_lock_text(int dir) {
    if (!numbers_outlast(dir)) {
        const auto token = random_token();
        const auto proof = token ? token_proof(*token, true) : std::nullopt;
        if (!proof) return std::nullopt;
        return *proof + "token " + *token + "\n";
    }
    auto text = folder_proof(dir);
    const auto born = birth_time(dir);
    if (!born) return text;
    return text.value_or("") + "born " + *born + "\n";
}

}  // namespace vorl_duvu::core::fs
