#pragma once
// Marks only this user's processes can give: digests keyed with the user's
// secret, the one the temporary folders' proofs are keyed with (made and
// kept by core/user_secret.cpp, "{config}/zuvu-zuzi/temporaries.key").

#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::core::fs {

// The HMAC-SHA256 (hex) of `text` under that secret: what carries it was
// written by one of this user's processes, never taken from an archive, a
// clone or another user. None without the secret (made first when `make`).
// Throws Error ("flushing {folder}") when `make` and a new secret could not
// be made durable: nothing is marked with a key a power cut may take.
std::optional<std::string> keyed_digest(std::string_view text, bool make);

// The same for the proofs of the program's temporaries (see `folder_proof`):
// none, never an error, where a new secret could not be made durable (no
// folder is proved then), and none while this thread reads or makes the
// secret (its sweep of the copies a killed run left removes them as
// temporaries, which may not ask for it again).
std::optional<std::string> proof_digest(std::string_view text, bool make);

}  // namespace vorl_duvu::core::fs
