#pragma once
// The keyed proofs of the program's temporaries: what a temporary folder's
// lock file holds, and the name a removal gives the entry it removes. Only
// this user's processes can write them; an archive, a clone or another user
// cannot.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vorl_duvu::core::fs {

// The keyed digest the proofs are made with: the HMAC-SHA256 (hex) of
// `text` under the user's secret, made first when `make`; none where it
// cannot be given. The secret's own copies in the making are temporaries
// of this program, so its keeper (core/user_secret) stands above these
// files and installs its digest here as the program starts; until then no
// folder is proved.
using ProofKeying = std::optional<std::string> (*)(std::string_view text, bool make);
void use_proof_keying(ProofKeying digest) noexcept;

// The lock file inside a temporary folder.
inline constexpr const char* kFolderLock = ".zuvu-zuzi-lock";

// The proof a temporary folder's lock file holds of the open folder
// `folder`: one line, the HMAC-SHA256 of its inode number and, where the
// file system keeps it, birth time (not its device, whose number may
// change at the next boot) under the user's secret
// ("{config}/zuvu-zuzi/temporaries.key", made once, mode 0600; believed
// only as a regular file of this user's with one name and no bit for
// group or others). None where it cannot be given: FAT and exFAT, whose
// inode numbers are made up afresh at each mount; no configuration
// folder; a key file that cannot be believed.
// With `make_key` false, none too where the user has no secret yet: a
// proof to judge by needs no new one.
std::optional<std::string> folder_proof(int folder, bool make_key = true);
// The birth time of the open file, folder or link `fd` ("{seconds}.{nano
// seconds}"), the one number of it no one can set; none where the file
// system keeps none, or makes its numbers up afresh at each mount.
std::optional<std::string> birth_time(int fd);

// Whether the lock file `lock` holds the proof of the open folder `dir`,
// read once its writer's lock is taken (see the definition).
bool holds_proof(int lock, int dir);

// What a temporary folder's lock file holds of the open folder `dir`: its
// proof and, where kept, its birth time; where the mount table says the
// file system's inode numbers do not stay (`mounted_numbers_stay`), a
// random token and the proof keyed over it instead; none where neither
// can be given.
std::optional<std::string> folder_lock_text(int dir);

// The name a removal gives its entry, inode `entry`, in its private folder
// `place`: by the place's birth time where it is kept, else keyed; none
// where neither can be given.
std::optional<std::string> removal_proof(int place, ino_t entry, bool make_key);
// Whether `inner`, the one entry of the private folder `place`, is named as
// its removal names what it removes, `entry` being its inode number.
bool names_removed_entry(int place, ino_t entry, std::string_view inner);

}  // namespace vorl_duvu::core::fs
